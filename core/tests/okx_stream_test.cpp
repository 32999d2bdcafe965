/*
 * Checks the OKX public market stream from its frame texts up to the running task. The first tests
 * cover the pure parts: building frames, reading book levels and merging them. The handler tests
 * then feed pushes straight into an engine state and compare whole books, so a stray write shows
 * up as well. The last group runs the stream task against a fake venue: commands enter through a
 * channel, become subscribe frames on the socket, and pushes end up in the subscribed side of a
 * tab. Dropping the channel's sender ends the task, and shortened timings keep the waits brief.
 */
#include "okx/stream.hpp"

#include "base/log.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "net/channel.hpp"
#include "net/endpoints.hpp"
#include "okx/ws_connect.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <optional>

namespace {

using namespace std::chrono_literals;
using stream_test::make_state;
using tolvek::BookLevel;
using tolvek::EngineState;
using tolvek::LegBook;
using tolvek::OkxBookOrder;
using tolvek::Shared;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

constexpr std::int64_t kNow = 1'700'000'000'000;
// The same instant as kNow in unsigned form, the type compared with updated_ms.
constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);
constexpr const char* kBtc = "BTC-USDT-SWAP";
// The side flag of a stream command: true addresses book_a of a tab, false book_b.
constexpr bool A = true;
constexpr bool B = false;

using Levels = std::vector<BookLevel>;

TEST(OkxMarketFrames, SubscribeUnsubscribeAndPingTexts) {
    // The comparison is on exact text, so it also fixes the key order and the order of the three
    // channels: tickers, mark-price, books.
    EXPECT_EQ(
        tolvek::okx_subscribe_frame(kBtc),
        R"({"args":[{"channel":"tickers","instId":"BTC-USDT-SWAP"},{"channel":"mark-price","instId":"BTC-USDT-SWAP"},)"
        R"({"channel":"books","instId":"BTC-USDT-SWAP"}],"op":"subscribe"})");
    EXPECT_EQ(
        tolvek::okx_unsubscribe_frame(kBtc),
        R"({"args":[{"channel":"tickers","instId":"BTC-USDT-SWAP"},{"channel":"mark-price","instId":"BTC-USDT-SWAP"},)"
        R"({"channel":"books","instId":"BTC-USDT-SWAP"}],"op":"unsubscribe"})");
    // A batch lists all three channels of one instrument before it moves on to the next, in the
    // order of the input.
    const std::vector<std::string> two = {"A-USDT-SWAP", "B-USDT-SWAP"};
    EXPECT_EQ(
        tolvek::okx_subscribe_batch_frame(two),
        R"({"args":[{"channel":"tickers","instId":"A-USDT-SWAP"},{"channel":"mark-price","instId":"A-USDT-SWAP"},)"
        R"({"channel":"books","instId":"A-USDT-SWAP"},{"channel":"tickers","instId":"B-USDT-SWAP"},)"
        R"({"channel":"mark-price","instId":"B-USDT-SWAP"},{"channel":"books","instId":"B-USDT-SWAP"}],"op":"subscribe"})");
    // A span over just the first element: a batch of one must give the same text as the
    // single-instrument function.
    EXPECT_EQ(tolvek::okx_unsubscribe_batch_frame(std::span<const std::string>(two.data(), 1)),
              tolvek::okx_unsubscribe_frame("A-USDT-SWAP"));
    EXPECT_EQ(tolvek::okx_ping_frame(), "ping");
}

TEST(OkxMarketFrames, TheAddressFollowsTheEndpointEntry) {
    EXPECT_EQ(tolvek::okx_public_ws_url(), "wss://ws.okx.com:8443/ws/v5/public");
    // The override ends in "/" and the path begins with one, yet the result has a single slash
    // between them.
    tolvek::net::endpoints::ScopedOverride over("OKX_WS_PUBLIC", "wss://localhost:1234/");
    EXPECT_EQ(tolvek::okx_public_ws_url(), "wss://localhost:1234/ws/v5/public");
}

TEST(OkxBookLevels, OnlyTextPairsWithAPositivePriceAreKept) {
    struct Case {
        const char* json;
        Levels expected;
    };
    // Price and size must both be text that reads as a finite number, and the price must be above
    // 0; "1e400" overflows a double and is dropped. A bad entry is skipped by itself, while text
    // that is not a JSON array gives an empty list. Sizes of 0 and below are kept, since the merge
    // takes them as removals. Entries after the second are ignored, whatever their type.
    const std::vector<Case> cases = {
        {R"([["100.5","2","0","3"],["100","0"]])", {{100.5, 2}, {100, 0}}},
        {R"([["0","1"],["-1","1"],["abc","1"],["1e400","1"],["nan","1"],["99","x"]])", {}},
        {R"([[100,"1"],["100",1],["101"],"102",{"p":"1"},[]])", {}},
        {R"([["7","1.5",["nested"]],["6","-1"]])", {{7, 1.5}, {6, -1}}},
        {R"({"bids":[]})", {}},
        {R"("text")", {}},
        {R"([["1","1"],)", {}},  // not JSON
    };
    for (const auto& c : cases) EXPECT_EQ(tolvek::okx_parse_book_levels(c.json), c.expected) << c.json;
}

