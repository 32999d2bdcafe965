#include "hyperliquid/stream.hpp"

#include "base/log.hpp"
#include "hyperliquid/spot_coins.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using stream_test::make_state;
using stream_test::tab;
using tolvek::FundingInfo;
using tolvek::HyperliquidSpotCoins;
using tolvek::LegBook;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

constexpr bool A = true;
constexpr bool B = false;
// A whole hour: the next settlement is the hour after it.
constexpr std::int64_t kNow = 1'700'002'800'000;
constexpr std::uint64_t kNextHour = 1'700'006'400'000;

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
    b.open_interest_qty = 6;
    b.oi_updated_ms = 7;
    b.mark_price = 8;
    b.index_price = 9;
    return b;
}

FundingInfo filled_funding() {
    return FundingInfo{0.5, 11, 8, 0.01, -0.01, false};
}

SubscriptionRegistry registry_of(std::initializer_list<StreamCommand> commands) {
    SubscriptionRegistry r;
    for (const auto& c : commands) tolvek::update_subscriptions(r, c);
    return r;
}

std::string book_frame(std::string_view coin, std::string_view levels) {
    return fmt::format(R"({{"channel":"l2Book","data":{{"coin":"{}","time":1700002799123,"levels":{}}}}})", coin,
                       levels);
}

std::string ctx_frame(std::string_view coin, std::string_view ctx) {
    return fmt::format(R"({{"channel":"activeAssetCtx","data":{{"coin":"{}","ctx":{}}}}})", coin, ctx);
}

// A recorded book: two levels a side, as the venue sends them.
const std::string kBtcLevels = R"([[{"px":"97000.5","sz":"1.25","n":3},{"px":"97000.0","sz":"4","n":1}],)"
                               R"([{"px":"97001.0","sz":"0.5","n":2},{"px":"97002.0","sz":"7","n":5}]])";
const std::string kBtcCtx =
    R"({"funding":"0.0000125","openInterest":"2000.5","prevDayPx":"96000.0","dayNtlVlm":"1.5e9",)"
    R"("premium":"0.0001","oraclePx":"97005.0","markPx":"97010.0","midPx":"97000.75",)"
    R"("impactPxs":["97000.5","97001.0"],"dayBaseVlm":"15000.0"})";

TEST(HyperliquidFrames, ControlFramesAreCompactWithSortedKeys) {
    struct Case {
        std::string built;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {tolvek::hyperliquid_subscribe_frame("BTC", tolvek::kHyperliquidBookType),
         R"({"method":"subscribe","subscription":{"coin":"BTC","type":"l2Book"}})"},
        {tolvek::hyperliquid_subscribe_frame("BTC", tolvek::kHyperliquidAssetCtxType),
         R"({"method":"subscribe","subscription":{"coin":"BTC","type":"activeAssetCtx"}})"},
        {tolvek::hyperliquid_unsubscribe_frame("BTC", tolvek::kHyperliquidBookType),
         R"({"method":"unsubscribe","subscription":{"coin":"BTC","type":"l2Book"}})"},
        {tolvek::hyperliquid_unsubscribe_frame("kPEPE", tolvek::kHyperliquidAssetCtxType),
         R"({"method":"unsubscribe","subscription":{"coin":"kPEPE","type":"activeAssetCtx"}})"},
        {tolvek::hyperliquid_subscribe_frame("@7", tolvek::kHyperliquidBookType),
         R"({"method":"subscribe","subscription":{"coin":"@7","type":"l2Book"}})"},
        {tolvek::hyperliquid_subscribe_frame(R"(a"b)", tolvek::kHyperliquidBookType),
         R"({"method":"subscribe","subscription":{"coin":"a\"b","type":"l2Book"}})"},
        {tolvek::hyperliquid_ping_frame(), R"({"method":"ping"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(HyperliquidFrames, StreamAddressIsTheEndpointEntryWithWs) {
    EXPECT_EQ(tolvek::hyperliquid_ws_url(), "wss://api.hyperliquid.xyz/ws");
    tolvek::net::endpoints::ScopedOverride ws{tolvek::kHyperliquidWsEndpoint, "ws://127.0.0.1:9"};
    EXPECT_EQ(tolvek::hyperliquid_ws_url(), "ws://127.0.0.1:9/ws");
}

