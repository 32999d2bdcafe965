// Hyperliquid candles as a close series: the info query "candleSnapshot" for a window of limit
// candles up to now; a spot market is first named as the venue names its pair ("@142").
#pragma once

#include "exchange/kline_close.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

// Milliseconds of one candle: "5m" 300,000, "15m" 900,000, "1h" 3,600,000, anything else 60,000.
std::int64_t hyperliquid_candle_ms(std::string_view interval) noexcept;

// The pair name of a spot symbol in a spotMeta answer: the first token named the symbol or "U" +
// symbol, then the first universe entry whose tokens are [that token's position, 0]. The symbol
// itself when anything is missing.
std::string hyperliquid_spot_coin_from_meta(const nlohmann::json& spot_meta, std::string_view symbol);

// The info body {"type":"candleSnapshot","req":{coin, interval, startTime, endTime}}.
nlohmann::json hyperliquid_candle_body(std::string_view coin, std::string_view interval, std::int64_t start_ms,
                                       std::int64_t end_ms);

// The answer array ("Hyperliquid candleSnapshot: no array" otherwise): `t` (integer, 0 when
// absent) and `c` (text), kept when `c` is text above 0. The venue's order.
CloseSeriesResult read_hyperliquid_candles(const nlohmann::json& answer);

// spotMeta, then the pair name (a failed spotMeta fails the series).
boost::asio::awaitable<std::expected<std::string, std::string>> resolve_hyperliquid_spot_coin(net::HttpClient client,
                                                                                              std::string symbol);

boost::asio::awaitable<CloseSeriesResult> fetch_hyperliquid_close_series(net::HttpClient client, std::string symbol,
                                                                         bool spot, std::string interval,
                                                                         std::uint32_t limit);

}  // namespace tolvek