TEST(OkxBookMerge, UpdatesReplaceRemoveOrInsertInOrder) {
    // At 0.5 neighbouring doubles lie 2^-53 apart, so one step stays inside the tolerance of 2^-52
    // and the 2^-50 added for "apart" lies outside it.
    const double tiny = 0.5;
    const double within = std::nextafter(tiny, 1.0);        // 2^-53 away: the same level
    const double apart = tiny + 4 * 2.220446049250313e-16;  // well beyond 2^-52: another level
    struct Case {
        const char* name;
        Levels depth;
        Levels updates;
        OkxBookOrder order;
        Levels expected;
    };
    // A price that matches within the tolerance takes the new size but keeps the old price, which
    // is why the expected level is tiny and not within. Updates work on the result of the ones
    // before them: removing 100 and then adding it with size 4 leaves 100 with size 4.
    const std::vector<Case> cases = {
        {"size replaced", {{101, 1}, {100, 2}}, {{100, 5}}, OkxBookOrder::Descending, {{101, 1}, {100, 5}}},
        {"size 0 removes the level",
         {{101, 1}, {100.5, 2}, {100, 3}},
         {{100.5, 0}},
         OkxBookOrder::Descending,
         {{101, 1}, {100, 3}}},
        {"negative size removes too", {{101, 1}}, {{101, -1}}, OkxBookOrder::Descending, {}},
        {"removing an unknown price does nothing", {{101, 1}}, {{100, 0}}, OkxBookOrder::Descending, {{101, 1}}},
        {"bids insert by falling price",
         {{101, 1}, {99, 1}},
         {{102, 1}, {100, 2}, {98, 3}},
         OkxBookOrder::Descending,
         {{102, 1}, {101, 1}, {100, 2}, {99, 1}, {98, 3}}},
        {"asks insert by rising price",
         {{101, 1}, {103, 1}},
         {{100, 1}, {102, 2}, {104, 3}},
         OkxBookOrder::Ascending,
         {{100, 1}, {101, 1}, {102, 2}, {103, 1}, {104, 3}}},
        {"into an empty side", {}, {{5, 1}, {6, 1}}, OkxBookOrder::Ascending, {{5, 1}, {6, 1}}},
        {"within 2^-52 is the same level", {{tiny, 1}}, {{within, 7}}, OkxBookOrder::Descending, {{tiny, 7}}},
        {"beyond 2^-52 is another level", {{tiny, 1}}, {{apart, 7}}, OkxBookOrder::Descending, {{apart, 7}, {tiny, 1}}},
        {"updates apply one after the other", {{100, 1}}, {{100, 0}, {100, 4}}, OkxBookOrder::Ascending, {{100, 4}}},
    };
    for (const auto& c : cases) {
        // The merge changes its first argument in place, so it gets a copy of the constant case.
        Levels depth = c.depth;
        tolvek::okx_merge_book_levels(depth, c.updates, c.order);
        EXPECT_EQ(depth, c.expected) << c.name;
    }
}

TEST(OkxBookMerge, TheFarEndIsCutAtTheLevelLimit) {
    Levels asks;
    // Fills the side exactly to the limit N, with prices from 100 to 100 + N - 1, so that one more
    // level is enough to force a cut.
    for (std::size_t i = 0; i < tolvek::kOkxMaxBookLevels; ++i) asks.push_back({100.0 + static_cast<double>(i), 1});
    const Levels best = {{99, 2}};
    tolvek::okx_merge_book_levels(asks, best, OkxBookOrder::Ascending);
    ASSERT_EQ(asks.size(), tolvek::kOkxMaxBookLevels);
    EXPECT_EQ(asks.front(), (BookLevel{99, 2}));
    // Inserting 99 at the front makes N + 1 levels. The worst ask, 100 + N - 1, is dropped, which
    // leaves 100 + N - 2 as the last one.
    EXPECT_EQ(asks.back().price, 100.0 + static_cast<double>(tolvek::kOkxMaxBookLevels - 2));
}

// ---- Handler ----

LegBook filled_book() {
    // The scalar values set here all differ and none is zero, so a push that writes the wrong
    // field or clears one it should leave alone breaks a comparison. The best prices agree with
    // the single depth level on each side.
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

SubscriptionRegistry registry_of(std::initializer_list<StreamCommand> commands) {
    SubscriptionRegistry r;
    // Commands are applied in order to an empty registry, so a later one acts on what the earlier
    // ones left.
    for (const auto& c : commands) tolvek::update_subscriptions(r, c);
    return r;
}

tolvek::TabState okx_tab(std::uint64_t id) {
    tolvek::TabState t;
    t.id = id;
    // Both legs hold the same instrument, so the subscription alone decides which book a push may
    // touch. A handler that went by symbol would write both and fail the tests.
    t.symbol_a = kBtc;
    t.symbol_b = kBtc;
    t.book_a = filled_book();
    t.book_b = filled_book();
    return t;
}

struct FrameCase {
    std::string name;
    std::string frame;
    std::function<void(LegBook&)> expect;  // changes to the filled book; null: none at all
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing case instead
// of its raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class OkxMarketFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(OkxMarketFrame, WritesExactlyWhatThePushCarries) {
    const auto& c = GetParam();
    // A fixed clock makes the stamp of each push exactly kNowMs, whatever "ts" the frame carries.
    testkit::TestClock clock(kNow);
    auto state = make_state({okx_tab(1)});
    // The temporary guard is released at the end of this statement. Holding it longer would block
    // handle_text, which takes the same lock when it has something to write.
    const tolvek::FundingInfo funding_before = state->lock()->tabs[0].funding_a;
    auto registry = registry_of({StreamCommand::subscribe(kBtc, "", 1, A)});
    tolvek::OkxMarketHandler handler;
    handler.handle_text(c.frame, registry, *state);

    // The expectation starts from the same book as the tab and gets just the changes of the case,
    // so fields that a case does not name must be untouched.
    LegBook expected = filled_book();
    if (c.expect) c.expect(expected);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, expected);
    EXPECT_EQ(g->tabs[0].book_b, filled_book());  // not subscribed
    EXPECT_EQ(g->tabs[0].funding_a, funding_before);
}