TEST(HyperliquidFrames, NextSettlementIsTheNextWholeHour) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {1'700'002'800'000, 1'700'006'400'000},  // on the hour: one hour later, not now
        {1'700'002'800'001, 1'700'006'400'000},
        {1'700'006'399'999, 1'700'006'400'000},
        {0, 3'600'000},
    };
    for (const auto& [now, next] : cases) EXPECT_EQ(tolvek::hyperliquid_next_settlement_ms(now), next) << now;
}

TEST(HyperliquidFrames, Utf8CutNeverSplitsACharacter) {
    const std::string e_acute = "\xC3\xA9";       // 2 bytes
    const std::string kanji = "\xE6\x97\xA5";     // 3 bytes
    const std::string text = "ab" + kanji + "c";  // a b [3] c: 6 bytes
    EXPECT_EQ(tolvek::hyperliquid_cut_utf8(text, 6), text);
    EXPECT_EQ(tolvek::hyperliquid_cut_utf8(text, 5), "ab" + kanji);
    EXPECT_EQ(tolvek::hyperliquid_cut_utf8(text, 4), "ab");
    EXPECT_EQ(tolvek::hyperliquid_cut_utf8(text, 2), "ab");
    EXPECT_EQ(tolvek::hyperliquid_cut_utf8(e_acute + e_acute, 3), e_acute);
    // A stray continuation byte is one character of its own.
    EXPECT_EQ(tolvek::hyperliquid_cut_utf8("a\x80"
                                           "b",
                                           2),
              "a\x80");
}

struct MessageCase {
    std::string name;
    std::string frame;
    // The changes to the filled records of the subscribed side; null: none at all.
    std::function<void(LegBook&, FundingInfo&)> expect;
};

class HyperliquidPerpMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(HyperliquidPerpMessage, WritesExactlyTheFieldsItCarries) {
    const auto& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1, "BTC", "BTC");
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    auto state = make_state({t});
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A)});
    tolvek::HyperliquidMarketHandler handler;
    handler.handle_text(c.frame, registry, *state);

    LegBook book = filled_book();
    FundingInfo funding = filled_funding();
    if (c.expect) c.expect(book, funding);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, funding);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
    EXPECT_EQ(g->tabs[0].funding_b, FundingInfo{});
}

void stamp(LegBook& b, FundingInfo&) {
    b.updated_ms = kNow;
}

