// Percent- and form-encoding of outside text placed into URLs and bodies, and URL splitting.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::net {

// RFC 3986: unreserved characters (A-Z a-z 0-9 - . _ ~) stay, every other byte becomes %XX.
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ stay, a blank becomes "+", others %XX.
std::string form_urlencode(std::string_view text);
// "k=v&k2=v2" with every key and value form-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Decodes %XX (and "+" as a blank when `plus_is_space`); invalid escapes stay as they are.
std::string percent_decode(std::string_view text, bool plus_is_space = false);
// Splits "a=1&b=2" into decoded pairs (form rules).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

struct UrlParts {
    std::string scheme;      // "http", "https", "ws", "wss"
    std::string host;        // without brackets for IPv6
    std::uint16_t port = 0;  // the scheme's default when the URL names none
    std::string target;      // path with query, "/" when empty
    bool tls() const { return scheme == "https" || scheme == "wss"; }
};
std::expected<UrlParts, std::string> split_url(std::string_view url);

// "localhost", an address of 127.0.0.0/8 (also as an IPv4-mapped IPv6 address) or ::1, as
// split_url gives hosts (IPv6 without brackets).
bool is_loopback_host(std::string_view host);

// An address that may carry secrets or be trusted as a service: one of the secure schemes, or a
// plain one for a loopback host only (local stand-ins). Why it is refused otherwise, without the
// address itself ("http is accepted for loopback hosts only", "unsupported URL scheme: file").
// Secure and plain schemes are https / http for webhooks, https and wss / http and ws for the
// endpoint table.
std::expected<void, std::string> check_secure_url(std::string_view url, const std::vector<std::string_view>& secure,
                                                  const std::vector<std::string_view>& plain_for_loopback);

// Webhook addresses (Discord and the like): https, or http to a loopback host.
std::expected<void, std::string> check_webhook_url(std::string_view url);

// "scheme://host[:port]/" of a URL, without path or query: safe to show in errors and logs,
// since paths and queries can carry listen keys and tokens.
std::string redact_url(std::string_view url);

// The text with every http(s):// and ws(s):// address cut down to scheme://host[:port]/, so that
// listen keys, tokens and other secrets in paths or queries never reach a log line or stored error.
std::string redact_urls_in_text(std::string_view text);

}  // namespace tolvek::net
