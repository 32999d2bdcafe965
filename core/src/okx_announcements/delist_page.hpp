// The table of an OKX perpetual delisting announcement page: one row per contract, the symbol in
// the first cell and the delisting date and time in the second. A pure text reader: a page it
// cannot read gives an empty list, a row it cannot read is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// One announced delisting: the OKX instrument id ("BTC-USDT-SWAP") and the instant in ms (UTC).
struct OkxPerpDelisting {
    std::string symbol;
    std::int64_t delist_time_ms = 0;

    bool operator==(const OkxPerpDelisting&) const = default;
};

// The text without markup: everything from a "<" to the next ">" is dropped, both brackets
// included, and so is a ">" outside a tag. Character references are left as they are.
std::string strip_html_tags(std::string_view text);

// The rows after the first "delisting time" (any case) whose first cell is a symbol of 4 to 30
// ASCII letters and digits ending in USDT, USDC or USD and whose second cell reads as
// "Month D, YYYY, H[:MM] [AM|PM] ... UTC" (month names or abbreviations, commas optional, "utc"
// within 30 bytes after the time; an offset right after "utc", as in "(UTC+8)", is applied). Each
// instrument once, the first row's time, in page order.
std::vector<OkxPerpDelisting> parse_okx_delist_page(std::string_view page);

}  // namespace tolvek