std::function<void(LegBook&, FundingInfo&)> funding_only(double rate) {
    return [rate](LegBook&, FundingInfo& f) {
        f.rate = rate;
        f.interval_hours = 1;
        f.next_settlement_ms = kNextHour;
        f.from_ws = true;
    };
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HyperliquidPerpMessage,
    testing::Values(MessageCase{"BookWritesTheBestLevelOfEachSide", book_frame("BTC", kBtcLevels),
                                [](LegBook& b, FundingInfo&) {
                                    b.best_bid_price = 97000.5;
                                    b.best_bid_size = 1.25;
                                    b.best_ask_price = 97001.0;
                                    b.best_ask_size = 0.5;
                                    b.updated_ms = kNow;
                                }},
                    MessageCase{"BookLevelsNotAnArrayWriteNothing", book_frame("BTC", R"({"bids":[]})"), nullptr},
                    MessageCase{"BookWithoutLevelsWritesNothing",
                                R"({"channel":"l2Book","data":{"coin":"BTC","time":1700002799123}})", nullptr},
                    MessageCase{"EmptyLevelsOnlyStamp", book_frame("BTC", "[]"), stamp},
                    MessageCase{"BidSideAloneLeavesTheAsk", book_frame("BTC", R"([[{"px":"99.5","sz":"3","n":1}]])"),
                                [](LegBook& b, FundingInfo&) {
                                    b.best_bid_price = 99.5;
                                    b.best_bid_size = 3;
                                    b.updated_ms = kNow;
                                }},
                    MessageCase{"EmptyBidSideAndAnAsk", book_frame("BTC", R"([[],[{"px":"101","sz":"2","n":1}]])"),
                                [](LegBook& b, FundingInfo&) {
                                    b.best_ask_price = 101;
                                    b.best_ask_size = 2;
                                    b.updated_ms = kNow;
                                }},
                    MessageCase{"NumbersThatAreNotTextsAreNotWritten",
                                book_frame("BTC", R"([[{"px":99.5,"sz":3}],[{"px":"101","sz":2}]])"),
                                [](LegBook& b, FundingInfo&) {
                                    b.best_ask_price = 101;
                                    b.updated_ms = kNow;
                                }},
                    MessageCase{"ZeroNegativeAndNonFiniteValuesAreNotWritten",
                                book_frame("BTC", R"([[{"px":"0","sz":"-1"}],[{"px":"inf","sz":"nan"}]])"), stamp},
                    MessageCase{"CoinAfterTheLevelsIsStillFound",
                                R"({"channel":"l2Book","data":{"levels":[[{"px":"5","sz":"6"}],[]],"coin":"BTC"}})",
                                [](LegBook& b, FundingInfo&) {
                                    b.best_bid_price = 5;
                                    b.best_bid_size = 6;
                                    b.updated_ms = kNow;
                                }},
                    MessageCase{"ContextWritesMarkOpenInterestAndFunding", ctx_frame("BTC", kBtcCtx),
                                [](LegBook& b, FundingInfo& f) {
                                    b.mark_price = 97010.0;
                                    b.mark_price_from_ws = true;
                                    b.open_interest_usdt = 2000.5 * 97010.0;
                                    b.open_interest_qty = 2000.5;
                                    b.oi_updated_ms = kNow;
                                    b.oi_from_ws = true;
                                    funding_only(0.0000125)(b, f);
                                }},
                    MessageCase{"ZeroMarkLeavesMarkAndOpenInterest",
                                ctx_frame("BTC", R"({"funding":"-0.00002","openInterest":"2000.5","markPx":"0"})"),
                                funding_only(-0.00002)},
                    MessageCase{"MissingMarkLeavesMarkAndOpenInterest",
                                ctx_frame("BTC", R"({"funding":"0.0001","openInterest":"2000.5"})"),
                                funding_only(0.0001)},
                    MessageCase{"ZeroOpenInterestKeepsItButWritesTheMark",
                                ctx_frame("BTC", R"({"funding":"0.0001","openInterest":"0","markPx":"97010.0"})"),
                                [](LegBook& b, FundingInfo& f) {
                                    b.mark_price = 97010.0;
                                    b.mark_price_from_ws = true;
                                    funding_only(0.0001)(b, f);
                                }},
                    MessageCase{"UnreadableFundingIsZero",
                                ctx_frame("BTC", R"({"funding":0.0001,"openInterest":"1","markPx":"2"})"),
                                [](LegBook& b, FundingInfo& f) {
                                    b.mark_price = 2;
                                    b.mark_price_from_ws = true;
                                    b.open_interest_usdt = 2;
                                    b.open_interest_qty = 1;
                                    b.oi_updated_ms = kNow;
                                    b.oi_from_ws = true;
                                    funding_only(0.0)(b, f);
                                }},
                    MessageCase{"ContextOfAnotherCoinWritesNothing", ctx_frame("ETH", kBtcCtx), nullptr},
                    MessageCase{"BookOfAnotherCoinWritesNothing", book_frame("ETH", kBtcLevels), nullptr},
                    MessageCase{"CoinIsMatchedExactly", book_frame("btc", kBtcLevels), nullptr},
                    MessageCase{"PongChannelIsIgnored", R"({"channel":"pong"})", nullptr},
                    MessageCase{"SubscriptionAnswerIsIgnored",
                                R"({"channel":"subscriptionResponse","data":{"method":"subscribe","subscription":)"
                                R"({"type":"l2Book","coin":"BTC"}}})",
                                nullptr},
                    MessageCase{"GreetingThatIsNotJsonIsDropped", "Websocket connection established.", nullptr},
                    MessageCase{"TruncatedBookIsDropped",
                                R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[{"px":"1",)", nullptr}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(HyperliquidPerpHandler, OneMessageFillsEverySubscribedSide) {
    testkit::TestClock clock(kNow);
    // Tab 1 trades BTC on both sides; tab 2 on side B only; tab 3 was removed meanwhile.
    auto state = make_state({tab(1, "BTC", "BTC"), tab(2, "ETH", "BTC")});
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A), StreamCommand::subscribe("BTC", "", 3, A),
                                 StreamCommand::subscribe("BTC", "", 1, B), StreamCommand::subscribe("BTC", "", 2, B)});
    tolvek::HyperliquidMarketHandler handler;
    handler.handle_text(book_frame("BTC", kBtcLevels), registry, *state);
    handler.handle_text(ctx_frame("BTC", kBtcCtx), registry, *state);

    auto g = state->lock();
    ASSERT_EQ(g->tabs.size(), 2u);
    for (const LegBook* book : {&g->tabs[0].book_a, &g->tabs[0].book_b, &g->tabs[1].book_b}) {
        EXPECT_EQ(book->best_bid_price, 97000.5);
        EXPECT_EQ(book->best_ask_price, 97001.0);
        EXPECT_EQ(book->mark_price, 97010.0);
        EXPECT_EQ(book->updated_ms, static_cast<std::uint64_t>(kNow));
    }
    for (const FundingInfo* funding : {&g->tabs[0].funding_a, &g->tabs[0].funding_b, &g->tabs[1].funding_b}) {
        EXPECT_EQ(funding->rate, 0.0000125);
        EXPECT_EQ(funding->next_settlement_ms, kNextHour);
        EXPECT_TRUE(funding->from_ws);
    }
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
    EXPECT_EQ(g->tabs[1].funding_a, FundingInfo{});
}

