/*
 * Tests the Hyperliquid market data code at three levels: the text of outgoing frames, the
 * handlers that write one incoming message into shared engine state, and the stream tasks that
 * hold a connection open. The handler tests follow one path: a registry maps a coin to tab sides,
 * a frame is passed to handle_text, and the tab's LegBook and FundingInfo are compared with
 * expected values. Spot messages take one more step, through a map from pair names such as "@7" to
 * token names. The task tests run the streams against a fake venue, so they must wait for a frame,
 * log line or state change before checking it. A test clock fixed at kNow makes time stamps
 * comparable by equality.
 */
#include "hyperliquid/stream.hpp"

#include "base/log.hpp"
#include "hyperliquid/spot_coins.hpp"
#include "net/async.hpp"
#include "net/channel.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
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

// The side flag given last to StreamCommand: true leads to book_a and funding_a of a tab, false to
// book_b and funding_b.
constexpr bool A = true;
constexpr bool B = false;
// A whole hour: the next settlement is the hour after it.
constexpr std::int64_t kNow = 1'700'002'800'000;
// kNow is exactly 472223 hours after the epoch, so this is 472224 * 3'600'000. A rule that rounded
// up without moving on would return kNow itself and fail here.
constexpr std::uint64_t kNextHour = 1'700'006'400'000;

// A side that already holds data, so that a test sees which fields a message leaves alone.
LegBook filled_book() {
    // The ten scalar values are all different, so a value written to the wrong field, or bid and
    // ask swapped, cannot compare equal by chance. The two from_ws flags stay at their defaults,
    // which lets a test see them being switched on.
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

// The values are positional, so a field added to or moved within FundingInfo changes what they
// mean here. Those that funding_only does not assign must come through a context message
// unchanged.
FundingInfo filled_funding() {
    return FundingInfo{0.5, 11, 8, 0.01, -0.01, false};
}

// Goes through update_subscriptions in list order, so the tests use a registry built by the
// production rules and not one assembled by hand.
SubscriptionRegistry registry_of(std::initializer_list<StreamCommand> commands) {
    SubscriptionRegistry r;
    for (const auto& c : commands) tolvek::update_subscriptions(r, c);
    return r;
}

// The levels text is pasted in as raw JSON, without quotes, so a case can pass an object, null or
// a short array as easily as a proper book. The frame's time is 877 ms before kNow; since the
// tests expect updated_ms to equal kNow, they show that the stamp comes from the local clock and
// not from the message.
std::string book_frame(std::string_view coin, std::string_view levels) {
    return fmt::format(R"({{"channel":"l2Book","data":{{"coin":"{}","time":1700002799123,"levels":{}}}}})", coin,
                       levels);
}

// As in book_frame, ctx is raw JSON. The coin is a separate argument, so the same payload can be
// addressed to a coin that is not subscribed.
std::string ctx_frame(std::string_view coin, std::string_view ctx) {
    return fmt::format(R"({{"channel":"activeAssetCtx","data":{{"coin":"{}","ctx":{}}}}})", coin, ctx);
}

// A recorded book: two levels a side, as the venue sends them.
const std::string kBtcLevels = R"([[{"px":"97000.5","sz":"1.25","n":3},{"px":"97000.0","sz":"4","n":1}],)"
                               R"([{"px":"97001.0","sz":"0.5","n":2},{"px":"97002.0","sz":"7","n":5}]])";
// Mark, oracle and mid price differ (97010, 97005, 97000.75), so a handler that read the wrong one
// would be caught. The oracle price has no effect on index_price: the full context case expects it
// to stay at 9.
const std::string kBtcCtx =
    R"({"funding":"0.0000125","openInterest":"2000.5","prevDayPx":"96000.0","dayNtlVlm":"1.5e9",)"
    R"("premium":"0.0001","oraclePx":"97005.0","markPx":"97010.0","midPx":"97000.75",)"
    R"("impactPxs":["97000.5","97001.0"],"dayBaseVlm":"15000.0"})";

// Compares whole strings, so spacing and key order count: "coin" comes before "type" and "method"
// before "subscription", whatever order the arguments have. The a"b case shows that a coin is
// escaped as JSON text and cannot break the frame.
TEST(HyperliquidFrames, ControlFramesAreCompactWithSortedKeys) {
    struct Case {
        std::string built;
        std::string expected;
    };
    // Each entry pairs the frame built by the production function with the text expected on the
    // wire, for both channels and both methods.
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

// The default address has to be checked before the override exists, because the override changes
// what the same call returns until the end of the scope. In both cases "/ws" is appended to the
// endpoint entry.
TEST(HyperliquidFrames, StreamAddressIsTheEndpointEntryWithWs) {
    EXPECT_EQ(tolvek::hyperliquid_ws_url(), "wss://api.hyperliquid.xyz/ws");
    tolvek::net::endpoints::ScopedOverride ws{tolvek::kHyperliquidWsEndpoint, "ws://127.0.0.1:9"};
    EXPECT_EQ(tolvek::hyperliquid_ws_url(), "ws://127.0.0.1:9/ws");
}

// The rule is (now / 3'600'000 + 1) * 3'600'000 in whole numbers. For 1'700'006'399'999 the
// division gives 472223, so the result is 472224 hours, one millisecond later; for 0 it is the
// first hour.
TEST(HyperliquidFrames, NextSettlementIsTheNextWholeHour) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {1'700'002'800'000, 1'700'006'400'000},  // on the hour: one hour later, not now
        {1'700'002'800'001, 1'700'006'400'000},
        {1'700'006'399'999, 1'700'006'400'000},
        {0, 3'600'000},
    };
    for (const auto& [now, next] : cases) EXPECT_EQ(tolvek::hyperliquid_next_settlement_ms(now), next) << now;
}

