/*
 * Holds the table of API routes and builds the router from it. A row names its methods, its path
 * and a maker that turns the application state into a handler; the templates above the table adapt
 * functions of different signatures to the one RouteHandler type at compile time. build_router()
 * splits a row's methods, makes a handler for each, wraps those that may change state so that the
 * snapshot is marked out of date, and registers them in table order. The fallback and the optional
 * gate are set last. The handlers keep the captured state in their closures, which the router
 * owns, so it must outlive the requests it runs.
 */
#include "http/routes.hpp"

#include "api/accounts.hpp"
#include "api/fr_history.hpp"
#include "api/fr_live_history.hpp"
#include "api/fr_realtime_history.hpp"
#include "api/klines.hpp"
#include "api/market_status.hpp"
#include "api/markets.hpp"
#include "api/monitors.hpp"
#include "api/order_settings.hpp"
#include "api/orders.hpp"
#include "api/premium_index.hpp"
#include "api/settings.hpp"
#include "api/state_feed.hpp"
#include "api/state_routes.hpp"
#include "api/symbol_blocks.hpp"
#include "api/tabs.hpp"
#include "api/trades.hpp"
#include "base/clock.hpp"
#include "http/password.hpp"
#include "http/replies.hpp"
#include "http/sessions.hpp"
#include "http/web_files.hpp"
#include "loop/state_snapshot.hpp"
#include "system_endpoints.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvek {

