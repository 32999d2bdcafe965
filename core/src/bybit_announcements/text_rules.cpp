#include "bybit_announcements/text_rules.hpp"

#include "base/text.hpp"
#include "delisting/announcement_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace tolvek {
namespace {

constexpr std::array<std::string_view, 9> kTitleExclusions{
    "perpetual",  "inverse",         "margin trading pair", "bybit alpha",      "contract migration",
    "rebranding", "discontinuation", "as collateral",       "futures contract",
};
constexpr std::string_view kSymbolsMarker = "delisting of";
constexpr std::array<std::string_view, 5> kSymbolsEnd{"trading pair", "spot pair", "perpetual", "futures", "inverse"};
constexpr std::array<std::string_view, 11> kStopWords{"AND",       "THE",  "OR",      "FOR", "EARLY",    "NOTICE",
                                                      "REGARDING", "PAIR", "TRADING", "OF",  "DELISTING"};
constexpr std::array<std::string_view, 7> kQuotes{"USDT", "USDC", "BTC", "ETH", "EUR", "USD", "DAI"};
constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::size_t kPhraseWindow = 200;
constexpr std::size_t kUtcWindow = 30;

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

bool is_upper_letter(char c) {
    return c >= 'A' && c <= 'Z';
}

// Reads at most `max` digits at `i`; gives their count and value.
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

// The time that starts with a month abbreviation at `i` of the lower-cased text, if it reads.
std::optional<std::int64_t> datetime_at(std::string_view s, std::size_t i) {
    const auto month_it = std::find(kMonths.begin(), kMonths.end(), s.substr(i, 3));
    if (month_it == kMonths.end()) return std::nullopt;
    if (i > 0 && is_ascii_letter(s[i - 1])) return std::nullopt;
    if (i + 3 < s.size() && is_ascii_letter(s[i + 3])) return std::nullopt;
    const auto month = static_cast<unsigned>(month_it - kMonths.begin()) + 1;

    std::size_t j = skip(s, i + 3, " \t");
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
    const auto date = civil_date_ms(static_cast<int>(year), month, day);
    if (!date) return std::nullopt;
    const std::int64_t offset = utc_offset_ms(s.substr(j + utc + 3));
    return *date + (static_cast<std::int64_t>(hour) * 3600 + minute * 60) * 1000 - offset;
}

}  // namespace

bool is_bybit_spot_delisting_title(std::string_view title) {
    const std::string lower = to_ascii_lower(title);
    return lower.find("delisting") != std::string::npos && !contains_any(lower, kTitleExclusions);
}

std::vector<std::string> extract_title_symbols(std::string_view title) {
    const std::string lower = to_ascii_lower(title);
    const std::size_t marker = lower.find(kSymbolsMarker);
    if (marker == std::string::npos) return {};
    const std::size_t start = marker + kSymbolsMarker.size();
    std::size_t end = title.size();
    for (std::string_view stop : kSymbolsEnd) end = std::min(end, lower.find(stop, start));
    const std::string_view part = title.substr(start, end - start);

    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < part.size()) {
        if (!is_ascii_alnum(part[i])) {
            ++i;
            continue;
        }
        std::size_t k = i;
        while (k < part.size() && is_ascii_alnum(part[k])) ++k;
        std::string token = to_ascii_upper(part.substr(i, k - i));
        i = k;
        if (is_one_of(token, kStopWords) || token.size() < 2 || token.size() > 12) continue;
        if (std::find(tokens.begin(), tokens.end(), token) != tokens.end()) continue;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::vector<std::string> extract_pair_symbols(std::string_view page, const std::vector<std::string>& tokens) {
    std::vector<std::string> pairs;
    if (tokens.empty()) return pairs;
    std::size_t p = page.find('/');
    while (p != std::string_view::npos) {
        std::size_t left = p;
        while (left > 0 && (is_upper_letter(page[left - 1]) || is_ascii_digit(page[left - 1]))) --left;
        std::size_t right = p + 1;
        while (right < page.size() && is_upper_letter(page[right])) ++right;
        const std::string_view base = page.substr(left, p - left);
        const std::string_view quote = page.substr(p + 1, right - p - 1);
        if (!base.empty() && !quote.empty() && std::find(tokens.begin(), tokens.end(), base) != tokens.end() &&
            is_one_of(quote, kQuotes)) {
            std::string pair = std::string(base) + std::string(quote);
            if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
        }
        p = page.find('/', right);
    }
    return pairs;
}

std::optional<std::int64_t> parse_announcement_datetime(std::string_view text) {
    const std::string lower = to_ascii_lower(text);
    for (std::size_t i = 0; i + 3 <= lower.size(); ++i)
        if (auto time = datetime_at(lower, i)) return time;
    return std::nullopt;
}

std::optional<std::int64_t> find_time_after_phrase(std::string_view text, std::string_view phrase) {
    if (phrase.empty()) return std::nullopt;
    const std::string lower = to_ascii_lower(text);
    const std::string lower_phrase = to_ascii_lower(phrase);
    for (std::size_t at = lower.find(lower_phrase); at != std::string::npos;
         at = lower.find(lower_phrase, at + lower_phrase.size())) {
        // Cut by bytes: a window that ends inside a multi-byte character is still read.
        if (auto time = parse_announcement_datetime(text.substr(at + lower_phrase.size(), kPhraseWindow))) return time;
    }
    return std::nullopt;
}

std::optional<std::int64_t> extract_delisting_time(std::string_view page) {
    for (std::string_view phrase : {std::string_view("will end after"), std::string_view("delisting the")})
        if (auto time = find_time_after_phrase(page, phrase)) return time;

    const std::string lower = to_ascii_lower(page);
    if (const std::size_t meta = lower.find("og:description"); meta != std::string::npos) {
        constexpr std::string_view kContent = "content=";
        const std::size_t content = lower.find(kContent, meta);
        const std::size_t open = content == std::string::npos ? content : content + kContent.size();
        if (open != std::string::npos && open < page.size() && (page[open] == '"' || page[open] == '\'')) {
            const std::size_t close = page.find(page[open], open + 1);
            if (close != std::string_view::npos) {
                const std::string_view value = page.substr(open + 1, close - open - 1);
                if (auto time = find_time_after_phrase(value, "delisting the")) return time;
                if (auto time = parse_announcement_datetime(value)) return time;
            }
        }
    }
    return parse_announcement_datetime(page);
}

}  // namespace tolvek
