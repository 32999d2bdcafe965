// USD/JPY candles of the GMO Coin FX price service: one day of bid candles per request, GET
// "/public/v1/klines" (symbol USD_JPY, priceType BID, interval, date).
#pragma once

#include "exchange/kline_close.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kGmoFxKlinesPath = "/public/v1/klines";

std::string gmo_fx_klines_url(std::string_view base, std::string_view interval, std::string_view date);

// The candles of one answer appended to `out`: only when `status` is 0; `openTime` (text) and
// `close` (text) both above 0.
void append_gmo_fx_klines(const nlohmann::json& answer, CloseSeries& out);

}  // namespace tolvek
