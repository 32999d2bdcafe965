#include "http/routes.hpp"

#include "api/accounts.hpp"
#include "api/fr_history.hpp"
#include "api/fr_live_history.hpp"
#include "api/fr_realtime_history.hpp"
#include "api/klines.hpp"
#include "api/market_status.hpp"
#include "api/markets.hpp"
#include "api/monitors.hpp"
#include "api/premium_index.hpp"
#include "api/state_routes.hpp"
#include "api/tabs.hpp"
#include "http/password.hpp"
#include "http/replies.hpp"
#include "http/sessions.hpp"
#include "http/web_files.hpp"
#include "loop/state_snapshot.hpp"
#include "system_endpoints.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tolvek {

namespace {

constexpr std::array<RouteRow, 58> kRows{{
    {"POST", "/api/auth/setup"},
    {"POST", "/api/auth/login"},
    {"POST", "/api/auth/local-login"},
    {"POST", "/api/auth/logout"},
    {"GET", "/api/auth/status"},
    {"GET", "/api/state"},
    {"GET", "/api/symbol-blocks"},
    {"POST", "/api/tabs"},
    {"DELETE", "/api/tabs/{tab_id}"},
    {"POST", "/api/tabs/{tab_id}/order"},
    {"POST", "/api/tabs/{tab_id}/balance"},
    {"PUT", "/api/tabs/{tab_id}/config"},
    {"PUT", "/api/tabs/{tab_id}/memo"},
    {"PUT", "/api/config/webhook"},
    {"GET,PUT", "/api/config/settings"},
    {"GET,PUT", "/api/config/order-settings"},
    {"GET", "/api/fr-compare"},
    {"GET", "/api/common-tokens"},
    {"GET", "/api/exchanges"},
    {"GET", "/api/fr-history"},
    {"GET", "/api/fr-history/by-symbol"},
    {"GET", "/api/fr-history/pairs"},
    {"GET", "/api/fr-history/matrix"},
    {"GET", "/api/fr-history/matrix-all"},
    {"GET", "/api/fr-history/detail"},
    {"GET", "/api/fr-history/sync-status"},
    {"GET", "/api/fr-realtime-history"},
    {"GET", "/api/accounts"},
    {"POST", "/api/accounts"},
    {"DELETE", "/api/accounts/{exchange}"},
    {"GET", "/api/version"},
    {"GET", "/api/health"},
    {"GET", "/api/update-check"},
    {"GET", "/api/trades"},
    {"GET", "/api/kline-divergence"},
    {"GET", "/api/premium-index-kline"},
    {"GET", "/api/coinw-premium-index-kline"},
    {"GET", "/api/bingx-premium-index-kline"},
    {"GET", "/api/binance-premium-index-kline"},
    {"GET", "/api/bitget-premium-index-kline"},
    {"GET", "/api/kucoin-premium-index-kline"},
    {"GET", "/api/kucoin-new-algo-list"},
    {"GET", "/api/okx-premium-index-kline"},
    {"GET", "/api/hyperliquid-premium-index-kline"},
    {"GET", "/api/spread-history"},
    {"GET", "/api/ratelimit"},
    {"GET", "/api/coin-status"},
    {"GET", "/api/index-constituents"},
    {"GET", "/api/edge-alerts"},
    {"GET", "/api/edge-monitor/settings"},
    {"PUT", "/api/edge-monitor/settings"},
    {"GET", "/api/asset-notify/settings"},
    {"PUT", "/api/asset-notify/settings"},
    {"GET", "/api/settings/pnl-calc-mode"},
    {"PUT", "/api/settings/pnl-calc-mode"},
    {"POST", "/api/asset-notify/test"},
    {"POST", "/api/restart"},
    {"GET", "/ws/state"},
}};

RouteHandler not_yet_wired() {
    return [](RouteRequest) -> boost::asio::awaitable<net::HttpResponse> { co_return not_implemented(); };
}

// A handler that answers from the state and the request alone, without waiting.
template <class F>
RouteHandler sync_handler(const AppStateHandle& state, F f) {
    return [state, f](RouteRequest r) -> boost::asio::awaitable<net::HttpResponse> { co_return f(*state, r.request); };
}

// The premium-index, realtime funding, rate-limit, KuCoin list and coin-status routes.
std::optional<RouteHandler> premium_route_handler(const AppStateHandle& state, std::string_view p) {
    using Handler = PremiumHandler<PremiumIndexQuery>;
    static constexpr std::array<std::pair<std::string_view, Handler>, 7> kPremium{{
        {"/api/premium-index-kline", bybit_premium_index_kline},
        {"/api/binance-premium-index-kline", binance_premium_index_kline},
        {"/api/okx-premium-index-kline", okx_premium_index_kline},
        {"/api/kucoin-premium-index-kline", kucoin_premium_index_kline},
        {"/api/hyperliquid-premium-index-kline", hyperliquid_premium_index_kline},
        {"/api/coinw-premium-index-kline", coinw_premium_index_kline},
        {"/api/bingx-premium-index-kline", bingx_premium_index_kline},
    }};
    for (const auto& [path, handler] : kPremium) {
        if (p == path)
            return [state, h = handler](RouteRequest r) { return premium_index_route(state, std::move(r.request), h); };
    }
    if (p == "/api/bitget-premium-index-kline")
        return [state](RouteRequest r) { return bitget_premium_index_route(state, std::move(r.request)); };
    if (p == "/api/fr-realtime-history")
        return [state](RouteRequest r) { return fr_realtime_history_route(state, std::move(r.request)); };
    if (p == "/api/ratelimit")
        return [](RouteRequest) -> boost::asio::awaitable<net::HttpResponse> { co_return get_ratelimit(); };
    if (p == "/api/kucoin-new-algo-list")
        return [](RouteRequest) -> boost::asio::awaitable<net::HttpResponse> { co_return get_kucoin_new_algo_list(); };
    if (p == "/api/coin-status")
        return [state](RouteRequest r) { return get_coin_status(state, std::move(r.request)); };
    return std::nullopt;
}

// A handler of a method that may change the state: once it has answered, the state snapshot's
// text is marked out of date, so that the client's next GET /api/state shows its change.
RouteHandler marking_changes(const AppStateHandle& state, RouteHandler inner) {
    return [state, inner = std::move(inner)](RouteRequest r) -> boost::asio::awaitable<net::HttpResponse> {
        net::HttpResponse answer = co_await inner(std::move(r));
        mark_state_changed(*state);
        co_return answer;
    };
}

RouteHandler handler_for(const AppStateHandle& state, const RouteRow& row) {
    const std::string_view p = row.path;
    if (p == "/api/auth/setup")
        return [state](RouteRequest r) { return auth_setup_route(state, std::move(r.request)); };
    if (p == "/api/auth/login") return [state](RouteRequest r) { return auth_login(state, std::move(r.request)); };
    if (p == "/api/auth/local-login") return sync_handler(state, local_login);
    if (p == "/api/auth/logout") return sync_handler(state, auth_logout);
    if (p == "/api/auth/status") return sync_handler(state, auth_status);
    if (p == "/api/version")
        return [](RouteRequest) -> boost::asio::awaitable<net::HttpResponse> { co_return get_version(); };
    if (p == "/api/health")
        return [state](RouteRequest) -> boost::asio::awaitable<net::HttpResponse> { co_return get_health(*state); };
    if (p == "/api/update-check")
        return [](RouteRequest) -> boost::asio::awaitable<net::HttpResponse> { co_return co_await update_check(); };
    if (p == "/api/tabs") return [state](RouteRequest r) { return add_tab(state, std::move(r)); };
    if (p == "/api/tabs/{tab_id}") return [state](RouteRequest r) { return delete_tab(state, std::move(r)); };
    if (p == "/api/tabs/{tab_id}/config")
        return [state](RouteRequest r) { return update_tab_config(state, std::move(r)); };
    if (p == "/api/tabs/{tab_id}/memo") return [state](RouteRequest r) { return update_tab_memo(state, std::move(r)); };
    if (p == "/api/restart")
        return [](RouteRequest) -> boost::asio::awaitable<net::HttpResponse> { co_return co_await restart_server(); };
    if (p == "/api/fr-compare")
        return [state](RouteRequest r) { return fr_compare_route(state, std::move(r.request)); };
    if (p == "/api/common-tokens")
        return [state](RouteRequest r) { return common_tokens_route(state, std::move(r.request)); };
    if (p == "/api/exchanges")
        return [](RouteRequest) -> boost::asio::awaitable<net::HttpResponse> { co_return get_exchanges(); };
    if (p == "/api/fr-history")
        return [state](RouteRequest r) { return fr_live_history_route(state, std::move(r.request)); };
    if (auto handler = state_route_handler(state, p)) return handler;
    if (auto handler = account_route_handler(state, p)) return handler;
    if (p == "/api/kline-divergence")
        return [state](RouteRequest r) { return kline_divergence_route(state, std::move(r.request)); };
    if (p == "/api/index-constituents")
        return [state](RouteRequest r) { return get_index_constituents(state, std::move(r.request)); };
    if (auto premium = premium_route_handler(state, p)) return std::move(*premium);
    if (auto handler = monitor_route_handler(state, row.methods, p)) return handler;
    if (auto handler = fr_history_route_handler(state, p)) return handler;
    return not_yet_wired();
}

}  // namespace

std::span<const RouteRow> route_rows() {
    return kRows;
}

Router build_router(AppStateHandle state, Middleware gate) {
    Router router;
    for (const RouteRow& row : kRows) {
        std::string_view methods = row.methods;
        while (!methods.empty()) {
            const auto comma = methods.find(',');
            const std::string_view method = methods.substr(0, comma);
            RouteHandler handler = handler_for(state, row);
            if (method != "GET" && method != "HEAD") handler = marking_changes(state, std::move(handler));
            router.route(std::string(method), std::string(row.path), std::move(handler));
            methods = comma == std::string_view::npos ? std::string_view() : methods.substr(comma + 1);
        }
    }
    router.fallback([](RouteRequest r) -> boost::asio::awaitable<net::HttpResponse> {
        // No page lives under /api/: an unknown API path is an API refusal, not a missing file.
        if (is_under_api(target_path(r.request.target))) co_return json_error(404, "not found");
        co_return serve_web_file(r.request);
    });
    if (gate) router.middleware(std::move(gate));
    return router;
}

}  // namespace tolvek
