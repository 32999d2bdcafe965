/*
 * Answers the two trading requests for one tab: placing a hedge order by hand and running the
 * balancer. Each handler looks the tab up and does its screening under the engine lock, then lets
 * go of the lock before it passes the tab's id on to the engine or sends a message. Pointers to a
 * tab are good only inside those locked blocks, so just ids, numbers and copied texts leave them.
 */
#include "api/orders.hpp"

#include "base/log.hpp"
#include "discord/discord.hpp"
#include "engine/orders/balancer.hpp"
#include "engine/orders/delta_lim.hpp"
#include "engine/orders/order_locks.hpp"
#include "engine/orders/pair_orders.hpp"
#include "engine/orders/pretrade_checks.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"

#include <algorithm>
#include <optional>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server::orders";

// The tab's DeltaLim multiplier: its trade_configs entry, 0 (no check) without one.
double delta_limit_multiplier_of(const std::vector<TabTradeConfig>& configs, std::uint64_t tab_id) {
    const TabTradeConfig* entry = find_trade_config(configs, tab_id);
    return entry == nullptr ? 0.0 : entry->delta_limit_multiplier;
}

// Exact match only: other case or surrounding blanks give none, which the order handler turns into
// a 400.
std::optional<OrderDirection> parse_direction(std::string_view text) {
    if (text == "a_long_b_short") return OrderDirection::a_long_b_short;
    if (text == "a_short_b_long") return OrderDirection::a_short_b_long;
    return std::nullopt;
}

net::HttpResponse error_answer(int status, std::string_view text) {
    return json_response(status, SortedObject().add("error", text).text());
}

net::HttpResponse status_answer(std::string_view text) {
    return json_response(200, SortedObject().add("status", text).text());
}

}  // namespace

std::string balancer_blocked_message(std::string_view tab_name, std::string_view reason) {
    return fmt::format(
        "@everyone ⚠️ バランサー阻止（タブ: {}）: "
        "{}。DeltaLim超過のためバランサーを停止しました。",
        tab_name, reason);
}

boost::asio::awaitable<net::HttpResponse> place_manual_order(AppStateHandle state, RouteRequest request) {
    auto body = read_json_body<OrderReq>(request.request);
    if (!body) co_return std::move(body.error());
    // An id that is missing or does not read as a number becomes 0 and goes through the same
    // lookup as any other.
    const std::uint64_t tab_id = request.params.u64("tab_id").value_or(0);
    const auto direction = parse_direction(body->direction);
    if (!direction) co_return error_answer(400, "invalid direction");
    {
        // The guard has to end with this block, as the pipeline below takes the same lock. An
        // early co_return releases it as well.
        auto s = state->engine.state->lock();
        const TabState* tab = s->find_tab(tab_id);
        if (tab == nullptr) co_return error_answer(404, "tab not found");
        auto open = circuit_breaker_reason(*s, side_exchange_id(*s, tab->account_id_a),
                                           side_exchange_id(*s, tab->account_id_b));
        if (open) co_return error_answer(409, *open);
    }
    // The guard on the trade configurations is a temporary that ends with this statement, so it is
    // not held during the pipeline call.
    const double multiplier = delta_limit_multiplier_of(*state->trade_configs.lock(), tab_id);
    // The pipeline takes the engine lock itself and does no network input or output here; what it
    // decides shows in the tab's status, not in this answer.
    place_pair_order(state->engine, tab_id, *direction, body->max_pos_value, body->close_only, false, multiplier,
                     false);
    co_return status_answer("order_placed");
}

boost::asio::awaitable<net::HttpResponse> start_balancer(AppStateHandle state, RouteRequest request) {
    const std::uint64_t tab_id = request.params.u64("tab_id").value_or(0);
    // Filled under the lock and used after it, so that the Discord request is not awaited while
    // the engine state is locked.
    std::optional<std::string> blocked;
    std::string webhook;
    {
        auto s = state->engine.state->lock();
        TabState* tab = s->find_tab(tab_id);
        if (tab == nullptr) co_return error_answer(404, "tab not found");
        // Taken while the engine lock is held. Code that needs both locks has to take them in this
        // order, or two threads could wait for each other.
        auto configs = state->trade_configs.lock();
        const double multiplier = delta_limit_multiplier_of(*configs, tab_id);
        if (auto reason = tab_delta_limit_reason(*s, *tab, multiplier)) {
            blocked = balancer_blocked_message(tab->token, *reason);
            // Set under the same lock as the check, so the status matches the positions that were
            // measured.
            set_status(*tab, *blocked);
            // With both addresses empty no message is sent; the status, the log line and the 400
            // still follow.
            webhook = !s->error_webhook_url.empty() ? s->error_webhook_url : s->webhook_url;
        }
    }
    if (blocked) {
        log::warn(kTarget, "{}", *blocked);
        // The answer is the same whether the message went out or not.
        if (!webhook.empty()) (void)co_await send_discord_message(state->http_client, webhook, *blocked);
        co_return error_answer(400, *blocked);
    }
    run_balancer(state->engine, tab_id);
    co_return status_answer("balancer_started");
}

}  // namespace tolvek
