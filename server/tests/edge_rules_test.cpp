// The alert rules and the notification text of the edge monitor: pure functions of the rule, the
// row and the (test) clock.
#include "edge_monitor/notification.hpp"
#include "edge_monitor/rules.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using tolvek::AlertCondition;
using tolvek::AlertLogic;
using tolvek::AlertMetric;
using tolvek::AlertOp;
using tolvek::AlertRule;
using tolvek::FrCompareRow;
using M = AlertMetric;
using O = AlertOp;

// Milliseconds since the Unix epoch. A fixed instant makes minute counts and rendered times exact;
// the tests cast it to unsigned to match the settlement arithmetic.
constexpr std::int64_t kNow = 1'700'000'000'000;

AlertRule rule_of(AlertLogic logic, std::vector<AlertCondition> conditions) {
    AlertRule r;
    r.id = "r";
    r.name = "R";
    r.logic = logic;
    r.conditions = std::move(conditions);
    return r;
}

// A time of 0 stands for a side without a settlement. Rates are fractions, so the defaults are
// 0.03% and 0.01% and differ by 0.02 percentage points.
FrCompareRow settling(std::uint64_t a, std::uint64_t b, double fr_a = 0.0003, double fr_b = 0.0001) {
    FrCompareRow row;
    row.next_settlement_a = a;
    row.next_settlement_b = b;
    row.fr_a = fr_a;
    row.fr_b = fr_b;
    return row;
}