namespace {

using Awaitable = boost::asio::awaitable<net::HttpResponse>;

// The handler of a function of one of the shapes the handlers have: it is handed what its
// parameters ask for (the state, the request with its path parameters or without them, the
// executor it runs on) and answers at once or later.
template <auto F>
RouteHandler route(const AppStateHandle& state) {
    using Fn = decltype(F);
    using Executor = boost::asio::any_io_executor;
    // The shapes are tried from top to bottom and the first that fits wins, so a new one has to be
    // placed where no earlier test accepts it. Functions of the first two shapes return an
    // awaitable themselves, and the lambda passes it on without a coroutine of its own.
    if constexpr (std::is_invocable_v<Fn, AppStateHandle, RouteRequest>) {
        return [state](RouteRequest r) { return F(state, std::move(r)); };
    } else if constexpr (std::is_invocable_v<Fn, AppStateHandle, net::ServerRequest>) {
        return [state](RouteRequest r) { return F(state, std::move(r.request)); };
    } else if constexpr (std::is_invocable_v<Fn, AppState&, const net::ServerRequest&, const Executor&>) {
        // A coroutine's parameters live in its frame, so `r` stays valid for the reference F
        // takes. The captured `state` does not: it stays in the closure, which has to exist until
        // the coroutine ends.
        return [state](RouteRequest r) -> Awaitable {
            // The executor can only be asked for inside a coroutine, which is why this lambda is
            // one although F itself answers at once.
            const auto executor = co_await boost::asio::this_coro::executor;
            co_return F(*state, r.request, executor);
        };
    } else if constexpr (std::is_invocable_v<Fn, const AppStateHandle&, const Executor&>) {
        return [state](RouteRequest) -> Awaitable {
            const auto executor = co_await boost::asio::this_coro::executor;
            co_return F(state, executor);
        };
    } else if constexpr (std::is_invocable_v<Fn, AppState&, const net::ServerRequest&>) {
        return [state](RouteRequest r) -> Awaitable { co_return F(*state, r.request); };
    } else if constexpr (std::is_invocable_v<Fn, AppState&>) {
        return [state](RouteRequest) -> Awaitable { co_return F(*state); };
    } else if constexpr (std::is_invocable_v<Fn, const net::ServerRequest&>) {
        return [](RouteRequest r) -> Awaitable { co_return F(r.request); };
    } else if constexpr (std::is_same_v<std::invoke_result_t<Fn>, Awaitable>) {
        // Both remaining shapes take no arguments, so they are told apart by what they return: an
        // awaitable is awaited here, a finished response is returned below.
        return [](RouteRequest) -> Awaitable { co_return co_await F(); };
    } else {
        // A function without parameters that returns anything else stops the build here.
        static_assert(std::is_same_v<std::invoke_result_t<Fn>, net::HttpResponse>, "not a handler shape");
        return [](RouteRequest) -> Awaitable { co_return F(); };
    }
}

// A path that takes GET and one other method: GET goes to the first handler, the other to the
// second.
template <auto Get, auto Other>
RouteHandler get_or(const AppStateHandle& state) {
    // Both handlers are made once, when the router is built; a request only picks one. Whatever is
    // not GET goes to `other`, so the row must name just GET and one more method.
    return [get = route<Get>(state), other = route<Other>(state)](RouteRequest r) {
        return r.request.method == "GET" ? get(std::move(r)) : other(std::move(r));
    };
}

// F is a template argument, not a captured value, so each instance is a plain function whose
// address fits RouteRow's handler field.
template <PremiumHandler<PremiumIndexQuery> F>
RouteHandler premium(const AppStateHandle& state) {
    return [state](RouteRequest r) { return premium_index_route(state, std::move(r.request), F); };
}

// The history answers that depend on the time of the request.
template <class Query, net::HttpResponse (*F)(FrHistoryDb*, const Query&, std::uint64_t)>
RouteHandler fr_history_at_now(const AppStateHandle& state) {
    // The clock is read inside the lambda, when a query is answered; read outside it, the time
    // would be fixed when the router is built.
    return fr_history_query_route<Query>(state, [](FrHistoryDb* db, const Query& q) { return F(db, q, now_ms()); });
}

// Without parameters, so route<> takes the branch that awaits the result; the same goes for
// restart() below.
Awaitable check_for_update() {
    co_return co_await update_check();
}
Awaitable restart() {
    co_return co_await restart_server();
}
// The state and the request are taken by value so that they live in the coroutine's frame. The
// name "exchange" must match the "{exchange}" in the table's path; under another name the lookup
// finds nothing and an empty string is passed on.
Awaitable delete_account_route(AppStateHandle state, RouteRequest r) {
    co_return delete_account(*state, std::string(r.params.text("exchange").value_or("")));
}

// The size has to equal the number of rows: one row too many does not compile, and neither does
// one too few, since RouteRow has no default constructor. Methods are separated by a bare comma,
// because the split in build_router() would keep a space as part of the name. A path may appear in
// several rows, as /api/accounts does for GET and POST; the router joins them.
constexpr std::array<RouteRow, 58> kRows{{
    {"POST", "/api/auth/setup", route<auth_setup_route>},
    {"POST", "/api/auth/login", route<auth_login>},
    {"POST", "/api/auth/local-login", route<local_login>},
    {"POST", "/api/auth/logout", route<auth_logout>},
    {"GET", "/api/auth/status", route<auth_status>},
    {"GET", "/api/state", route<get_state>},
    {"GET", "/api/symbol-blocks", route<get_symbol_blocks>},
    {"POST", "/api/tabs", route<add_tab>},
    {"DELETE", "/api/tabs/{tab_id}", route<delete_tab>},
    {"POST", "/api/tabs/{tab_id}/order", route<place_manual_order>},
    {"POST", "/api/tabs/{tab_id}/balance", route<start_balancer>},
    {"PUT", "/api/tabs/{tab_id}/config", route<update_tab_config>},
    {"PUT", "/api/tabs/{tab_id}/memo", route<update_tab_memo>},
    {"PUT", "/api/config/webhook", route<put_webhook>},
    {"GET,PUT", "/api/config/settings", get_or<get_settings, put_settings>},
    {"GET,PUT", "/api/config/order-settings", get_or<get_order_settings, put_order_settings>},
    {"GET", "/api/fr-compare", route<fr_compare_route>},
    {"GET", "/api/common-tokens", route<common_tokens_route>},
    {"GET", "/api/exchanges", route<get_exchanges>},
    {"GET", "/api/fr-history", route<fr_live_history_route>},
    {"GET", "/api/fr-history/by-symbol", fr_history_at_now<BySymbolQuery, fr_history_by_symbol>},
    {"GET", "/api/fr-history/pairs", route<fr_history_pairs>},
    {"GET", "/api/fr-history/matrix", fr_history_at_now<MatrixQuery, fr_history_matrix>},
    {"GET", "/api/fr-history/matrix-all", fr_history_at_now<MatrixAllQuery, fr_history_matrix_all>},
    {"GET", "/api/fr-history/detail", fr_history_at_now<DetailQuery, fr_history_detail>},
    {"GET", "/api/fr-history/sync-status",
     [](const AppStateHandle& state) {
         // This answer does not depend on the time, so it bypasses fr_history_at_now.
         return fr_history_query_route<SyncStatusQuery>(state, fr_history_sync_status);
     }},
    {"GET", "/api/fr-realtime-history", route<fr_realtime_history_route>},
    {"GET", "/api/accounts", route<list_accounts>},
    {"POST", "/api/accounts", route<save_account>},
    {"DELETE", "/api/accounts/{exchange}", route<delete_account_route>},
    {"GET", "/api/version", route<get_version>},
    {"GET", "/api/health", route<get_health>},
    {"GET", "/api/update-check", route<check_for_update>},
    {"GET", "/api/trades", route<list_trades>},
    {"GET", "/api/kline-divergence", route<kline_divergence_route>},
    {"GET", "/api/premium-index-kline", premium<bybit_premium_index_kline>},
    {"GET", "/api/coinw-premium-index-kline", premium<coinw_premium_index_kline>},
    {"GET", "/api/bingx-premium-index-kline", premium<bingx_premium_index_kline>},
    {"GET", "/api/binance-premium-index-kline", premium<binance_premium_index_kline>},
    {"GET", "/api/bitget-premium-index-kline", route<bitget_premium_index_route>},
    {"GET", "/api/kucoin-premium-index-kline", premium<kucoin_premium_index_kline>},
    {"GET", "/api/kucoin-new-algo-list", route<get_kucoin_new_algo_list>},
    {"GET", "/api/okx-premium-index-kline", premium<okx_premium_index_kline>},
    {"GET", "/api/hyperliquid-premium-index-kline", premium<hyperliquid_premium_index_kline>},
    {"GET", "/api/spread-history", route<get_spread_history>},
    {"GET", "/api/ratelimit", route<get_ratelimit>},
    {"GET", "/api/coin-status", route<get_coin_status>},
    {"GET", "/api/index-constituents", route<get_index_constituents>},
    {"GET", "/api/edge-alerts", route<get_edge_alerts>},
    {"GET", "/api/edge-monitor/settings", route<get_edge_monitor_settings>},
    {"PUT", "/api/edge-monitor/settings", route<put_edge_monitor_settings>},
    {"GET", "/api/asset-notify/settings", route<get_asset_notify_settings>},
    {"PUT", "/api/asset-notify/settings", route<put_asset_notify_settings>},
    {"GET", "/api/settings/pnl-calc-mode", route<get_pnl_calc_mode>},
    {"PUT", "/api/settings/pnl-calc-mode", route<put_pnl_calc_mode>},
    {"POST", "/api/asset-notify/test", route<post_asset_notify_test>},
    {"POST", "/api/restart", route<restart>},
    {"GET", "/ws/state", route<refuse_plain_state_feed_request>},
}};

// A handler of a method that may change the state: once it has answered, the state snapshot's
// text is marked out of date, so that the client's next GET /api/state shows its change.
RouteHandler marking_changes(const AppStateHandle& state, RouteHandler inner) {
    return [state, inner = std::move(inner)](RouteRequest r) -> boost::asio::awaitable<net::HttpResponse> {
        net::HttpResponse answer = co_await inner(std::move(r));
        // Marked after the handler and before the answer leaves: marked earlier, a snapshot taken
        // while the handler still ran could pass as current. The status is not looked at, so a
        // refused change marks it too.
        mark_state_changed(*state);
        co_return answer;
    };
}

}  // namespace