TEST(HyperliquidPerpHandler, MessageWithoutChannelIsLoggedCutAtACharacterEdge) {
    tolvek::log::Capture capture;
    auto state = make_state({tab(1, "BTC", "BTC")});
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A)});
    tolvek::HyperliquidMarketHandler handler;

    // Byte 200 falls inside the three-byte character that starts at byte 198.
    const std::string prefix = R"({"data":")";
    std::string text = prefix + std::string(198 - prefix.size(), 'x') + "\xE6\x97\xA5" + "tail\"}";
    ASSERT_EQ(text.substr(198, 3), "\xE6\x97\xA5");
    handler.handle_text(text, registry, *state);
    handler.handle_text(R"({"channel":"","data":1})", registry, *state);
    handler.handle_text(R"({"channel":7})", registry, *state);
    handler.handle_text("not json at all", registry, *state);
    handler.handle_text(R"({"channel":"pong"})", registry, *state);

    std::vector<std::string> lines;
    for (const auto& r : capture.records())
        if (r.target == "tolvek_core::hyperliquid") lines.push_back(r.text);
    const std::string head = "Hyperliquid shared WS msg (no channel): ";
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], head + text.substr(0, 198));
    EXPECT_EQ(lines[1], head + R"({"channel":"","data":1})");
    EXPECT_EQ(lines[2], head + R"({"channel":7})");
    for (const auto& r : capture.records()) {
        if (r.target == "tolvek_core::hyperliquid") {
            EXPECT_EQ(r.level, tolvek::log::Level::debug);
        }
    }
    EXPECT_EQ(state->lock()->tabs[0].book_a, LegBook{});
}

// ---- Spot names ----

// Tokens 0 USDC, 1 PURR, 2 UXYZ, 3 XYZ, 4 U, 5 HFUN, and a token without a name (6).
const char* kSpotMeta = R"({
  "tokens":[{"name":"USDC","index":0},{"name":"PURR","index":1},{"name":"UXYZ","index":2},
            {"name":"XYZ","index":3},{"name":"U","index":4},{"name":"HFUN","index":5},{"index":6}],
  "universe":[
    {"name":"PURR/USDC","tokens":[1,0],"index":0},
    {"name":"@7","tokens":[3,0],"index":7},
    {"tokens":[5,0]},
    {"name":"@8","tokens":[5,3],"index":8},
    {"name":"@9","tokens":[2,0],"index":9},
    {"name":"@10","tokens":[4,0],"index":10},
    {"name":"@11","tokens":[9,0],"index":11},
    {"name":"@12","tokens":[6,0],"index":12},
    {"name":"@13","tokens":[5],"index":13},
    {"name":"@14","tokens":[5,0.0],"index":14}
  ]})";

std::vector<std::string> names(const HyperliquidSpotCoins& coins, std::string_view coin) {
    const auto list = coins.names_by_coin(coin);
    return {list.begin(), list.end()};
}

TEST(HyperliquidSpotCoins, MapsUsdcPairsByTheirRules) {
    HyperliquidSpotCoins coins;
    ASSERT_TRUE(coins.add_spot_meta(json::parse(kSpotMeta)));
    struct Case {
        std::string token;
        std::optional<std::string> coin;
    };
    const std::vector<Case> cases = {
        {"PURR", "@0"},  // a "base/quote" name: "@" and the position
        {"UXYZ", "@9"},  // the listed name ...
        {"XYZ", "@9"},   // ... and without its "U"; the later pair replaced XYZ's own "@7"
        {"U", "@10"},    // a lone "U" keeps its name
        {"HFUN", "@2"},  // a pair without a name is numbered by its position; the later pairs of
                         // token 5 do not count: [5,3] is not quoted in USDC, [5] is too short and
                         // [5,0.0] has no whole 0
        {"USDC", std::nullopt},
        {"", std::nullopt},  // the out-of-range base (9) and the nameless token (6) add nothing
    };
    for (const auto& c : cases) {
        auto coin = coins.coin_by_token(c.token);
        EXPECT_EQ(coin ? std::optional<std::string>(std::string(*coin)) : std::nullopt, c.coin) << c.token;
    }
    EXPECT_EQ(coins.size(), 5u);
    EXPECT_EQ(names(coins, "@9"), (std::vector<std::string>{"UXYZ", "XYZ"}));
    EXPECT_TRUE(names(coins, "@7").empty());  // XYZ moved to @9: books of @7 reach nobody by name
    EXPECT_EQ(names(coins, "@10"), (std::vector<std::string>{"U"}));
    EXPECT_EQ(names(coins, "@0"), (std::vector<std::string>{"PURR"}));
}