// The limit counts bytes, not characters. With a limit of 4 the cut would fall inside the
// three-byte character at bytes 2 to 4, so it moves back to 2; with 5 the character just fits. In
// the last case the literal is split after \x80 because a hex escape takes every hex digit that
// follows, and "b" is one.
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
    // Becomes part of the test name through the generator at the end of the suite, so it must be
    // unique in the suite and hold just letters, digits and underscores, as GoogleTest requires.
    std::string name;
    std::string frame;
    // The changes to the filled records of the subscribed side; null: none at all.
    std::function<void(LegBook&, FundingInfo&)> expect;
};

// The empty class exists to give GoogleTest a suite name and a parameter type; the setup is done
// in the test body.
class HyperliquidPerpMessage : public testing::TestWithParam<MessageCase> {};

// Side A starts filled and is subscribed; side B has the same coin but no subscription. Comparing
// whole records, not single fields, makes an unexpected write fail as surely as a missing one.
TEST_P(HyperliquidPerpMessage, WritesExactlyTheFieldsItCarries) {
    const auto& c = GetParam();
    // Must exist before handle_text runs, since the handler stamps records with the current time
    // and the expected values use kNow.
    testkit::TestClock clock(kNow);
    auto t = tab(1, "BTC", "BTC");
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    auto state = make_state({t});
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A)});
    tolvek::HyperliquidMarketHandler handler;
    handler.handle_text(c.frame, registry, *state);

    // The expectation starts from the same filled records as the state, and the case then applies
    // its changes. With a null function nothing is applied, so the message must leave both records
    // as they were.
    LegBook book = filled_book();
    FundingInfo funding = filled_funding();
    if (c.expect) c.expect(book, funding);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, funding);
    // The tab names BTC on side B too, but the registry has no entry for it. It must stay at its
    // defaults, because delivery follows the registry and not the symbols of the tab.
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
    EXPECT_EQ(g->tabs[0].funding_b, FundingInfo{});
}

// The effect of a book whose levels are an array but hold no usable number: the message counts as
// an update in time while prices and sizes keep their old values.
void stamp(LegBook& b, FundingInfo&) {
    b.updated_ms = kNow;
}

// The rate is captured by value, so the returned function can outlive this call and be stored in a
// case. Cases that also change the book call it inside their own function to add the funding part.
std::function<void(LegBook&, FundingInfo&)> funding_only(double rate) {
    return [rate](LegBook&, FundingInfo& f) {
        f.rate = rate;
        f.interval_hours = 1;
        f.next_settlement_ms = kNextHour;
        f.from_ws = true;
    };
}

