// The candle rows that the USD-M and spot klines endpoints answer alike.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace tolvek {

// (open time, close price) of every row of a klines answer, in answer order; rows that are not
// arrays are skipped, a missing or unreadable entry reads as 0. Not an array: no rows.
std::vector<std::pair<std::uint64_t, double>> parse_binance_klines(const nlohmann::json& answer);

}  // namespace tolvek
