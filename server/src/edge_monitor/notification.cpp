/*
 * Builds the alert message for one triggered pair. The coroutine gathers spot listings and
 * transfer statuses with the entry's own venues, then passes them to the text function, which
 * names the venues through notification_venue. That function assembles the body from line helpers,
 * fences it as a code block and appends the link. The head's time stamp is passed in, while the
 * countdowns read the clock again at each call, so the text depends on the moment it is built.
 */
#include "edge_monitor/notification.hpp"

#include "base/clock.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <ctime>
#include <utility>

namespace tolvek {

namespace {

constexpr std::uint64_t kMsPerHour = 3'600'000;

// Milliseconds are cut off, so 1,999 ms counts as second 1. tzset comes first because localtime_r
// need not read the TZ setting by itself.
std::string local_time_text(std::uint64_t ms) {
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::tzset();
    ::localtime_r(&seconds, &local);
    // The pattern takes 19 characters with a four-digit year, plus the terminator. strftime
    // returns 0 if the text does not fit, which would give an empty string.
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
}

// An unset flag gives "-", so an unknown status does not read as a suspension.
std::string_view deposit_mark(const std::optional<bool>& flag) {
    if (!flag) return "-";
    return *flag ? "入金可" : "入金停止";
}

std::string_view withdraw_mark(const std::optional<bool>& flag) {
    if (!flag) return "-";
    return *flag ? "出金可" : "出金停止";
}

// One venue's part of the settlement line. The name is only a view, so the text behind it must
// outlive the Side; a settlement of 0 means none is known, and the rate is a fraction (0.0001 is
// 0.01%).
struct Side {
    std::string_view name;
    std::uint64_t settlement;
    double rate;
};

// Gives an empty string or one line ending in a newline, so the caller can append the result
// without a check. The zero cases come first, as a 0 would otherwise sort as the earliest
// settlement.
std::string next_settlement_line(const Side& a, const Side& b) {
    if (a.settlement == 0 && b.settlement == 0) return {};
    if (a.settlement == 0) return fmt::format("次回決済: {} のみ {}\n", b.name, format_time_until(b.settlement));
    if (b.settlement == 0) return fmt::format("次回決済: {} のみ {}\n", a.name, format_time_until(a.settlement));
    // Only equal times count as simultaneous here; one millisecond of difference gives the line
    // with both venues and their rates.
    if (a.settlement == b.settlement) return fmt::format("次回決済: {} (同時)\n", format_time_until(a.settlement));
    // Both choices use the same comparison, so first and second are always different sides.
    const Side& first = a.settlement < b.settlement ? a : b;
    const Side& second = a.settlement < b.settlement ? b : a;
    return fmt::format("次回決済: {} {} ({:.4f}%) → {} {} ({:.4f}%)\n", first.name, format_time_until(first.settlement),
                       first.rate * 100.0, second.name, format_time_until(second.settlement), second.rate * 100.0);
}

}  // namespace

// Lookups in build_edge_notification do not go through this mapping; they keep the entry's own
// venue.
ExchangeType notification_venue(ExchangeType venue) noexcept {
    return venue == ExchangeType::BinancePerp ? ExchangeType::BinancePm : venue;
}

std::string format_time_until(std::uint64_t t_ms) {
    const std::uint64_t now = now_ms();
    // Returning here also keeps the unsigned subtraction below from wrapping.
    if (t_ms <= now) return "まもなく";
    const std::uint64_t d = t_ms - now;
    const std::uint64_t hours = d / kMsPerHour;
    // Minutes left over after whole hours, rounded down: 5,430,000 ms is 5,430 s, 1,830 s past the
    // hour, so "1h30m後". Less than a minute gives "0m後".
    const std::uint64_t minutes = (d / 1000 % 3600) / 60;
    if (d >= kMsPerHour) return fmt::format("{}h{}m後", hours, minutes);
    return fmt::format("{}m後", minutes);
}

std::string edge_notification_text(const TriggeredEntry& entry, std::string_view base_url, bool spot_a, bool spot_b,
                                   const std::vector<DepositWithdrawStatus>& statuses, std::uint64_t local_time_ms) {
    const FrCompareRow& row = entry.row;
    const ExchangeType a = notification_venue(entry.exchange_a);
    const ExchangeType b = notification_venue(entry.exchange_b);
    const std::string_view name_a = a.display_name();
    const std::string_view name_b = b.display_name();

    std::string body;
    // The larger edge is shown, Edge1 on a tie. Edges are printed as they are, already in percent,
    // unlike the funding rates, which are multiplied by 100.
    const std::string edge_line =
        row.edge1 >= row.edge2 ? fmt::format("Edge1: {:.2f}%", row.edge1) : fmt::format("Edge2: {:.2f}%", row.edge2);
    body += fmt::format("{}\n【{}】\nトークン：{}\n取引所A：{}\n取引所B：{}\n{}\n", local_time_text(local_time_ms),
                        entry.trigger.rule_name, row.underlying, name_a, name_b, edge_line);
    body += fmt::format("\n[Spot]\n{} {}\n{} {}\n", name_a, spot_a ? "有り" : "無し", name_b, spot_b ? "有り" : "無し");
    body += "\n[入出金ステータス]\n";
    // The venue name comes from the status entry itself, so it is not mapped like name_a and
    // name_b.
    for (const DepositWithdrawStatus& s : statuses)
        body += fmt::format("{}: {} / {}\n", s.exchange, deposit_mark(s.deposit_enabled),
                            withdraw_mark(s.withdraw_enabled));
    // The difference keeps its sign: rates of 0.0003 and 0.0001 print as 0.0300%, 0.0100% and
    // 0.0200%, and swapping the venues gives -0.0200%.
    body += fmt::format("\n[FR情報]\n{}: {:.4f}% ({}h間隔)\n{}: {:.4f}% ({}h間隔)\nFR差(A-B): {:.4f}%\n", name_a,
                        row.fr_a * 100.0, row.interval_hours_a, name_b, row.fr_b * 100.0, row.interval_hours_b,
                        (row.fr_a - row.fr_b) * 100.0);
    body += next_settlement_line(Side{name_a, row.next_settlement_a, row.fr_a},
                                 Side{name_b, row.next_settlement_b, row.fr_b});
    // Only a deposit flag known to be true counts, so unknown flags, or an empty list, bring up
    // the note just as suspended deposits do.
    bool any_deposit = false;
    for (const DepositWithdrawStatus& s : statuses) any_deposit = any_deposit || s.deposit_enabled == true;
    if (!any_deposit) body += "\n※ 裁定不可の可能性あり → FR機会\n";

    // The mention and the link stay outside the fence, since text in a code block is shown
    // literally. The body ends in a newline, which puts the closing fence on its own line.
    std::string message = "@everyone\n```\n" + body + "```";
    std::string_view base = base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!base_url.empty()) {
        // Encoded so that a token holding ")" or "&" cannot end the link or add a parameter.
        message += fmt::format("\n📊 [Tolvekでタブを開く]({}/duzazeda.html?token={}&exA={}&exB={})", base,
                               net::percent_encode(row.underlying), net::percent_encode(a.as_str()),
                               net::percent_encode(b.as_str()));
    } else {
        message += "\n📊 タブ起動URL未設定（Edge監視ページで Base URL を設定してください）";
    }
    return message;
}

