// The asset report: its figures and text, its split into Discord-sized messages, the send through
// a stand-in webhook, and the daily schedule under a fixed clock and time zone.
#include "reports/asset_report.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using testkit::Reply;
using tolvek::AccountCredentials;
using tolvek::AssetNotifyGroup;
using tolvek::BalanceEntry;
using tolvek::EngineState;
using tolvek::log::Level;

// An account with no balances gets no entry in s.balances, so the report code also meets a
// registered id that is missing from the balance map. The id is copied, not moved, because it is
// used again as a key.
void add_account(EngineState& s, std::string id, std::string exchange, std::string label,
                 std::vector<BalanceEntry> balances) {
    s.credentials.accounts[id] = AccountCredentials{id, std::move(exchange), std::move(label), {}};
    if (!balances.empty()) s.balances[id] = std::move(balances);
}

// The newline goes in front of a line and only once some text is there, so the result has no
// trailing newline and matches a message body exactly.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
}

TEST(AssetReportFormat, GroupedDecimalsAndIntegers) {
    struct Case {
        double x;
        const char* two_dp;
        const char* integer;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The two formats treat fractions differently: 999.996 rounds up to "1,000.00" with two
    // decimals but is cut to "999" as an integer. -0.001 keeps its sign as "-0.00" and loses it as
    // "0". The integer form turns NaN into "0" and clamps 1e30 and -1e30 to the limits of a signed
    // 64-bit integer.
    for (const Case& c : {Case{1234567.891, "1,234,567.89", "1,234,567"}, Case{-1234.5, "-1,234.50", "-1,234"},
                          Case{0.0, "0.00", "0"}, Case{-0.001, "-0.00", "0"}, Case{999.996, "1,000.00", "999"},
                          Case{185545.35, "185,545.35", "185,545"}, Case{nan, "nan", "0"},
                          Case{1e30, "1,000,000,000,000,000,019,884,624,838,656.00", "9,223,372,036,854,775,807"},
                          Case{-1e30, "-1,000,000,000,000,000,019,884,624,838,656.00", "-9,223,372,036,854,775,808"}}) {
        EXPECT_EQ(tolvek::format_grouped_2dp(c.x), c.two_dp) << c.x;
        EXPECT_EQ(tolvek::format_grouped_integer(c.x), c.integer) << c.x;
    }
}

TEST(AssetReportFormat, ReportCurrencyAndItsBalances) {
    EngineState s;
    add_account(s, "bb", "bitbank", "現物", {{"jpy", 1000.0, 0, 0}, {"BTC", 3.0, 0, 0}, {"USDT", 7.0, 0, 0}});
    add_account(s, "bp", "bitopro", "台湾", {{"TWD", 300.0, 0, 0}});
    add_account(s, "by", "bybit", "メイン",
                {{"USDT", 10.0, 0, 0}, {"usdc", 5.0, 0, 0}, {"Usd", 1.0, 0, 0}, {"JPY", 99.0, 0, 0}});
    add_account(s, "btc", "okx", "coins", {{"BTC", 2.0, 0, 0}});
    add_account(s, "empty", "binance_japan", "空", {});
    struct Case {
        const char* id;
        double amount;
        const char* currency;
    };
    // The bybit account adds up its dollar entries whatever their case, 10 USDT + 5 usdc + 1 Usd =
    // 16, and leaves its 99 JPY out. Holding only BTC gives 0. An exchange still decides the
    // currency without any balance, so "empty" on binance_japan reports JPY, while the
    // unregistered "ghost" falls back to USDT.
    for (const Case& c : {Case{"bb", 1000.0, "JPY"}, Case{"bp", 300.0, "TWD"}, Case{"by", 16.0, "USDT"},
                          Case{"btc", 0.0, "USDT"}, Case{"empty", 0.0, "JPY"}, Case{"ghost", 0.0, "USDT"}}) {
        const auto [amount, currency] = tolvek::report_currency_balance(s.credentials.accounts, s.balances, c.id);
        EXPECT_DOUBLE_EQ(amount, c.amount) << c.id;
        EXPECT_EQ(currency, c.currency) << c.id;
    }
    // An id that is not registered is shown as it stands, having no label or exchange.
    EXPECT_EQ(tolvek::account_report_name(s.credentials.accounts, "bb"), "現物 (bitbank)");
    EXPECT_EQ(tolvek::account_report_name(s.credentials.accounts, "ghost"), "ghost");
}

TEST(AssetReportText, GroupsOthersAndTotals) {
    EngineState s;
    s.usdjpy_rate = 150.0;
    s.usdtwd_rate = 30.0;
    add_account(s, "a1", "bybit", "メイン", {{"USDT", 6000.0, 0, 0}});
    add_account(s, "a2", "bitbank", "現物", {{"JPY", 600000.0, 0, 0}});
    add_account(s, "a3", "okx", "サブ", {{"USDT", 2345.67, 0, 0}});
    add_account(s, "a4", "bitopro", "台湾", {{"TWD", 3000.0, 0, 0}});
    // a1 in two groups: counted in both subtotals, once in the total; "ghost" is not registered.
    const std::vector<AssetNotifyGroup> groups{
        {"g1", "Main", {"a1", "ghost", "a2"}}, {"g2", "Solo", {"a1"}}, {"g3", "Gone", {"ghost"}}};
    // Everything is converted to USDT before it is added: 6,000 + 600,000 / 150 + 2,345.67 + 3,000
    // / 30 = 12,445.67. Times 150 that is 1,866,850.5 yen, cut to 1,866,850. The accounts outside
    // every group, a3 and a4, make up the last section with 2,345.67 + 100 = 2,445.67 and no yen
    // figure. "Gone" keeps its heading at zero although its one member is unknown.
    EXPECT_EQ(joined(tolvek::asset_report_lines(s, groups)),
              "@everyone\n```\n📊 資産レポート\n\n"
              "[全体] 12,445.67 USDT (¥1,866,850)\n"
              "┣ [Main] 10,000.00 USDT (¥1,500,000)\n"
              "┃  └ メイン (bybit) : 6,000.00 USDT\n"
              "┃  └ 現物 (bitbank) : 600,000.00 JPY\n"
              "┣ [Solo] 6,000.00 USDT (¥900,000)\n"
              "┃  └ メイン (bybit) : 6,000.00 USDT\n"
              "┣ [Gone] 0.00 USDT (¥0)\n"
              "┗ [その他] 2,445.67 USDT\n"
              "   └ サブ (okx) : 2,345.67 USDT\n"
              "   └ 台湾 (bitopro) : 3,000.00 TWD\n"
              "```");
}

TEST(AssetReportText, RatesDecideTheConversionAndTheYenFigure) {
    struct Case {
        double usdjpy;
        std::vector<BalanceEntry> bybit;
        const char* total_line;
    };
    // With a rate of 0 the yen amount enters the total undivided and the yen figure is dropped. In
    // the last two rows the bybit balance is the wanted total less the converted yen, so the total
    // comes to 1,234.5 or -1,234.5: 1,234.5 * 150.3 = 185,545.35 is cut to 185,545, and a negative
    // total puts its sign after the yen mark.
    for (const Case& c : {
             Case{150.0, {}, "[全体] 6,666.67 USDT (¥1,000,000)"},
             Case{0.0, {}, "[全体] 1,000,000.00 USDT"},
             Case{150.3, {{"USDT", 1234.5 - 1000000.0 / 150.3, 0, 0}}, "[全体] 1,234.50 USDT (¥185,545)"},
             Case{150.0, {{"USDT", -1234.5 - 1000000.0 / 150.0, 0, 0}}, "[全体] -1,234.50 USDT (¥-185,175)"},
         }) {
        EngineState s;
        s.usdjpy_rate = c.usdjpy;
        add_account(s, "jp", "bitbank", "円", {{"JPY", 1000000.0, 0, 0}});
        // The rows without a bybit balance leave the account out altogether, so the yen account
        // alone makes the total.
        if (!c.bybit.empty()) add_account(s, "by", "bybit", "b", c.bybit);
        const auto lines = tolvek::asset_report_lines(s, {{"g", "G", {"jp"}}});
        ASSERT_GE(lines.size(), 6u);
        // Index 4 follows the mention, the opening fence, the title and an empty line. The group
        // heading is at 5 and its first account at 6.
        EXPECT_EQ(lines[4], c.total_line);
        EXPECT_EQ(lines[6], "┃  └ 円 (bitbank) : 1,000,000.00 JPY");
    }
}

TEST(AssetReportText, NoAccountsAndNoGroups) {
    EngineState s;
    EXPECT_EQ(joined(tolvek::asset_report_lines(s, {})), "@everyone\n```\n📊 資産レポート\n\n[全体] 0.00 USDT\n```");
    // A rate alone brings the yen figure back, even for a total of zero.
    s.usdjpy_rate = 151.0;
    EXPECT_EQ(joined(tolvek::asset_report_lines(s, {})),
              "@everyone\n```\n📊 資産レポート\n\n[全体] 0.00 USDT (¥0)\n```");
}

// Length in UTF-16 units, as Discord counts.
std::size_t discord_length(const std::string& text) {
    std::size_t n = 0;
    // Continuation bytes (10xxxxxx) add nothing, so a three-byte kana counts 1. The four bytes of
    // an emoji count 2, both from its lead byte, like the surrogate pair it becomes in UTF-16.
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;  // one per code point
        if ((c & 0xF8) == 0xF0) ++n;  // and a second for one outside the BMP
    }
    return n;
}

