#include "okx_announcements/delist_page.hpp"

#include "base/text.hpp"
#include "delisting/announcement_text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

namespace tolvek {
namespace {

struct MonthName {
    std::string_view name;
    unsigned number;
};

constexpr std::array<MonthName, 12> kFullMonths{{{"january", 1},
                                                 {"february", 2},
                                                 {"march", 3},
                                                 {"april", 4},
                                                 {"may", 5},
                                                 {"june", 6},
                                                 {"july", 7},
                                                 {"august", 8},
                                                 {"september", 9},
                                                 {"october", 10},
                                                 {"november", 11},
                                                 {"december", 12}}};
// May has no row here: its three letters are its full name.
constexpr std::array<MonthName, 11> kShortMonths{{{"jan", 1},
                                                  {"feb", 2},
                                                  {"mar", 3},
                                                  {"apr", 4},
                                                  {"jun", 6},
                                                  {"jul", 7},
                                                  {"aug", 8},
                                                  {"sep", 9},
                                                  {"oct", 10},
                                                  {"nov", 11},
                                                  {"dec", 12}}};
constexpr std::size_t kUtcWindow = 30;

std::pair<std::size_t, unsigned> digits_at(std::string_view s, std::size_t i, std::size_t max) {
    std::size_t n = 0;
    unsigned value = 0;
    while (i + n < s.size() && n < max && is_ascii_digit(s[i + n])) value = value * 10 + (s[i + n++] - '0');
    return {n, value};
}

std::size_t skip(std::string_view s, std::size_t i, std::string_view chars) {
    while (i < s.size() && chars.find(s[i]) != std::string_view::npos) ++i;
    return i;
}

// The month of the time text and the position right after its word. Only the first occurrence of
// each name is looked at, and the table order decides, not the position in the text.
std::optional<std::pair<unsigned, std::size_t>> find_month(std::string_view s) {
    auto letter_at = [s](std::size_t i) { return i < s.size() && is_ascii_letter(s[i]); };
    for (const MonthName& m : kFullMonths) {
        const std::size_t at = s.find(m.name);
        if (at != std::string_view::npos && !letter_at(at + m.name.size()))
            return std::pair{m.number, at + m.name.size()};
    }
    for (const MonthName& m : kShortMonths) {
        const std::size_t at = s.find(m.name);
        if (at != std::string_view::npos && !letter_at(at + m.name.size()) && (at == 0 || !letter_at(at - 1)))
            return std::pair{m.number, at + m.name.size()};
    }
    return std::nullopt;
}

// The instant of a lower-cased time text, if it reads.
std::optional<std::int64_t> read_time(std::string_view s) {
    const auto month = find_month(s);
    if (!month) return std::nullopt;
    std::size_t j = skip(s, month->second, " \t");
    const auto [day_len, day] = digits_at(s, j, 2);
    if (day_len == 0) return std::nullopt;
    j = skip(s, j + day_len, ", ");
    const auto [year_len, year] = digits_at(s, j, 4);
    if (year_len != 4) return std::nullopt;
    j = skip(s, j + year_len, ", ");
    auto [hour_len, hour] = digits_at(s, j, 2);
    if (hour_len == 0) return std::nullopt;
    j += hour_len;
    unsigned minute = 0;
    if (j < s.size() && s[j] == ':') {
        const auto [minute_len, m] = digits_at(s, j + 1, 2);
        if (minute_len == 0) return std::nullopt;
        minute = m;
        j += 1 + minute_len;
    }
    j = skip(s, j, " ");
    if (s.size() - j >= 2) {
        const std::string_view half = s.substr(j, 2);
        if (half == "am") {
            j += 2;
            if (hour == 12) hour = 0;
        } else if (half == "pm") {
            j += 2;
            if (hour != 12) hour += 12;
        }
    }
    const std::size_t utc = s.substr(j, kUtcWindow).find("utc");
    if (utc == std::string_view::npos) return std::nullopt;
    if (hour > 23 || minute > 59) return std::nullopt;
    const auto date = civil_date_ms(static_cast<int>(year), month->first, day);
    if (!date) return std::nullopt;
    const std::int64_t offset = utc_offset_ms(s.substr(j + utc + 3));
    return *date + (static_cast<std::int64_t>(hour) * 3600 + minute * 60) * 1000 - offset;
}

// The instrument id of an upper-cased symbol that passed the symbol rule.
std::string instrument_id(std::string_view symbol) {
    for (std::string_view quote : {std::string_view("USDT"), std::string_view("USDC"), std::string_view("USD")})
        if (symbol.size() > quote.size() && symbol.ends_with(quote))
            return std::string(symbol.substr(0, symbol.size() - quote.size())) + "-" + std::string(quote) + "-SWAP";
    return std::string(symbol) + "-SWAP";
}

std::optional<std::string> read_symbol(std::string_view cell) {
    const std::string stripped = strip_html_tags(cell);
    std::string symbol = to_ascii_upper(trim_unicode_space(stripped));
    if (symbol.size() < 4 || symbol.size() > 30) return std::nullopt;
    if (!std::all_of(symbol.begin(), symbol.end(), [](char c) { return is_ascii_alnum(c); })) return std::nullopt;
    if (!symbol.ends_with("USDT") && !symbol.ends_with("USDC") && !symbol.ends_with("USD")) return std::nullopt;
    return symbol;
}

// The first two cells of a row, when it has two.
std::optional<std::pair<std::string_view, std::string_view>> first_two_cells(std::string_view row) {
    std::array<std::string_view, 2> cells;
    std::size_t at = 0;
    for (std::string_view& cell : cells) {
        const std::size_t open = row.find("<td", at);
        if (open == std::string_view::npos) return std::nullopt;
        const std::size_t tag_end = row.find('>', open);
        if (tag_end == std::string_view::npos) return std::nullopt;
        const std::size_t close = row.find("</td>", tag_end + 1);
        if (close == std::string_view::npos) return std::nullopt;
        cell = row.substr(tag_end + 1, close - tag_end - 1);
        at = close + 5;
    }
    return std::pair{cells[0], cells[1]};
}

}  // namespace

std::string strip_html_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<OkxPerpDelisting> parse_okx_delist_page(std::string_view page) {
    std::vector<OkxPerpDelisting> out;
    const std::size_t anchor = to_ascii_lower(page).find("delisting time");
    if (anchor == std::string::npos) return out;
    std::set<std::string, std::less<>> taken;
    std::size_t at = anchor;
    for (;;) {
        const std::size_t row_start = page.find("<tr", at);
        if (row_start == std::string_view::npos) break;
        const std::size_t row_end = page.find("</tr>", row_start);
        if (row_end == std::string_view::npos) break;
        at = row_end + 5;
        const auto cells = first_two_cells(page.substr(row_start, at - row_start));
        if (!cells) continue;
        const auto symbol = read_symbol(cells->first);
        if (!symbol) continue;
        const std::string time_text = to_ascii_lower(trim_unicode_space(strip_html_tags(cells->second)));
        const auto time = read_time(time_text);
        if (!time) continue;
        std::string id = instrument_id(*symbol);
        if (!taken.insert(id).second) continue;
        out.push_back(OkxPerpDelisting{std::move(id), *time});
    }
    return out;
}

}  // namespace tolvek
