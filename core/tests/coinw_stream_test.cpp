#include "coinw/stream.hpp"

#include "coinw/ws_protocol.hpp"
#include "net/endpoints.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

using stream_test::make_state;
using stream_test::tab;
using tolvek::CoinwPremiumSample;
using tolvek::FundingInfo;
using tolvek::LegBook;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr bool A = true;
constexpr bool B = false;

TEST(CoinwMarketFrames, FourChannelsPerKeyInOrder) {
    const auto subscribe = tolvek::coinw_market_subscribe_frames("btc_usdt");
    const std::array<std::string, 4> expected = {
        R"({"event":"sub","params":{"biz":"futures","pairCode":"BTC","type":"depth"}})",
        R"({"event":"sub","params":{"biz":"futures","pairCode":"BTC","type":"funding_rate"}})",
        R"({"event":"sub","params":{"biz":"futures","pairCode":"BTC","type":"mark_price"}})",
        R"({"event":"sub","params":{"biz":"futures","pairCode":"BTC","type":"index_price"}})",
    };
    EXPECT_EQ(subscribe, expected);
    const auto unsubscribe = tolvek::coinw_market_unsubscribe_frames("ETH");
    EXPECT_EQ(unsubscribe[0], R"({"event":"unsub","params":{"biz":"futures","pairCode":"ETH","type":"depth"}})");
    EXPECT_EQ(unsubscribe[3], R"({"event":"unsub","params":{"biz":"futures","pairCode":"ETH","type":"index_price"}})");
    EXPECT_EQ(tolvek::coinw_ws_sub_message("sub", "1000PEPEUSDT", "mark_price"),
              R"({"event":"sub","params":{"biz":"futures","pairCode":"1000PEPE","type":"mark_price"}})");
    EXPECT_EQ(tolvek::coinw_ping_frame(), R"({"event":"ping"})");

    tolvek::net::endpoints::ScopedOverride ws("COINW_WS", "ws://127.0.0.1:9/");
    EXPECT_EQ(tolvek::coinw_ws_url(), "ws://127.0.0.1:9/perpum");
}

// A side that already holds data, so that a test sees which fields a push leaves alone.
LegBook filled_book() {
    LegBook b;
    b.best_bid_price = 1;
    b.best_bid_size = 2;
    b.best_ask_price = 3;
    b.best_ask_size = 4;
    b.depth_bids = {{1, 2}};
    b.depth_asks = {{3, 4}};
    b.updated_ms = 10;
    b.open_interest_usdt = 5;
    b.open_interest_qty = 6;
    b.oi_updated_ms = 7;
    b.mark_price = 8;
    b.index_price = 9;
    return b;
}

FundingInfo filled_funding() {
    return FundingInfo{0.5, 11, 4, 0.01, -0.01, false};
}

SubscriptionRegistry registry_of(std::initializer_list<StreamCommand> commands) {
    SubscriptionRegistry r;
    for (const auto& c : commands) tolvek::update_subscriptions(r, c);
    return r;
}

std::string push(std::string_view type, std::string_view pair, std::string_view data, std::string_view extra = "") {
    return fmt::format(R"({{"biz":"futures","type":"{}","channel":"push","pairCode":"{}",{}"data":{}}})", type, pair,
                       extra, data);
}

struct PushCase {
    std::string name;
    std::string frame;
    // The changes to the filled records of side A; null: none at all.
    std::function<void(LegBook&, FundingInfo&)> expect;
};

void PrintTo(const PushCase& c, std::ostream* os) {
    *os << c.name;
}

class CoinwMarketPush : public testing::TestWithParam<PushCase> {};