// A full push with more fields than the handler uses. The last price, the volumes and the venue's
// own time must leave no trace in the book.
const std::string kTicker =
    R"({"arg":{"channel":"tickers","instId":"BTC-USDT-SWAP"},"data":[{"instType":"SWAP","instId":"BTC-USDT-SWAP",)"
    R"("last":"9999.99","lastSz":"0.1","askPx":"10000.5","askSz":"11","bidPx":"9999.5","bidSz":"5","open24h":"9000",)"
    R"("high24h":"10000","low24h":"8888.88","volCcy24h":"2222","vol24h":"2222","sodUtc0":"2222","sodUtc8":"2222",)"
    R"("ts":"1597026383085"}]})";

// A null expectation stands for a frame that must change nothing, not even updated_ms: events,
// other channels or instruments, bare "pong" and "ping", empty data and cut-off JSON. The last
// case holds a readable bid before the text breaks off, so values must not be written before the
// whole frame has been read.
INSTANTIATE_TEST_SUITE_P(
    Frames, OkxMarketFrame,
    testing::Values(
        FrameCase{"Ticker", kTicker,
                  [](LegBook& b) {
                      b.best_bid_price = 9999.5;
                      b.best_bid_size = 5;
                      b.best_ask_price = 10000.5;
                      b.best_ask_size = 11;
                      b.updated_ms = kNowMs;
                  }},
        FrameCase{
            "TickerWithZeroOrMissingBid",
            R"({"arg":{"channel":"tickers","instId":"BTC-USDT-SWAP"},"data":[{"bidPx":"0","askPx":"20","askSz":""}]})",
            [](LegBook& b) {
                // Fields are taken one by one. The bid "0" leaves 1 with size 2 in place, and the
                // empty ask size leaves 4 standing beside the new ask price of 20.
                b.best_ask_price = 20;
                b.updated_ms = kNowMs;
            }},
        FrameCase{"TickerWithEmptyData", R"({"arg":{"channel":"tickers","instId":"BTC-USDT-SWAP"},"data":[]})",
                  nullptr},
        FrameCase{"MarkPrice",
                  R"({"arg":{"channel":"mark-price","instId":"BTC-USDT-SWAP"},"data":[{"instType":"SWAP",)"
                  R"("instId":"BTC-USDT-SWAP","markPx":"200.5","ts":"1597026383085"}]})",
                  [](LegBook& b) {
                      // A mark price sets its own flag and leaves updated_ms at 10, as that stamp
                      // is moved by ticker and book pushes.
                      b.mark_price = 200.5;
                      b.mark_price_from_ws = true;
                  }},
        FrameCase{"MarkPriceZero",
                  R"({"arg":{"channel":"mark-price","instId":"BTC-USDT-SWAP"},"data":[{"markPx":"0"}]})", nullptr},
        FrameCase{"MarkPriceMissing", R"({"arg":{"channel":"mark-price","instId":"BTC-USDT-SWAP"},"data":[{}]})",
                  nullptr},
        FrameCase{"BooksSnapshot",
                  R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"snapshot","data":[{"asks":[)"
                  R"(["8476.98","415","0","13"],["8477","7","0","2"]],"bids":[["8476.97","256","0","12"],)"
                  R"(["8475.55","101","0","1"]],"ts":"1597026383085","checksum":-855196043}]})",
                  [](LegBook& b) {
                      // A snapshot replaces the depth instead of merging, so the old levels 1 and
                      // 3 are gone. The best prices and sizes then come from the first level of
                      // each side.
                      b.depth_bids = {{8476.97, 256}, {8475.55, 101}};
                      b.depth_asks = {{8476.98, 415}, {8477, 7}};
                      b.best_bid_price = 8476.97;
                      b.best_bid_size = 256;
                      b.best_ask_price = 8476.98;
                      b.best_ask_size = 415;
                      b.updated_ms = kNowMs;
                  }},
        FrameCase{
            "BooksEmptySnapshotEmptiesTheDepthAndKeepsTheBest",
            R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"snapshot","data":[{"asks":[],"bids":[]}]})",
            [](LegBook& b) {
                // The depth becomes empty, but with no first level to copy the best prices and
                // sizes stay at their old values. The push still counts as fresh and moves the
                // stamp.
                b.depth_bids.clear();
                b.depth_asks.clear();
                b.updated_ms = kNowMs;
            }},
        FrameCase{
            "BooksUpdateWithoutActionMerges",
            R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"data":[{"bids":[["1.5","9"],["1","0"]],"asks":[["3","6"]]}]})",
            [](LegBook& b) {
                // Without an "action" the push is merged into the filled book: bid 1.5 goes in and
                // bid 1, sent with size 0, goes out. Ask 3 exists already, so its size changes
                // from 4 to 6 and its price stays.
                b.depth_bids = {{1.5, 9}};
                b.depth_asks = {{3, 6}};
                b.best_bid_price = 1.5;
                b.best_bid_size = 9;
                b.best_ask_size = 6;
                b.updated_ms = kNowMs;
            }},
        FrameCase{
            "BooksUpdateThatEmptiesASideKeepsItsBest",
            R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update","data":[{"asks":[["3","0"]],"bids":[]}]})",
            [](LegBook& b) {
                // Removing the sole ask leaves best_ask_price at 3 and its size at 4, the same
                // rule as for an empty snapshot.
                b.depth_asks.clear();
                b.updated_ms = kNowMs;
            }},
        FrameCase{
            "BooksEmptyUpdateOnlyStamps",
            R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update","data":[{"asks":[],"bids":[],"ts":"1"}]})",
            [](LegBook& b) { b.updated_ms = kNowMs; }},
        FrameCase{"DataBeforeArgIsStillRead",
                  R"({"data":[{"markPx":"7.5"}],"arg":{"instId":"BTC-USDT-SWAP","channel":"mark-price"}})",
                  [](LegBook& b) {
                      // JSON objects have no fixed key order, so the payload may come before the
                      // "arg" that says which channel and instrument it belongs to.
                      b.mark_price = 7.5;
                      b.mark_price_from_ws = true;
                  }},
        FrameCase{"OtherChannel", R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[{"px":"5"}]})",
                  nullptr},
        FrameCase{"SubscribeEvent",
                  R"({"event":"subscribe","arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"connId":"a4d3ae55"})",
                  nullptr},
        FrameCase{"ErrorEvent", R"({"event":"error","code":"60012","msg":"Invalid request","connId":"a4d3ae55"})",
                  nullptr},
        FrameCase{"OtherInstrument",
                  R"({"arg":{"channel":"mark-price","instId":"ETH-USDT-SWAP"},"data":[{"markPx":"5"}]})", nullptr},
        FrameCase{"Pong", "pong", nullptr}, FrameCase{"Ping", "ping", nullptr},
        FrameCase{"Truncated", R"({"arg":{"channel":"tickers","instId":"BTC-USDT-SWAP"},"data":[{"bidPx":"5")",
                  nullptr}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(OkxMarketHandler, ASnapshotThenUpdatesKeepTheBookAndItsBest) {
    testkit::TestClock clock(kNow);
    auto state = make_state({okx_tab(1)});
    auto registry = registry_of({StreamCommand::subscribe(kBtc, "", 1, A)});
    tolvek::OkxMarketHandler handler;
    handler.handle_text(R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"snapshot","data":[{)"
                        R"("bids":[["100.5","1"],["100","2"]],"asks":[["101","3"],["102","4"]]}]})",
                        registry, *state);
    // Moves the time between the two pushes, so the final stamp of kNowMs + 5 proves that the
    // second one set it.
    clock.advance(5);
    handler.handle_text(R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update","data":[{)"
                        R"("bids":[["100.5","0"],["99","7"]],"asks":[["100.8","1"],["102","0"]]}]})",
                        registry, *state);
    auto g = state->lock();
    const LegBook& book = g->tabs[0].book_a;
    // The update removes the best bid 100.5 and adds 99 behind 100, so the best bid falls back to
    // 100 with its stored size 2. On the ask side 100.8 goes in front of 101 and becomes the best,
    // while 102 is removed.
    EXPECT_EQ(book.depth_bids, (Levels{{100, 2}, {99, 7}}));
    EXPECT_EQ(book.depth_asks, (Levels{{100.8, 1}, {101, 3}}));
    EXPECT_EQ(book.best_bid_price, 100);
    EXPECT_EQ(book.best_bid_size, 2);
    EXPECT_EQ(book.best_ask_price, 100.8);
    EXPECT_EQ(book.best_ask_size, 1);
    EXPECT_EQ(book.updated_ms, kNowMs + 5);
}

TEST(OkxMarketHandler, EverySubscriberOfTheInstrumentIsWrittenAndGoneTabsAreSkipped) {
    testkit::TestClock clock(kNow);
    auto state = make_state({okx_tab(1), okx_tab(2)});
    // Tab 9 is subscribed but does not exist in the state. It must be passed over without stopping
    // the writes to the tabs that do.
    auto registry = registry_of({StreamCommand::subscribe(kBtc, "", 1, B), StreamCommand::subscribe(kBtc, "", 2, A),
                                 StreamCommand::subscribe(kBtc, "", 9, A)});
    tolvek::OkxMarketHandler handler;
    handler.handle_text(R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"snapshot","data":[{)"
                        R"("bids":[["50","1"]],"asks":[["51","2"]]}]})",
                        registry, *state);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, filled_book());
    EXPECT_EQ(g->tabs[0].book_b.depth_bids, (Levels{{50, 1}}));
    EXPECT_EQ(g->tabs[1].book_a.depth_asks, (Levels{{51, 2}}));
    EXPECT_EQ(g->tabs[1].book_a.best_ask_price, 51);
    EXPECT_EQ(g->tabs[1].book_b, filled_book());
}

TEST(OkxMarketHandler, APushNobodyWantsTakesNoLock) {
    auto state = make_state({okx_tab(1)});
    auto registry = registry_of({StreamCommand::subscribe(kBtc, "", 1, A)});
    tolvek::OkxMarketHandler handler;
    // The guard sits in an optional so that it can be released by hand before the worker thread is
    // joined.
    std::optional<Shared<EngineState>::Guard> held(state->lock());
    // std::launch::async forces a separate thread. A deferred call would run during the wait on
    // this thread, which itself holds the lock. The first frame has no subscriber; the second has
    // one, but its price of 0 leaves nothing to write.
    auto done = std::async(std::launch::async, [&] {
        handler.handle_text(R"({"arg":{"channel":"tickers","instId":"ETH-USDT-SWAP"},"data":[{"bidPx":"1"}]})",
                            registry, *state);
        handler.handle_text(R"({"arg":{"channel":"mark-price","instId":"BTC-USDT-SWAP"},"data":[{"markPx":"0"}]})",
                            registry, *state);
    });
    const bool returned = done.wait_for(1s) == std::future_status::ready;
    // The result is stored first and the lock released next. If the handler does wait for the
    // lock, this lets it end, and the test fails instead of hanging in done.wait().
    held.reset();
    done.wait();
    EXPECT_TRUE(returned) << "the handler waited for the engine lock";
}

// ---- The stream task against a fake venue over TLS ----

using stream_test::Job;
using stream_test::wait_until;

// Spelled out instead of built with okx_subscribe_frame, so the text on the wire is compared with
// something the stream code did not produce.
const std::string kSubscribeBtc =
    R"({"args":[{"channel":"tickers","instId":"BTC-USDT-SWAP"},{"channel":"mark-price","instId":"BTC-USDT-SWAP"},)"
    R"({"channel":"books","instId":"BTC-USDT-SWAP"}],"op":"subscribe"})";
const std::string kUnsubscribeBtc =
    R"({"args":[{"channel":"tickers","instId":"BTC-USDT-SWAP"},{"channel":"mark-price","instId":"BTC-USDT-SWAP"},)"
    R"({"channel":"books","instId":"BTC-USDT-SWAP"}],"op":"unsubscribe"})";
constexpr const char* kPublicPath = "/ws/v5/public";

// The frames a session received other than the pings.
std::vector<std::string> control_texts(const testkit::FakeWsSession& session) {
    // Pings are sent by a timer and can land between other frames at any point, so tests that
    // count or index the subscription frames must leave them out.
    std::vector<std::string> out;
    for (std::string& text : session.texts())
        if (text != "ping") out.push_back(std::move(text));
    return out;
}

// Members are built in declaration order and destroyed in reverse. The venue has to come before
// the endpoint override that uses its address, and the job comes last so that it goes first, while
// the state, the logs and the venue still exist.
struct OkxSharedStream : testing::Test {
    // Shortens the wait before a reconnect. The log text still says "in 3s", so the tests match
    // that wording but measure about 100 ms.
    stream_test::ShortTimings timings{100ms};
    // The limit for silence follows from this interval: three times 300 ms gives the 900 ms seen
    // in the read error.
    tolvek::stream::ScopedTiming ping{tolvek::kOkxPingInterval, 300ms};
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride endpoint{"OKX_WS_PUBLIC", venue.ws_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state = make_state({okx_tab(1), okx_tab(2)});
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> commands;
    std::optional<Job<void>> job;

    OkxSharedStream() {
        // The venue answers every "ping" with "pong", as OKX does.
        venue.on_ws_text(kPublicPath, [](const std::string& text) {
            return text == "ping" ? std::vector<std::string>{"pong"} : std::vector<std::string>{};
        });
    }

    void start(std::vector<StreamCommand> queued) {
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        // The commands are queued before the task exists, so it finds them when it starts and
        // counts them in its first connect, as in "connected (1 symbols)".
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        // The fake venue uses its own certificate authority, which the client has to be given for
        // the TLS handshake to succeed.
        tolvek::OkxStreamOptions options{venue.ca_pem()};
        job.emplace(
            tolvek::run_okx_shared_stream(state, tolvek::stream::SharedStreamInput(std::move(rx)), std::move(options)));
    }
    // Dropping the only sender must end the task.
    void finish() {
        // Destroying the sender closes the channel, which is the task's signal to stop;
        // job->finished() would otherwise have nothing to wait for.
        commands.reset();
        EXPECT_TRUE(job->finished());
    }
};

TEST_F(OkxSharedStream, SubscribesEachInstrumentPingsAndResubscribesAfterAClose) {
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    start({StreamCommand::subscribe(kBtc, "", 1, A)});
    auto first = venue.wait_ws(kPublicPath);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_texts(1));
    EXPECT_EQ(first->texts()[0], kSubscribeBtc);
    EXPECT_EQ(first->upgrade().target, kPublicPath);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "OKX shared WS: connected (1 symbols)"));
    EXPECT_FALSE(logs.contains("+subscribe"));  // keys subscribed at connect are not logged

    ASSERT_TRUE(first->wait_for_texts(2, 2s));
    EXPECT_EQ(first->texts()[1], "ping");
    // The first ping is due after 300 ms. The bound is 50 ms lower to allow for timer tolerance,
    // and still fails if a ping is sent right at connect.
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);

    const auto closed_at = std::chrono::steady_clock::now();
    first->close();
    // Sessions are counted from 0, so index 1 is the connection made after the close.
    auto second = venue.wait_ws(kPublicPath, 1);
    ASSERT_TRUE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 90ms);
    EXPECT_EQ(logs.count("OKX shared WS: reconnecting in 3s..."), 1u);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "OKX shared WS: reconnecting in 3s..."));
    ASSERT_TRUE(second->wait_for_texts(1));
    // The new connection knows nothing of the old one, so the subscription has to be sent again
    // from the registry without a new command.
    EXPECT_EQ(second->texts()[0], kSubscribeBtc);
    finish();
    EXPECT_TRUE(second->wait_closed());
}

