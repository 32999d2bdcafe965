#include "kucoin/stream.hpp"

#include "base/log.hpp"
#include "kucoin_test_support.hpp"
#include "stream_test_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

using kucoin_test::kNow;
using kucoin_test::KucoinVenueTest;
using nlohmann::json;
using stream_test::make_state;
using stream_test::tab;
using testkit::Reply;
using tolvek::BookLevel;
using tolvek::FundingInfo;
using tolvek::LegBook;
using tolvek::StreamCommand;
using tolvek::Subscriber;
using tolvek::SubscriptionRegistry;
using tolvek::log::Level;

constexpr bool A = true;
constexpr bool B = false;

// A side that already holds data, so that a test sees which fields a message leaves alone.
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
    b.open_interest_qty = 2;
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

std::string frame(std::string_view topic, std::string_view subject, std::string_view data) {
    return fmt::format(R"({{"type":"message","topic":"{}","subject":"{}","sn":1709736223561,"data":{}}})", topic,
                       subject, data);
}

struct MessageCase {
    std::string name;
    std::string frame;
    // The changes to the filled records; null: none at all (not even the time stamp).
    std::function<void(LegBook&, FundingInfo&)> expect;
};

class KucoinMarketMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(KucoinMarketMessage, WritesExactlyTheFieldsItCarries) {
    const auto& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1, "XBTUSDTM", "XBTUSDTM");
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    auto state = make_state({t});
    auto registry = registry_of({StreamCommand::subscribe("XBTUSDTM", "", 1, A)});
    tolvek::KucoinMarketHandler handler;
    handler.handle_text(c.frame, registry, *state);

    LegBook book = filled_book();
    FundingInfo funding = filled_funding();
    if (c.expect) c.expect(book, funding);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, funding);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
}

constexpr const char* kTicker = "/contractMarket/tickerV2:XBTUSDTM";
constexpr const char* kDepth = "/contractMarket/level2Depth50:XBTUSDTM";
constexpr const char* kInstrument = "/contract/instrument:XBTUSDTM";

std::function<void(LegBook&, FundingInfo&)> funding_of(double rate, std::uint64_t hours) {
    return [=](LegBook&, FundingInfo& f) {
        f.rate = rate;
        f.interval_hours = hours;
        f.from_ws = true;
    };
}

