// The daily asset report: one Discord summary of every account's fiat and stablecoin balances,
// totalled in USDT (and yen) overall, per account group and for the ungrouped rest, built from the
// balances the engine already holds; and the task that sends it at every local midnight.
#pragma once

#include "app_state.hpp"
#include "config/asset_notify.hpp"
#include "exchange/account.hpp"
#include "exchange/query_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

using AccountMap = std::map<std::string, AccountCredentials>;
using BalanceMap = std::map<std::string, std::vector<BalanceEntry>>;

// "TWD" for bitopro, "JPY" for bitbank and binance_japan, "USDT" for any other venue id.
std::string_view report_currency_of(std::string_view exchange);

// The sum of `equity` over the entries whose upper-cased currency is the report currency; for
// "USDT", entries in "USDT", "USDC" and "USD" all count.
double sum_equity_in_currency(const std::vector<BalanceEntry>& balances, std::string_view currency);

// The account's amount in its report currency (0 without a balance list) and that currency;
// "USDT" for an id that is not registered.
std::pair<double, std::string_view> report_currency_balance(const AccountMap& accounts, const BalanceMap& balances,
                                                            const std::string& account_id);

// |x| with two decimals, grouped by three with ",", "-" in front when x < 0 (-0.001 gives -0.00).
// A value that is not finite prints as "nan" or "inf" with its sign.
std::string format_grouped_2dp(double x);
// x truncated toward zero to a signed 64-bit integer (saturating; NaN gives 0), grouped by three.
std::string format_grouped_integer(double x);

// "{label} ({exchange})", or the id itself when no account has it.
std::string account_report_name(const AccountMap& accounts, const std::string& account_id);

// The report's lines, from "@everyone" to the closing "```". Call with the engine lock held.
std::vector<std::string> asset_report_lines(const EngineState& engine, const std::vector<AssetNotifyGroup>& groups);

// Discord refuses a message of more than this many characters.
inline constexpr std::size_t kDiscordMessageLimit = 2000;

// The report's lines (as asset_report_lines gives them) joined with "\n" as one message, or, when
// that is longer than the limit (counted in UTF-16 units, as Discord counts), as several: split at
// line ends, each a closed code block, the "@everyone" line only in the first. A single line too
// long for any message is cut.
std::vector<std::string> asset_report_messages(const std::vector<std::string>& lines,
                                               std::size_t limit = kDiscordMessageLimit);

// Copies the settings, and unless `force` or `enabled`, or with an empty webhook, returns without a
// word; else builds the text under the engine lock and sends it through the shared Discord sender
// after releasing it. The outcome is logged: "[asset-notify] 資産レポート送信完了" or a warning
// "[asset-notify] webhook送信失敗: {error}" (no further part is sent after a failed one).
boost::asio::awaitable<void> send_asset_report(AppStateHandle state, bool force);

// The instant (ms since the epoch) of the next report for the time `now_ms`: 00:00:00 local time of
// the calendar date of now + 24 h, or now + 24 h when a clock change makes that local time missing
// or twice present. Reads the operating system's time zone (TZ) afresh.
std::int64_t next_asset_report_ms(std::int64_t now_ms);

// How the scheduler waits; the returned false ends it (tests). The default sleeps and gives true.
using AssetNotifySleep = std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)>;

// For ever: compute the next report time from now_ms(), log "[asset-notify] 次回通知まで: {}分後",
// sleep, send the report (not forced) and wait for it, again.
boost::asio::awaitable<void> run_asset_notify_scheduler(AppStateHandle state);
boost::asio::awaitable<void> run_asset_notify_scheduler(AppStateHandle state, AssetNotifySleep sleep);

}  // namespace tolvek
