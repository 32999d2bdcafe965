#include "net/url.hpp"

#include "base/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cctype>

namespace tolvek::net {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void escape(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

}  // namespace

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            escape(out, c);
    }
    return out;
}

std::string form_urlencode(std::string_view text) {
    const auto kept = [](unsigned char c) { return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; };
    // Keys, symbols and numbers keep every byte: one copy, no byte-by-byte growth.
    std::size_t first = 0;
    while (first < text.size() && kept(static_cast<unsigned char>(text[first]))) ++first;
    std::string out(text.substr(0, first));
    if (first == text.size()) return out;
    out.reserve(text.size() + 16);
    for (unsigned char c : text.substr(first)) {
        if (kept(c))
            out.push_back(static_cast<char>(c));
        else if (c == ' ')
            out.push_back('+');
        else
            escape(out, c);
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out.push_back('&');
        out += form_urlencode(k);
        out.push_back('=');
        out += form_urlencode(v);
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        auto piece = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(percent_decode(piece, true), "");
        else
            out.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
    }
    return out;
}

std::expected<UrlParts, std::string> split_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
    if (!parsed) return std::unexpected(std::string("invalid URL: ") + parsed.error().message());
    const auto& u = *parsed;
    UrlParts parts;
    parts.scheme = std::string(u.scheme());
    ascii_lower_in_place(parts.scheme);
    if (parts.scheme != "http" && parts.scheme != "https" && parts.scheme != "ws" && parts.scheme != "wss")
        return std::unexpected("unsupported URL scheme: " + parts.scheme);
    parts.host = std::string(u.encoded_host_address());
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    if (parts.host.empty()) return std::unexpected(std::string("URL has no host"));
    if (u.has_port()) {
        if (u.port_number() == 0) return std::unexpected(std::string("invalid URL port"));
        parts.port = u.port_number();
    } else {
        parts.port = parts.tls() ? 443 : 80;
    }
    parts.target = std::string(u.encoded_path());
    if (parts.target.empty()) parts.target = "/";
    if (u.has_query()) parts.target += "?" + std::string(u.encoded_query());
    return parts;
}

bool is_loopback_host(std::string_view host) {
    if (ascii_iequals(host, "localhost")) return true;
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::expected<void, std::string> check_secure_url(std::string_view url, const std::vector<std::string_view>& secure,
                                                  const std::vector<std::string_view>& plain_for_loopback) {
    auto parts = split_url(url);
    if (!parts) return std::unexpected(std::move(parts.error()));
    for (auto scheme : secure)
        if (parts->scheme == scheme) return {};
    for (auto scheme : plain_for_loopback)
        if (parts->scheme == scheme) {
            if (is_loopback_host(parts->host)) return {};
            return std::unexpected(parts->scheme + " is accepted for loopback hosts only");
        }
    return std::unexpected("unsupported URL scheme: " + parts->scheme);
}

std::expected<void, std::string> check_webhook_url(std::string_view url) {
    return check_secure_url(url, {"https"}, {"http"});
}

std::string redact_url(std::string_view url) {
    auto parts = split_url(url);
    if (!parts) return "<invalid url>";
    std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    const bool default_port = (parts->tls() && parts->port == 443) || (!parts->tls() && parts->port == 80);
    return parts->scheme + "://" + host + (default_port ? "" : ":" + std::to_string(parts->port)) + "/";
}

std::string redact_urls_in_text(std::string_view text) {
    static constexpr std::array<std::string_view, 4> schemes{"https://", "http://", "wss://", "ws://"};
    auto lower_starts_with = [](std::string_view s, std::string_view prefix) {
        if (s.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (ascii_lower(s[i]) != prefix[i]) return false;
        return true;
    };
    auto ends_url = [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' ||
               c == '`' || c == ')' || c == ']' || c == '}' || c == ',';
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::string_view rest = text.substr(i);
        bool matched = false;
        for (auto scheme : schemes) {
            if (!lower_starts_with(rest, scheme)) continue;
            std::size_t end = scheme.size();
            while (end < rest.size() && !ends_url(rest[end])) ++end;
            std::string url(rest.substr(0, end));
            for (std::size_t k = 0; k < scheme.size(); ++k) url[k] = ascii_lower(url[k]);
            out += net::redact_url(url);
            i += end;
            matched = true;
            break;
        }
        if (!matched) out += text[i++];
    }
    return out;
}

}  // namespace tolvek::net
