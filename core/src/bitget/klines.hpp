// Bitget candles as a close series: the spot ("/api/v2/spot/market/candles") or the futures
// ("/api/v2/mix/market/candles") endpoint.
#pragma once

#include "exchange/kline_close.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBitgetSpotCandlesPath = "/api/v2/spot/market/candles";
inline constexpr std::string_view kBitgetMixCandlesPath = "/api/v2/mix/market/candles";

// "1h" is "1H"; every other text goes out as it is.
std::string bitget_kline_granularity(std::string_view interval);

// `data` read as text candle rows, in the venue's order; "Bitget kline: no data" without it.
CloseSeriesResult read_bitget_klines(const nlohmann::json& answer);

// Spot: symbol, granularity, limit. Futures: productType (empty: "USDT-FUTURES"), then the same.
boost::asio::awaitable<CloseSeriesResult> fetch_bitget_close_series(net::HttpClient client, bool spot,
                                                                    std::string product_type, std::string symbol,
                                                                    std::string granularity, std::uint32_t limit);

}  // namespace tolvek
