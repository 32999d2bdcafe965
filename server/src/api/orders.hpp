// The trader's two actions on one tab from the browser: a hand-placed hedge order, handed to the
// pair order pipeline after the direction and circuit-breaker screen, and one run of the balancer,
// refused while the tab's legs differ by more than its DeltaLim allows.
#pragma once

#include "app_state.hpp"
#include "http/router.hpp"
#include "json/record_fields.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <tuple>

namespace tolvek {

// The body of POST /api/tabs/{tab_id}/order.
struct OrderReq {
    std::string direction;  // "a_long_b_short" or "a_short_b_long", exactly
    double max_pos_value = 0.0;
    bool close_only = false;
};

template <>
struct json::Record<OrderReq> {
    static constexpr std::string_view name = "OrderReq";
    static constexpr auto fields = std::tuple{
        json::field("direction", &OrderReq::direction).required(),
        json::field("max_pos_value", &OrderReq::max_pos_value),
        json::field("close_only", &OrderReq::close_only),
    };
};

// POST /api/tabs/{tab_id}/order: 400 {"error":"invalid direction"}; 404 {"error":"tab not found"}
// for an id no tab has (the pipeline is not called); 409 with the breaker text when a circuit
// breaker of either side's exchange is open (side A's named first); otherwise the pipeline
// decides (its verdict shows only in the tab's status) and the answer is 200
// {"status":"order_placed"}.
boost::asio::awaitable<net::HttpResponse> place_manual_order(AppStateHandle state, RouteRequest request);

// POST /api/tabs/{tab_id}/balance: 404 {"error":"tab not found"} for an id no tab has; when the
// DeltaLim check of the tab's multiplier finds the legs
// too far apart, the blocked message becomes the tab's status, a warning line and a Discord
// message (error webhook first, else the main one), and the answer 400 {"error": message};
// otherwise the balancer runs once and the answer is 200 {"status":"balancer_started"}.
boost::asio::awaitable<net::HttpResponse> start_balancer(AppStateHandle state, RouteRequest request);

// "@everyone ⚠️ バランサー阻止（タブ: {name}）:
// {reason}。DeltaLim超過のためバランサーを停止しました。"
std::string balancer_blocked_message(std::string_view tab_name, std::string_view reason);

}  // namespace tolvek
