/*
 * Turns the balances the engine holds into a text report and posts it to a Discord webhook, on
 * request or from an endless scheduler. The scheduler asks next_asset_report_ms for the wait,
 * sleeps, and awaits send_asset_report, which builds the lines with asset_report_lines, packs them
 * into messages with asset_report_messages and sends these one after another. The settings lock
 * and the engine lock are taken in turn, not nested, and each is released before the first network
 * wait. The packing step relies on the exact frame of lines that the building step puts first and
 * last.
 */
#include "reports/asset_report.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "discord/discord.hpp"
#include "engine/orders/trade_pnl.hpp"
#include "net/async.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server::asset_notify";
constexpr std::string_view kCodeFence = "```";
constexpr std::string_view kEveryone = "@everyone";

// The digits grouped by three from the right with ",".
std::string group_digits(std::string_view digits) {
    // A comma goes in where the count of digits still to come is a multiple of three: "1234567"
    // has six left at index 1 and three at index 4, giving "1,234,567". Index 0 is excluded, so
    // "123" gets no leading comma.
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// One registered account's figures, worked out once per report.
struct AccountFigures {
    double amount = 0.0;  // in its report currency
    std::string_view currency;
    double usdt = 0.0;      // converted by its venue's rate
    std::string line_text;  // "{name} : {amount} {currency}"
};

// The suffix is left out while the rate is zero or negative. At a rate of 150, 100.5 USDT gives "
// (¥15,075)".
std::string yen_suffix(double usdt, double usdjpy) {
    return usdjpy > 0 ? fmt::format(" (¥{})", format_grouped_integer(usdt * usdjpy)) : std::string();
}

// Length as Discord counts it: UTF-16 code units (a character outside the BMP counts two).
std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(text, i, cp);
        // A length of 0 from utf8_sequence is taken as one unit and one byte, so the loop moves on
        // whatever the bytes are. utf16_prefix must count in the same way, or its result could
        // measure longer than the units asked for.
        n += len == 0 ? 1 : (cp > 0xFFFF ? 2 : 1);
        i += len == 0 ? 1 : len;
    }
    return n;
}

// The longest prefix of the text of at most `units` UTF-16 units, cut at a character boundary.
std::string_view utf16_prefix(std::string_view text, std::size_t units) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(text, i, cp);
        const std::size_t step = len == 0 ? 1 : len;
        const std::size_t cost = len != 0 && cp > 0xFFFF ? 2 : 1;
        // The character that would overshoot is left out whole: with 3 units, "a" and two emoji
        // outside the BMP give 1 + 2 = 3 for the first two characters, and the second emoji is
        // dropped.
        if (n + cost > units) break;
        n += cost;
        i += step;
    }
    return text.substr(0, i);
}

}  // namespace

std::string_view report_currency_of(std::string_view exchange) {
    // The results are views of string literals, so callers may keep them for any time.
    if (exchange == "bitopro") return "TWD";
    if (exchange == "bitbank" || exchange == "binance_japan") return "JPY";
    return "USDT";
}

double sum_equity_in_currency(const std::vector<BalanceEntry>& balances, std::string_view currency) {
    double sum = 0.0;
    for (const BalanceEntry& entry : balances) {
        const std::string_view c = entry.currency;
        // The entry's currency is matched without regard to case, but the `currency` argument must
        // be exactly "USDT" for the dollar entries to count. Those are added one to one: 100 USDT
        // and 50 usdc give 150.
        const bool counts =
            ascii_iequals(c, currency) || (currency == "USDT" && (ascii_iequals(c, "USDC") || ascii_iequals(c, "USD")));
        if (counts) sum += entry.equity;
    }
    return sum;
}

std::pair<double, std::string_view> report_currency_balance(const AccountMap& accounts, const BalanceMap& balances,
                                                            const std::string& account_id) {
    const auto account = accounts.find(account_id);
    const std::string_view currency =
        account == accounts.end() ? std::string_view("USDT") : report_currency_of(account->second.exchange);
    const auto list = balances.find(account_id);
    return {list == balances.end() ? 0.0 : sum_equity_in_currency(list->second, currency), currency};
}

