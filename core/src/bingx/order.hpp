// One BingX perpetual-swap order over "/openApi/swap/v2/trade/order", always in one-way mode
// (positionSide "BOTH"): a market order, or an IOC limit order priced 3 % through the best bid or
// ask and rounded to the contract's price precision. Every request, the two public look-ups of a
// limit order included, goes through the connector's own client (bingx_http_client).
#pragma once

#include "base/helpers.hpp"
#include "bingx/rest.hpp"
#include "exchange/order_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBingxOrderPath = "/openApi/swap/v2/trade/order";

inline constexpr double kBingxIocBuyFactor = 1.03;
inline constexpr double kBingxIocSellFactor = 0.97;

struct BingxBestBidAsk {
    double bid = 0.0;
    double ask = 0.0;
};

// The parameters before signing, in building order: symbol (dashed), side, positionSide "BOTH",
// quantity, then type "LIMIT", timeInForce "IOC" and price when a price text is given, else type
// "MARKET", and reduceOnly "true" only for a reduce-only order.
QueryParams build_bingx_order_params(std::string_view dashed_symbol, bool buy, double quantity, bool reduce_only,
                                     const std::optional<std::string>& price_text);

// A bookTicker reply: `code` must be the JSON integer 0, else "BingX bookTicker({symbol}): code={}
// msg={}" with both members as JSON text (null when absent); the entry is the first element of an
// array `data` ("BingX bookTicker: no data for {}" when empty) or `data` itself; bidPrice and
// askPrice read as text numbers, 0 otherwise.
std::expected<BingxBestBidAsk, std::string> read_bingx_best_bid_ask(const nlohmann::json& reply,
                                                                    std::string_view dashed_symbol);

// A contracts reply: `code` as above ("BingX contracts({symbol}): ..."); `data` a non-empty array
// ("BingX contracts: no data for {}" otherwise); the tick is 10 to the minus the first contract's
// integer pricePrecision (0 when missing or not an integer, a tick of 1).
std::expected<double, std::string> read_bingx_price_tick(const nlohmann::json& reply, std::string_view dashed_symbol);

// The public look-ups, each a GET with the source header of the dashed symbol.
boost::asio::awaitable<std::expected<BingxBestBidAsk, std::string>> fetch_bingx_best_bid_ask(std::string dashed_symbol);
boost::asio::awaitable<std::expected<double, std::string>> fetch_bingx_price_tick(std::string dashed_symbol);

// Places the order; the answer of bingx_signed_post, unchanged. The limit path's own texts name the
// symbol as given: "BingX limit_ioc: best bid/ask unavailable for {}" and "BingX limit_ioc price
// became non-positive: symbol={} raw={} tick={}"; they end the order before anything is sent.
boost::asio::awaitable<OrderResponse> place_bingx_order(std::string api_key, std::string secret, std::string symbol,
                                                        bool buy, double quantity, bool reduce_only,
                                                        std::string order_type);

}  // namespace tolvek
