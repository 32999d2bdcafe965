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

// "scheme://host[:port]/" of a URL, without path or query: safe to show in errors and logs,
// since paths and queries can carry listen keys and tokens.
std::string redact_url(std::string_view url);

// The text with every http(s):// and ws(s):// address cut down to scheme://host[:port]/, so that
// listen keys, tokens and other secrets in paths or queries never reach a log line or stored error.
std::string redact_urls_in_text(std::string_view text);

}  // namespace tolvek::net