TEST_F(OkxSharedStream, PushesThroughTheSocketWriteTheSubscribedSides) {
    // Two tabs want the same instrument on opposite sides. One subscription on the wire serves
    // both, and each push is written to book_a of the first and book_b of the second.
    start({StreamCommand::subscribe(kBtc, "", 1, A), StreamCommand::subscribe(kBtc, "", 2, B)});
    auto s = venue.wait_ws(kPublicPath);
    ASSERT_TRUE(s && s->wait_for_texts(1));
    s->send_text(R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"snapshot","data":[{)"
                 R"("bids":[["100.5","1"],["100","2"]],"asks":[["101","3"]],"ts":"1","checksum":0}]})");
    s->send_text(R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update","data":[{)"
                 R"("bids":[["100.5","0"]],"asks":[],"ts":"2","checksum":0}]})");
    const Levels after_update = {{100, 2}};
    // Frames on one socket arrive in order, so seeing the result of the update also means that the
    // snapshot was handled. Each poll takes the lock for a moment only, which lets the stream task
    // write in between.
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.depth_bids == after_update; }));
    {
        // This guard has to end with the block: the push sent below cannot be written, nor can
        // wait_until look at the state, while it is held.
        auto g = state->lock();
        EXPECT_EQ(g->tabs[0].book_a.best_bid_price, 100);
        EXPECT_EQ(g->tabs[0].book_a.depth_asks, (Levels{{101, 3}}));
        EXPECT_EQ(g->tabs[1].book_b.depth_bids, after_update);  // the second subscriber
        EXPECT_EQ(g->tabs[0].book_b, filled_book());            // not subscribed
    }

    clock.advance(7);
    // The bid of "0" must not replace the 100 that came from the book, while the ask and the stamp
    // do change.
    s->send_text(R"({"arg":{"channel":"tickers","instId":"BTC-USDT-SWAP"},"data":[{"bidPx":"0","bidSz":"0",)"
                 R"("askPx":"100.9","askSz":"4"}]})");
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.best_ask_price == 100.9; }));
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a.best_bid_price, 100);
    EXPECT_EQ(g->tabs[0].book_a.best_bid_size, 2);
    EXPECT_EQ(g->tabs[0].book_a.updated_ms, kNowMs + 7);
}

