// What Bybit's spot delisting announcements say in free text: which titles announce a spot
// delisting, the base tokens a title names, the pair symbols a page names with those tokens, and
// the moment (UTC) the page gives for the delisting. Pure functions of their texts; positions and
// windows are counted in bytes, and case-insensitive searches fold only A-Z.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// True when the lower-cased title contains "delisting" and none of "perpetual", "inverse",
// "margin trading pair", "bybit alpha", "contract migration", "rebranding", "discontinuation",
// "as collateral", "futures contract" (plain substrings).
bool is_bybit_spot_delisting_title(std::string_view title);

// The upper-cased tokens (runs of ASCII letters and digits, 2 to 12 long, stop words left out,
// each once) between "delisting of" and the first of "trading pair", "spot pair", "perpetual",
// "futures", "inverse" after it; empty without "delisting of".
std::vector<std::string> extract_title_symbols(std::string_view title);

// The pairs written as BASE/QUOTE on the page whose base (upper-case letters and digits) is one of
// the tokens and whose quote (upper-case letters) is USDT, USDC, BTC, ETH, EUR, USD or DAI, joined
// ("ABCUSDT"), each once, in page order; case-sensitive. Empty for an empty token list.
std::vector<std::string> extract_pair_symbols(std::string_view page, const std::vector<std::string>& tokens);

// The delisting moment of a page: the first time within 200 bytes after "will end after", else
// after "delisting the", else in the quoted og:description value (after "delisting the" there,
// else anywhere in it), else the first time anywhere on the page.
std::optional<std::int64_t> extract_delisting_time(std::string_view page);

// The first time within 200 bytes after an occurrence of the phrase (case-insensitive).
std::optional<std::int64_t> find_time_after_phrase(std::string_view text, std::string_view phrase);

// The first "Mon D, YYYY, H[:MM][am|pm] ... UTC" in the text (case-insensitive; commas optional;
// "utc" within 30 bytes after the time), in ms since 1970. An offset written right after "utc"
// ("+8", "-5", "+08:00") is applied: 10:30 UTC+8 is 02:30 UTC. Invalid dates and times are passed
// over and the scan goes on.
std::optional<std::int64_t> parse_announcement_datetime(std::string_view text);

}  // namespace tolvek