// The book cases fall into three groups. Without an array of levels nothing is written, not even
// the stamp; with an array that holds no usable value just the stamp moves; otherwise each
// readable field is written on its own. Frames for other coins, other channels or broken JSON
// leave everything alone.
INSTANTIATE_TEST_SUITE_P(
    Frames, HyperliquidPerpMessage,
    testing::Values(MessageCase{"BookWritesTheBestLevelOfEachSide", book_frame("BTC", kBtcLevels),
                                [](LegBook& b, FundingInfo&) {
                                    // The first entry of each side is taken; the second ones
                                    // (97000.0 and 97002.0) leave no trace. The depth lists keep
                                    // their filled values too, as this message writes the best
                                    // level alone.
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
                                    // The outer array has one element, so there is no ask list to
                                    // read. The old ask of 3 with size 4 stays instead of being
                                    // cleared.
                                    b.best_bid_price = 99.5;
                                    b.best_bid_size = 3;
                                    b.updated_ms = kNow;
                                }},
                    MessageCase{"EmptyBidSideAndAnAsk", book_frame("BTC", R"([[],[{"px":"101","sz":"2","n":1}]])"),
                                [](LegBook& b, FundingInfo&) {
                                    // Bids are element 0 and asks element 1. The empty first list
                                    // keeps the ask in its place, so the ask is read correctly and
                                    // the old bid stays.
                                    b.best_ask_price = 101;
                                    b.best_ask_size = 2;
                                    b.updated_ms = kNow;
                                }},
                    MessageCase{"NumbersThatAreNotTextsAreNotWritten",
                                book_frame("BTC", R"([[{"px":99.5,"sz":3}],[{"px":"101","sz":2}]])"),
                                [](LegBook& b, FundingInfo&) {
                                    // Price and size are judged separately: "101" is text and is
                                    // written, while the size 2 is a JSON number and is not, so
                                    // best_ask_size stays at 4. On the bid side both are numbers
                                    // and nothing changes.
                                    b.best_ask_price = 101;
                                    b.updated_ms = kNow;
                                }},
                    MessageCase{"ZeroNegativeAndNonFiniteValuesAreNotWritten",
                                book_frame("BTC", R"([[{"px":"0","sz":"-1"}],[{"px":"inf","sz":"nan"}]])"), stamp},
                    MessageCase{"CoinAfterTheLevelsIsStillFound",
                                R"({"channel":"l2Book","data":{"levels":[[{"px":"5","sz":"6"}],[]],"coin":"BTC"}})",
                                [](LegBook& b, FundingInfo&) {
                                    // The frame has neither "time" nor "n", so a book is usable
                                    // without them. The order of keys inside "data" does not
                                    // matter either.
                                    b.best_bid_price = 5;
                                    b.best_bid_size = 6;
                                    b.updated_ms = kNow;
                                }},
                    MessageCase{"ContextWritesMarkOpenInterestAndFunding", ctx_frame("BTC", kBtcCtx),
                                [](LegBook& b, FundingInfo& f) {
                                    // A context does not move updated_ms, which belongs to the
                                    // book; open interest has its own stamp in oi_updated_ms.
                                    b.mark_price = 97010.0;
                                    b.mark_price_from_ws = true;
                                    // Open interest arrives in coins and is turned into a value
                                    // with the mark price of the same message: 2000.5 * 97010 =
                                    // 194'068'505. This is why a message without a usable mark
                                    // leaves both open interest fields alone.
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
                                    // The mark is written without the open interest: value,
                                    // quantity and stamp keep 5, 6 and 7, and oi_from_ws is not
                                    // set.
                                    b.mark_price = 97010.0;
                                    b.mark_price_from_ws = true;
                                    funding_only(0.0001)(b, f);
                                }},
                    MessageCase{"UnreadableFundingIsZero",
                                ctx_frame("BTC", R"({"funding":0.0001,"openInterest":"1","markPx":"2"})"),
                                [](LegBook& b, FundingInfo& f) {
                                    // The funding here is a JSON number, not text. Unlike a price,
                                    // which would keep its old value, the rate is set to 0 in
                                    // place of the earlier 0.5, and the rest of the funding record
                                    // is written as usual. Open interest is 1 * 2 = 2.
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

// The registry holds four subscribers of one coin, and a single message has to reach the three
// that exist in the state.
TEST(HyperliquidPerpHandler, OneMessageFillsEverySubscribedSide) {
    testkit::TestClock clock(kNow);
    // Tab 1 trades BTC on both sides; tab 2 on side B only; tab 3 was removed meanwhile.
    auto state = make_state({tab(1, "BTC", "BTC"), tab(2, "ETH", "BTC")});
    // Tab 3 is in the registry but not in the state. The handler has to pass over such an entry
    // and still serve those after it.
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A), StreamCommand::subscribe("BTC", "", 3, A),
                                 StreamCommand::subscribe("BTC", "", 1, B), StreamCommand::subscribe("BTC", "", 2, B)});
    tolvek::HyperliquidMarketHandler handler;
    handler.handle_text(book_frame("BTC", kBtcLevels), registry, *state);
    // Book and context write different fields of the same LegBook. The loop below checks both
    // kinds on each side, so the second message may not reset what the first one wrote.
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
    // Side A of tab 2 trades ETH and has no subscription, so it must still hold its defaults after
    // both BTC messages.
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
    EXPECT_EQ(g->tabs[1].funding_a, FundingInfo{});
}

// Five messages go in and three lines must come out. An empty or non-text channel counts as no
// channel and is logged; text that is not JSON and a known control channel are not.
TEST(HyperliquidPerpHandler, MessageWithoutChannelIsLoggedCutAtACharacterEdge) {
    tolvek::log::Capture capture;
    auto state = make_state({tab(1, "BTC", "BTC")});
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A)});
    tolvek::HyperliquidMarketHandler handler;

    // Byte 200 falls inside the three-byte character that starts at byte 198.
    const std::string prefix = R"({"data":")";
    // The prefix is 9 bytes, so 189 filler characters put the three-byte character at bytes 198 to
    // 200. A plain cut after 200 bytes would keep two of its three bytes; the expected log text
    // therefore ends after 198.
    std::string text = prefix + std::string(198 - prefix.size(), 'x') + "\xE6\x97\xA5" + "tail\"}";
    ASSERT_EQ(text.substr(198, 3), "\xE6\x97\xA5");
    handler.handle_text(text, registry, *state);
    handler.handle_text(R"({"channel":"","data":1})", registry, *state);
    handler.handle_text(R"({"channel":7})", registry, *state);
    handler.handle_text("not json at all", registry, *state);
    handler.handle_text(R"({"channel":"pong"})", registry, *state);

    std::vector<std::string> lines;
    // The capture can also hold lines from other code, so the lines are picked by target before
    // they are counted.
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

// Copies the result into owned strings so that it can be compared with a plain vector. The order
// is kept, so the comparisons check the order of names as well.
std::vector<std::string> names(const HyperliquidSpotCoins& coins, std::string_view coin) {
    const auto list = coins.names_by_coin(coin);
    return {list.begin(), list.end()};
}

// Checks the map in both directions: a token leads to one coin, while a coin can lead to several
// tokens. Pairs are read in listed order, and a later pair can take over a token that an earlier
// one had.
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
    // The returned coin is copied into an optional string, so that a missing mapping and a found
    // one can be compared with the expected value in one expression.
    for (const auto& c : cases) {
        auto coin = coins.coin_by_token(c.token);
        EXPECT_EQ(coin ? std::optional<std::string>(std::string(*coin)) : std::nullopt, c.coin) << c.token;
    }
    // Counts tokens, not coins: PURR, UXYZ, XYZ, U and HFUN are five tokens on four coins, since
    // UXYZ and XYZ share "@9".
    EXPECT_EQ(coins.size(), 5u);
    EXPECT_EQ(names(coins, "@9"), (std::vector<std::string>{"UXYZ", "XYZ"}));
    EXPECT_TRUE(names(coins, "@7").empty());  // XYZ moved to @9: books of @7 reach nobody by name
    EXPECT_EQ(names(coins, "@10"), (std::vector<std::string>{"U"}));
    EXPECT_EQ(names(coins, "@0"), (std::vector<std::string>{"PURR"}));
}