TEST_P(CoinwMarketPush, WritesExactlyTheFieldsItCarries) {
    const auto& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1, "BTC", "BTC");
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    auto other = tab(2, "ETH", "ETH");
    auto state = make_state({t, other});
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A)});
    tolvek::CoinwMarketHandler handler;
    handler.handle_text(c.frame, registry, *state);

    LegBook book = filled_book();
    FundingInfo funding = filled_funding();
    if (c.expect) c.expect(book, funding);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, funding);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
    EXPECT_TRUE(g->coinw_funding.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pushes, CoinwMarketPush,
    testing::Values(
        PushCase{"DepthBestLevelsWithTheDataTime",
                 push("depth", "BTC",
                      R"({"asks":[{"p":"95640.3","m":"0.807"},{"p":"95641","m":"1"}],)"
                      R"("bids":[{"p":95639.9,"m":1.25},{"p":"95639","m":"3"}],"ts":1699999999000})",
                      R"("ts":1699999998000,)"),
                 [](LegBook& b, FundingInfo&) {
                     b.best_ask_price = 95640.3;
                     b.best_ask_size = 0.807;
                     b.best_bid_price = 95639.9;
                     b.best_bid_size = 1.25;
                     b.updated_ms = 1'699'999'999'000;
                 }},
        PushCase{"DepthPriceWithoutSizeKeepsTheSize",
                 push("depth", "btc", R"({"bids":[{"p":"95000"}],"asks":[]})", R"("ts":"1699999998000",)"),
                 [](LegBook& b, FundingInfo&) {
                     b.best_bid_price = 95000;
                     b.updated_ms = 1'699'999'998'000;
                 }},
        PushCase{"DepthWithoutAnyTimeIsStampedNow", push("depth", "BTC", R"({"asks":[{"p":"0","m":"-1"}]})"),
                 [](LegBook& b, FundingInfo&) { b.updated_ms = kNow; }},
        PushCase{"FundingKeepsTheSettlementWhenNtIsZero", push("funding_rate", "BTC", R"({"r":"-0.00012","nt":0})"),
                 [](LegBook& b, FundingInfo& f) {
                     b.oi_updated_ms = kNow;
                     f.rate = -0.00012;
                     f.from_ws = true;
                     f.interval_hours = 8;
                 }},
        PushCase{"FundingWithSettlement", push("funding_rate", "BTC", R"({"r":0,"nt":"1700003600000"})"),
                 [](LegBook& b, FundingInfo& f) {
                     b.oi_updated_ms = kNow;
                     f.rate = 0;
                     f.from_ws = true;
                     f.next_settlement_ms = 1'700'003'600'000;
                     f.interval_hours = 8;
                 }},
        PushCase{"MarkBeforeAnyIndexRecordsNoSample", push("mark_price", "BTC", R"({"p":"95100.5"})"),
                 [](LegBook& b, FundingInfo&) {
                     b.mark_price = 95100.5;
                     b.mark_price_from_ws = true;
                 }},
        PushCase{"IndexBeforeAnyMark", push("index_price", "BTC", R"({"p":95000})"),
                 [](LegBook& b, FundingInfo&) { b.index_price = 95000; }},
        PushCase{"DataBeforeTypeAndPair",
                 R"({"data":{"p":"96000"},"channel":"push","type":"mark_price","pairCode":"BTC"})",
                 [](LegBook& b, FundingInfo&) {
                     b.mark_price = 96000;
                     b.mark_price_from_ws = true;
                 }},
        PushCase{"ZeroMarkIsNotWritten", push("mark_price", "BTC", R"({"p":"0"})"), nullptr},
        PushCase{"UnreadableIndexIsNotWritten", push("index_price", "BTC", R"({"p":"n/a"})"), nullptr},
        PushCase{"KeyWithoutSubscribers", push("depth", "ETH", R"({"bids":[{"p":"1","m":"1"}]})"), nullptr},
        PushCase{"OtherType", push("trade", "BTC", R"({"p":"1"})"), nullptr},
        PushCase{"EmptyPairCode", push("depth", "", R"({"bids":[{"p":"1","m":"1"}]})"), nullptr},
        PushCase{"NoType", R"({"pairCode":"BTC","data":{"p":"1"}})", nullptr},
        PushCase{"Pong", R"({"event":"pong","type":"mark_price","pairCode":"BTC","data":{"p":"1"}})", nullptr},
        PushCase{"SubscribeAcknowledgement",
                 R"({"biz":"futures","type":"depth","result":true,"channel":"subscribe","pairCode":"BTC"})", nullptr},
        PushCase{"NotJson", "pong", nullptr},
        PushCase{"BrokenJson", R"({"type":"depth","pairCode":"BTC","data":{"bids":[{"p":"1","m":)", nullptr}),
    [](const testing::TestParamInfo<PushCase>& info) { return info.param.name; });

TEST(CoinwMarketHandler, EverySubscribedSideIsWrittenAndTheKnownIntervalIsUsed) {
    testkit::TestClock clock(kNow);
    auto state = make_state({tab(1, "BTC", "ETH"), tab(2, "BTC", "BTC")});
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A), StreamCommand::subscribe("BTC", "", 2, B),
                                 StreamCommand::subscribe("BTC", "", 3, A)});  // tab 3 is gone
    tolvek::CoinwMarketHandler handler;
    EXPECT_FALSE(handler.has_interval("BTC"));
    handler.set_interval("BTC", 0);
    EXPECT_FALSE(handler.has_interval("BTC"));
    handler.set_interval("BTC", 4);
    EXPECT_EQ(handler.interval("BTC"), std::optional<std::uint64_t>(4));

    handler.handle_text(push("funding_rate", "BTC", R"({"r":"0.0001","nt":1700003600000})"), registry, *state);
    auto g = state->lock();
    const FundingInfo expected{0.0001, 1'700'003'600'000, 4, 0, 0, true};
    EXPECT_EQ(g->tabs[0].funding_a, expected);
    EXPECT_EQ(g->tabs[1].funding_b, expected);
    EXPECT_EQ(g->tabs[0].funding_b, FundingInfo{});
    EXPECT_EQ(g->tabs[1].funding_a, FundingInfo{});
    EXPECT_EQ(g->tabs[0].book_a.oi_updated_ms, static_cast<std::uint64_t>(kNow));
}