TEST_F(OkxSharedStream, AnEmptyRegistryOnlyPingsAndOnlyTheFirstAndLastSubscriberGoOnTheWire) {
    start({});
    auto s = venue.wait_ws(kPublicPath);
    ASSERT_TRUE(s);
    // An empty registry still connects and stays connected, so that a later command can be sent
    // without a new handshake.
    ASSERT_TRUE(wait_until([&] { return logs.contains("OKX shared WS: connected (0 symbols)"); }));
    ASSERT_TRUE(s->wait_for_texts(1, 2s));
    EXPECT_EQ(s->texts()[0], "ping");  // nothing subscribed

    commands->send(StreamCommand::subscribe(kBtc, "", 1, A));
    // Compares the frames without pings, as further pings may have gone out by now.
    ASSERT_TRUE(wait_until([&] { return control_texts(*s).size() == 1; }));
    EXPECT_TRUE(
        logs.contains(tolvek::log::Level::info, "OKX shared: +subscribe tickers+mark-price+books BTC-USDT-SWAP"));
    // From here on the commands change who is interested, but the wire stays quiet until the last
    // one: tab 2 joins an instrument already subscribed, tab 1 leaves while tab 2 remains, and tab
    // 7 was never there. Removing tab 2 empties the entry and sends the unsubscribe.
    commands->send(StreamCommand::subscribe(kBtc, "", 2, B));  // a second side of the same instrument
    commands->send(StreamCommand::remove_all(1, A));           // tab 2 still wants it
    commands->send(StreamCommand::remove_all(7, A));           // empties nothing
    commands->send(StreamCommand::remove_all(2, B));
    // Waits for at least two frames, not exactly two, so that a surplus frame reaches the exact
    // comparison below and is shown there instead of making the wait time out.
    ASSERT_TRUE(wait_until([&] { return control_texts(*s).size() >= 2; }));
    ASSERT_TRUE(wait_until([&] { return logs.contains("OKX shared: -unsubscribe BTC-USDT-SWAP"); }));
    EXPECT_EQ(control_texts(*s), (std::vector<std::string>{kSubscribeBtc, kUnsubscribeBtc}));
    EXPECT_EQ(logs.count("+subscribe"), 1u);
    EXPECT_EQ(logs.count("-unsubscribe"), 1u);
    finish();
}