TEST(AssetReportMessages, ALongReportIsSplitIntoClosedCodeBlocksAtLineEnds) {
    EngineState s;
    // Each account line is about 45 units long, so sixty of them come to some 2,700 and cannot fit
    // into one message of 2,000.
    for (int i = 0; i < 60; ++i)
        add_account(s, fmt::format("acc{:02}", i), "bybit", fmt::format("口座ラベル番号{:02}の長い名前です", i),
                    {{"USDT", 1000.0 + i, 0, 0}});
    const auto lines = tolvek::asset_report_lines(s, {});
    const auto messages = tolvek::asset_report_messages(lines);
    ASSERT_GT(messages.size(), 1u);
    std::vector<std::string> body;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string& m = messages[i];
        EXPECT_LE(discord_length(m), 2000u) << i;
        // Only the first message carries the mention, so a split report notifies the channel once.
        // Later ones just reopen the code block.
        const std::string head = i == 0 ? "@everyone\n```\n" : "```\n";
        ASSERT_EQ(m.substr(0, head.size()), head) << i;
        ASSERT_EQ(m.substr(m.size() - 4), "\n```") << i;
        // The search starts at 1 to pass over the mention that the first message has at 0.
        EXPECT_EQ(m.find("@everyone", 1), std::string::npos) << i;
        std::string inner = m.substr(head.size(), m.size() - head.size() - 4);
        for (std::size_t at = 0;;) {
            const auto nl = inner.find('\n', at);
            // On the last line nl is npos, and substr then takes everything up to the end.
            body.push_back(inner.substr(at, nl - at));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
    }
    // Every line once, in order, none cut.
    EXPECT_EQ(body, std::vector<std::string>(lines.begin() + 2, lines.end() - 1));

    // A short report stays one message, exactly the joined lines.
    const auto short_lines = tolvek::asset_report_lines(EngineState{}, {});
    EXPECT_EQ(tolvek::asset_report_messages(short_lines), std::vector<std::string>{joined(short_lines)});
    // A line longer than any message is cut to fit, at a character boundary.
    std::vector<std::string> huge = short_lines;
    // Inserted before the last element so that the closing fence stays last. The line has 1,500 +
    // 300 + 4 * 2 = 1,808 units, far above the limit of 100 passed below.
    huge.insert(huge.end() - 1, std::string(1500, 'x') + std::string(300, 'y') + "😀😀😀😀");
    for (const auto& m : tolvek::asset_report_messages(huge, 100)) EXPECT_LE(discord_length(m), 100u);
}

