// What KuCoin's delisting announcements say in free text: the futures symbols of a title, the
// date in brackets at the end of a title, and the UTC time of day an announcement page states.
// Pure functions: what they cannot read comes back empty or as none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// A time of day meant as UTC: hour 0 to 23, minute 0 to 59.
struct TimeOfDay {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;

    bool operator==(const TimeOfDay&) const = default;
};

// The KuCoin futures symbols a title names, each once, in order of first appearance. Tokens are
// runs of ASCII letters and digits, upper-cased; a token ending in "USDTM" with a base of 2 to 12
// characters is a symbol as it stands, one ending in "USDT" with such a base gets an "M". So
// "ABCUSDT" and "abcusdtm" both give ABCUSDTM, and a written pair ("ABC/USDT") gives nothing.
std::vector<std::string> extract_symbols_from_title(std::string_view title);

// The date in brackets at the very end of the title ("... (2025-03-10)", white space after the
// bracket allowed) as milliseconds at 00:00 UTC; none when the last bracket holds anything but a
// valid year-month-day date or text follows it.
std::optional<std::int64_t> parse_title_date_ms(std::string_view title);

// The time of day the text states most often in front of "(UTC": an "H:MM" or "HH:MM" (hour below
// 24, minute below 60) counts when "(UTC", exactly so, lies within the 80 bytes right after the
// minutes. Of times seen equally often, the one met first wins. None without any sighting.
std::optional<TimeOfDay> extract_utc_time_of_day(std::string_view text);

}  // namespace tolvek
