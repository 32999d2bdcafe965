#include "hyperliquid_announcements/votes.hpp"

#include "base/text.hpp"
#include "net/endpoints.hpp"

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <utility>

namespace tolvek {
namespace {

namespace chrono = std::chrono;

constexpr std::string_view kMessageSeparator = R"(<div class="tgme_widget_message_wrap)";
constexpr std::int64_t kDayMs = 86'400'000;
// A date without a year that lands this many days or more before its message means next year.
constexpr std::int64_t kRollOverDays = 181;

const RE2& time_pattern() {
    static const RE2 re(R"re(<time datetime="([^"]+)")re");
    return re;
}
const RE2& link_pattern() {
    static const RE2 re(R"re(class="tgme_widget_message_date"\s+href="([^"]+)")re");
    return re;
}
const RE2& text_pattern() {
    static const RE2 re(R"re(<div class="tgme_widget_message_text[^"]*"[^>]*>(?P<body>(?s:.*?))</div>)re");
    return re;
}
const RE2& tag_pattern() {
    static const RE2 re(R"re(<[^>]+>)re");
    return re;
}
// White space as Unicode defines it, so that a no-break space written as a character (not as the
// entity) separates words like any other.
const RE2& space_run_pattern() {
    static const RE2 re(R"re([\s\x{0B}\x{85}\p{Z}]+)re");
    return re;
}
const RE2& symbol_pattern() {
    static const RE2 re(R"re(\$?([A-Z0-9]{2,12}))re");
    return re;
}
// Letter case is ignored here, not in the symbol pattern: "abc" passes as a list item but gives no
// symbol.
const RE2& notice_pattern() {
    static const RE2 re(R"re((?i)delist\s+(?P<syms>\$?[A-Z0-9]{2,12}(?:\s*[,&]\s*(?:and\s+)?\$?[A-Z0-9]{2,12})*)\s+)re"
                        R"re(on\s+(?P<date>[A-Z][a-z]+\s+\d{1,2}(?:,\s*\d{4})?)\s+)re"
                        R"re((?:around\s+)?(?P<time>\d{1,2}:\d{2})\s*UTC)re");
    return re;
}

std::string_view view(const re2::StringPiece& piece) {
    return {piece.data(), piece.size()};
}

// Group 1 of the first match, or none.
std::optional<std::string_view> first_group(std::string_view text, const RE2& re) {
    re2::StringPiece group;
    if (!RE2::PartialMatch(re2::StringPiece(text), re, &group)) return std::nullopt;
    return view(group);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Exactly `width` decimal digits at the front, consumed.
std::optional<int> digits(std::string_view& text, std::size_t width) {
    if (text.size() < width) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(width);
    return value;
}

// One to `max_width` decimal digits at the front, consumed.
std::optional<int> some_digits(std::string_view& text, std::size_t max_width) {
    std::size_t n = 0;
    while (n < text.size() && n < max_width && is_digit(text[n])) ++n;
    if (n == 0 || (n < text.size() && is_digit(text[n]))) return std::nullopt;
    return digits(text, n);
}

bool consume(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::optional<chrono::sys_days> civil_date(int year, unsigned month, unsigned day) {
    const chrono::year_month_day date{chrono::year(year), chrono::month(month), chrono::day(day)};
    if (!date.ok()) return std::nullopt;
    return chrono::sys_days(date);
}

// An English month name, whole or as its three-letter abbreviation, in any letter case.
std::optional<unsigned> month_number(std::string_view word) {
    static constexpr std::array<std::string_view, 12> names = {"january",   "february", "march",    "april",
                                                               "may",       "june",     "july",     "august",
                                                               "september", "october",  "november", "december"};
    const std::string lower = to_ascii_lower(word);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (lower == names[i] || lower == names[i].substr(0, 3)) return static_cast<unsigned>(i + 1);
    return std::nullopt;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

}  // namespace

std::optional<MessageTime> parse_message_time(std::string_view text) {
    const auto year = digits(text, 4);
    if (!year || !consume(text, "-")) return std::nullopt;
    const auto month = digits(text, 2);
    if (!month || !consume(text, "-")) return std::nullopt;
    const auto day = digits(text, 2);
    if (!day) return std::nullopt;
    if (!consume(text, "T") && !consume(text, "t") && !consume(text, " ")) return std::nullopt;
    const auto hour = digits(text, 2);
    if (!hour || !consume(text, ":")) return std::nullopt;
    const auto minute = digits(text, 2);
    if (!minute || !consume(text, ":")) return std::nullopt;
    const auto second = digits(text, 2);
    if (!second) return std::nullopt;
    if (consume(text, ".")) {
        std::size_t n = 0;
        while (n < text.size() && is_digit(text[n])) ++n;
        if (n == 0) return std::nullopt;
        text.remove_prefix(n);
    }
    // A leap second (:60) is allowed; it does not move the date.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::int64_t offset_minutes = 0;
    if (!consume(text, "Z") && !consume(text, "z")) {
        int sign = 0;
        if (consume(text, "+")) {
            sign = 1;
        } else if (consume(text, "-") || consume(text, "\u2212")) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        const auto offset_hour = digits(text, 2);
        if (!offset_hour || !consume(text, ":")) return std::nullopt;
        const auto offset_minute = digits(text, 2);
        if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
        offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
    }
    if (!text.empty()) return std::nullopt;
    const auto date = civil_date(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    if (!date) return std::nullopt;
    const std::int64_t local_minutes =
        static_cast<std::int64_t>(date->time_since_epoch().count()) * 1440 + *hour * 60 + *minute;
    const std::int64_t utc_minutes = local_minutes - offset_minutes;
    const std::int64_t utc_days = utc_minutes >= 0 ? utc_minutes / 1440 : -((-utc_minutes + 1439) / 1440);
    return MessageTime{*year, utc_days};
}

std::string clean_message_text(std::string_view html) {
    std::string text(html);
    RE2::GlobalReplace(&text, tag_pattern(), " ");
    // In this order, each over what the one before left ("&amp;lt;" ends as "<").
    replace_all(text, "&amp;", "&");
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&#39;", "'");
    replace_all(text, "&nbsp;", " ");
    RE2::GlobalReplace(&text, space_run_pattern(), " ");
    return std::string(trim(text));
}

std::optional<std::int64_t> vote_time_ms(std::string_view date_text, std::string_view time_text,
                                         const MessageTime& message) {
    std::string_view time = trim(time_text);
    const auto hour = some_digits(time, 2);
    if (!hour || !consume(time, ":")) return std::nullopt;
    const auto minute = some_digits(time, 2);
    if (!minute || !time.empty() || *hour > 23 || *minute > 59) return std::nullopt;

    std::string_view date = trim(date_text);
    std::size_t word_end = 0;
    while (word_end < date.size() && std::isalpha(static_cast<unsigned char>(date[word_end]))) ++word_end;
    const auto month = month_number(date.substr(0, word_end));
    if (!month) return std::nullopt;
    date.remove_prefix(word_end);
    if (trim(date).size() == date.size()) return std::nullopt;  // the day must follow white space
    date = trim(date);
    const auto day = some_digits(date, 2);
    if (!day) return std::nullopt;

    std::optional<chrono::sys_days> vote_date;
    if (consume(date, ",")) {
        // A year of its own: used as written, never rolled over.
        date = trim(date);
        const auto year = digits(date, 4);
        if (!year || !date.empty()) return std::nullopt;
        vote_date = civil_date(*year, *month, static_cast<unsigned>(*day));
    } else {
        if (!date.empty()) return std::nullopt;
        vote_date = civil_date(message.year, *month, static_cast<unsigned>(*day));
        if (vote_date && vote_date->time_since_epoch().count() - message.utc_days <= -kRollOverDays)
            vote_date = civil_date(message.year + 1, *month, static_cast<unsigned>(*day));
    }
    if (!vote_date) return std::nullopt;
    return static_cast<std::int64_t>(vote_date->time_since_epoch().count()) * kDayMs +
           static_cast<std::int64_t>(*hour) * 3'600'000 + static_cast<std::int64_t>(*minute) * 60'000;
}

std::vector<HyperliquidVoteAnnouncement> parse_hyperliquid_vote_page(std::string_view page) {
    std::vector<HyperliquidVoteAnnouncement> votes;
    std::set<std::string, std::less<>> seen;

    const RE2& notice = notice_pattern();
    const std::map<std::string, int>& groups = notice.NamedCapturingGroups();
    const int syms_group = groups.at("syms");
    const int date_group = groups.at("date");
    const int time_group = groups.at("time");
    const int group_count = notice.NumberOfCapturingGroups() + 1;

    std::size_t at = page.find(kMessageSeparator);
    while (at != std::string_view::npos) {
        const std::size_t start = at + kMessageSeparator.size();
        at = page.find(kMessageSeparator, start);
        const std::string_view message =
            page.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);

        const auto time_text = first_group(message, time_pattern());
        if (!time_text) continue;
        const auto posted = parse_message_time(*time_text);
        if (!posted) continue;
        const std::string link(first_group(message, link_pattern()).value_or(""));
        const auto body = first_group(message, text_pattern());
        if (!body) continue;
        const std::string text = clean_message_text(*body);

        const re2::StringPiece input(text);
        std::vector<re2::StringPiece> match(static_cast<std::size_t>(group_count));
        std::size_t from = 0;
        while (from <= text.size() &&
               notice.Match(input, from, text.size(), RE2::UNANCHORED, match.data(), group_count)) {
            const std::size_t match_end = static_cast<std::size_t>(match[0].data() - text.data()) + match[0].size();
            from = match[0].empty() ? match_end + 1 : match_end;
            const auto vote_at = vote_time_ms(view(match[static_cast<std::size_t>(date_group)]),
                                              view(match[static_cast<std::size_t>(time_group)]), *posted);
            if (!vote_at) continue;
            re2::StringPiece syms = match[static_cast<std::size_t>(syms_group)];
            re2::StringPiece symbol;
            while (RE2::FindAndConsume(&syms, symbol_pattern(), &symbol)) {
                if (!seen.emplace(view(symbol)).second) continue;
                votes.push_back(HyperliquidVoteAnnouncement{std::string(view(symbol)), link, *vote_at});
            }
        }
    }
    return votes;
}

boost::asio::awaitable<std::expected<std::vector<HyperliquidVoteAnnouncement>, std::string>>
fetch_hyperliquid_vote_announcements(net::HttpClient client) {
    const std::string url = net::endpoints::base(kTelegramPreviewEndpoint) + std::string(kHyperliquidAnnouncementsPath);
    net::HttpHeaders headers{{"User-Agent", std::string(kHyperliquidVoteUserAgent)}};
    net::HttpRequest request(net::HttpMethod::Get, url, std::move(headers));
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return parse_hyperliquid_vote_page(response->body);
}

}  // namespace tolvek