TEST_F(OkxSharedStream, CommandsWhileDownAreAppliedBeforeTheNextConnect) {
    // Replaces the fixture's 100 ms for this test, to leave enough time to send both commands
    // before the stream reconnects.
    stream_test::ShortTimings slower{300ms};
    start({StreamCommand::subscribe(kBtc, "", 1, A)});
    auto first = venue.wait_ws(kPublicPath);
    ASSERT_TRUE(first && first->wait_for_texts(1));
    first->close();
    // The line shows that the stream has noticed the close. Commands sent earlier could still be
    // handled as if the first connection were up.
    ASSERT_TRUE(wait_until([&] { return logs.contains("OKX shared WS: reconnecting in 3s..."); }));
    commands->send(StreamCommand::remove_all(1, A));
    commands->send(StreamCommand::subscribe("ETH-USDT-SWAP", "", 2, A));

    auto second = venue.wait_ws(kPublicPath, 1);
    ASSERT_TRUE(second && second->wait_for_texts(1));
    // One instrument went and one came, so the second connect reports one symbol again; the count
    // of 2 tells it from the first.
    EXPECT_TRUE(wait_until([&] { return logs.count("OKX shared WS: connected (1 symbols)") == 2; }));
    EXPECT_EQ(control_texts(*second), (std::vector<std::string>{tolvek::okx_subscribe_frame("ETH-USDT-SWAP")}));
    EXPECT_FALSE(logs.contains("-unsubscribe"));  // nothing to tell a venue that is not connected
    finish();
}

