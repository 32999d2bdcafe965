#include "bitbank/klines.hpp"

#include "exchange/public_rest.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tolvek {

using Json = nlohmann::json;

std::string_view bitbank_candle_type(std::string_view interval) noexcept {
    if (interval == "5m") return "5min";
    if (interval == "15m") return "15min";
    if (interval == "1h") return "1hour";
    return "1min";
}

std::uint32_t bitbank_candles_per_day(std::string_view interval) noexcept {
    if (interval == "5m") return 288;
    if (interval == "15m") return 96;
    if (interval == "1h") return 24;
    return 1440;
}

std::string utc_date_text(std::int64_t days_since_epoch) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days_since_epoch}}};
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

std::string bitbank_candlestick_url(std::string_view base, std::string_view pair, std::string_view candle_type,
                                    std::string_view date) {
    return fmt::format("{}/{}/candlestick/{}/{}", base, net::percent_encode(pair), net::percent_encode(candle_type),
                       date);
}

void append_bitbank_candles(const Json& answer, CloseSeries& out) {
    if (json_integer(json_member(answer, "success")) != std::optional<std::int64_t>(1)) return;
    const Json& groups = json_member(json_member(answer, "data"), "candlestick");
    if (!groups.is_array()) return;
    for (const Json& group : groups) {
        const Json& rows = json_member(group, "ohlcv");
        if (!rows.is_array()) continue;
        for (const Json& row : rows) {
            if (!row.is_array() || row.size() < 6) continue;
            const double close = json_text_f64(row[3]);
            const std::int64_t time = json_integer(row[5]).value_or(0);
            if (close > 0.0 && time > 0) out.push_back({time, close});
        }
    }
}

}  // namespace tolvek
