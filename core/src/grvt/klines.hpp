// GRVT candles as a close series: POST "/full/v1/kline" on the market-data base.
#pragma once

#include "exchange/kline_close.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kGrvtKlinePath = "/full/v1/kline";

// "1m" "CI_1_M", "5m" "CI_5_M", "15m" "CI_15_M", "1h" "CI_1_H"; any other text "CI_1_M".
std::string_view grvt_kline_interval(std::string_view interval) noexcept;

// {"instrument","interval","limit","type":"TRADE"}.
std::string grvt_kline_body(std::string_view instrument, std::string_view interval, std::uint32_t limit);

// `result` ("GRVT kline: no result" without an array): `open_time` (ns, text) and `close` (text),
// kept when both are > 0, the time in ms; the venue's order.
CloseSeriesResult read_grvt_klines(const nlohmann::json& answer);

boost::asio::awaitable<CloseSeriesResult> fetch_grvt_close_series(net::HttpClient client, std::string instrument,
                                                                  std::string interval, std::uint32_t limit);

}  // namespace tolvek