// The report sent through a stand-in webhook.
struct AssetReportSend : testing::Test {
    testkit::FakeVenue discord;
    tolvek::log::Capture logs;
    tolvek::net::Runtime runtime{2};
    tolvek::AppStateHandle state = tolvek::make_app_state();

    AssetReportSend() {
        discord.on("POST", "/hook", Reply::text("", 204));
        auto s = state->engine.state->lock();
        s->usdjpy_rate = 150.3;
        add_account(*s, "a1", "bybit", "メイン", {{"USDT", 1234.5, 0, 0}});
    }
    ~AssetReportSend() override {
        // The runtime is stopped first, while the fixture's members still exist, and the HTTP
        // transfers are shut down after it.
        runtime.stop();
        tolvek::net::shutdown_http_transfers();
    }
    void settings(bool enabled, std::string url) {
        // The lock ends with this function and is not held while report() runs the send.
        auto s = state->asset_notify_settings->lock();
        s->enabled = enabled;
        s->webhook_url = std::move(url);
    }
    // Returns when the send has finished, so a test can look at requests and logs at once, without
    // polling.
    void report(bool force) { tolvek::net::block_on(runtime.context(), tolvek::send_asset_report(state, force)); }
};

TEST_F(AssetReportSend, SentWhenForcedOrEnabledAndOnlyWithAnAddress) {
    struct Case {
        bool enabled;
        bool force;
        bool with_url;
        bool sent;
    };
    // Force overrides the disabled setting, but nothing makes up for a missing address: the last
    // row is both enabled and forced and still sends nothing.
    for (const Case& c : {Case{false, false, true, false}, Case{false, true, true, true}, Case{true, false, true, true},
                          Case{true, true, false, false}}) {
        // The fixture is shared by all rows, so the requests and logs of the row before must go
        // first.
        discord.clear_requests();
        logs.clear();
        settings(c.enabled, c.with_url ? discord.url("/hook") : "");
        report(c.force);
        const auto posts = discord.requests("/hook");
        ASSERT_EQ(posts.size(), c.sent ? 1u : 0u) << c.enabled << c.force << c.with_url;
        EXPECT_EQ(logs.contains(Level::info, "[asset-notify] 資産レポート送信完了"), c.sent);
        if (!c.sent) {
            // A report that is not sent leaves no log line, not even a warning about the empty
            // address.
            EXPECT_EQ(logs.count("[asset-notify]"), 0u);
            continue;
        }
        const auto body = nlohmann::json::parse(posts[0].body);
        EXPECT_EQ(body.size(), 1u);
        // With no groups set, the one account falls into the last section.
        EXPECT_EQ(body["content"],
                  "@everyone\n```\n📊 資産レポート\n\n[全体] 1,234.50 USDT (¥185,545)\n"
                  "┗ [その他] 1,234.50 USDT\n   └ メイン (bybit) : 1,234.50 USDT\n```");
    }
}

