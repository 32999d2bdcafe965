#include "exchange/kline_close.hpp"

#include "base/helpers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace tolvek {

using Json = nlohmann::json;

std::int64_t json_text_i64(const Json& value) {
    if (!value.is_string()) return 0;
    const std::string& text = value.get_ref<const std::string&>();
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() ? out : 0;
}

double json_text_f64(const Json& value) {
    if (!value.is_string()) return 0.0;
    return parse_f64_finite(value.get_ref<const std::string&>()).value_or(0.0);
}

CloseSeriesResult read_text_candle_rows(const Json& list) {
    CloseSeries out;
    out.reserve(list.size());
    for (const Json& item : list) {
        if (!item.is_array()) return std::unexpected("bad item");
        if (item.size() < 5) continue;
        out.push_back({json_text_i64(item[0]), json_text_f64(item[4])});
    }
    return out;
}

void sort_by_open_time(CloseSeries& series) {
    std::stable_sort(series.begin(), series.end(),
                     [](const KlineClose& x, const KlineClose& y) { return x.open_time < y.open_time; });
}

void sort_unique_by_open_time(CloseSeries& series) {
    sort_by_open_time(series);
    series.erase(std::unique(series.begin(), series.end(),
                             [](const KlineClose& x, const KlineClose& y) { return x.open_time == y.open_time; }),
                 series.end());
}

void keep_newest(CloseSeries& series, std::size_t limit) {
    if (series.size() > limit) series.erase(series.begin(), series.end() - static_cast<std::ptrdiff_t>(limit));
}

}  // namespace tolvek
