/*
 * The untemplated helpers behind the body and query readers. The content type test runs before a
 * body is parsed, while query_pairs and is_json_number serve the step that rewrites a query string
 * as JSON text, so that queries and bodies go through the same record reader.
 */
#include "http/request_readers.hpp"

#include "base/text.hpp"
#include "net/url.hpp"

namespace tolvek {

bool is_json_content_type(const net::HttpHeaders& headers) {
    auto value = headers.get("content-type");
    if (!value) return false;
    std::string_view mime = *value;
    // Parameters such as "; charset=utf-8" play no part in the decision.
    if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
    mime = trim_unicode_space(mime);
    const auto slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    if (!ascii_iequals(mime.substr(0, slash), "application")) return false;
    const std::string_view subtype = mime.substr(slash + 1);
    // The size test asks for at least one character before the suffix: "problem+json" passes, a
    // bare "+json" does not.
    return ascii_iequals(subtype, "json") ||
           (subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json"));
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        // After the last piece this is size() + 1, which ends the loop.
        start = end + 1;
        if (piece.empty()) continue;
        // Split before decoding, so an encoded "%3D" or "%26" stays inside its key or value;
        // "a=b=c" gives "a" and "b=c".
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(net::percent_decode(piece, true), std::string());
        else
            out.emplace_back(net::percent_decode(piece.substr(0, eq), true),
                             net::percent_decode(piece.substr(eq + 1), true));
    }
    return out;
}

namespace detail {

// Text accepted here is put unquoted into the JSON built from a query, so it must follow the JSON
// number grammar exactly.
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size()) return false;
    // Nothing but a fraction or exponent may follow a leading zero: "007" stops at index 1 and
    // fails the final length test.
    if (t[i] == '0') {
        ++i;
    } else if (is_ascii_digit(t[i])) {
        while (i < t.size() && is_ascii_digit(t[i])) ++i;
    } else {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (i >= t.size() || !is_ascii_digit(t[i])) return false;
        while (i < t.size() && is_ascii_digit(t[i])) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= t.size() || !is_ascii_digit(t[i])) return false;
        while (i < t.size() && is_ascii_digit(t[i])) ++i;
    }
    return i == t.size();
}

}  // namespace detail

}  // namespace tolvek