// The parameters are taken by value so that the coroutine frame owns them across its suspensions;
// the token reference below points into that owned entry.
boost::asio::awaitable<std::string> build_edge_notification(TriggeredEntry entry, std::string base_url,
                                                            net::HttpClient client,
                                                            std::shared_ptr<const CredentialStore> credentials) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string& token = entry.row.underlying;
    // An awaitable does not start until it is awaited, so both jobs begin together at the co_await
    // with &&, which resumes once both have finished.
    auto spot_a_job = fetch_spot_prices(client, entry.exchange_a, token);
    auto spot_b_job = fetch_spot_prices(client, entry.exchange_b, token);
    auto [spot_a, spot_b] = co_await (std::move(spot_a_job) && std::move(spot_b_job));
    auto status_a_job = fetch_deposit_withdraw_status(client, entry.exchange_a, token, credentials);
    auto status_b_job = fetch_deposit_withdraw_status(client, entry.exchange_b, token, credentials);
    auto [status_a, status_b] = co_await (std::move(status_a_job) && std::move(status_b_job));
    std::vector<DepositWithdrawStatus> statuses{std::move(status_a), std::move(status_b)};
    // The clock is read after the lookups, so the stamp shows when the message was written, not
    // when the rule triggered.
    co_return edge_notification_text(entry, base_url, spot_a, spot_b, statuses, now_ms());
}

}  // namespace tolvek
