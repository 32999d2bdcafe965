/*
 * Hands frames straight to the BingX market handler, with no socket and no running task, and
 * compares the tabs before and after. The dataType of a frame names a symbol and a kind, the
 * registry gives the subscribers of that symbol, and the handler writes to their side of the
 * shared state. What it returns is the text to send back, which these tests expect for pings
 * alone. The fixed clock supplies the update time that the expected books carry.
 */
#include "bingx/stream.hpp"

#include "base/log.hpp"
#include "stream/link.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/pki.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

namespace {

using stream_test::make_state;
using stream_test::tab;
using tolvek::LegBook;
using tolvek::StreamCommand;

constexpr std::int64_t kNow = 1'700'000'000'000;
// The same moment in the unsigned type that updated_ms has.
constexpr std::uint64_t kNowMs = static_cast<std::uint64_t>(kNow);

// Leaves the mark price at its default, so comparing a whole LegBook with this one also shows that
// a ticker did not touch it.
LegBook book(double bid, double bid_size, double ask, double ask_size, std::uint64_t updated) {
    LegBook b;
    b.best_bid_price = bid;
    b.best_bid_size = bid_size;
    b.best_ask_price = ask;
    b.best_ask_size = ask_size;
    b.updated_ms = updated;
    return b;
}

// Tab 1 side A trades "BTCUSDT" (the key without the dash), tab 2 side B "BTC-USDT"; tab 3 trades
// ETH and is subscribed to nothing; tab 9 is subscribed but no longer exists.
struct BingxMarketFrames : testing::Test {
    BingxMarketFrames() {
        tolvek::update_subscriptions(registry, StreamCommand::subscribe("BTCUSDT", "", 1, true));
        tolvek::update_subscriptions(registry, StreamCommand::subscribe("BTC-USDT", "", 2, false));
        tolvek::update_subscriptions(registry, StreamCommand::subscribe("BTC-USDT", "", 9, true));
        auto guard = state->lock();
        // Every side gets the same known values, bid 10, ask 11 and time 7, so a stray write shows
        // on sides without a subscriber too. The pointers into tabs are used only while the lock
        // is held.
        for (auto* t : {&guard->tabs[0], &guard->tabs[1], &guard->tabs[2]}) {
            t->book_a = book(10, 1, 11, 1, 7);
            t->book_b = book(10, 1, 11, 1, 7);
        }
    }

    std::optional<std::string> text(const std::string& frame) { return handler.handle_text(frame, registry, *state); }
    // Returns a copy made under the lock, which later frames cannot change; that is what allows
    // comparing before and after.
    std::vector<tolvek::TabState> tabs() { return state->lock()->tabs; }