TEST_F(AssetReportSend, AFailedPostIsLoggedAsAWarning) {
    discord.on("POST", "/down", Reply::text("rate limited", 429));
    settings(true, discord.url("/down"));
    report(false);
    // The text of the error reply is carried into the warning.
    EXPECT_TRUE(logs.contains(Level::warn, "[asset-notify] webhook送信失敗: Discord webhook failed: rate limited"));
    EXPECT_FALSE(logs.contains("資産レポート送信完了"));
}

TEST_F(AssetReportSend, ManyAccountsArriveAsSeveralMessages) {
    {
        // The inner block releases the engine state before the report is run.
        auto s = state->engine.state->lock();
        for (int i = 0; i < 60; ++i)
            add_account(*s, fmt::format("x{:02}", i), "okx", fmt::format("サブアカウント{:02}番の名前", i),
                        {{"USDT", 10.0 * i, 0, 0}});
    }
    settings(true, discord.url("/hook"));
    report(false);
    const auto posts = discord.requests("/hook");
    ASSERT_GT(posts.size(), 1u);
    for (std::size_t i = 0; i < posts.size(); ++i) {
        const std::string content = nlohmann::json::parse(posts[i].body)["content"];
        EXPECT_LE(discord_length(content), 2000u);
        // This also checks the order of arrival, since the message with the mention must be the
        // first request.
        EXPECT_EQ(content.starts_with("@everyone\n```\n"), i == 0);
        EXPECT_TRUE(content.ends_with("\n```"));
    }
}

