#include "exchange/premium_index.hpp"

#include "base/helpers.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

void sort_by_time(PremiumIndexSeries& series) {
    std::stable_sort(series.begin(), series.end(),
                     [](const PremiumIndexPoint& a, const PremiumIndexPoint& b) { return a.time_ms < b.time_ms; });
}

void sort_unique_by_time(PremiumIndexSeries& series) {
    sort_by_time(series);
    series.erase(
        std::unique(series.begin(), series.end(),
                    [](const PremiumIndexPoint& a, const PremiumIndexPoint& b) { return a.time_ms == b.time_ms; }),
        series.end());
}

void keep_newest(PremiumIndexSeries& points, std::uint64_t count) {
    if (points.size() > count) points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(count));
}

namespace premium_detail {

double text_number(const Json& object, std::string_view field) {
    return json_str_f64(object, field);
}

double text_value(const Json& value) {
    auto t = json_text(value);
    return t ? parse_f64_finite(*t).value_or(0.0) : 0.0;
}

std::uint64_t unsigned_text_or_integer(const Json& value) {
    if (auto n = json_unsigned(value)) return *n;
    if (auto t = json_text(value)) return parse_u64_decimal(*t).value_or(0);
    return 0;
}

std::optional<std::uint64_t> unsigned_text(const Json& value) {
    auto t = json_text(value);
    if (!t) return std::nullopt;
    return parse_u64_decimal(*t);
}

std::int64_t signed_text(const Json& value) {
    auto t = json_text(value);
    if (!t || t->empty()) return 0;
    std::string_view digits = *t;
    const bool negative = digits.front() == '-';
    if (negative || digits.front() == '+') digits.remove_prefix(1);
    auto magnitude = parse_u64_decimal(digits);
    if (!magnitude || digits.empty() || digits.front() == '+') return 0;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) return *magnitude > kMax + 1 ? 0 : static_cast<std::int64_t>(0 - *magnitude);
    return *magnitude > kMax ? 0 : static_cast<std::int64_t>(*magnitude);
}

double number_lenient(const Json& value) {
    if (auto text = json_text(value)) return parse_f64_finite(*text).value_or(0.0);
    return json_number(value).value_or(0.0);
}

boost::asio::awaitable<std::expected<Json, std::string>> get_json(const net::HttpClient& client, std::string url) {
    co_return co_await public_json_request(client, net::HttpRequest::get(std::move(url)));
}

std::uint64_t points_wanted(std::uint64_t interval_hours) {
    return saturating_mul(interval_hours, std::uint64_t{60});
}

std::int64_t interval_ms(std::uint64_t interval_hours) {
    const std::uint64_t ms = saturating_mul(interval_hours, static_cast<std::uint64_t>(kMsPerHour));
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return ms > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

double premium_of(double mark, double index) {
    return index > 0.0 ? (mark - index) / index : 0.0;
}

}  // namespace premium_detail

}  // namespace tolvek