// A refused answer must return false and leave the map as it was, so the first, valid answer is
// loaded to have something that could be lost.
TEST(HyperliquidSpotCoins, AnswerOfAnotherShapeChangesNothing) {
    HyperliquidSpotCoins coins;
    // The tokens carry no "index" here, so the numbers in a pair are positions in the token list:
    // [1,0] is XYZ against USDC.
    ASSERT_TRUE(coins.add_spot_meta(json::parse(R"({"tokens":[{"name":"USDC"},{"name":"XYZ"}],"universe":[
        {"name":"@7","tokens":[1,0]}]})")));
    // In order: tokens that are an object, a missing universe, a top level that is an array, and
    // an error object. The first one holds a valid-looking pair "@8" that must not be picked up.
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
    // When XYZ moves to "@8" it must also leave the reverse list of "@7"; otherwise books of the
    // old pair would still be delivered to XYZ.
    EXPECT_TRUE(names(coins, "@7").empty());
    EXPECT_EQ(names(coins, "@8"), (std::vector<std::string>{"XYZ"}));
}

// The three replies are a good answer, an HTTP error, and a successful answer of the wrong shape.
// The last two must neither clear nor change what the first one loaded.
TEST(HyperliquidSpotCoins, LoadAsksSpotMetaOnceAndKeepsTheMapOnFailure) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride api{"HYPERLIQUID_API", venue.http_url()};
    tolvek::net::HttpClient client;
    venue.on_sequence("POST", "/info",
                      {testkit::Reply::json(R"({"tokens":[{"name":"USDC"},{"name":"X"},{"name":"XYZ"}],"universe":)"
                                            R"([{"name":"@7","tokens":[2,0]}]})"),
                       testkit::Reply::text("<html>busy</html>", 502), testkit::Reply::json(R"({"tokens":5})")});
    HyperliquidSpotCoins coins;
    // Each load runs to its end before the next begins, so the replies are used in the listed
    // order.
    for (int i = 0; i < 3; ++i) tolvek::net::run_local(tolvek::load_hyperliquid_spot_coins(client, coins));
    tolvek::net::shutdown_http_transfers();

    const auto requests = venue.requests("/info");
    // Three loads make exactly three requests: the 502 is not retried within a load, and a filled
    // map does not stop a later load from asking again.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.body, R"({"type":"spotMeta"})");
    EXPECT_EQ(coins.size(), 1u);
    EXPECT_EQ(coins.coin_by_token("XYZ"), std::optional<std::string_view>("@7"));
}

// ---- Spot books ----

HyperliquidSpotCoins spot_coins() {
    // Builds the map shared by the spot handler tests: PURR is "@0", and UXYZ and XYZ are both
    // "@9". XYZ has its own pair "@7" first, but the later UXYZ pair takes it over.
    HyperliquidSpotCoins coins;
    coins.add_spot_meta(json::parse(R"({"tokens":[{"name":"USDC"},{"name":"PURR"},{"name":"UXYZ"},{"name":"XYZ"}],
        "universe":[{"name":"PURR/USDC","tokens":[1,0]},{"name":"@7","tokens":[3,0]},{"name":"@9","tokens":[2,0]}]})"));
    return coins;
}

// The registry is keyed by token name while the frame names a pair. The handler turns "@9" into
// UXYZ and XYZ and looks up the subscribers of each, so one message fills both sides of tab 1.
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
        // The inner block releases the lock before the next handle_text call, which has to write
        // to the same state.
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
    // With a bid of 1, this frame would visibly overwrite the 97000.5 written earlier if "@7"
    // still led to XYZ.
    handler.handle_text(book_frame("@7", R"([[{"px":"1","sz":"1","n":1}],[]])"), registry, coins, *state);
    EXPECT_EQ(state->lock()->tabs[0].book_b.best_bid_price, 97000.5);
}

// The expectation takes a book alone, because the test checks for every case that the funding
// record is untouched.
struct SpotCase {
    std::string name;
    std::string frame;
    std::function<void(LegBook&)> expect;  // null: nothing written
};

class HyperliquidSpotMessage : public testing::TestWithParam<SpotCase> {};

// Both subscriptions point to side A of the same tab, one through the map and one under the raw
// coin text. A case picks its route by the coin in its frame, and the checks are the same for
// both.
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

// The book rules match those of the perpetual handler, including that numbers must be text. The
// difference is the context channel: a full and valid context for a mapped coin is ignored here.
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

// The perpetual handler logs such a message, the spot handler does not. The capture must be
// completely empty, so a line under any target would fail the test.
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

// ---- The market stream tasks against a fake venue ----

namespace {

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;

const std::string kWsPath = "/ws";
// The fake venue and control_texts compare with this text exactly. If the ping frame changed,
// pings would go unanswered and be counted as subscription frames.
const std::string kPing = R"({"method":"ping"})";

// Written out by hand and not taken from the production builder, so that an error in the builder
// cannot hide in the expected value. The coin is not escaped, which suits the plain names used
// here.
std::string subscribe(std::string_view coin, std::string_view type) {
    return fmt::format(R"({{"method":"subscribe","subscription":{{"coin":"{}","type":"{}"}}}})", coin, type);
}

std::string unsubscribe(std::string_view coin, std::string_view type) {
    return fmt::format(R"({{"method":"unsubscribe","subscription":{{"coin":"{}","type":"{}"}}}})", coin, type);
}

// The subscription frames a session received, pings left out.
std::vector<std::string> control_texts(const testkit::FakeWsSession& session) {
    // Strings are moved out of the list that texts() returns, so that list has to be a copy; the
    // tests read the same session again later. Leaving out pings makes frame positions independent
    // of timing.
    std::vector<std::string> out;
    for (std::string& text : session.texts())
        if (text != kPing) out.push_back(std::move(text));
    return out;
}

// The coins of perpetual control frames of one method, one per pair of frames, in order: each pair
// must be the coin's l2Book frame followed by its activeAssetCtx frame ("<bad pair>" otherwise).
std::vector<std::string> coin_pairs(const std::vector<std::string>& texts, bool subscribing) {
    // Takes the coin from the first frame of a pair, builds both expected frames from it and
    // compares the full texts. Text that is not JSON gives an empty coin, matches nothing and is
    // reported as a bad pair. With five frames the loop reads pairs 0-1 and 2-3, and the fifth
    // adds the odd-frame marker.
    std::vector<std::string> coins;
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
        const auto book = json::parse(texts[i], nullptr, false);
        const std::string coin = book.is_object() ? book["subscription"].value("coin", "") : "";
        const auto make = subscribing ? subscribe : unsubscribe;
        coins.push_back(
            texts[i] == make(coin, "l2Book") && texts[i + 1] == make(coin, "activeAssetCtx") ? coin : "<bad pair>");
    }
    if (texts.size() % 2 != 0) coins.push_back("<odd frame>");
    return coins;
}