// The schedule: the wait it asks for and the report after it.
struct AssetSchedule : AssetReportSend {};

TEST_F(AssetSchedule, WaitsUntilLocalMidnightThenSends) {
    struct Case {
        const char* tz;
        std::int64_t now_ms;
        std::int64_t wait_ms;
        const char* log;
    };
    const std::int64_t day = 86'400'000;
    // The minutes in the log are cut, not rounded: 30 s gives 0, and 86,400,000 - 3,600,001 =
    // 82,799,999 ms gives 1379. Exactly at midnight the wait is a whole day, not zero. The last
    // two rows start at local noon, and where the coming midnight is missing or doubled the wait
    // is 24 hours.
    for (const Case& c : {
             Case{"Asia/Tokyo", 1710082770000, 30'000, "[asset-notify] 次回通知まで: 0分後"},  // 23:59:30
             Case{"Asia/Tokyo", 1710082800000, day, "[asset-notify] 次回通知まで: 1440分後"},  // 00:00:00.000
             Case{"Asia/Tokyo", 1710082800000 + 3'600'001, day - 3'600'001, "次回通知まで: 1379分後"},
             // The next midnight is skipped (summer time starts at 00:00) or there twice.
             Case{"America/Sao_Paulo", 1541257200000, day, "次回通知まで: 1440分後"},
             Case{"America/Havana", 1699113600000, day, "次回通知まで: 1440分後"},
         }) {
        testkit::ScopedEnv tz("TZ", c.tz);
        testkit::TestClock clock(c.now_ms);
        discord.clear_requests();
        logs.clear();
        settings(true, discord.url("/hook"));
        std::vector<std::chrono::milliseconds> waits;
        std::size_t posts_at_second_wait = 0;
        // The wait function passed in records the request and returns at once, so no real time
        // passes. Its true lets the scheduler send the report, and its false on the second call
        // ends the run. The captured locals stay valid because block_on returns only after that.
        tolvek::net::block_on(runtime.context(),
                              tolvek::run_asset_notify_scheduler(
                                  state, [&](std::chrono::milliseconds wait) -> boost::asio::awaitable<bool> {
                                      waits.push_back(wait);
                                      if (waits.size() == 2) posts_at_second_wait = discord.requests("/hook").size();
                                      co_return waits.size() < 2;
                                  }));
        ASSERT_EQ(waits.size(), 2u) << c.tz;
        EXPECT_EQ(waits[0].count(), c.wait_ms) << c.tz << " " << c.now_ms;
        EXPECT_TRUE(logs.contains(Level::info, c.log)) << c.tz << " " << c.now_ms;
        EXPECT_EQ(posts_at_second_wait, 1u) << "the report is sent, and awaited, after the wait";
    }
}

TEST(AssetScheduleTime, MidnightOfTheDateADayAhead) {
    testkit::ScopedEnv tz("TZ", "UTC");
    // One millisecond past midnight the next report is almost a full day away; one millisecond
    // before, it is due at the midnight just ahead.
    EXPECT_EQ(tolvek::next_asset_report_ms(1710028800000 + 1), 1710028800000 + 86'400'000);
    EXPECT_EQ(tolvek::next_asset_report_ms(1710028800000 - 1), 1710028800000);
}

}  // namespace