TEST(CoinwMarketHandler, MarkAndIndexTogetherGiveOnePremiumSampleAtTheMessageTime) {
    testkit::TestClock clock(kNow);
    auto state = make_state({tab(1, "BTC", "BTC")});
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A)});
    tolvek::CoinwMarketHandler handler;
    handler.handle_text(push("mark_price", "BTC", R"({"p":"101","ts":1699999990000})"), registry, *state);
    EXPECT_TRUE(state->lock()->coinw_funding.empty());
    handler.handle_text(push("index_price", "BTC", R"({"p":"100","ts":1699999995000})"), registry, *state);
    {
        auto g = state->lock();
        ASSERT_EQ(g->coinw_funding.count("BTC"), 1u);
        const auto& samples = g->coinw_funding.at("BTC");
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].ms, 1'699'999'995'000u);
        EXPECT_DOUBLE_EQ(samples[0].premium, 0.01);
        EXPECT_EQ(g->tabs[0].book_a.mark_price, 101);
        EXPECT_EQ(g->tabs[0].book_a.index_price, 100);
    }
    // 61 s later by the venue's stamp: a new sample; the mark's newest index is used.
    clock.set(kNow + 66'000);
    handler.handle_text(push("mark_price", "BTC", R"({"p":"99","ts":1700000056000})"), registry, *state);
    auto g = state->lock();
    const auto& samples = g->coinw_funding.at("BTC");
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].ms, 1'700'000'056'000u);
    EXPECT_DOUBLE_EQ(samples[1].premium, -0.01);
}

struct SampleCase {
    std::string name;
    std::vector<CoinwPremiumSample> before;
    std::uint64_t time;
    std::vector<CoinwPremiumSample> after;  // empty with no list: none created
    bool list_exists;
};

TEST(CoinwPremiumHistory, SpacedReplacedDroppedAndBounded) {
    const std::uint64_t now = kNow;
    const std::vector<SampleCase> cases = {
        {"first sample", {}, now, {{now, 0.5}}, true},
        {"under 60 s replaces the newest",
         {{now - 90'000, 1}, {now - 59'999, 2}},
         now,
         {{now - 90'000, 1}, {now, 0.5}},
         true},
        {"60 s or more appends", {{now - 60'000, 2}}, now, {{now - 60'000, 2}, {now, 0.5}}, true},
        {"an earlier time replaces too", {{now, 2}}, now - 30'000, {{now - 30'000, 0.5}}, true},
        {"61 s behind the clock is dropped", {{now - 200'000, 2}}, now - 61'000, {{now - 200'000, 2}}, true},
        {"61 s ahead of the clock is dropped", {}, now + 61'000, {}, false},
        {"60 s off the clock is kept", {}, now + 60'000, {{now + 60'000, 0.5}}, true},
    };
    testkit::TestClock clock(kNow);
    for (const auto& c : cases) {
        std::map<std::string, std::deque<CoinwPremiumSample>> history;
        if (!c.before.empty()) history["BTC"].assign(c.before.begin(), c.before.end());
        tolvek::record_coinw_premium_sample(history, "BTC", c.time, 0.5);
        EXPECT_EQ(history.count("BTC") == 1, c.list_exists) << c.name;
        if (c.list_exists) {
            const std::deque<CoinwPremiumSample> expected(c.after.begin(), c.after.end());
            EXPECT_EQ(history["BTC"], expected) << c.name;
        }
    }

    std::map<std::string, std::deque<CoinwPremiumSample>> full;
    for (std::uint64_t i = 0; i < tolvek::kCoinwPremiumHistoryLimit; ++i)
        full["BTC"].push_back({now - 60'000 * (tolvek::kCoinwPremiumHistoryLimit - i), static_cast<double>(i)});
    tolvek::record_coinw_premium_sample(full, "BTC", now, 0.5);
    ASSERT_EQ(full["BTC"].size(), tolvek::kCoinwPremiumHistoryLimit);
    EXPECT_EQ(full["BTC"].front().premium, 1.0);  // the oldest went
    EXPECT_EQ(full["BTC"].back(), (CoinwPremiumSample{now, 0.5}));
}

}  // namespace