    testkit::TestClock clock{kNow};
    tolvek::SubscriptionRegistry registry;
    tolvek::EngineStateHandle state = make_state({tab(1), tab(2), tab(3, "ETHUSDT", "ETHUSDT")});
    tolvek::BingxMarketHandler handler;
};

TEST_F(BingxMarketFrames, BookTickersWritePositiveFieldsAndAlwaysTheTime) {
    struct Case {
        const char* data;
        LegBook expected;
    };
    // Each field is judged on its own: in the second row the zero bid keeps 10 and 1 while the ask
    // moves to 101 and 4. Text that is no number, a bare JSON number such as 5, a negative price
    // and an empty string are all passed over. The time moves to kNowMs even when no field could
    // be used.
    const std::vector<Case> cases = {
        {R"({"b":"100.5","B":"2","a":"101","A":"3"})", book(100.5, 2, 101, 3, kNowMs)},
        {R"({"b":"0","B":"0","a":"101","A":"4"})", book(10, 1, 101, 4, kNowMs)},
        {R"({"b":"x","B":5,"a":"-1","A":""})", book(10, 1, 11, 1, kNowMs)},
        {R"("not an object")", book(10, 1, 11, 1, kNowMs)},
    };
    for (const auto& c : cases) {
        {
            // The row before has changed these two legs; without the reset, the second row would
            // keep a bid of 100.5 instead of 10.
            auto guard = state->lock();
            guard->tabs[0].book_a = book(10, 1, 11, 1, 7);
            guard->tabs[1].book_b = book(10, 1, 11, 1, 7);
        }
        // Taken after the reset. The two legs that may change are later overwritten in this copy,
        // so the comparison of whole tabs covers everything else.
        auto before = tabs();
        // dataType after data: the venue is free to order members.
        EXPECT_FALSE(text(fmt::format(R"({{"code":0,"data":{},"dataType":"BTC-USDT@bookTicker"}})", c.data)));
        auto after = tabs();
        EXPECT_EQ(after[0].book_a, c.expected) << c.data;  // reached through the key without the dash
        EXPECT_EQ(after[1].book_b, c.expected) << c.data;
        // Nothing else moves.
        before[0].book_a = after[0].book_a;
        before[1].book_b = after[1].book_b;
        EXPECT_EQ(after, before) << c.data;
    }
}

// A mark price must be positive and written as text, so the number 42 is ignored like zero, a
// negative or a word.
TEST_F(BingxMarketFrames, MarkPricesNeedAPositivePriceAndLeaveTheBookTime) {
    const auto before = tabs();
    for (const char* data : {R"({"p":"0"})", R"({"p":"-3"})", R"({"p":"abc"})", R"({"p":42})", R"({})"}) {
        // Doubled braces stand for literal ones in a fmt format; the single pair takes the data.
        EXPECT_FALSE(text(fmt::format(R"({{"dataType":"BTC-USDT@markPrice","data":{}}})", data)));
        EXPECT_EQ(tabs(), before) << data;
    }
    EXPECT_FALSE(text(R"({"dataType":"BTC-USDT@markPrice","data":{"e":"markPriceUpdate","p":"60000.5"}})"));
    const auto after = tabs();
    for (const LegBook* leg : {&after[0].book_a, &after[1].book_b}) {
        EXPECT_EQ(leg->mark_price, 60000.5);
        EXPECT_TRUE(leg->mark_price_from_ws);
        // Still the 7 from the fixture: a mark price says nothing about how fresh the bid and ask
        // are.
        EXPECT_EQ(leg->updated_ms, 7u);
    }
    EXPECT_EQ(after[2], before[2]);
    // The other side of a subscribed tab stays as it was, since a subscription belongs to one
    // side.
    EXPECT_EQ(after[0].book_b, before[0].book_b);
}

TEST_F(BingxMarketFrames, FramesForNobodyOrOfAnotherShapeChangeNothing) {
    const auto before = tabs();
    // The cut-off frame lacks just its last brace, so its name and prices could be read, yet
    // nothing may be written: a frame has to parse as a whole before it reaches a book.
    for (const char* frame : {
             R"({"dataType":"ETH-USDT@bookTicker","data":{"b":"1","a":"2"}})",  // no subscriber
             R"({"dataType":"BTC-USDT@depth5","data":{"b":"1","a":"2"}})",      // another kind
             R"({"dataType":"BTC-USDT","data":{"b":"1","a":"2"}})",             // no "@"
             R"({"dataType":"","data":{"b":"1","a":"2"}})",                     // empty
             R"({"dataType":7,"data":{"b":"1","a":"2"}})",                      // not text
             R"({"id":"sub-BTC-USDT-bt-1","code":0,"msg":""})",                 // a subscription answer
             R"({"dataType":"BTC-USDT@bookTicker","data":{"b":"1","a":"2"})",   // cut off
             "Pingx",
             "[]",
             "",
         }) {
        EXPECT_FALSE(text(frame)) << frame;
        EXPECT_EQ(tabs(), before) << frame;
    }
}

// Upper and lower case both count as a ping. The answer is only returned, uncompressed even for a
// gzip ping, and sending it is left to the caller.
TEST_F(BingxMarketFrames, ServerPingsAreAnsweredInPlainTextFromTextAndGzipFrames) {
    const auto before = tabs();
    EXPECT_EQ(text("Ping"), "Pong");
    EXPECT_EQ(text("PING"), "Pong");
    EXPECT_EQ(handler.handle_binary(testkit::gzip("Ping"), registry, *state), "Pong");
    EXPECT_EQ(tabs(), before);
}

TEST_F(BingxMarketFrames, GzipFramesCarryMarketDataAndBadOnesAreDroppedWithAWarning) {
    // Set up before the first frame, so that it can show that a good gzip frame logs nothing.
    tolvek::log::Capture logs;
    EXPECT_FALSE(handler.handle_binary(
        testkit::gzip(R"({"dataType":"BTC-USDT@bookTicker","data":{"b":"100","B":"1","a":"101","A":"1"}})"), registry,
        *state));
    EXPECT_EQ(tabs()[1].book_b, book(100, 1, 101, 1, kNowMs));
    EXPECT_TRUE(logs.records().empty());

    const auto before = tabs();
    // Bytes that do not unpack cost only this one frame: no answer, no change to the books and a
    // warning. "incorrect header check" is zlib's own wording.
    EXPECT_FALSE(handler.handle_binary("not gzip", registry, *state));
    EXPECT_EQ(tabs(), before);
    EXPECT_TRUE(
        logs.contains(tolvek::log::Level::warn, "BingX gzip decode failed: BingX gzip decode: incorrect header check"));
}

// Which sides a frame's name reaches: the key as the frame names it and the key with every "-"
// removed, every subscriber of each, nobody else; a name no key has reaches nobody.
TEST(BingxMarketHandler, AFrameReachesTheSubscribersOfItsNameAndOfItsUndashedName) {
    // The tickers below stamp the books with this time, but the test looks at prices alone.
    testkit::TestClock clock{kNow};
    tolvek::SubscriptionRegistry registry;
    // Tab 1 A: "BTCUSDT"; tab 2 B and tab 4 A share "BTC-USDT"; tab 3 A: "ETH-USDT"; tab 5 A: "ETHUSDT".
    for (auto [key, id, side] : std::vector<std::tuple<std::string, std::uint64_t, bool>>{{"BTCUSDT", 1, true},
                                                                                          {"BTC-USDT", 2, false},
                                                                                          {"BTC-USDT", 4, true},
                                                                                          {"ETH-USDT", 3, true},
                                                                                          {"ETHUSDT", 5, true}})
        tolvek::update_subscriptions(registry, StreamCommand::subscribe(key, "", id, side));
    struct Case {
        std::string name;
        std::vector<std::string> reached;  // "{tab}{A|B}"
    };
    // BTC-USDT finds the key of that name (2B, 4A) and, without its dash, BTCUSDT (1A). B-T-C-USDT
    // is no key itself and reaches 1A only through the second lookup. BTC-USD and BTC-USDTX are
    // one letter short and one too long, so matching by prefix would fail here. A lone "-" leaves
    // an empty name, which no key has.
    const std::vector<Case> cases = {
        {"BTC-USDT", {"1A", "2B", "4A"}},
        {"BTCUSDT", {"1A"}},  // an undashed name feeds its own key only
        {"B-T-C-USDT", {"1A"}},
        {"ETH-USDT", {"3A", "5A"}},
        {"ETHUSDT", {"5A"}},
        {"SOL-USDT", {}},
        {"BTC-USD", {}},
        {"BTC-USDTX", {}},
        {"", {}},
        {"-", {}},
    };
    for (const Case& c : cases) {
        // New tabs for each name begin with zero prices, so a price that is not zero marks a side
        // as reached. The registry is shared by all rows.
        auto state = make_state({tab(1), tab(2), tab(3), tab(4), tab(5)});
        tolvek::BingxMarketHandler handler;
        for (const std::string& frame :
             {fmt::format(R"({{"dataType":"{}@bookTicker","data":{{"b":"100","B":"1","a":"101","A":"1"}}}})", c.name),
              fmt::format(R"({{"dataType":"{}@markPrice","data":{{"p":"100.5"}}}})", c.name)}) {
            // As the stream kit hands it: followed by readable padding.
            const std::string held = frame + std::string(tolvek::stream::kFramePadding, ' ');
            // The view ends where the frame ends: the padding is readable memory behind it, not
            // part of the JSON. The string that owns both must outlive the call.
            EXPECT_FALSE(handler.handle_padded_text(std::string_view(held.data(), frame.size()), registry, *state));
        }
        std::vector<std::string> reached;
        for (const auto& t : state->lock()->tabs) {
            for (bool side_a : {true, false}) {
                const LegBook& leg = side_a ? t.book_a : t.book_b;
                // Skipped only when both prices are zero. A side reached by just one of the two
                // frames goes on to the checks below and fails there.
                if (leg.best_bid_price == 0 && leg.mark_price == 0) continue;
                // Both kinds reach the same sides.
                EXPECT_EQ(leg.best_bid_price, 100) << c.name;
                EXPECT_EQ(leg.mark_price, 100.5) << c.name;
                reached.push_back(std::to_string(t.id) + (side_a ? "A" : "B"));
            }
        }
        // The tabs are walked in order, side A before B, so the expected lists must be written in
        // that order too.
        EXPECT_EQ(reached, c.reached) << c.name;
    }
    // A second "@" leaves the kind unknown: nothing is written.
    auto state = make_state({tab(1), tab(2), tab(3), tab(4), tab(5)});
    tolvek::BingxMarketHandler handler;
    const auto before = state->lock()->tabs;
    // Neither way of cutting helps: at the first "@" the kind would be "x@bookTicker", at the last
    // the name would be "BTC-USDT@x", which is no key.
    EXPECT_FALSE(
        handler.handle_text(R"({"dataType":"BTC-USDT@x@bookTicker","data":{"b":"100","a":"101"}})", registry, *state));
    EXPECT_EQ(state->lock()->tabs, before);
}

}  // namespace
