// Close series: a market's candles reduced to (open time, close), as the kline divergence pairs
// two of them. The readers here are what the venues' candle recipes share: numbers sent as text,
// the array-of-arrays candle lists, and the ordering steps of the paged recipes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tolvek {

struct KlineClose {
    std::int64_t open_time = 0;  // Unix ms
    double close = 0.0;
    bool operator==(const KlineClose&) const = default;
};

using CloseSeries = std::vector<KlineClose>;
using CloseSeriesResult = std::expected<CloseSeries, std::string>;

// A JSON text holding a signed decimal integer, else 0 (a JSON number included).
std::int64_t json_text_i64(const nlohmann::json& value);
// A JSON text holding a finite decimal number, else 0.0 (a JSON number included).
double json_text_f64(const nlohmann::json& value);

// A list of candles written as arrays of texts (open time at 0, close at 4), in list order. An
// element that is not an array fails the whole list with "bad item"; an array of fewer than five
// entries is skipped.
CloseSeriesResult read_text_candle_rows(const nlohmann::json& list);

// Stable sort by open time, ascending.
void sort_by_open_time(CloseSeries& series);
// Sorted, then every candle whose open time equals the one before it removed (the first stays).
void sort_unique_by_open_time(CloseSeries& series);
// Drops the oldest candles of an ascending series until at most `limit` remain.
void keep_newest(CloseSeries& series, std::size_t limit);

}  // namespace tolvek