TEST(HyperliquidSpotCoins, AnswerOfAnotherShapeChangesNothing) {
    HyperliquidSpotCoins coins;
    ASSERT_TRUE(coins.add_spot_meta(json::parse(R"({"tokens":[{"name":"USDC"},{"name":"XYZ"}],"universe":[
        {"name":"@7","tokens":[1,0]}]})")));
    for (const char* answer : {R"({"tokens":{},"universe":[{"name":"@8","tokens":[1,0]}]})",
                               R"({"tokens":[{"name":"USDC"},{"name":"XYZ"}]})", R"([1,2])", R"({"error":"x"})"}) {
        EXPECT_FALSE(coins.add_spot_meta(json::parse(answer))) << answer;
    }
    EXPECT_EQ(coins.size(), 1u);
    EXPECT_EQ(coins.coin_by_token("XYZ"), std::optional<std::string_view>("@7"));
    // A later answer corrects and adds: XYZ now trades as @8, and PURR is new.
    ASSERT_TRUE(coins.add_spot_meta(json::parse(R"({"tokens":[{"name":"USDC"},{"name":"XYZ"},{"name":"PURR"}],
        "universe":[{"name":"@8","tokens":[1,0]},{"name":"@3","tokens":[2,0]}]})")));
    EXPECT_EQ(coins.coin_by_token("XYZ"), std::optional<std::string_view>("@8"));
    EXPECT_EQ(coins.coin_by_token("PURR"), std::optional<std::string_view>("@3"));
    EXPECT_TRUE(names(coins, "@7").empty());
    EXPECT_EQ(names(coins, "@8"), (std::vector<std::string>{"XYZ"}));
}

TEST(HyperliquidSpotCoins, LoadAsksSpotMetaOnceAndKeepsTheMapOnFailure) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride api{"HYPERLIQUID_API", venue.http_url()};
    tolvek::net::HttpClient client;
    venue.on_sequence("POST", "/info",
                      {testkit::Reply::json(R"({"tokens":[{"name":"USDC"},{"name":"X"},{"name":"XYZ"}],"universe":)"
                                            R"([{"name":"@7","tokens":[2,0]}]})"),
                       testkit::Reply::text("<html>busy</html>", 502), testkit::Reply::json(R"({"tokens":5})")});
    HyperliquidSpotCoins coins;
    for (int i = 0; i < 3; ++i) tolvek::net::run_local(tolvek::load_hyperliquid_spot_coins(client, coins));
    tolvek::net::shutdown_http_transfers();

    const auto requests = venue.requests("/info");
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.body, R"({"type":"spotMeta"})");
    EXPECT_EQ(coins.size(), 1u);
    EXPECT_EQ(coins.coin_by_token("XYZ"), std::optional<std::string_view>("@7"));
}

// ---- Spot books ----

HyperliquidSpotCoins spot_coins() {
    HyperliquidSpotCoins coins;
    coins.add_spot_meta(json::parse(R"({"tokens":[{"name":"USDC"},{"name":"PURR"},{"name":"UXYZ"},{"name":"XYZ"}],
        "universe":[{"name":"PURR/USDC","tokens":[1,0]},{"name":"@7","tokens":[3,0]},{"name":"@9","tokens":[2,0]}]})"));
    return coins;
}

