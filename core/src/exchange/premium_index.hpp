// The premium-index model that the venue modules fill and the routes and theoretical rates read:
// one-minute samples, the reading of one symbol's running funding interval, and the small readers
// of the numeric texts the venues answer with.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// One one-minute premium-index sample: the candle's open time and its close, as a fraction.
struct PremiumIndexPoint {
    std::int64_t time_ms = 0;
    double value = 0.0;
    bool operator==(const PremiumIndexPoint&) const = default;
};
// Ascending by time, no two points at the same time.
using PremiumIndexSeries = std::vector<PremiumIndexPoint>;

inline constexpr std::int64_t kMsPerHour = 3'600'000;

// Arithmetic that stops at the limits of its type instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept;
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept;
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept;

// Stable sort by time, then every point whose time equals the one kept before it is dropped.
void sort_unique_by_time(PremiumIndexSeries& series);
// Stable sort by time; points of one time all stay.
void sort_by_time(PremiumIndexSeries& series);
// Keeps the newest `count` points of a series in ascending time order.
void keep_newest(PremiumIndexSeries& points, std::uint64_t count);

// The one-second premium samples of the running interval, weighted by their order (Binance).
struct PremiumTwap {
    std::optional<double> avg_p;  // none: fewer than two samples in the interval
    std::uint64_t sample_count = 0;
};

// The premium index of one symbol over its running funding interval, as the premium routes answer it.
struct PremiumIndexReading {
    std::string symbol;
    std::uint64_t interval_hours = 0;
    double mark_price = 0.0;
    double index_price = 0.0;
    double current_fr = 0.0;
    std::uint64_t next_funding_time = 0;
    double fr_cap_upper = 0.0;
    double fr_cap_lower = 0.0;
    double premium_current = 0.0;
    PremiumIndexSeries data;
    std::optional<PremiumTwap> twap;  // Binance only
};

// A symbol's funding caps and interval as Binance USD-M's funding information lists them.
struct PremiumFundingInfoEntry {
    double cap = 0.02;
    double floor = -0.02;
    std::uint64_t interval_hours = 8;
    bool operator==(const PremiumFundingInfoEntry&) const = default;
};
using BinanceFundingInfoMap = std::map<std::string, PremiumFundingInfoEntry>;

// A premium sample that a venue's poller recorded: its time and (mark - index) / index.
struct PremiumSample {
    std::uint64_t time_ms = 0;
    double premium = 0.0;
};

namespace premium_detail {

// A JSON text member read as a decimal number; 0 otherwise.
double text_number(const nlohmann::json& object, std::string_view field);
// A JSON text value read as a decimal number; 0 otherwise.
double text_value(const nlohmann::json& value);
// A non-negative JSON integer, else a text of an unsigned decimal integer; 0 otherwise.
std::uint64_t unsigned_text_or_integer(const nlohmann::json& value);
// A text of an unsigned decimal integer; none otherwise.
std::optional<std::uint64_t> unsigned_text(const nlohmann::json& value);
// A text of a signed decimal integer; 0 otherwise.
std::int64_t signed_text(const nlohmann::json& value);
// A text that reads as a decimal number, else a JSON number, else 0.
double number_lenient(const nlohmann::json& value);

// An unsigned public GET whose body is read as JSON whatever the status.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_json(const net::HttpClient& client,
                                                                            std::string url);

// interval x 60 and interval x 3,600,000, stopping at the limit of the type.
std::uint64_t points_wanted(std::uint64_t interval_hours);
std::int64_t interval_ms(std::uint64_t interval_hours);

// (mark - index) / index, 0 without an index above 0.
double premium_of(double mark, double index);

}  // namespace premium_detail

}  // namespace tolvek
