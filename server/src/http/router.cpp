/*
 * Finds the handler for a request by path and method and runs it. route() files a pattern without
 * parameters in a hash map and one with parameters in a list; both hold indices into one route
 * table, so registration order can be rebuilt when a path fits several. A request goes through
 * dispatch(), answer() and routed(), which runs the middleware, matches, decodes the parameters
 * and calls the handler; the response returns the same way. Those coroutines keep pointers into
 * the table and views into the request, so registration has to be finished before requests are
 * served.
 */
#include "http/router.hpp"

#include "base/helpers.hpp"
#include "base/leak_capture.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "http/replies.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include <algorithm>

namespace tolvek {

namespace {

constexpr std::size_t kQuotedRequestBytes = 64;

// The leading slash yields an empty first segment: "/api/tabs" splits into "", "api" and "tabs".
// An empty path still gives one segment.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        out.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Needs at least one character between the braces, so "{}" is a literal segment.
bool is_parameter(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Has to agree with segments(), which also yields one part more than there are slashes; routed()
// compares the two to skip patterns of another length.
std::size_t segment_count(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// The raw texts of a pattern's parameters, as views of the path.
using RawParams = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 4>;

// Whether the path fits the pattern (its segments, "{name}" for a parameter); fills `raw` when it does.
bool matches(const std::vector<std::string>& pattern, std::string_view path, RawParams& raw) {
    raw.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (start > path.size()) return false;  // fewer segments than the pattern
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // One past the end marks the path as used up. After a trailing slash `start` equals
        // path.size() instead, which leaves one empty segment to read: for "/a/" it goes 0, 1, 3,
        // 4.
        start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
        const std::string& p = pattern[i];
        if (is_parameter(p)) {
            if (segment.empty()) return false;
            // The name is a view into the pattern and the value a view into the path, so both must
            // outlive `raw`. If a later segment fails, the pairs found so far stay in it.
            raw.emplace_back(std::string_view(p).substr(1, p.size() - 2), segment);
        } else if (p != segment) {
            return false;
        }
    }
    return start > path.size();  // and no segment left over
}

// Request text placed in an error answer: its first bytes only, control characters escaped.
std::string shown_request_text(std::string_view text) {
    // The cut comes before the escaping, so the limit holds for the request's bytes and the
    // escaped text can be longer.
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

// A missing parameter and one that does not parse both come back as none.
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
    // The index is taken before the push_back below, and `pattern` is moved only there, after it
    // has been split and used as a key.
    const std::size_t index = routes_.size();
    auto parts = segments(pattern);
    if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return is_parameter(p); }))
        parameter_routes_.push_back(ParameterRoute{index, std::move(parts)});
    else
        exact_[pattern].push_back(index);
    routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

net::HttpResponse server_refusal_answer(const net::ServerRefusal& refusal) {
    if (!is_under_api(refusal.path)) return net::plain_refusal_answer(refusal);
    net::HttpResponse answer = json_error(refusal.status, refusal.text);
    answer.reason = std::string(refusal.reason);
    return answer;
}

boost::asio::awaitable<net::HttpResponse> Router::dispatch(net::ServerRequest request) const {
    if (!leak_capture::on()) co_return co_await answer(std::move(request));
    // Copied because the request is moved into answer(), while the capture needs both once the
    // response is there.
    std::string method = request.method;
    std::string target = request.target;
    net::HttpResponse response = co_await answer(std::move(request));
    leak_capture::answer(method, target, response.status, response.body);
    co_return response;
}

boost::asio::awaitable<net::HttpResponse> Router::answer(net::ServerRequest request) const {
    // Whatever answered a path under /api/ (a route, the middleware, the router's own 405), a client
    // there reads a refusal as JSON.
    const bool api = is_under_api(target_path(request.target));
    net::HttpResponse response = co_await routed(std::move(request));
    if (api) response = with_error_body(std::move(response));
    co_return response;
}

boost::asio::awaitable<net::HttpResponse> Router::routed(net::ServerRequest request) const {
    // Runs before any matching, so it also sees requests that would end in a 404 or 405.
    if (middleware_) {
        auto refusal = co_await middleware_(request);
        if (refusal) co_return std::move(*refusal);
    }
    // A view into request.target: the request may be moved only after the last use of `path` and
    // of `raw`, which points into it.
    const std::string_view path = target_path(request.target);
    // The routes whose pattern the path fits, in registration order: those of the exact pattern
    // and those of the patterns with parameters, merged.
    const std::vector<std::size_t>* exact = nullptr;
    if (auto it = exact_.find(path); it != exact_.end()) exact = &it->second;
    boost::container::small_vector<std::size_t, 8> by_parameter;
    RawParams raw;
    if (!parameter_routes_.empty()) {
        const std::size_t count = segment_count(path);
        for (const ParameterRoute& p : parameter_routes_)
            if (p.segments.size() == count && matches(p.segments, path, raw)) by_parameter.push_back(p.route);
    }
    const std::size_t parameter_hits = by_parameter.size();
    const std::size_t exact_hits = exact ? exact->size() : 0;
    // Merges two ascending index lists: exact {2, 9} and by_parameter {4} come out as 2, 4, 9. The
    // positions live inside the lambda, so each copy of `nth` starts a new walk from the front.
    const auto nth = [&, e = std::size_t{0}, q = std::size_t{0}]() mutable -> std::optional<std::size_t> {
        if (e < exact_hits && (q >= parameter_hits || (*exact)[e] < by_parameter[q])) return (*exact)[e++];
        if (q < parameter_hits) return by_parameter[q++];
        return std::nullopt;
    };
    const Route* hit = nullptr;
    bool any = false;
    for (auto walk = nth; auto i = walk();) {
        any = true;
        if (routes_[*i].method == request.method) {
            hit = &routes_[*i];
            break;
        }
    }
    if (!any) {
        if (!fallback_) co_return text_response(404, "Not Found");
        RouteRequest rr{std::move(request), {}};
        co_return co_await fallback_(std::move(rr));
    }
    if (hit == nullptr) {
        // With GET and POST registered on the path, a DELETE is answered with "GET,POST".
        std::string allow;
        for (auto walk = nth; auto i = walk();) {
            const std::string& method = routes_[*i].method;
            if (allow.find(method) == std::string::npos) {
                if (!allow.empty()) allow += ',';
                allow += method;
            }
        }
        net::HttpResponse refused(405, "Method Not Allowed", net::HttpHeaders{{"allow", allow}}, "");
        co_return refused;
    }
    PathParams params;
    const auto hit_index = static_cast<std::size_t>(hit - routes_.data());
    const auto parameter_route = std::find_if(parameter_routes_.begin(), parameter_routes_.end(),
                                              [&](const ParameterRoute& p) { return p.route == hit_index; });
    // Matched a second time because `raw` holds what the last pattern tried left there, which need
    // not be the pattern of the hit. A hit without parameters is not in this list and keeps
    // `params` empty.
    if (parameter_route != parameter_routes_.end() && matches(parameter_route->segments, path, raw)) {
        for (const auto& [name, value] : raw) {
            std::string decoded = net::percent_decode(value);
            // The check reads the decoded text, the same text the handler gets from u64(): "%37"
            // counts as 7.
            if (is_numeric_parameter(name) && !parse_u64_decimal(decoded))
                co_return text_response(
                    400, fmt::format("Invalid URL: Cannot parse `{}` to a `u64`", shown_request_text(decoded)));
            params.add(std::string(name), std::move(decoded));
        }
    }
    RouteRequest rr{std::move(request), std::move(params)};
    co_return co_await hit->handler(std::move(rr));
}

}  // namespace tolvek
