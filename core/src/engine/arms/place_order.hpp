// The venue-wide order operation: one table of venue arms. Every order of the system (both legs of
// a hedge, the balancer's legs, the close-out, the health check) goes through place_order, which
// picks the arm of the request's venue and gives back the arm's answer unchanged. A new connector
// adds one row in place_order.cpp: its arm, the venues it serves and its task.
#pragma once

#include "exchange/exchange.hpp"
#include "exchange/order_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvek {

// The arm that places a venue's orders.
enum class OrderArm : std::uint8_t {
    Grvt,
    Bitget,
    BitgetUta,
    Bybit,
    BinanceUsdm,
    BinanceSpot,  // binance_spot and binance_japan: one arm, one REST base, the same requests
    BitoPro,
    Bitbank,
    Hyperliquid,
    Okx,
    Kucoin,
    BinancePm,
    CoinW,
    BingX,
};

// An arm's task. It reads its credential fields itself and is handed the whole request.
using OrderArmTask = boost::asio::awaitable<OrderResponse> (*)(OrderRequest request);

struct OrderArmRow {
    OrderArm arm;
    std::string_view name;
    std::vector<ExchangeType> venues;
    OrderArmTask task = nullptr;  // null: not built yet
};

// The table, one row per arm, in OrderArm order.
const std::vector<OrderArmRow>& order_arms();

// The arm of a venue (pure routing, for the table's own checks).
OrderArm order_arm(ExchangeType exchange) noexcept;
std::string_view order_arm_name(OrderArm arm) noexcept;
// Whether the arm is in this build; every other venue's order fails with "{display name} order
// placement is not built yet" and sends nothing.
bool order_arm_built(OrderArm arm) noexcept;

// Places one order of one leg on the request's venue and gives the venue's answer, or the arm's
// error text, unchanged. Validates, rounds and logs nothing of its own; keeps no state and retries
// nothing. Hold no lock while awaiting it (the CoinW arm takes the engine lock). Build the request
// into a named local and move it in.
boost::asio::awaitable<OrderResponse> place_order(OrderRequest request);

}  // namespace tolvek
