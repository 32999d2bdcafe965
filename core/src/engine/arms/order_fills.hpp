// The venue-wide order-fills query: how one placed order was filled, as one FillSummary, asked of
// the order's venue through that venue's arm. One table of venue arms: a new connector adds one
// row in order_fills.cpp with the venues it serves, the credential fields it reads and its task.
#pragma once

#include "credentials/credential_store.hpp"
#include "exchange/exchange.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

using FillsResult = std::expected<FillSummary, std::string>;

// The arm that answers a venue's fill queries.
enum class OrderFillsArm : std::uint8_t {
    BinanceSpot,  // binance_spot and binance_japan (the spot REST base for both)
    BinanceUsdm,
    BinancePm,
    Bybit,
    Bitget,
    BitgetUta,
    Okx,
    Kucoin,
    BingX,
    Hyperliquid,
    Bitbank,
    BitoPro,
    CoinW,
    Grvt,
};

// What an arm is given. Built by the query, never inside a co_await expression.
struct OrderFillsCall {
    net::HttpClient client;
    // The values of the row's credential fields, in the row's order ("" when absent).
    std::vector<std::string> fields;
    std::string symbol;
    std::string order_id;
    std::string product_type;
    std::string grvt_session;
};

using OrderFillsTask = boost::asio::awaitable<FillsResult> (*)(OrderFillsCall call);

struct OrderFillsRow {
    OrderFillsArm arm;
    std::vector<ExchangeType> venues;
    std::vector<std::string_view> fields;  // the credential fields the task reads, in order
    OrderFillsTask task = nullptr;
};

// The table, one row per arm, in OrderFillsArm order.
const std::vector<OrderFillsRow>& order_fills_arms();

OrderFillsArm order_fills_arm(ExchangeType exchange) noexcept;
// The credential fields the venue's arm reads, in the order it takes them.
std::vector<std::string_view> order_fills_fields(ExchangeType exchange);

// The fills of one order on its venue. `product_type` matters to the Bybit and portfolio-margin
// arms only, `grvt_session` (empty when none) to GRVT only. Keeps no state and writes nothing; the
// arm's error comes back unchanged. Sets no time-out of its own: the client's apply. The
// credentials must outlive the call.
boost::asio::awaitable<FillsResult> fetch_order_fills(net::HttpClient client, ExchangeType exchange,
                                                      const AccountCredentials& credentials, std::string symbol,
                                                      std::string order_id, std::string product_type,
                                                      std::string grvt_session);

}  // namespace tolvek