std::string format_grouped_2dp(double x) {
    // The sign is taken from x itself because the digits are made from its absolute value. NaN
    // compares false here and so carries no "-".
    const std::string sign = x < 0 ? "-" : "";
    if (!std::isfinite(x)) return sign + (std::isnan(x) ? "nan" : "inf");
    const std::string fixed = fmt::format("{:.2f}", std::fabs(x));
    const auto dot = fixed.find('.');
    // Only the part before the point is grouped: "1234.50" becomes "1,234" and ".50".
    return sign + group_digits(std::string_view(fixed).substr(0, dot)) + fixed.substr(dot);
}

std::string format_grouped_integer(double x) {
    std::int64_t value = 0;
    // NaN and values out of range are settled before the cast, which is undefined for them. The
    // upper literal rounds to 2^63 as a double, so >= catches the first value that no longer fits.
    if (std::isnan(x)) {
        value = 0;
    } else if (x >= 9223372036854775807.0) {
        value = std::numeric_limits<std::int64_t>::max();
    } else if (x <= -9223372036854775808.0) {
        value = std::numeric_limits<std::int64_t>::min();
    } else {
        value = static_cast<std::int64_t>(x);  // truncates toward zero
    }
    // The magnitude as unsigned, so that the smallest value has one too.
    const std::uint64_t magnitude =
        value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    // For the smallest value, -(value + 1) is 9223372036854775807, which still fits; the last 1 is
    // added after the conversion to unsigned. Negating the value directly would overflow.
    return (value < 0 ? "-" : "") + group_digits(std::to_string(magnitude));
}

std::string account_report_name(const AccountMap& accounts, const std::string& account_id) {
    const auto account = accounts.find(account_id);
    if (account == accounts.end()) return account_id;
    return fmt::format("{} ({})", account->second.label, account->second.exchange);
}

std::vector<std::string> asset_report_lines(const EngineState& engine, const std::vector<AssetNotifyGroup>& groups) {
    const AccountMap& accounts = engine.credentials.accounts;
    const double usdjpy = engine.usdjpy_rate;
    // The keys are views of the ids inside the accounts map, so that map must not change while the
    // figures are in use; the engine lock held by the caller ensures this.
    std::map<std::string_view, AccountFigures> figures;
    for (const auto& [id, account] : accounts) {
        AccountFigures f;
        std::tie(f.amount, f.currency) = report_currency_balance(accounts, engine.balances, id);
        f.usdt = to_usdt(f.amount, account.exchange, usdjpy, engine.usdtwd_rate);
        f.line_text =
            fmt::format("{} : {} {}", account_report_name(accounts, id), format_grouped_2dp(f.amount), f.currency);
        figures.emplace(id, std::move(f));
    }

    // asset_report_messages drops the first two lines and the last one by position and writes its
    // own, so a change to this frame has to be made there as well.
    std::vector<std::string> lines{std::string(kEveryone), std::string(kCodeFence), "📊 資産レポート", ""};
    double total = 0.0;
    // Summed over accounts, not over groups: an account of 100 USDT listed in two groups adds 100
    // to both subtotals but only once to the total.
    for (const auto& [id, f] : figures) total += f.usdt;
    lines.push_back(fmt::format("[全体] {} USDT{}", format_grouped_2dp(total), yen_suffix(total, usdjpy)));

    std::set<std::string_view> grouped;
    for (const AssetNotifyGroup& group : groups) {
        double subtotal = 0.0;
        for (const std::string& id : group.accounts) {
            grouped.insert(id);
            if (auto f = figures.find(id); f != figures.end()) subtotal += f->second.usdt;
        }
        lines.push_back(
            fmt::format("┣ [{}] {} USDT{}", group.name, format_grouped_2dp(subtotal), yen_suffix(subtotal, usdjpy)));
        // A second pass over the group, since the heading with the finished subtotal must stand
        // above its accounts. Ids without a registered account print nothing.
        for (const std::string& id : group.accounts)
            if (auto f = figures.find(id); f != figures.end()) lines.push_back("┃  └ " + f->second.line_text);
    }

    double rest = 0.0;
    // Pointers into the map's nodes, which stay put because nothing is inserted or erased after
    // the first loop. The order is that of the account ids.
    std::vector<const AccountFigures*> others;
    for (const auto& [id, f] : figures)
        if (!grouped.contains(id)) {
            rest += f.usdt;
            others.push_back(&f);
        }
    if (!others.empty()) {
        lines.push_back(fmt::format("┗ [その他] {} USDT", format_grouped_2dp(rest)));
        for (const AccountFigures* f : others) lines.push_back("   └ " + f->line_text);
    }
    lines.emplace_back(kCodeFence);
    return lines;
}