TEST(HyperliquidSpotHandler, BookOfACoinReachesEveryNameMappedToIt) {
    testkit::TestClock clock(kNow);
    // Tab 1 subscribed "UXYZ" on side A and "XYZ" on side B; tab 2 "PURR" on side A.
    auto state = make_state({tab(1, "UXYZ", "XYZ"), tab(2, "PURR", "BTC")});
    auto registry = registry_of({StreamCommand::subscribe("UXYZ", "", 1, A), StreamCommand::subscribe("XYZ", "", 1, B),
                                 StreamCommand::subscribe("PURR", "", 2, A)});
    const auto coins = spot_coins();
    tolvek::HyperliquidSpotHandler handler;
    handler.handle_text(book_frame("@9", kBtcLevels), registry, coins, *state);
    {
        auto g = state->lock();
        for (const LegBook* book : {&g->tabs[0].book_a, &g->tabs[0].book_b}) {
            EXPECT_EQ(book->best_bid_price, 97000.5);
            EXPECT_EQ(book->best_ask_size, 0.5);
            EXPECT_EQ(book->updated_ms, static_cast<std::uint64_t>(kNow));
        }
        EXPECT_EQ(g->tabs[1].book_a, LegBook{});
        // Spot books carry no funding.
        EXPECT_EQ(g->tabs[0].funding_a, FundingInfo{});
    }
    handler.handle_text(book_frame("@0", R"([[{"px":"0.2","sz":"100","n":1}],[]])"), registry, coins, *state);
    EXPECT_EQ(state->lock()->tabs[1].book_a.best_bid_price, 0.2);
    // "@7" lost XYZ to "@9": its books reach nobody.
    clock.advance(1);
    handler.handle_text(book_frame("@7", R"([[{"px":"1","sz":"1","n":1}],[]])"), registry, coins, *state);
    EXPECT_EQ(state->lock()->tabs[0].book_b.best_bid_price, 97000.5);
}

struct SpotCase {
    std::string name;
    std::string frame;
    std::function<void(LegBook&)> expect;  // null: nothing written
};

class HyperliquidSpotMessage : public testing::TestWithParam<SpotCase> {};

TEST_P(HyperliquidSpotMessage, WritesOnlyTheBook) {
    const auto& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1, "PURR", "PURR");
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    auto state = make_state({t});
    // "@42" has no name in the map: books of it are routed under the coin text itself.
    auto registry =
        registry_of({StreamCommand::subscribe("PURR", "", 1, A), StreamCommand::subscribe("@42", "", 1, A)});
    const auto coins = spot_coins();
    tolvek::HyperliquidSpotHandler handler;
    handler.handle_text(c.frame, registry, coins, *state);

    LegBook book = filled_book();
    if (c.expect) c.expect(book);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, filled_funding());
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HyperliquidSpotMessage,
    testing::Values(SpotCase{"BookWritesTheBestLevels", book_frame("@0", kBtcLevels),
                             [](LegBook& b) {
                                 b.best_bid_price = 97000.5;
                                 b.best_bid_size = 1.25;
                                 b.best_ask_price = 97001.0;
                                 b.best_ask_size = 0.5;
                                 b.updated_ms = kNow;
                             }},
                    SpotCase{"UnmappedCoinIsRoutedUnderItsOwnText", book_frame("@42", R"([[],[{"px":"3","sz":"4"}]])"),
                             [](LegBook& b) {
                                 b.best_ask_price = 3;
                                 b.best_ask_size = 4;
                                 b.updated_ms = kNow;
                             }},
                    SpotCase{"LevelsNotAnArrayWriteNothing", book_frame("@0", "null"), nullptr},
                    SpotCase{"EmptyLevelsOnlyStamp", book_frame("@0", "[]"), [](LegBook& b) { b.updated_ms = kNow; }},
                    SpotCase{"NumbersThatAreNotTextsAreNotWritten", book_frame("@0", R"([[{"px":0.2,"sz":100}],[]])"),
                             [](LegBook& b) { b.updated_ms = kNow; }},
                    SpotCase{"ContextChannelIsIgnored", ctx_frame("@0", kBtcCtx), nullptr},
                    SpotCase{"MessageWithoutChannelIsIgnored", R"({"data":{"coin":"@0","levels":[]}})", nullptr}),
    [](const testing::TestParamInfo<SpotCase>& info) { return info.param.name; });

TEST(HyperliquidSpotHandler, MessageWithoutChannelIsNotLogged) {
    tolvek::log::Capture capture;
    auto state = make_state({tab(1, "PURR", "PURR")});
    auto registry = registry_of({StreamCommand::subscribe("PURR", "", 1, A)});
    const auto coins = spot_coins();
    tolvek::HyperliquidSpotHandler handler;
    handler.handle_text(R"({"data":{"coin":"@0"}})", registry, coins, *state);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