// Used where the order of coins comes from the registry and is not part of what the test promises.
// The order within a coin's pair is still checked, since coin_pairs runs first.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Waits for at least n frames, so the caller still has to compare the content to notice extra
// ones. Use it instead of wait_for_texts once a ping may have been sent, because that one counts
// pings too.
bool wait_for_control(const testkit::FakeWsSession& session, std::size_t n) {
    return wait_until([&] { return control_texts(session).size() >= n; });
}

// A venue that greets every connection with its plain-text line and answers pings, as Hyperliquid
// does; the streams run over TLS with the venue's own CA.
struct HyperliquidStreamTask : testing::Test {
    stream_test::ShortTimings timings{100ms};
    // Short enough to see a ping within a test, and long enough for the four opening frames to
    // arrive before it.
    tolvek::stream::ScopedTiming ping{tolvek::kHyperliquidPingInterval, 300ms};
    testkit::TestClock clock{kNow};
    // Declared before the two overrides because their initialisers read its addresses. Members are
    // destroyed in reverse order, so the overrides also end before the venue goes away.
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride ws{"HYPERLIQUID_WS", venue.ws_url()};
    tolvek::net::endpoints::ScopedOverride api{"HYPERLIQUID_API", venue.http_url()};
    tolvek::log::Capture logs;
    // Just tabs 1 and 2 exist. Commands for tab 3 in the tests below reach the subscription
    // registry but have no record to fill.
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({tab(1), tab(2)});
    // Holds the one sender of the command channel. Resetting it closes the channel, which is how
    // the tests end a task.
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> commands;
    std::optional<Job<void>> job;

    // The greeting is not JSON, so each connection also checks that the stream survives such a
    // line. Frames other than the ping get no reply, so the tasks must work without a subscription
    // answer.
    HyperliquidStreamTask() {
        venue.on_ws_connect(kWsPath, [] { return std::vector<std::string>{"Websocket connection established."}; });
        venue.on_ws_text(kWsPath, [](const std::string& text) {
            return text == kPing ? std::vector<std::string>{R"({"channel":"pong"})"} : std::vector<std::string>{};
        });
    }
    // Covers tests that a failed ASSERT left before finish(). The sender goes first so that the
    // task can end, then the job is checked, and the HTTP transfers are shut down last, when the
    // task no longer needs them.
    ~HyperliquidStreamTask() override {
        commands.reset();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
        tolvek::net::shutdown_http_transfers();
    }

    // The commands are queued before the task is created, so they are already waiting when it
    // starts. This is what makes the symbol count in the first "connected" line predictable.
    void start(bool spot, std::vector<StreamCommand> queued) {
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        // The venue signs with its own CA, so the stream needs this certificate to complete the
        // TLS handshake.
        tolvek::HyperliquidStreamOptions options{venue.ca_pem()};
        tolvek::stream::SharedStreamInput input(std::move(rx));
        if (spot) {
            job.emplace(tolvek::run_hyperliquid_spot_stream(state, std::move(input), std::move(options)));
        } else {
            job.emplace(tolvek::run_hyperliquid_shared_stream(state, std::move(input), std::move(options)));
        }
    }
    // Dropping the only sender ends the task, also while connected.
    void finish() {
        commands.reset();
        EXPECT_TRUE(job->finished());
        // Emptying the optional keeps the destructor from checking the same job a second time.
        job.reset();
    }
};

using HyperliquidPerpStream = HyperliquidStreamTask;

