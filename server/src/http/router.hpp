// The router: routes by method and path pattern ("/api/tabs/{tab_id}", a parameter matching one
// non-empty segment), one middleware around all routes and the fallback, and the fallback for
// every path no route has. Paths are matched exactly, byte for byte, on the request target
// without its query (no percent-decoding, no folding of case or of a trailing slash). A known
// path with an unrouted method is answered 405 with an `allow` header and an empty body (under
// /api/, as every bodiless 4xx there, with {"error":"method not allowed"}: with_api_error_body). A
// parameter named `tab_id` must read as an unsigned 64-bit number, else the request is refused
// with 400 before the handler runs; the answer quotes at most 64 bytes of it, control characters
// escaped.
#pragma once

#include "net/http_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvek {

// The decoded values of a route's path parameters.
class PathParams {
public:
    void add(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }
    std::optional<std::string_view> text(std::string_view name) const;
    // A `tab_id`-style parameter; the router has checked that it reads as a number.
    std::optional<std::uint64_t> u64(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

struct RouteRequest {
    net::ServerRequest request;
    PathParams params;
};

using RouteHandler = std::function<boost::asio::awaitable<net::HttpResponse>(RouteRequest)>;
// Answers a request itself (a refusal) or lets it through (none).
using Middleware = std::function<boost::asio::awaitable<std::optional<net::HttpResponse>>(const net::ServerRequest&)>;

// The path of a request target as matched: the part before any "?", not decoded; "/" when empty.
std::string_view target_path(std::string_view target);

// The answer to a request the HTTP server refuses before routing (net::HttpServerOptions::
// refusal_answer): {"error": its text} under /api/, the text as plain text elsewhere.
net::HttpResponse server_refusal_answer(const net::ServerRefusal& refusal);

class Router {
public:
    // Registers one method on a pattern; a pattern given again adds its methods to the same path.
    void route(std::string method, std::string pattern, RouteHandler handler);
    void fallback(RouteHandler handler) { fallback_ = std::move(handler); }
    void middleware(Middleware m) { middleware_ = std::move(m); }

    // Answers a request. With the leak capture on (base/leak_capture.hpp) every answer's body is
    // recorded there.
    boost::asio::awaitable<net::HttpResponse> dispatch(net::ServerRequest request) const;

    struct Route {
        std::string method;
        std::string pattern;
        RouteHandler handler;
    };
    const std::vector<Route>& routes() const { return routes_; }

private:
    boost::asio::awaitable<net::HttpResponse> answer(net::ServerRequest request) const;
    boost::asio::awaitable<net::HttpResponse> routed(net::ServerRequest request) const;

    // A request is matched without walking the table: a path without parameters is one look-up
    // among the exact patterns, and only the patterns with parameters (a handful) are tried segment
    // by segment, all on views of the request's target.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct ParameterRoute {
        std::size_t route;                  // index in routes_
        std::vector<std::string> segments;  // "{name}" for a parameter
    };
    std::vector<Route> routes_;
    // Exact patterns and the indices of their routes, in registration order.
    std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> exact_;
    std::vector<ParameterRoute> parameter_routes_;  // in registration order
    RouteHandler fallback_;
    Middleware middleware_;
};

}  // namespace tolvek
