#include "api/state_routes.hpp"

#include "api/order_settings.hpp"
#include "api/orders.hpp"
#include "api/settings.hpp"
#include "api/state_feed.hpp"
#include "api/symbol_blocks.hpp"
#include "base/text.hpp"
#include "http/replies.hpp"

namespace tolvek {

namespace {

using Awaitable = boost::asio::awaitable<net::HttpResponse>;

// Whether a comma-separated header holds the token, ignoring ASCII case and blanks around it.
bool header_has_token(const net::HttpHeaders& headers, std::string_view name, std::string_view token) {
    for (std::string_view value : headers.get_all(name)) {
        while (!value.empty()) {
            const auto comma = value.find(',');
            std::string_view part = value.substr(0, comma);
            while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
            while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
            if (ascii_iequals(part, token)) return true;
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    return false;
}

}  // namespace

net::HttpResponse refuse_plain_state_feed_request(const net::ServerRequest& request) {
    if (!header_has_token(request.headers, "connection", "upgrade"))
        return text_response(400, "Connection header did not include 'upgrade'");
    if (!header_has_token(request.headers, "upgrade", "websocket"))
        return text_response(400, "`Upgrade` header did not include 'websocket'");
    return text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

RouteHandler state_route_handler(const AppStateHandle& state, std::string_view path) {
    if (path == "/api/state") return [state](RouteRequest) -> Awaitable { co_return get_state(*state); };
    if (path == "/api/symbol-blocks")
        return [state](RouteRequest) -> Awaitable { co_return get_symbol_blocks(*state); };
    if (path == "/api/tabs/{tab_id}/order")
        return [state](RouteRequest r) { return place_manual_order(state, std::move(r)); };
    if (path == "/api/tabs/{tab_id}/balance")
        return [state](RouteRequest r) { return start_balancer(state, std::move(r)); };
    if (path == "/api/config/webhook")
        return [state](RouteRequest r) -> Awaitable { co_return put_webhook(*state, r.request); };
    if (path == "/api/config/settings")
        return [state](RouteRequest r) -> Awaitable {
            if (r.request.method == "GET") co_return get_settings(*state);
            co_return put_settings(*state, r.request);
        };
    if (path == "/api/config/order-settings")
        return [state](RouteRequest r) -> Awaitable {
            if (r.request.method == "GET") co_return get_order_settings();
            co_return put_order_settings(*state, r.request);
        };
    if (path == "/ws/state")
        return [](RouteRequest r) -> Awaitable { co_return refuse_plain_state_feed_request(r.request); };
    return nullptr;
}

}  // namespace tolvek