std::vector<std::string> asset_report_messages(const std::vector<std::string>& lines, std::size_t limit) {
    auto joined = [](auto begin, auto end) {
        std::string out;
        for (auto it = begin; it != end; ++it) {
            if (it != begin) out += '\n';
            out += *it;
        }
        return out;
    };
    const std::string whole = joined(lines.begin(), lines.end());
    if (utf16_length(whole) <= limit) return {whole};

    // The body: the lines between the opening fence (after "@everyone") and the closing one.
    std::vector<std::string_view> body;
    // Starts after the mention and the opening fence and stops before the closing one. Writing i +
    // 1 < size avoids the wrap-around that size - 1 would have on an empty list.
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) body.push_back(lines[i]);
    // Room for the lines of one message: its fences and their line breaks, and the first's mention.
    const std::size_t frame = 2 * kCodeFence.size() + 2;
    // The frame is 2 * 3 + 2 = 8 units and the first one 8 + 9 + 1 = 18, so a limit of 2000 leaves
    // 1982 units for lines in the first message and 1992 in later ones. Byte sizes serve as units
    // because these texts are ASCII.
    const std::size_t first_frame = frame + kEveryone.size() + 1;
    std::vector<std::string> out;
    std::string current;
    std::size_t used = 0;
    // Kept apart from current.empty(), because the blank line under the title is a line too and
    // needs its line break.
    bool has_lines = false;
    // Evaluated anew at each use, as the answer changes once the first message is out. The min
    // keeps the unsigned subtraction from wrapping when the limit is smaller than the frame.
    auto room = [&] { return limit - std::min(limit, out.empty() ? first_frame : frame); };
    auto flush = [&] {
        std::string message = out.empty() ? std::string(kEveryone) + "\n" : std::string();
        message += std::string(kCodeFence) + "\n" + current + "\n" + std::string(kCodeFence);
        out.push_back(std::move(message));
        current.clear();
        used = 0;
        has_lines = false;
    };
    for (std::string_view line : body) {
        std::string_view piece = line;
        // A piece cut here also fits if it then moves to the next message, since the room only
        // grows after the first.
        if (utf16_length(piece) > room()) piece = utf16_prefix(piece, room());
        const std::size_t cost = utf16_length(piece) + (has_lines ? 1 : 0);
        // The cost includes the joining line break. In the first message with 1980 units used, a
        // line of 1 unit makes 1982 and stays; a line of 2 makes 1983 and opens a new message.
        if (has_lines && used + cost > room()) flush();
        if (has_lines) {
            current += '\n';
            ++used;
        }
        current += piece;
        used += utf16_length(piece);
        has_lines = true;
    }
    if (has_lines) flush();
    return out;
}

