// Small pieces the announcement readers' text rules share: calendar dates as epoch milliseconds
// and the UTC offset written right after "UTC" in an announced time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvek {

// 00:00 UTC of the date of the proleptic Gregorian calendar in ms since 1970; none when year,
// month and day do not form a valid date.
std::optional<std::int64_t> civil_date_ms(int year, unsigned month, unsigned day) noexcept;

// The offset written at the start of `rest`, the text right after "utc": a "+" or "-", one or two
// hour digits, optionally ":" and two minute digits ("+8", "-5", "+08:00", "+5:30"), in ms
// (positive east of UTC). Zero when `rest` does not start that way.
std::int64_t utc_offset_ms(std::string_view rest) noexcept;

}  // namespace tolvek