// Walks through one full life of the task: connect, subscribe, ping, apply data, lose the
// connection, subscribe again, and stop.
TEST_F(HyperliquidPerpStream, SubscribesEachCoinTwicePingsAppliesFramesAndResubscribesAfterAClose) {
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    start(false, {StreamCommand::subscribe("BTC", "", 1, A), StreamCommand::subscribe("ETH", "", 2, B)});
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_texts(4));
    // Each coin's book, then its context; coins in the registry's order.
    const std::vector<std::string> both = {"BTC", "ETH"};
    EXPECT_EQ(sorted(coin_pairs(first->texts(), true)), both);
    EXPECT_EQ(first->upgrade().target, kWsPath);
    // Coins present at connect are logged as "shared: +subscribe", those that join later as
    // "shared WS: +subscribe". The check below, that the second form is absent, relies on this
    // difference.
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Hyperliquid shared WS: connected (2 symbols)"));
    EXPECT_TRUE(wait_until([&] { return logs.contains("Hyperliquid shared: +subscribe ETH"); }));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Hyperliquid shared: +subscribe BTC"));
    EXPECT_FALSE(logs.contains("Hyperliquid shared WS: +subscribe"));

    // The first ping a full interval after subscribing, not at once.
    ASSERT_TRUE(first->wait_for_texts(5, 2s));
    EXPECT_EQ(first->texts()[4], kPing);
    // The bound is a little under the 300 ms interval to allow for timer tolerance. A ping sent
    // right after subscribing would come far too early to pass.
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);

    first->send_text(book_frame("BTC", kBtcLevels));
    first->send_text(ctx_frame("ETH", kBtcCtx));
    // Waits for one field of each frame. The lock is taken inside the lambda and released after
    // each poll, so the stream can write between two looks.
    ASSERT_TRUE(wait_until([&] {
        auto g = state->lock();
        return g->tabs[0].book_a.best_bid_price == 97000.5 && g->tabs[1].funding_b.from_ws;
    }));
    {
        auto g = state->lock();
        EXPECT_EQ(g->tabs[0].book_a.best_ask_size, 0.5);
        EXPECT_EQ(g->tabs[1].book_b.mark_price, 97010.0);
        EXPECT_EQ(g->tabs[1].funding_b.rate, 0.0000125);
        EXPECT_EQ(g->tabs[1].funding_b.next_settlement_ms, kNextHour);
        EXPECT_EQ(g->tabs[0].funding_a, FundingInfo{});  // BTC's context never came
    }

    first->close();
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(logs.count("Hyperliquid shared WS: reconnecting in 3s..."), 1u);
    // Counts frames without pings, since a ping may mix with them on the second connection. The
    // new session must receive the full set again, as the venue starts it with no subscriptions.
    ASSERT_TRUE(wait_for_control(*second, 4));
    EXPECT_EQ(sorted(coin_pairs(control_texts(*second), true)), both);
    EXPECT_EQ(logs.count("Hyperliquid shared WS: connected (2 symbols)"), 2u);

    // A closed command channel ends the task at once, with no further connection.
    finish();
    EXPECT_TRUE(second->wait_closed());
    // Still one: the end of the task after the command channel closes is not treated as a lost
    // connection.
    EXPECT_EQ(logs.count("reconnecting in 3s..."), 1u);
    EXPECT_EQ(venue.ws_sessions(kWsPath).size(), 2u);
}

// Follows the rule that frames are sent when a coin gets its first subscriber or loses its last
// one. The expected totals grow step by step: 2, 4, 6, 8 and 12.
TEST_F(HyperliquidPerpStream, KeysJoiningAndLeavingWhileConnected) {
    // Twelve control frames and the pings in about a second: a short pace window keeps it quick.
    tolvek::stream::ScopedTiming pace{tolvek::stream::kPacingWindow, 100ms};
    start(false, {});
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid shared WS: connected (0 symbols)"); }));

    commands->send(StreamCommand::subscribe("BTC", "", 1, A));
    ASSERT_TRUE(wait_for_control(*s, 2));
    EXPECT_EQ(control_texts(*s),
              (std::vector<std::string>{subscribe("BTC", "l2Book"), subscribe("BTC", "activeAssetCtx")}));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid shared WS: +subscribe BTC"); }));
    // A second subscriber of the coin sends and logs nothing; a new coin of the same side does.
    commands->send(StreamCommand::subscribe("BTC", "", 2, B));
    // Sent right after the second BTC subscriber, so kPEPE's frames act as a marker: if they are
    // numbers three and four, the BTC command in between sent nothing.
    commands->send(StreamCommand::subscribe("kPEPE", "", 1, A));
    ASSERT_TRUE(wait_for_control(*s, 4));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid shared WS: +subscribe kPEPE"); }));
    EXPECT_EQ(logs.count("+subscribe BTC"), 1u);

    // Tab 2 keeps BTC; the side's remove-all empties kPEPE only.
    commands->send(StreamCommand::remove_all(1, A));
    ASSERT_TRUE(wait_for_control(*s, 6));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid shared WS: -unsubscribe kPEPE"); }));
    commands->send(StreamCommand::subscribe("ETH", "", 2, B));
    ASSERT_TRUE(wait_for_control(*s, 8));
    // One remove-all emptying two coins: four frames, two lines.
    commands->send(StreamCommand::remove_all(2, B));
    ASSERT_TRUE(wait_for_control(*s, 12)) << fmt::format("{}", fmt::join(s->texts(), "\n"));
    ASSERT_TRUE(wait_until([&] { return logs.count("Hyperliquid shared WS: -unsubscribe ") == 3; }));
    // The list is cut by the steps above: 0-3 the two joins, 4-5 kPEPE leaving, 6-7 ETH joining,
    // 8-11 BTC and ETH leaving together. Only the last slice is sorted, because one command
    // removes both coins and their order is open.
    const auto texts = control_texts(*s);
    ASSERT_EQ(texts.size(), 12u);
    EXPECT_EQ(coin_pairs({texts.begin(), texts.begin() + 4}, true), (std::vector<std::string>{"BTC", "kPEPE"}));
    EXPECT_EQ(coin_pairs({texts.begin() + 4, texts.begin() + 6}, false), std::vector<std::string>{"kPEPE"});
    EXPECT_EQ(coin_pairs({texts.begin() + 6, texts.begin() + 8}, true), std::vector<std::string>{"ETH"});
    EXPECT_EQ(sorted(coin_pairs({texts.begin() + 8, texts.end()}, false)), (std::vector<std::string>{"BTC", "ETH"}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Hyperliquid shared WS: -unsubscribe BTC"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Hyperliquid shared WS: -unsubscribe ETH"));
    finish();
}

TEST_F(HyperliquidPerpStream, ARefusedUpgradeIsAConnectErrorWithoutTheReconnectLine) {
    // A refused upgrade is a connect failure: no reconnect line.
    venue.refuse_ws(kWsPath, testkit::Reply::text("busy", 503));
    start(false, {StreamCommand::subscribe("BTC", "", 1, A)});
    // Waiting for two errors shows that the task tries again after a refused upgrade instead of
    // ending.
    ASSERT_TRUE(wait_until([&] { return logs.count("Hyperliquid shared WS connect error: ") >= 2; }));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error, "Hyperliquid shared WS connect error: "));
    EXPECT_FALSE(logs.contains("reconnecting in"));
    finish();
}