INSTANTIATE_TEST_SUITE_P(
    Frames, KucoinMarketMessage,
    testing::Values(
        MessageCase{"TickerTextPricesNumberSizes",
                    frame(kTicker, "tickerV2",
                          R"({"symbol":"XBTUSDTM","sequence":1709,"bestBidSize":795,"bestBidPrice":"35878.6",)"
                          R"("bestAskPrice":"35879.7","bestAskSize":1,"ts":1709736223561000000})"),
                    [](LegBook& b, FundingInfo&) {
                        b.best_bid_price = 35878.6;
                        b.best_bid_size = 795;
                        b.best_ask_price = 35879.7;
                        b.best_ask_size = 1;
                        b.updated_ms = kNow;
                    }},
        MessageCase{"TickerSizeAsTextIsNotASize",
                    frame(kTicker, "tickerV2", R"({"bestBidPrice":100.5,"bestBidSize":"7","bestAskSize":0})"),
                    [](LegBook& b, FundingInfo&) {
                        b.best_bid_price = 100.5;
                        b.updated_ms = kNow;
                    }},
        MessageCase{"TickerWithoutValuesOnlyStamps", frame(kTicker, "tickerV2", R"({"symbol":"XBTUSDTM"})"),
                    [](LegBook& b, FundingInfo&) { b.updated_ms = kNow; }},
        MessageCase{"TickerInfinityIsNoPrice", frame(kTicker, "tickerV2", R"({"bestAskPrice":"inf"})"),
                    [](LegBook& b, FundingInfo&) { b.updated_ms = kNow; }},
        MessageCase{"DepthReplacesBothSidesAndTheBest",
                    frame(kDepth, "level2",
                          R"({"bids":[["35878.6",795],["35878.5",3]],"sequence":1709,"timestamp":1709736223561,)"
                          R"("ts":1709736223561,"asks":[["35879.7",1],["35880",12.5]]})"),
                    [](LegBook& b, FundingInfo&) {
                        b.depth_bids = {{35878.6, 795}, {35878.5, 3}};
                        b.depth_asks = {{35879.7, 1}, {35880, 12.5}};
                        b.best_bid_price = 35878.6;
                        b.best_bid_size = 795;
                        b.best_ask_price = 35879.7;
                        b.best_ask_size = 1;
                        b.updated_ms = kNow;
                    }},
        MessageCase{"DepthWithoutBidsEmptiesThemAndKeepsTheBestBid", frame(kDepth, "level2", R"({"asks":[["101",2]]})"),
                    [](LegBook& b, FundingInfo&) {
                        b.depth_bids.clear();
                        b.depth_asks = {{101, 2}};
                        b.best_ask_price = 101;
                        b.best_ask_size = 2;
                        b.updated_ms = kNow;
                    }},
        MessageCase{"DepthSkipsLevelsThatAreNotTwoPositiveNumbers",
                    frame(kDepth, "level2",
                          R"({"bids":[["0",5],["1.6"],"x",[1.5,"2"],["1.5",2],[null,1],["1.4",-1],["1.3",1,"extra"]],)"
                          R"("asks":{"price":1}})"),
                    [](LegBook& b, FundingInfo&) {
                        b.depth_bids = {{1.5, 2}, {1.5, 2}, {1.3, 1}};
                        b.depth_asks.clear();
                        b.best_bid_price = 1.5;
                        b.best_bid_size = 2;
                        b.updated_ms = kNow;
                    }},
        MessageCase{"FundingEightHours",
                    frame(kInstrument, "funding.rate",
                          R"({"granularity":28800000,"fundingRate":-0.000211,"timestamp":1709740800000})"),
                    funding_of(-0.000211, 8)},
        MessageCase{"FundingFourHours",
                    frame(kInstrument, "funding.rate", R"({"granularity":14400000,"fundingRate":0.0001})"),
                    funding_of(0.0001, 4)},
        MessageCase{"FundingHalfHourIsZeroWholeHours",
                    frame(kInstrument, "funding.rate", R"({"granularity":1800000,"fundingRate":0.0001})"),
                    funding_of(0.0001, 0)},
        MessageCase{"FundingWithoutGranularityOrRate", frame(kInstrument, "funding.rate", R"({})"), funding_of(0, 8)},
        MessageCase{"FundingNegativeGranularity",
                    frame(kInstrument, "funding.rate", R"({"granularity":-1,"fundingRate":0.0002})"),
                    funding_of(0.0002, 8)},
        MessageCase{"FundingFractionalGranularity",
                    frame(kInstrument, "funding.rate", R"({"granularity":28800000.0,"fundingRate":"0.0002"})"),
                    funding_of(0, 8)},
        MessageCase{"MarkWithOpenInterest",
                    frame(kInstrument, "mark.index.price",
                          R"({"granularity":1000,"indexPrice":35880.1,"markPrice":35879.5,"timestamp":1709736223561})"),
                    [](LegBook& b, FundingInfo&) {
                        b.mark_price = 35879.5;
                        b.mark_price_from_ws = true;
                        b.open_interest_usdt = 2 * 35879.5;
                    }},
        MessageCase{"MarkZeroChangesNothing", frame(kInstrument, "mark.index.price", R"({"markPrice":0})"), nullptr},
        MessageCase{"MarkAsTextChangesNothing", frame(kInstrument, "mark.index.price", R"({"markPrice":"100"})"),
                    nullptr},
        MessageCase{"OtherInstrumentSubject", frame(kInstrument, "premium.index", R"({"markPrice":100})"), nullptr},
        MessageCase{"UnknownTopic", frame("/contractMarket/execution:XBTUSDTM", "match", R"({"price":"1"})"), nullptr},
        MessageCase{"OtherSymbol", frame("/contractMarket/tickerV2:ETHUSDTM", "tickerV2", R"({"bestBidPrice":"1"})"),
                    nullptr},
        MessageCase{"Welcome", R"({"id":"hQvf8jkno","type":"welcome"})", nullptr},
        MessageCase{"Pong", R"({"id":"7","type":"pong","timestamp":1709736223561})", nullptr},
        MessageCase{"NotJson", R"({"topic":"/contractMarket/tickerV2:XBTUSDTM","data":{"bestBidPrice":"1")", nullptr}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(KucoinMarketHandler, WritesEverySubscribedSideAndSkipsRemovedTabs) {
    testkit::TestClock clock(kNow);
    auto t1 = tab(1, "XBTUSDTM", "BTCUSDT");
    auto t2 = tab(2, "ETHUSDTM", "XBTUSDTM");
    t2.book_b.open_interest_qty = 0;
    t2.book_b.open_interest_usdt = 42;
    auto state = make_state({t1, t2});
    auto registry =
        registry_of({StreamCommand::subscribe("XBTUSDTM", "", 1, A), StreamCommand::subscribe("XBTUSDTM", "", 2, B),
                     StreamCommand::subscribe("XBTUSDTM", "", 9, A)});
    tolvek::KucoinMarketHandler handler;
    handler.handle_text(frame(kTicker, "tickerV2", R"({"bestBidPrice":"10","bestAskPrice":"11"})"), registry, *state);
    handler.handle_text(frame(kInstrument, "mark.index.price", R"({"markPrice":10.5})"), registry, *state);

    auto g = state->lock();
    for (const LegBook* book : {&g->tabs[0].book_a, &g->tabs[1].book_b}) {
        EXPECT_EQ(book->best_bid_price, 10);
        EXPECT_EQ(book->best_ask_price, 11);
        EXPECT_EQ(book->updated_ms, static_cast<std::uint64_t>(kNow));
        EXPECT_EQ(book->mark_price, 10.5);
    }
    // Without open interest the value stays as it was.
    EXPECT_EQ(g->tabs[1].book_b.open_interest_usdt, 42);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
}

struct LevelsCase {
    const char* json;
    std::vector<BookLevel> levels;
};

TEST(KucoinDepthLevels, ReadsTheSameRulesAsTheHandler) {
    const std::vector<LevelsCase> cases = {
        {R"([["1.5",2],[1.5,"2"]])", {{1.5, 2}, {1.5, 2}}},
        {R"([["0",1],["2"],[],"3",["2","x"],["2",2]])", {{2, 2}}},
        {R"([["3",1],["1",1],["2",1]])", {{3, 1}, {1, 1}, {2, 1}}},
        {R"({"a":1})", {}},
        {R"(null)", {}},
        {R"([["1",1])", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tolvek::read_kucoin_depth_levels(c.json), c.levels) << c.json;
}

struct SeedCase {
    const char* name;
    json data;
    std::optional<tolvek::KucoinTickerSeed> seed;
};

TEST(KucoinInitialTicker, PricesAsTextOrNumberSizesAsNumbersBothSidesPositive) {
    const std::vector<SeedCase> cases = {
        {"texts",
         {{"bestBidPrice", "100.5"}, {"bestBidSize", 3}, {"bestAskPrice", "101"}, {"bestAskSize", 4}},
         tolvek::KucoinTickerSeed{100.5, 3, 101, 4}},
        {"numbers, text sizes",
         {{"bestBidPrice", 100}, {"bestBidSize", "3"}, {"bestAskPrice", 101}},
         tolvek::KucoinTickerSeed{100, 0, 101, 0}},
        {"no ask", {{"bestBidPrice", "100"}, {"bestAskPrice", "0"}}, std::nullopt},
        {"no bid", {{"bestAskPrice", "100"}}, std::nullopt},
        {"data null", json(), std::nullopt},
    };
    for (const auto& c : cases) {
        const json reply = {{"code", "200000"}, {"data", c.data}};
        EXPECT_EQ(tolvek::read_kucoin_initial_ticker(reply), c.seed) << c.name;
    }
}

using KucoinInitialTickerTest = KucoinVenueTest;

TEST_F(KucoinInitialTickerTest, SeedsOnlySidesTheStreamHasNotWritten) {
    tolvek::log::Capture capture;
    auto fresh = tab(1, "XBTUSDTM", "XBTUSDTM");
    auto streamed = tab(2, "XBTUSDTM", "XBTUSDTM");
    streamed.book_a.updated_ms = 5;
    streamed.book_a.best_bid_price = 99;
    auto state = make_state({fresh, streamed});
    // The envelope is not judged: the values of data count whatever the code says.
    venue.on("GET", "/api/v1/ticker",
             Reply::json(R"({"code":"429000","data":{"bestBidPrice":"100.5","bestBidSize":3,"bestAskPrice":"101",)"
                         R"("bestAskSize":0}})"));
    const std::vector<Subscriber> subscribers = {{1, A}, {2, A}, {1, B}, {8, A}};
    run(tolvek::fetch_kucoin_initial_ticker(client, "XBTUSDTM", subscribers, state));

    EXPECT_EQ(venue.requests("/api/v1/ticker").at(0).query, "symbol=XBTUSDTM");
    {
        auto g = state->lock();
        for (const LegBook* book : {&g->tabs[0].book_a, &g->tabs[0].book_b}) {
            EXPECT_EQ(book->best_bid_price, 100.5);
            EXPECT_EQ(book->best_bid_size, 3);
            EXPECT_EQ(book->best_ask_price, 101);
            EXPECT_EQ(book->best_ask_size, 0);
            EXPECT_EQ(book->updated_ms, static_cast<std::uint64_t>(kNow));
        }
        EXPECT_EQ(g->tabs[1].book_a.best_bid_price, 99);
        EXPECT_EQ(g->tabs[1].book_a.updated_ms, 5u);
    }
    EXPECT_EQ(capture.count("KuCoin initial ticker (REST fallback): XBTUSDTM bid=100.5 ask=101"), 2u);

    // A reply without an ask writes and logs nothing.
    capture.clear();
    venue.on("GET", "/api/v1/ticker", Reply::json(R"({"code":"200000","data":{"bestBidPrice":"1","bestAskPrice":0}})"));
    auto before = *state->lock();
    run(tolvek::fetch_kucoin_initial_ticker(client, "XBTUSDTM", {{1, A}}, state));
    EXPECT_EQ(state->lock()->tabs, before.tabs);
    EXPECT_TRUE(capture.records().empty());

    tolvek::net::endpoints::ScopedOverride closed("KUCOIN_FUTURES_REST", "http://127.0.0.1:1");
    run(tolvek::fetch_kucoin_initial_ticker(client, "XBTUSDTM", {{1, A}}, state));
    EXPECT_TRUE(capture.contains(Level::debug, "KuCoin initial ticker fetch error (XBTUSDTM): "));
}

}  // namespace