TEST_F(OkxSharedStream, AVenueThatStopsAnsweringIsDroppedAfterThreePingIntervals) {
    // The fixture's venue replies to pings, so this test needs one of its own. It also needs its
    // own start sequence, because start() passes the certificate authority of the fixture's venue.
    testkit::FakeVenue silent{testkit::FakeVenueOptions{.tls = true}};  // answers no ping
    tolvek::net::endpoints::ScopedOverride to_silent{"OKX_WS_PUBLIC", silent.ws_url()};
    auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
    tx.send(StreamCommand::subscribe(kBtc, "", 1, A));
    // Kept in the fixture's member so that finish() can end this task as well.
    commands.emplace(std::move(tx));
    tolvek::OkxStreamOptions options{silent.ca_pem()};
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    job.emplace(
        tolvek::run_okx_shared_stream(state, tolvek::stream::SharedStreamInput(std::move(rx)), std::move(options)));
    auto first = silent.wait_ws(kPublicPath);
    ASSERT_TRUE(first && first->wait_for_texts(1));
    auto second = silent.wait_ws(kPublicPath, 1, 5s);
    ASSERT_TRUE(second);
    // Three intervals of 300 ms make 900 ms, less 50 ms of tolerance. A drop after two missed
    // pongs, at about 600 ms, would fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 850ms);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error, "OKX shared WS read error: no frame for 900ms"));
    EXPECT_TRUE(logs.contains("OKX shared WS: reconnecting in 3s..."));
    ASSERT_TRUE(second->wait_for_texts(1));
    EXPECT_EQ(second->texts()[0], kSubscribeBtc);
    finish();
}