boost::asio::awaitable<void> send_asset_report(AppStateHandle state, bool force) {
    std::string webhook_url;
    std::vector<AssetNotifyGroup> groups;
    bool enabled = false;
    {
        // Copied out so that the lock ends with this block and is not held across a co_await.
        auto settings = state->asset_notify_settings->lock();
        webhook_url = settings->webhook_url;
        groups = settings->groups;
        enabled = settings->enabled;
    }
    // `force` overrides the switch only; an empty webhook still ends the call below.
    if (!force && !enabled) co_return;
    if (webhook_url.empty()) co_return;
    std::vector<std::string> lines;
    {
        auto engine = state->engine.state->lock();
        lines = asset_report_lines(*engine, groups);
    }
    for (std::string& message : asset_report_messages(lines)) {
        // Each part is awaited before the next is sent, which keeps the report in order.
        auto sent = co_await send_discord_message(state->http_client, webhook_url, std::move(message));
        if (!sent) {
            log::warn(kTarget, "[asset-notify] webhook送信失敗: {}", sent.error());
            co_return;
        }
    }
    log::info(kTarget, "[asset-notify] 資産レポート送信完了");
}

std::int64_t next_asset_report_ms(std::int64_t now_ms) {
    ::tzset();  // the zone may have changed since the last report
    const std::int64_t day_ms = 24LL * 3600 * 1000;
    // Only the calendar date of this instant matters. With no clock change near, 15:00 on the 10th
    // gives the 11th, whose midnight is 9 hours away; exactly 00:00 gives the following midnight,
    // not the current one.
    const std::time_t tomorrow = static_cast<std::time_t>((now_ms + day_ms) / 1000);
    std::tm date{};
    ::localtime_r(&tomorrow, &date);
    // Every instant that reads 00:00:00 of that date: one with each daylight-saving flag at most.
    std::optional<std::time_t> found;
    bool twice = false;
    for (int dst : {0, 1}) {
        // A fresh struct for each flag, because mktime rewrites the one it is given.
        std::tm midnight{};
        midnight.tm_year = date.tm_year;
        midnight.tm_mon = date.tm_mon;
        midnight.tm_mday = date.tm_mday;
        midnight.tm_isdst = dst;
        const std::time_t t = ::mktime(&midnight);
        if (t == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        ::localtime_r(&t, &back);
        // mktime may shift a time that does not exist under the given flag, so the result is
        // converted back and kept only if it still reads midnight of that date. A midnight skipped
        // by a clock change fails here.
        if (back.tm_year != date.tm_year || back.tm_mon != date.tm_mon || back.tm_mday != date.tm_mday ||
            back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0)
            continue;
        // Both flags leading to the same instant is no ambiguity; only two different instants are.
        if (found && *found != t) twice = true;
        found = t;
    }
    if (!found || twice) return now_ms + day_ms;
    return static_cast<std::int64_t>(*found) * 1000;
}

boost::asio::awaitable<void> run_asset_notify_scheduler(AppStateHandle state) {
    co_await run_asset_notify_scheduler(std::move(state),
                                        [](std::chrono::milliseconds wait) -> boost::asio::awaitable<bool> {
                                            co_await net::sleep_for(wait);
                                            co_return true;
                                        });
}

// `sleep` and `state` are taken by value so that they live in the coroutine's frame through all
// the waits.
boost::asio::awaitable<void> run_asset_notify_scheduler(AppStateHandle state, AssetNotifySleep sleep) {
    for (;;) {
        // The clock is read again in each round, so the time spent sending does not add up to a
        // drift.
        const auto now = static_cast<std::int64_t>(now_ms());
        std::int64_t wait_ms = next_asset_report_ms(now) - now;
        if (wait_ms < 0) wait_ms = 60'000;
        log::info(kTarget, "[asset-notify] 次回通知まで: {}分後", wait_ms / 1000 / 60);
        if (!co_await sleep(std::chrono::milliseconds(wait_ms))) co_return;
        // A disabled report returns early but leaves the loop running, so switching it on takes
        // effect at the next round without a restart.
        co_await send_asset_report(state, false);
    }
}

}  // namespace tolvek