TEST_F(HyperliquidPerpStream, ACoinJoiningDuringTheReconnectWaitIsSubscribedAtTheNextConnect) {
    // Replaces the fixture's 100 ms for this test, to leave more time for the SOL command to
    // arrive while the stream is down. It is destroyed before the fixture's own object, so the
    // settings unwind in order.
    stream_test::ShortTimings slower{300ms};
    start(false, {StreamCommand::subscribe("BTC", "", 1, A)});
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(2));
    first->drop();
    // The command may be sent only after this line shows that the connection is gone; sent
    // earlier, SOL could join as a live subscription and the test would check another path.
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid shared WS: reconnecting in 3s..."); }));
    commands->send(StreamCommand::subscribe("SOL", "", 2, A));
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second && wait_for_control(*second, 4));
    EXPECT_EQ(sorted(coin_pairs(control_texts(*second), true)), (std::vector<std::string>{"BTC", "SOL"}));
    EXPECT_TRUE(logs.contains("Hyperliquid shared WS: connected (2 symbols)"));
    EXPECT_TRUE(wait_until([&] { return logs.contains("Hyperliquid shared: +subscribe SOL"); }));
    // SOL is part of the opening batch of the second connection, so it is logged in that form and
    // not as a coin that joined while connected.
    EXPECT_FALSE(logs.contains("Hyperliquid shared WS: +subscribe SOL"));
    finish();
}

// ---- Spot ----

// Pair "@7" of token 3 "XYZ" (and "PURR/USDC" of token 1); a second answer lists "NEW" at "@11".
const std::string kSpotMetaXyz = R"({"tokens":[{"name":"USDC"},{"name":"PURR"},{"name":"Q"},{"name":"XYZ"}],)"
                                 R"("universe":[{"name":"PURR/USDC","tokens":[1,0]},{"name":"@7","tokens":[3,0]}]})";
// Keeps the first four tokens and both pairs in place and adds NEW as token 4, so that the tokens
// already subscribed keep their coins.
const std::string kSpotMetaWithNew =
    R"({"tokens":[{"name":"USDC"},{"name":"PURR"},{"name":"Q"},{"name":"XYZ"},{"name":"NEW"}],)"
    R"("universe":[{"name":"PURR/USDC","tokens":[1,0]},{"name":"@7","tokens":[3,0]},{"name":"@11","tokens":[4,0]}]})";
// Token "UXYZ" at pair "@9": both "UXYZ" and "XYZ" name its book.
const std::string kSpotMetaU = R"({"tokens":[{"name":"USDC"},{"name":"UXYZ"}],)"
                               R"("universe":[{"name":"@9","tokens":[1,0]}]})";

using HyperliquidSpotStream = HyperliquidStreamTask;

// Follows the number of spotMeta requests through the life of a stream: one at the start, one for
// each unknown token that joins while connected, and none for known tokens or a reconnect. The
// total is three at the end.
TEST_F(HyperliquidSpotStream, TokensSubscribeTheirCoinAndUnknownOnesAskSpotMetaOnlyWhileConnected) {
    stream_test::ShortTimings slower{300ms};
    venue.on_sequence("POST", "/info", {testkit::Reply::json(kSpotMetaXyz), testkit::Reply::json(kSpotMetaWithNew)});
    start(true, {StreamCommand::subscribe("XYZ", "", 1, A), StreamCommand::subscribe("GHOST", "", 2, A)});
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(1));
    // The lines of a batch come one after the other once its frame went out, GHOST's first.
    ASSERT_TRUE(wait_until([&] {
        return logs.contains("Hyperliquid Spot WS: no @index mapping for GHOST") &&
               logs.contains("Hyperliquid Spot WS: +subscribe XYZ (@7)");
    }));
    // A single frame for two tokens: GHOST has no coin to subscribe, and spot coins get a book
    // subscription without a context one. GHOST still counts in the "2 symbols" of the connected
    // line.
    EXPECT_EQ(control_texts(*first), std::vector<std::string>{subscribe("@7", "l2Book")});
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Hyperliquid Spot WS: connected (2 symbols)"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Hyperliquid Spot WS: +subscribe XYZ (@7)"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "Hyperliquid Spot WS: no @index mapping for GHOST"));
    ASSERT_EQ(venue.requests("/info").size(), 1u);
    EXPECT_EQ(venue.requests("/info")[0].body, R"({"type":"spotMeta"})");

    // A known token joining asks nothing; an unknown one asks once and then subscribes its coin.
    commands->send(StreamCommand::subscribe("PURR", "", 1, B));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid Spot WS: +subscribe PURR (@0)"); }));
    EXPECT_EQ(venue.requests("/info").size(), 1u);
    commands->send(StreamCommand::subscribe("NEW", "", 2, B));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid Spot WS: +subscribe NEW (@11)"); }));
    EXPECT_EQ(venue.requests("/info").size(), 2u);
    // Still unknown after its request: nothing sent, nothing logged.
    commands->send(StreamCommand::subscribe("NOPE", "", 3, A));
    // The request is the one outward sign that NOPE was handled, so the test waits for it before
    // going on.
    ASSERT_TRUE(venue.wait_for_requests(3));
    first->send_text(book_frame("@7", kBtcLevels));
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.best_bid_price == 97000.5; }));
    // Four tokens besides GHOST were asked for, but NOPE has no coin, so three frames are
    // expected, in the order in which the tokens joined.
    EXPECT_EQ(control_texts(*first), (std::vector<std::string>{subscribe("@7", "l2Book"), subscribe("@0", "l2Book"),
                                                               subscribe("@11", "l2Book")}));
    EXPECT_FALSE(logs.contains("NOPE"));
    // Leaving: the coin's unsubscribe; a token without a coin sends and logs nothing.
    commands->send(StreamCommand::remove_all(1, B));
    commands->send(StreamCommand::remove_all(3, A));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid Spot WS: -unsubscribe PURR (@0)"); }));
    ASSERT_TRUE(wait_for_control(*first, 4));
    EXPECT_EQ(control_texts(*first).back(), unsubscribe("@0", "l2Book"));

    // A token queued while down asks nothing; the next connect warns about it.
    first->close();
    // LATE has to be queued after this line, while the stream is down; an unknown token that joins
    // a live connection would cause a fourth request.
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid Spot WS: reconnecting in 3s..."); }));
    commands->send(StreamCommand::subscribe("LATE", "", 3, B));
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid Spot WS: no @index mapping for LATE"); }));
    ASSERT_TRUE(wait_for_control(*second, 2));
    auto again = control_texts(*second);
    // Sorting is by text, so "@11" comes before "@7". PURR has left, and GHOST and LATE have no
    // coin, which leaves these two frames.
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, (std::vector<std::string>{subscribe("@11", "l2Book"), subscribe("@7", "l2Book")}));
    // The warning is repeated at each connect for a token still without a coin: once per session
    // here.
    EXPECT_EQ(logs.count("Hyperliquid Spot WS: no @index mapping for GHOST"), 2u);
    EXPECT_EQ(venue.requests("/info").size(), 3u);
    // Symbols are counted as subscribed tokens, with or without a coin: XYZ, GHOST, NEW and LATE.
    EXPECT_TRUE(logs.contains("Hyperliquid Spot WS: connected (4 symbols)"));
    finish();
}

