#include "delisting/announcement_text.hpp"

#include "base/text.hpp"

#include <chrono>
#include <cstddef>

namespace tolvek {

std::optional<std::int64_t> civil_date_ms(int year, unsigned month, unsigned day) noexcept {
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    if (!date.ok()) return std::nullopt;
    return static_cast<std::int64_t>(std::chrono::sys_days(date).time_since_epoch().count()) * 86'400'000;
}

std::int64_t utc_offset_ms(std::string_view rest) noexcept {
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return 0;
    const std::int64_t sign = rest[0] == '-' ? -1 : 1;
    std::size_t i = 1;
    std::int64_t hours = 0;
    while (i < rest.size() && i < 3 && is_ascii_digit(rest[i])) hours = hours * 10 + (rest[i++] - '0');
    if (i == 1) return 0;
    std::int64_t minutes = 0;
    if (i + 2 < rest.size() && rest[i] == ':' && is_ascii_digit(rest[i + 1]) && is_ascii_digit(rest[i + 2]))
        minutes = (rest[i + 1] - '0') * 10 + (rest[i + 2] - '0');
    return sign * (hours * 3'600'000 + minutes * 60'000);
}

}  // namespace tolvek
