#include "kucoin_announcements/text_rules.hpp"

#include "base/text.hpp"
#include "delisting/announcement_text.hpp"

#include <cstddef>
#include <map>
#include <utility>

namespace tolvek {
namespace {

constexpr std::size_t kMinBase = 2;
constexpr std::size_t kMaxBase = 12;
constexpr std::size_t kUtcWindow = 80;

// The symbol a token gives, if any.
std::optional<std::string> symbol_of_token(std::string token) {
    token = to_ascii_upper(token);
    auto base_fits = [](std::size_t base) { return base >= kMinBase && base <= kMaxBase; };
    if (token.ends_with("USDTM")) {
        if (base_fits(token.size() - 5)) return token;
        return std::nullopt;  // never judged again as a "USDT" token
    }
    if (token.ends_with("USDT") && base_fits(token.size() - 4)) return token + "M";
    return std::nullopt;
}

// Decimal digits only, at most `max_digits` of them.
std::optional<unsigned> small_number(std::string_view digits, std::size_t max_digits) {
    if (digits.empty() || digits.size() > max_digits) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

}  // namespace

std::vector<std::string> extract_symbols_from_title(std::string_view title) {
    std::vector<std::string> symbols;
    auto judge = [&symbols](std::string_view token) {
        if (token.empty()) return;
        auto symbol = symbol_of_token(std::string(token));
        if (!symbol) return;
        for (const auto& known : symbols)
            if (known == *symbol) return;
        symbols.push_back(std::move(*symbol));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i <= title.size(); ++i) {
        if (i < title.size() && is_ascii_alnum(title[i])) continue;
        judge(title.substr(start, i - start));
        start = i + 1;
    }
    return symbols;
}

std::optional<std::int64_t> parse_title_date_ms(std::string_view title) {
    const std::string_view trimmed = trim_unicode_space(title);
    if (!trimmed.ends_with(')')) return std::nullopt;
    const std::size_t open = trimmed.rfind('(');
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view inside = trimmed.substr(open + 1, trimmed.size() - open - 2);
    const std::size_t dash1 = inside.find('-');
    if (dash1 == std::string_view::npos) return std::nullopt;
    const std::size_t dash2 = inside.find('-', dash1 + 1);
    if (dash2 == std::string_view::npos) return std::nullopt;
    const auto year = small_number(inside.substr(0, dash1), 4);
    const auto month = small_number(inside.substr(dash1 + 1, dash2 - dash1 - 1), 2);
    const auto day = small_number(inside.substr(dash2 + 1), 2);
    if (!year || !month || !day) return std::nullopt;
    return civil_date_ms(static_cast<int>(*year), *month, *day);
}

std::optional<TimeOfDay> extract_utc_time_of_day(std::string_view text) {
    struct Sighting {
        unsigned count = 0;
        std::size_t first_seen = 0;
    };
    std::map<std::pair<unsigned, unsigned>, Sighting> sightings;
    std::size_t seen = 0;
    const std::size_t n = text.size();
    std::size_t p = 0;
    while (p < n) {
        if (!is_ascii_digit(text[p])) {
            ++p;
            continue;
        }
        std::size_t c = p;
        while (c < n && c - p < 2 && is_ascii_digit(text[c])) ++c;
        if (c == n) break;
        if (text[c] != ':') {
            p = c;  // in a longer run of digits the scan goes on at its third digit
            continue;
        }
        if (c + 2 >= n || !is_ascii_digit(text[c + 1]) || !is_ascii_digit(text[c + 2])) {
            p = c + 1;
            continue;
        }
        const unsigned hour = *small_number(text.substr(p, c - p), 2);
        const unsigned minute = *small_number(text.substr(c + 1, 2), 2);
        if (hour >= 24 || minute >= 60) {
            p = c + 1;
            continue;
        }
        // Compared as bytes: a window that ends inside a multi-byte character is still searched.
        const std::string_view window = text.substr(c + 3, kUtcWindow);
        if (window.find("(UTC") != std::string_view::npos) {
            auto [it, fresh] = sightings.try_emplace({hour, minute});
            if (fresh) it->second.first_seen = seen++;
            ++it->second.count;
        }
        p = c + 3;
    }
    const std::pair<const std::pair<unsigned, unsigned>, Sighting>* best = nullptr;
    for (const auto& entry : sightings)
        if (best == nullptr || entry.second.count > best->second.count ||
            (entry.second.count == best->second.count && entry.second.first_seen < best->second.first_seen))
            best = &entry;
    if (best == nullptr) return std::nullopt;
    return TimeOfDay{best->first.first, best->first.second};
}

}  // namespace tolvek