// Two tokens share the coin "@9", so leaving has to be decided per coin and not per token.
// Otherwise the first token to leave would cut off the book the other still reads.
TEST_F(HyperliquidSpotStream, BooksReachEveryNameOfTheirCoinAndOneNameLeavingKeepsTheOthersBook) {
    venue.on("POST", "/info", testkit::Reply::json(kSpotMetaU));
    start(true, {StreamCommand::subscribe("UXYZ", "", 1, A), StreamCommand::subscribe("XYZ", "", 2, A)});
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(2));
    // At connect one frame is sent per token, so the shared coin appears twice.
    EXPECT_EQ(control_texts(*first), (std::vector<std::string>{subscribe("@9", "l2Book"), subscribe("@9", "l2Book")}));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid Spot WS: +subscribe XYZ (@9)"); }));
    EXPECT_TRUE(logs.contains("Hyperliquid Spot WS: +subscribe UXYZ (@9)"));

    first->send_text(book_frame("@9", kBtcLevels));
    ASSERT_TRUE(wait_until([&] {
        auto g = state->lock();
        return g->tabs[0].book_a.best_bid_price == 97000.5 && g->tabs[1].book_a.best_bid_price == 97000.5;
    }));

    // "XYZ" leaves while "UXYZ" still reads the same book: the coin stays subscribed.
    commands->send(StreamCommand::remove_all(2, A));
    // The log line appears although no frame is sent; lines follow tokens and frames follow coins.
    // The full list compared below would show an extra unsubscribe if one had gone out here.
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid Spot WS: -unsubscribe XYZ (@9)"); }));
    commands->send(StreamCommand::remove_all(1, A));
    ASSERT_TRUE(wait_for_control(*first, 3));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid Spot WS: -unsubscribe UXYZ (@9)"); }));
    commands->send(StreamCommand::subscribe("UXYZ", "", 1, A));
    ASSERT_TRUE(wait_for_control(*first, 4));
    // One unsubscribe in all, when the last name of the coin left.
    EXPECT_EQ(control_texts(*first),
              (std::vector<std::string>{subscribe("@9", "l2Book"), subscribe("@9", "l2Book"),
                                        unsubscribe("@9", "l2Book"), subscribe("@9", "l2Book")}));

    // A reconnect asks no spotMeta.
    first->close();
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second && wait_for_control(*second, 1));
    // One frame this time, as UXYZ is the one token left in the registry.
    EXPECT_EQ(control_texts(*second), std::vector<std::string>{subscribe("@9", "l2Book")});
    EXPECT_EQ(venue.requests("/info").size(), 1u);
    finish();
}

// The task loads spotMeta before it opens a connection, so a stop has to work while that first
// request is still waiting for its answer.
TEST_F(HyperliquidSpotStream, AStopDuringTheFirstSpotMetaEndsTheTask) {
    venue.on("POST", "/info", testkit::Reply::no_answer());
    // Built by hand because start() passes no stop token. The sender stays alive to the end of the
    // test, so a closed channel cannot be what ends the task. The fixture's own job stays empty
    // and its destructor has nothing to check.
    auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
    tx.send(StreamCommand::subscribe("XYZ", "", 1, A));
    std::stop_source stop;
    tolvek::HyperliquidStreamOptions options{venue.ca_pem()};
    Job<void> spot(tolvek::run_hyperliquid_spot_stream(
        state, tolvek::stream::SharedStreamInput(std::move(rx), stop.get_token()), std::move(options)));
    ASSERT_TRUE(venue.wait_for_requests(1));
    // The request has arrived and is left unanswered. Seeing the task still running after 100 ms
    // makes sure that the stop below is what ends it.
    EXPECT_FALSE(spot.finished(100ms));
    stop.request_stop();
    EXPECT_TRUE(spot.finished());
    // No connection was opened, neither before the stop nor as a result of it.
    EXPECT_TRUE(venue.ws_sessions(kWsPath).empty());
}

}  // namespace