TEST_F(OkxSharedStream, ConnectFailuresAreLoggedInTheVenuesWordsAndRetried) {
    // The certificate names another host. Its authority is passed to the client below, so the name
    // is the one thing left to fail the handshake.
    testkit::FakeVenue wrong_host{testkit::FakeVenueOptions{.tls = true, .cert_names = {"other.example"}}};
    struct Case {
        std::string name;
        std::string url;
        std::string ca;
        std::string line;    // a fragment of the connect error line
        std::string detail;  // another fragment of a logged line
    };
    // The first URL points at the port of a running venue, so what stops it is the lack of an IPv4
    // address and not a closed port. For the second, only "TLS" is expected, as the remaining
    // words come from the TLS library.
    const std::vector<Case> cases = {
        {"IPv6-only host", "wss://[::1]:" + std::to_string(venue.port()), venue.ca_pem(),
         "OKX shared WS connect error: no IPv4 address found for ::1", "::1"},
        {"certificate for another host", wrong_host.ws_url(), wrong_host.ca_pem(),
         "OKX shared WS connect error: ", "TLS"},
    };
    for (const Case& c : cases) {
        // Each case counts its own lines, so those of the case before must be gone.
        logs.clear();
        tolvek::net::endpoints::ScopedOverride to{"OKX_WS_PUBLIC", c.url};
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        tx.send(StreamCommand::subscribe(kBtc, "", 1, A));
        std::optional<tolvek::net::UnboundedSender<StreamCommand>> sender(std::move(tx));
        tolvek::OkxStreamOptions options{c.ca};
        Job<void> failing(
            tolvek::run_okx_shared_stream(state, tolvek::stream::SharedStreamInput(std::move(rx)), std::move(options)));
        // Two error lines prove that the stream tried again after the first failure instead of
        // giving up.
        EXPECT_TRUE(wait_until([&] { return logs.count(c.line) >= 2; })) << c.name;
        EXPECT_TRUE(logs.contains(tolvek::log::Level::error, c.line)) << c.name;
        EXPECT_TRUE(logs.contains(tolvek::log::Level::error, c.detail)) << c.name;
        EXPECT_FALSE(logs.contains("reconnecting in 3s")) << c.name;  // no connection was up
        // The task is between or inside failing attempts here, and it must still notice the closed
        // channel and end.
        sender.reset();
        EXPECT_TRUE(failing.finished()) << c.name;
    }
    // Neither failure may get as far as a WebSocket session.
    EXPECT_TRUE(venue.ws_sessions(kPublicPath).empty());
    EXPECT_TRUE(wrong_host.ws_sessions(kPublicPath).empty());
    // The logs now hold just the second case, so this shows that it failed on the certificate and
    // not while looking for an address.
    EXPECT_FALSE(logs.contains("no IPv4 address found for localhost"));
}

TEST(OkxWsConnect, OnlyAMissingIpv4AddressIsWordedAnew) {
    using Kind = tolvek::stream::ConnectError::Kind;
    struct Case {
        std::string url;
        tolvek::stream::ConnectError error;
        std::string expected;
    };
    // For NoIpv4Address the given text is dropped and the host is taken from the URL, without
    // port, path or the brackets around an IPv6 address. The other kinds pass their text through
    // unchanged.
    const std::vector<Case> cases = {
        {"wss://ws.okx.com:8443/ws/v5/public",
         {Kind::NoIpv4Address, "no usable address"},
         "no IPv4 address found for ws.okx.com"},
        {"wss://[::1]:8443/ws/v5/private", {Kind::NoIpv4Address, "x"}, "no IPv4 address found for ::1"},
        {"wss://ws.okx.com:8443/ws/v5/public",
         {Kind::Other, "WebSocket connect to wss://ws.okx.com:8443/ failed: TLS"},
         "WebSocket connect to wss://ws.okx.com:8443/ failed: TLS"},
        {"wss:///ws/v5/public", {Kind::NoHost, "no host in wss:///"}, "no host in wss:///"},
    };
    for (const Case& c : cases) EXPECT_EQ(tolvek::okx_ws_connect_error(c.url, c.error), c.expected) << c.url;

    const auto options = tolvek::okx_ws_connect_options("PEM");
    EXPECT_TRUE(options.ipv4_first);
    EXPECT_EQ(options.extra_ca_pem, "PEM");
    EXPECT_TRUE(options.headers.empty());
    EXPECT_TRUE(options.alpn.empty());
    // Compared with a default-built object instead of a number, so the test keeps holding if the
    // library default changes.
    EXPECT_EQ(options.handshake_timeout, tolvek::net::WsConnectOptions().handshake_timeout);
    // Whole seconds are written in seconds, other durations in milliseconds: 75000 ms gives "75s"
    // and 900 ms stays "900ms".
    EXPECT_EQ(tolvek::okx_duration_text(std::chrono::milliseconds(75000)), "75s");
    EXPECT_EQ(tolvek::okx_duration_text(std::chrono::milliseconds(900)), "900ms");
}

TEST(OkxSharedDispatch, TheOkxRowRunsThisStreamWhateverTheSpotFlag) {
    stream_test::ShortTimings timings{100ms};
    // A new venue, state and channel for each flag value, so the second round cannot pass on what
    // the first one left behind.
    for (const bool spot : {false, true}) {
        testkit::FakeVenue venue;  // plain WebSocket: the dispatcher adds no CA
        tolvek::net::endpoints::ScopedOverride endpoint{"OKX_WS_PUBLIC", venue.ws_url()};
        auto state = make_state({okx_tab(1)});
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        tx.send(StreamCommand::subscribe(kBtc, "", 1, A));
        std::optional<tolvek::net::UnboundedSender<StreamCommand>> sender(std::move(tx));
        Job<std::expected<void, std::string>> job(
            tolvek::run_shared_market_stream(state, std::move(rx), tolvek::ExchangeType::Okx, spot));
        auto s = venue.wait_ws(kPublicPath);
        ASSERT_TRUE(s && s->wait_for_texts(1)) << spot;
        EXPECT_EQ(s->texts()[0], kSubscribeBtc) << spot;
        sender.reset();
        ASSERT_TRUE(job.finished()) << spot;
        // The task returns an std::expected here: a closed channel has to count as a normal end,
        // not as an error text.
        EXPECT_TRUE(job.done.get()) << spot;
    }
}

}  // namespace