// condition_matches takes no time argument, so the test clock must be alive before the
// remaining-minutes cases are evaluated.
TEST(EdgeRules, ConditionsOnEveryMetric) {
    testkit::TestClock clock(kNow);
    const auto now = static_cast<std::uint64_t>(kNow);
    // Only side A is set. The cases below expect a minimum of 8, so a zero interval on the other
    // side must be skipped rather than win as the smallest.
    FrCompareRow intervals;
    intervals.interval_hours_a = 8;
    FrCompareRow no_intervals;
    FrCompareRow nan_edges;
    nan_edges.edge1 = std::nan("");
    nan_edges.edge2 = std::nan("");
    struct Case {
        const char* what;
        FrCompareRow row;
        AlertCondition condition;
        bool holds;
    };
    // The settlement cases pin the one-minute tolerance. At 60000 ms apart both rates count:
    // (0.0003 - 0.0001) * 100 = 0.02. One millisecond more and only the earlier side counts, with
    // the other rate taken as 0: B alone gives 0 - 0.01 = -0.01. Without a settlement, comparisons
    // in either direction fail, so no placeholder value may reach the operator. Past settlements
    // keep a negative remainder, -2 minutes here, and are not clamped to 0. Two zero intervals act
    // as a value larger than 8: gt 4 holds and lte 8 fails.
    const std::vector<Case> cases = {
        {"no settlement: fr_diff_pct lt 0 fails", settling(0, 0), {M::fr_diff_pct, O::lt, 0.0}, false},
        {"no settlement: fr_diff_pct gte -1 fails", settling(0, 0), {M::fr_diff_pct, O::gte, -1.0}, false},
        {"no settlement: remaining lt 0 fails", settling(0, 0), {M::fr_diff_remaining_min, O::lt, 0.0}, false},
        {"no settlement: remaining gt -1e9 fails", settling(0, 0), {M::fr_diff_remaining_min, O::gt, -1e9}, false},
        {"60000 ms apart: both sides, 0.02 gt 0.019",
         settling(now + 60'000, now),
         {M::fr_diff_pct, O::gt, 0.019},
         true},
        {"60001 ms apart: only the earlier B, -0.01 lt 0",
         settling(now + 60'001, now),
         {M::fr_diff_pct, O::lt, 0.0},
         true},
        {"only B with 0.0001: -0.01 lte -0.01",
         settling(0, now, 0.0003, 0.0001),
         {M::fr_diff_pct, O::lte, -0.01},
         true},
        {"past settlement: remaining lt 5",
         settling(now - 120'000, now - 120'000),
         {M::fr_diff_remaining_min, O::lt, 5},
         true},
        {"past settlement: remaining lt -1.9",
         settling(now - 120'000, 0),
         {M::fr_diff_remaining_min, O::lt, -1.9},
         true},
        {"90 s ahead: remaining 1.5 gte 1.5", settling(now + 90'000, 0), {M::fr_diff_remaining_min, O::gte, 1.5}, true},
        {"intervals 8 and 0: min 8 lte 8", intervals, {M::interval_hours_min, O::lte, 8}, true},
        {"intervals 8 and 0: min 8 lt 8 fails", intervals, {M::interval_hours_min, O::lt, 8}, false},
        {"both intervals 0: gt 4", no_intervals, {M::interval_hours_min, O::gt, 4}, true},
        {"both intervals 0: lte 8 fails", no_intervals, {M::interval_hours_min, O::lte, 8}, false},
        {"NaN edge1 gt", nan_edges, {M::edge1, O::gt, 0}, false},
        {"NaN edge1 gte", nan_edges, {M::edge1, O::gte, 0}, false},
        {"NaN edge2 lt", nan_edges, {M::edge2, O::lt, 0}, false},
        {"NaN edge2 lte", nan_edges, {M::edge2, O::lte, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(tolvek::condition_matches(c.row, c.condition), c.holds) << c.what;

    // Even when both sides count as simultaneous, the reported time is the earlier one, here B's.
    EXPECT_EQ(tolvek::next_settlement_fr_diff(settling(now + 60'000, now))->settle_ms, now);
    EXPECT_EQ(tolvek::next_settlement_fr_diff(settling(now, now + 60'001))->settle_ms, now);
    EXPECT_DOUBLE_EQ(tolvek::next_settlement_fr_diff(settling(0, now, 0.0003, 0.0001))->diff_pct, -0.01);
    // A alone keeps its own sign: 0.0003 * 100 - 0 = 0.03, the mirror of the B-only case above.
    EXPECT_DOUBLE_EQ(tolvek::next_settlement_fr_diff(settling(now, now + 60'001))->diff_pct, 0.03);
    EXPECT_FALSE(tolvek::next_settlement_fr_diff(settling(0, 0)).has_value());
}

TEST(EdgeRules, RulesCombineTheirConditions) {
    FrCompareRow row;
    row.edge1 = 1.0;
    row.edge2 = -1.0;
    // Holds for the row above (1.0 > 0.5), while its counterpart on edge2 fails (-1.0 > 0.5).
    const AlertCondition yes{M::edge1, O::gt, 0.5};
    const AlertCondition no{M::edge2, O::gt, 0.5};
    struct Case {
        AlertRule rule;
        bool matches;
    };
    // An empty condition list must not match under either logic. A plain "all of" over an empty
    // list would be true, so the and_ case needs its own guard or the rule would fire on every
    // row.
    for (const Case& c :
         {Case{rule_of(AlertLogic::and_, {}), false}, Case{rule_of(AlertLogic::or_, {}), false},
          Case{rule_of(AlertLogic::and_, {yes, yes}), true}, Case{rule_of(AlertLogic::and_, {yes, no}), false},
          Case{rule_of(AlertLogic::or_, {no, yes}), true}, Case{rule_of(AlertLogic::or_, {no, no}), false}})
        EXPECT_EQ(tolvek::rule_matches(c.rule, row), c.matches);
    // The edge condition comes second and does not hold for the row used above; only the metrics
    // in the list matter, not their position or outcome.
    EXPECT_TRUE(tolvek::has_edge_condition(rule_of(AlertLogic::or_, {{M::fr_diff_pct, O::gt, 0}, no})));
    EXPECT_FALSE(tolvek::has_edge_condition(rule_of(AlertLogic::or_, {{M::fr_diff_pct, O::gt, 0}})));
}

TEST(EdgeNotificationText, FormatsTheTimeUntilASettlement) {
    testkit::TestClock clock(kNow);
    const auto now = static_cast<std::uint64_t>(kNow);
    // Partial minutes are dropped, not rounded: 59 min 59 s stays at 59m instead of becoming an
    // hour.
    EXPECT_EQ(tolvek::format_time_until(now + 59 * 60'000 + 59'000), "59m後");
    EXPECT_EQ(tolvek::format_time_until(now + 3'600'000 + 30'000), "1h0m後");
    EXPECT_EQ(tolvek::format_time_until(now + 2 * 3'600'000 + 5 * 60'000), "2h5m後");
    // Hours are not rolled over into days.
    EXPECT_EQ(tolvek::format_time_until(now + 30 * 3'600'000), "30h0m後");
    EXPECT_EQ(tolvek::format_time_until(now), "まもなく");
    // The timestamps are unsigned, so a past time has to be caught before subtracting; otherwise
    // the difference would wrap to a huge wait.
    EXPECT_EQ(tolvek::format_time_until(now - 1), "まもなく");
}

// Shared starting state for the message tests. GoogleTest builds a new fixture for each TEST_F, so
// a test may change the entry and statuses freely. In the POSIX TZ form the sign is inverted:
// JST-9 means nine hours ahead of UTC.
struct NotificationText : testing::Test {
    testkit::ScopedEnv tz{"TZ", "JST-9"};
    testkit::TestClock clock{kNow};
    tolvek::TriggeredEntry entry;
    // The two empty optionals are the deposit and withdrawal states; unknown ones are printed as
    // "-".
    std::vector<tolvek::DepositWithdrawStatus> statuses{{"Bybit", "BTC", std::nullopt, std::nullopt},
                                                        {"Binance", "BTC", std::nullopt, std::nullopt}};
    NotificationText() {
        entry.exchange_a = tolvek::ExchangeType::Bybit;
        entry.exchange_b = tolvek::ExchangeType::BinancePerp;
        entry.trigger.rule_name = "Edge 0.5";
        FrCompareRow& row = entry.row;
        row.underlying = "BTC";
        row.edge1 = 0.62;
        row.edge2 = -0.70;
        row.fr_a = 0.0001;
        row.fr_b = -0.00025;
        row.interval_hours_a = 8;
        row.interval_hours_b = 4;
        // Both sides settle 1 h 0 min 30 s ahead, which yields the single "同時" line instead of an
        // ordered pair.
        row.next_settlement_a = kNow + 3'600'000 + 30'000;
        row.next_settlement_b = kNow + 3'600'000 + 30'000;
    }
    // The instant passed here must equal the clock's, so that the header time and the remaining
    // times agree.
    std::string text(std::string_view base_url) const {
        return tolvek::edge_notification_text(entry, base_url, true, false, statuses, kNow);
    }
};

// Exact comparison, so any change in wording, order or blank lines shows up. The rate difference
// is 0.0100 - (-0.0250) = 0.0350%.
TEST_F(NotificationText, TheWholeMessage) {
    // 2023-11-14 22:13:20 UTC is 2023-11-15 07:13:20 in Japan.
    EXPECT_EQ(text("http://192.168.1.5:8080/"),
              "@everyone\n```\n2023-11-15 07:13:20\n【Edge 0.5】\nトークン：BTC\n取引所A：Bybit\n取引所B：Binance PM\n"
              "Edge1: 0.62%\n\n[Spot]\nBybit 有り\nBinance PM 無し\n\n[入出金ステータス]\nBybit: - / -\n"
              "Binance: - / -\n\n[FR情報]\nBybit: 0.0100% (8h間隔)\nBinance PM: -0.0250% (4h間隔)\n"
              "FR差(A-B): 0.0350%\n次回決済: 1h0m後 (同時)\n\n※ 裁定不可の可能性あり → FR機会\n```\n"
              "📊 [Tolvekでタブを開く](http://192.168.1.5:8080/duzazeda.html?token=BTC&exA=bybit&exB=binance_pm)");
}

TEST_F(NotificationText, VariantsOfTheLines) {
    // Now below edge2 (-0.9 < -0.70), so the Edge2 line is chosen. The signed value decides, not
    // the magnitude.
    entry.row.edge1 = -0.9;
    // B now settles an hour before A, so the line lists the earlier side first. Thirty seconds
    // ahead is still in the future and prints as 0m.
    entry.row.next_settlement_b = kNow + 30'000;
    statuses[1].deposit_enabled = false;
    statuses[1].withdraw_enabled = true;
    std::string t = text("");
    EXPECT_NE(t.find("\nEdge2: -0.70%\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nBinance: 入金停止 / 出金可\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n次回決済: Binance PM 0m後 (-0.0250%) → Bybit 1h0m後 (0.0100%)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("※"), std::string::npos);
    EXPECT_TRUE(t.ends_with("```\n📊 タブ起動URL未設定（Edge監視ページで Base URL を設定してください）")) << t;

    // Bybit now takes deposits and Binance already allows withdrawals. The ※ line is expected to
    // be gone, even though Binance deposits remain stopped.
    statuses[0].deposit_enabled = true;
    entry.row.next_settlement_a = 0;
    // A raw ")" would end the Markdown link early, and "&" or "=" would alter the query string, so
    // the token must be percent-encoded.
    entry.row.underlying = "A)B&x=1";
    // Both trailing slashes must collapse into the single one before the page name.
    t = text("https://tolvek.example//");
    EXPECT_EQ(t.find("※"), std::string::npos) << t;
    EXPECT_NE(t.find("\n次回決済: Binance PM のみ 0m後\n"), std::string::npos) << t;
    EXPECT_TRUE(t.ends_with("(https://tolvek.example/duzazeda.html?token=A%29B%26x%3D1&exA=bybit&exB=binance_pm)"))
        << t;

    // With neither side settling, the whole settlement line is left out.
    entry.row.next_settlement_b = 0;
    entry.row.edge2 = std::nan("");  // a NaN comparison picks the Edge2 line
    t = text("");
    EXPECT_EQ(t.find("次回決済"), std::string::npos) << t;
    EXPECT_EQ(t.find("Edge1"), std::string::npos) << t;
}

}  // namespace