std::span<const RouteRow> route_rows() {
    // The table has static storage, so the span stays valid for the whole run.
    return kRows;
}

Router build_router(AppStateHandle state, Middleware gate) {
    Router router;
    for (const RouteRow& row : kRows) {
        std::string_view methods = row.methods;
        // For "GET,PUT" the first round takes "GET" and leaves "PUT"; the second finds no comma,
        // takes the rest and leaves an empty view, which ends the loop.
        while (!methods.empty()) {
            const auto comma = methods.find(',');
            const std::string_view method = methods.substr(0, comma);
            // Made anew for each method, because the handler is moved into its route.
            RouteHandler handler = row.handler(state);
            // Reads stay unwrapped; otherwise each GET of the state would itself put the snapshot
            // out of date. In a "GET,PUT" row only the PUT route is wrapped.
            if (method != "GET" && method != "HEAD") handler = marking_changes(state, std::move(handler));
            router.route(std::string(method), std::string(row.path), std::move(handler));
            methods = comma == std::string_view::npos ? std::string_view() : methods.substr(comma + 1);
        }
    }
    // Reached with any method, since the router calls the fallback when no pattern fits the path.
    router.fallback([](RouteRequest r) -> boost::asio::awaitable<net::HttpResponse> {
        // No page lives under /api/: an unknown API path is an API refusal, not a missing file.
        if (is_under_api(target_path(r.request.target))) co_return json_error(404, "not found");
        co_return serve_web_file(r.request);
    });
    // An empty gate is not installed, and the router then goes straight to matching.
    if (gate) router.middleware(std::move(gate));
    return router;
}

}  // namespace tolvek
