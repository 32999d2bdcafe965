/*
 * Picks the handler for an HTTP request from a list of methods and path patterns. Router::dispatch
 * first lets the middleware refuse the request, then fits the path, without its query, against the
 * patterns segment by segment. The first route that fits in both path and method gets the request
 * with its decoded parameters; otherwise the answer is the fallback's, a 404 or a 405. Routes must
 * be added before dispatching starts, because a dispatch in progress keeps a pointer into the
 * list.
 */
#include "router.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/url.hpp"
#include "replies.hpp"

#include <fmt/format.h>

namespace tolvek {

namespace {

constexpr std::size_t kQuotedRequestBytes = 64;

// Empty pieces are kept: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "", so a trailing
// slash makes a different path.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// A bare "{}" has no name and counts as literal text.
bool is_parameter(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether the path fits the pattern; fills the parameters' raw texts.
bool matches(std::string_view pattern, std::string_view path,
             std::vector<std::pair<std::string_view, std::string_view>>& raw) {
    const auto p = segments(pattern);
    const auto s = segments(path);
    if (p.size() != s.size()) return false;
    // The caller reuses the vector from pattern to pattern. A mismatch further on can leave pairs
    // in it, so it may be read only after a true result.
    raw.clear();
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (is_parameter(p[i])) {
            if (s[i].empty()) return false;
            raw.emplace_back(p[i].substr(1, p[i].size() - 2), s[i]);
        } else if (p[i] != s[i]) {
            return false;
        }
    }
    return true;
}

// Request text placed in an error answer: its first bytes only, control characters escaped.
std::string quoted(std::string_view text) {
    return log::escape_controls(utf8_cut(text, kQuotedRequestBytes));
}

bool is_numeric_parameter(std::string_view name) {
    return name == "tab_id";
}

}  // namespace

std::optional<std::string_view> PathParams::text(std::string_view name) const {
    for (const auto& [n, v] : values_)
        if (n == name) return v;
    return std::nullopt;
}

// Gives nothing both for an absent parameter and for one whose text does not parse.
std::optional<std::uint64_t> PathParams::u64(std::string_view name) const {
    auto t = text(name);
    if (!t) return std::nullopt;
    return parse_u64_decimal(*t);
}

std::string_view target_path(std::string_view target) {
    const auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    return path.empty() ? std::string_view("/") : path;
}

void Router::route(std::string method, std::string pattern, RouteHandler handler) {
    routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

boost::asio::awaitable<net::HttpResponse> Router::dispatch(net::ServerRequest request) const {
    if (middleware_) {
        auto refusal = co_await middleware_(request);
        if (refusal) co_return std::move(*refusal);
    }
    // The raw pairs are views into this copy and into the patterns, so it must stay unchanged
    // until the values are decoded.
    const std::string path(target_path(request.target));
    std::vector<std::pair<std::string_view, std::string_view>> raw;
    const Route* hit = nullptr;
    std::string allow;
    std::vector<std::pair<std::string_view, std::string_view>> hit_raw;
    for (const Route& r : routes_) {
        if (!matches(r.pattern, path, raw)) continue;
        if (r.method == request.method && hit == nullptr) {
            hit = &r;
            hit_raw = raw;
        }
        if (allow.find(r.method) == std::string::npos) {
            if (!allow.empty()) allow += ',';
            allow += r.method;
        }
    }
    if (allow.empty()) {
        if (!fallback_) co_return text_response(404, "Not Found");
        RouteRequest rr{std::move(request), {}};
        co_return co_await fallback_(std::move(rr));
    }
    // The path fits, but only under other methods, which the allow header lists.
    if (hit == nullptr) {
        net::HttpResponse refused(405, "Method Not Allowed", net::HttpHeaders{{"allow", allow}}, "");
        co_return refused;
    }
    PathParams params;
    for (const auto& [name, value] : hit_raw) {
        // Decoding comes after matching, so an encoded slash (%2F) stays inside its segment. The
        // number check sees the decoded text: "%31%32" passes as 12.
        std::string decoded = net::percent_decode(value);
        if (is_numeric_parameter(name) && !parse_u64_decimal(decoded))
            co_return text_response(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u64`", quoted(decoded)));
        params.add(std::string(name), std::move(decoded));
    }
    RouteRequest rr{std::move(request), std::move(params)};
    co_return co_await hit->handler(std::move(rr));
}

}  // namespace tolvek
