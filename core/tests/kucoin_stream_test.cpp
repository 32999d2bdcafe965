/*
 * Checks how KuCoin futures market data gets into the engine state, first message by message and
 * then through a running stream against a fake venue. The first half hands JSON frames or REST
 * replies directly to the handler, the depth parser and the ticker seeding, and compares whole
 * records, so an unexpected write fails as well as a missing one. The second half starts the
 * stream task on a command channel: it requests a token, opens the socket, subscribes, pings and
 * reconnects, while the tests read the frames the venue received, the captured log lines and the
 * shared state. Delays are shortened by scoped overrides, so expected times and frame ids depend
 * on the values set in the fixture. A running task has to end before the HTTP transfers are shut
 * down.
 */
#include "kucoin/stream.hpp"

#include "base/log.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "kucoin_test_support.hpp"
#include "net/channel.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>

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

// The leg flag of a subscription: a command with A writes to book_a and funding_a of its tab, one
// with B to book_b.
constexpr bool A = true;
constexpr bool B = false;

// A side that already holds data, so that a test sees which fields a message leaves alone.
LegBook filled_book() {
    // Every value here differs from what the messages carry, and updated_ms is not kNow, so a
    // write or a missing write shows up in the comparison. The open interest quantity of 2 also
    // feeds the mark price case, which multiplies by it.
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

// The initialiser is positional, so a change to the order of the fields in FundingInfo silently
// changes what is prefilled here.
FundingInfo filled_funding() {
    return FundingInfo{0.5, 11, 4, 0.01, -0.01, false};
}

// Commands are applied one by one in the order given, through the library's own update function,
// so the handler gets a registry of the shape that function builds.
SubscriptionRegistry registry_of(std::initializer_list<StreamCommand> commands) {
    SubscriptionRegistry r;
    for (const auto& c : commands) tolvek::update_subscriptions(r, c);
    return r;
}

// The data argument is pasted in as raw JSON, not quoted or escaped, so callers pass a complete
// JSON value. Doubled braces are fmt's escape for literal ones.
std::string frame(std::string_view topic, std::string_view subject, std::string_view data) {
    return fmt::format(R"({{"type":"message","topic":"{}","subject":"{}","sn":1709736223561,"data":{}}})", topic,
                       subject, data);
}

// The name becomes part of the GoogleTest test name, so it must be unique within the suite and
// consist of letters, digits and underscores.
struct MessageCase {
    std::string name;
    std::string frame;
    // The changes to the filled records; null: none at all (not even the time stamp).
    std::function<void(LegBook&, FundingInfo&)> expect;
};

class KucoinMarketMessage : public testing::TestWithParam<MessageCase> {};

// Both legs of the tab have the same symbol but only leg A is subscribed. The empty book_b at the
// end therefore shows that the registry, not the symbol in the tab, decides which side is written.
TEST_P(KucoinMarketMessage, WritesExactlyTheFieldsItCarries) {
    const auto& c = GetParam();
    // The handler stamps updated_ms from this clock, which is why the cases can expect exactly
    // kNow whatever time the frame itself carries.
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
    // The expectation starts as the same prefilled records and gets only the listed changes; with
    // a null function it stays equal to the input, so even a new time stamp would fail.
    if (c.expect) c.expect(book, funding);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, funding);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
}

constexpr const char* kTicker = "/contractMarket/tickerV2:XBTUSDTM";
constexpr const char* kDepth = "/contractMarket/level2Depth50:XBTUSDTM";
constexpr const char* kInstrument = "/contract/instrument:XBTUSDTM";

// Granularity arrives in milliseconds and is stored as whole hours: 28800000 / 3600000 = 8, while
// 1800000 gives 0. A missing, negative or fractional value falls back to 8, and a missing or
// textual rate becomes 0. The book is left untouched, time stamp included. The lambda captures by
// value because it outlives the call.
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
                        // Prices come as text and sizes as numbers. The frame's own ts is not used
                        // for updated_ms.
                        b.best_bid_price = 35878.6;
                        b.best_bid_size = 795;
                        b.best_ask_price = 35879.7;
                        b.best_ask_size = 1;
                        b.updated_ms = kNow;
                    }},
        MessageCase{"TickerSizeAsTextIsNotASize",
                    frame(kTicker, "tickerV2", R"({"bestBidPrice":100.5,"bestBidSize":"7","bestAskSize":0})"),
                    [](LegBook& b, FundingInfo&) {
                        // The size "7" is text and is ignored, so the prefilled 2 stays; an ask
                        // size of 0 likewise leaves the prefilled 4. The bid price is accepted as
                        // a plain number too.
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
                        // The first level of each side also becomes the best price and size, so a
                        // depth frame updates the same four fields as a ticker.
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
                        // A missing side counts as an empty list, but an empty list has no first
                        // level to copy, so the best bid keeps its prefilled 1 and 2.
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
                        // Dropped are the zero price, the one-element level, the bare string, the
                        // null price and the negative size. Kept are [1.5,"2"] and ["1.5",2], as
                        // text or number works in both places, and the level with a third element,
                        // which is ignored. The equal prices are not merged. Asks given as an
                        // object count as empty, so the best ask stays.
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
                        // The open interest value is recomputed from the stored quantity: 2 *
                        // 35879.5 = 71759. The index price in the frame is not taken over, so the
                        // prefilled 9 stays, and neither updated_ms nor oi_updated_ms moves.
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

// One symbol is subscribed by leg A of tab 1, leg B of tab 2 and a tab 9 that the state does not
// hold. A single frame must reach the first two and pass over the third without disturbing them.
TEST(KucoinMarketHandler, WritesEverySubscribedSideAndSkipsRemovedTabs) {
    testkit::TestClock clock(kNow);
    auto t1 = tab(1, "XBTUSDTM", "BTCUSDT");
    auto t2 = tab(2, "ETHUSDTM", "XBTUSDTM");
    // A quantity of 0 next to a value of 42 tells the two outcomes apart: multiplying regardless
    // would turn 42 into 0 * 10.5 = 0.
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
    // The opposite legs have no subscription here, so they must still equal a default book.
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
}

struct LevelsCase {
    const char* json;
    std::vector<BookLevel> levels;
};

// The parser takes the raw text, so it also has to cope with input that is not valid JSON: the
// last case lacks its closing bracket and gives no levels, just like an object or null. Levels
// keep the order they came in, as 3, 1, 2 shows; nothing is sorted.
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

// An empty seed means that the reply must not be used at all, not that one side is missing.
struct SeedCase {
    const char* name;
    json data;
    std::optional<tolvek::KucoinTickerSeed> seed;
};

// A seed needs a positive price on both sides; one missing or zero price rejects the whole reply.
// Sizes are optional: the text "3" and a missing size both become 0 and the seed is still valid.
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
        // Each case supplies only the data part and is wrapped in the reply envelope here, since
        // the reader expects the whole reply.
        const json reply = {{"code", "200000"}, {"data", c.data}};
        EXPECT_EQ(tolvek::read_kucoin_initial_ticker(reply), c.seed) << c.name;
    }
}

using KucoinInitialTickerTest = KucoinVenueTest;

// The REST ticker only fills the gap until the stream delivers, so it must never replace values
// that came from the stream.
TEST_F(KucoinInitialTickerTest, SeedsOnlySidesTheStreamHasNotWritten) {
    tolvek::log::Capture capture;
    auto fresh = tab(1, "XBTUSDTM", "XBTUSDTM");
    auto streamed = tab(2, "XBTUSDTM", "XBTUSDTM");
    // A nonzero updated_ms marks this side as already written; the price of 99 would reveal an
    // overwrite by the reply's 100.5.
    streamed.book_a.updated_ms = 5;
    streamed.book_a.best_bid_price = 99;
    auto state = make_state({fresh, streamed});
    // The envelope is not judged: the values of data count whatever the code says.
    venue.on("GET", "/api/v1/ticker",
             Reply::json(R"({"code":"429000","data":{"bestBidPrice":"100.5","bestBidSize":3,"bestAskPrice":"101",)"
                         R"("bestAskSize":0}})"));
    // Of these four, both legs of tab 1 are seeded, leg A of tab 2 is passed over because it has a
    // time stamp, and tab 8 does not exist.
    const std::vector<Subscriber> subscribers = {{1, A}, {2, A}, {1, B}, {8, A}};
    run(tolvek::fetch_kucoin_initial_ticker(client, "XBTUSDTM", subscribers, state));

    EXPECT_EQ(venue.requests("/api/v1/ticker").at(0).query, "symbol=XBTUSDTM");
    {
        // The lock is held in a block of its own so that it is released before the next fetch,
        // which works on the same state.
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
    // One line is logged per side written, not per request: two seeded sides give a count of 2.
    EXPECT_EQ(capture.count("KuCoin initial ticker (REST fallback): XBTUSDTM bid=100.5 ask=101"), 2u);

    // A reply without an ask writes and logs nothing.
    capture.clear();
    venue.on("GET", "/api/v1/ticker", Reply::json(R"({"code":"200000","data":{"bestBidPrice":"1","bestAskPrice":0}})"));
    // This copies the state; the lock lasts only for this statement and is free again when the
    // fetch runs.
    auto before = *state->lock();
    run(tolvek::fetch_kucoin_initial_ticker(client, "XBTUSDTM", {{1, A}}, state));
    EXPECT_EQ(state->lock()->tabs, before.tabs);
    EXPECT_TRUE(capture.records().empty());

    // Redirects the REST address to a port where no server is expected, so that the request itself
    // fails. Such a failure is logged at debug level and does not come out of the call as an
    // error.
    tolvek::net::endpoints::ScopedOverride closed("KUCOIN_FUTURES_REST", "http://127.0.0.1:1");
    run(tolvek::fetch_kucoin_initial_ticker(client, "XBTUSDTM", {{1, A}}, state));
    EXPECT_TRUE(capture.contains(Level::debug, "KuCoin initial ticker fetch error (XBTUSDTM): "));
}

}  // namespace

// ---- The shared market stream against a fake venue ----

namespace shared_stream {

using namespace std::chrono_literals;
using stream_test::Job;
using tolvek::EngineState;
using tolvek::Shared;

// The fake venue serves its socket on this path, and the token reply must name the same one, or
// the stream would connect to nothing the tests watch.
constexpr const char* kWsPath = "/endpoint";
// A token with characters that must be encoded in the address; it must never reach a log line.
constexpr const char* kToken = "tok+SECRET/42=";
// The percent-encoded form of kToken: + becomes %2B, / becomes %2F and = becomes %3D.
constexpr const char* kEncodedToken = "tok%2BSECRET%2F42%3D";

// The stream takes its socket address from this reply. The pingInterval given here does not set
// the pace in these tests: the first ping is expected after the overridden interval of the
// fixture.
std::string bullet_reply(const std::string& endpoint) {
    return kucoin_test::ok_reply(
        json{{"token", kToken},
             {"instanceServers",
              json::array({json{{"endpoint", endpoint}, {"protocol", "websocket"}, {"pingInterval", 18000}}})}});
}

// Frames are compared as text, which works because nlohmann's default object writes its keys in
// alphabetical order, whatever order they are listed in.
std::string subscribe_text(std::uint64_t id, const std::string& topic, const char* type = "subscribe") {
    return json{{"id", id}, {"privateChannel", false}, {"response", false}, {"topic", topic}, {"type", type}}.dump();
}

// The three subscribe (or unsubscribe) texts of a symbol with ids from `first` on.
std::vector<std::string> market_texts(const std::string& symbol, std::uint64_t first, const char* type = "subscribe") {
    // The order is part of the expectation: ticker, instrument, depth, with consecutive ids. With
    // first = 4 a symbol uses 4, 5 and 6, and the next one starts at 7.
    return {subscribe_text(first, "/contractMarket/tickerV2:" + symbol, type),
            subscribe_text(first + 1, "/contract/instrument:" + symbol, type),
            subscribe_text(first + 2, "/contractMarket/level2Depth50:" + symbol, type)};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Texts [from, from + n) a session received.
std::vector<std::string> texts_of(const testkit::FakeWsSession& session, std::size_t from, std::size_t n) {
    const std::vector<std::string> all = session.texts();
    // With too few texts a single marker is returned instead of reading past the end, so the
    // comparison fails and prints how many had arrived.
    if (all.size() < from + n) return {"<only " + std::to_string(all.size()) + " texts>"};
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                    all.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Returns the value as it stands in the query, without decoding it, so that a test can check the
// encoding itself.
std::string query_value(const std::string& query, const std::string& name) {
    // Walks the parts between ampersands. For "a=1&b=2" and the name b, the first part ends at 3,
    // the search goes on at 4 and returns "2". The name must match from the start of a part, so a
    // longer name ending in it is not taken for it.
    for (std::size_t at = 0; at <= query.size();) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string part = query.substr(at, end - at);
        if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
        at = end + 1;
    }
    return "<absent>";
}

// Member order matters: the REST override needs the venue's address, so the venue is declared
// before it, and members are destroyed in reverse, the job first and the things it uses after it.
struct KucoinSharedStream : testing::Test {
    // The delays are kept apart on purpose: 100 ms to reconnect, 300 ms between pings, 400 ms
    // before a token retry. The elapsed time then tells which of them was applied.
    stream_test::ShortTimings timings{100ms};
    tolvek::stream::ScopedTiming ping{tolvek::kKucoinPingInterval, 300ms};
    tolvek::stream::ScopedTiming token_retry{tolvek::kKucoinTokenRetryDelay, 400ms};
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride rest{"KUCOIN_FUTURES_REST", venue.http_url()};
    tolvek::log::Capture logs;
    // Tab n sits at index n - 1. XBTUSDTM is on several sides, so tests can tell the first and
    // last subscriber of a symbol from those in between.
    std::shared_ptr<Shared<EngineState>> state =
        make_state({tab(1, "XBTUSDTM", "ETHUSDTM"), tab(2, "XBTUSDTM", "XBTUSDTM"), tab(3, "SOLUSDTM", "SOLUSDTM")});
    // Optional so that a test can destroy the sender and thereby close the channel.
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> commands;
    std::stop_source stop;
    std::optional<Job<void>> job;

    KucoinSharedStream() {
        venue.on("POST", "/api/v1/bullet-public", Reply::json(bullet_reply(venue.ws_url() + kWsPath)));
        venue.on("GET", "/api/v1/ticker",
                 Reply::json(kucoin_test::ok_reply(
                     json{{"bestBidPrice", "100"}, {"bestBidSize", 1}, {"bestAskPrice", "101"}, {"bestAskSize", 2}})));
        venue.on_ws_connect(kWsPath, [] { return std::vector<std::string>{R"({"id":"w1","type":"welcome"})"}; });
        // Every ping is answered, as the venue does; acknowledgements are not asked for.
        venue.on_ws_text(kWsPath, [](const std::string& text) {
            // Parsing without exceptions yields a discarded value for bad text, which is not an
            // object and so gets no answer. The numeric id of a ping goes back as text: 7 becomes
            // "7".
            const auto frame = json::parse(text, nullptr, false);
            if (frame.is_object() && frame.value("type", "") == "ping")
                return std::vector<std::string>{
                    json{{"id", std::to_string(frame["id"].get<std::uint64_t>())}, {"type", "pong"}}.dump()};
            return std::vector<std::string>{};
        });
    }
    // The task uses the venue, the state and the HTTP transfers, so it is told to stop and checked
    // to have finished before the transfers are shut down and the members go.
    ~KucoinSharedStream() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
        tolvek::net::shutdown_http_transfers();
    }

    // Commands are put into the channel before the task exists, so the first connect already finds
    // all of them and subscribes them together.
    void start(std::vector<StreamCommand> queued) {
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        // The venue uses TLS with its own certificate, so the stream has to be given that CA to
        // accept the connection.
        tolvek::KucoinStreamOptions options{venue.ca_pem()};
        job.emplace(tolvek::run_kucoin_shared_stream(
            state, tolvek::stream::SharedStreamInput(std::move(rx), stop.get_token()), std::move(options)));
    }
    void send(StreamCommand c) { commands->send(std::move(c)); }
    // Looks for the middle part of the token, which encoding leaves unchanged, so both the plain
    // and the encoded form would be found.
    bool no_line_holds_the_token() const {
        for (const auto& record : logs.records())
            if (record.text.find("SECRET") != std::string::npos) return false;
        return true;
    }
};

TEST_F(KucoinSharedStream, SubscribesThreeTopicsPerSymbolWithRunningIdsThenPings) {
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    // Three commands but two symbols, as XBTUSDTM has two subscribers. ETHUSDTM is expected first
    // on the wire although it was queued second, so the order does not follow the commands.
    start({StreamCommand::subscribe("XBTUSDTM", "", 1, A), StreamCommand::subscribe("ETHUSDTM", "", 1, B),
           StreamCommand::subscribe("XBTUSDTM", "", 2, A)});
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for_texts(6));
    const auto texts = s->texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 6),
              concat(market_texts("ETHUSDTM", 1), market_texts("XBTUSDTM", 4)));
    EXPECT_TRUE(logs.contains(Level::info, "KuCoin shared WS: connected (2 symbols)"));
    EXPECT_FALSE(logs.contains("+subscribe"));  // keys subscribed at connect have no line of their own

    // One token request, one ticker read per symbol.
    EXPECT_EQ(venue.requests("/api/v1/bullet-public").size(), 1u);
    // The ticker reads are not ordered against the subscribe frames or each other, hence the wait
    // and the sort before comparing.
    ASSERT_TRUE(stream_test::wait_until([&] { return venue.requests("/api/v1/ticker").size() == 2; }));
    std::vector<std::string> queries;
    for (const auto& r : venue.requests("/api/v1/ticker")) queries.push_back(r.query);
    std::sort(queries.begin(), queries.end());
    EXPECT_EQ(queries, (std::vector<std::string>{"symbol=ETHUSDTM", "symbol=XBTUSDTM"}));
    ASSERT_TRUE(stream_test::wait_until([&] { return state->lock()->tabs[1].book_a.best_bid_price == 100; }));

    // The first ping one interval after the subscribes, carrying the next id.
    ASSERT_TRUE(s->wait_for_texts(7, 2s));
    // The interval is 300 ms; the bound of 250 ms leaves some slack. Pings draw their ids from the
    // same counter as subscribes, so after six frames the ping carries 7.
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);
    EXPECT_EQ(s->texts()[6], R"({"id":7,"type":"ping"})");

    // Pushes through the socket reach the subscribed sides.
    s->send_text(frame("/contractMarket/tickerV2:ETHUSDTM", "tickerV2",
                       R"({"symbol":"ETHUSDTM","bestBidPrice":"2000","bestBidSize":5,"bestAskPrice":"2001",)"
                       R"("bestAskSize":6,"ts":1})"));
    // ETHUSDTM is leg B of tab 1. The REST ticker offers 100, so 2000 can only have come through
    // the socket.
    EXPECT_TRUE(stream_test::wait_until([&] { return state->lock()->tabs[0].book_b.best_bid_price == 2000; }));
}

TEST_F(KucoinSharedStream, EachConnectTakesAFreshTokenAndConnectIdAndNeverLogsTheToken) {
    start({StreamCommand::subscribe("XBTUSDTM", "", 2, A)});
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(3));
    const std::string q1 = first->upgrade().query;
    EXPECT_EQ(query_value(q1, "token"), kEncodedToken);
    const std::string id1 = query_value(q1, "connectId");
    EXPECT_EQ(id1.size(), 36u) << q1;

    // The venue drops the connection: a new token, a new connect id, every key again from id 1.
    const auto dropped_at = std::chrono::steady_clock::now();
    first->drop();
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second && second->wait_for_texts(3));
    // Slightly below the 100 ms reconnect delay to allow for timer rounding, yet high enough to
    // catch an immediate reconnect.
    EXPECT_GE(std::chrono::steady_clock::now() - dropped_at, 90ms);
    EXPECT_EQ(venue.requests("/api/v1/bullet-public").size(), 2u);
    const std::string id2 = query_value(second->upgrade().query, "connectId");
    EXPECT_EQ(id2.size(), 36u);
    EXPECT_NE(id1, id2);
    EXPECT_EQ(texts_of(*second, 0, 3), market_texts("XBTUSDTM", 1));
    // The line says 3s although the delay is 100 ms here: its text does not follow the override.
    EXPECT_TRUE(logs.contains(Level::warn, "KuCoin shared WS: reconnecting in 3s..."));

    // A close by the venue reconnects the same way.
    second->close();
    auto third = venue.wait_ws(kWsPath, 2);
    ASSERT_TRUE(third && third->wait_for_texts(3));
    EXPECT_EQ(venue.requests("/api/v1/bullet-public").size(), 3u);

    // Connect failures are logged without the address's query.
    venue.on("POST", "/api/v1/bullet-public", Reply::json(bullet_reply("wss://127.0.0.1:1/endpoint")));
    third->drop();
    ASSERT_TRUE(
        stream_test::wait_until([&] { return logs.contains(Level::error, "KuCoin shared WS connect error: "); }));
    EXPECT_TRUE(no_line_holds_the_token());
}

TEST_F(KucoinSharedStream, AFailedTokenRequestIsAskedAgainAfterTheTokenRetryDelay) {
    // The first reply is valid and has a token but an empty server list, which counts as a failed
    // token request; the second one is usable.
    venue.on_sequence("POST", "/api/v1/bullet-public",
                      {Reply::json(kucoin_test::ok_reply(json{{"token", kToken}, {"instanceServers", json::array()}})),
                       Reply::json(bullet_reply(venue.ws_url() + kWsPath))});
    start({StreamCommand::subscribe("XBTUSDTM", "", 2, A)});
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    const auto requests = venue.requests("/api/v1/bullet-public");
    ASSERT_EQ(requests.size(), 2u);
    // The token retry (400 ms here), not the reconnect delay (100 ms here).
    EXPECT_GE(requests[1].arrived - requests[0].arrived, 380ms);
    EXPECT_EQ(logs.count("KuCoin WS token error: KuCoin: no WS endpoint"), 1u);
    EXPECT_TRUE(logs.contains(Level::error, "KuCoin WS token error: KuCoin: no WS endpoint"));
    // No connection was lost, so this path must not pass through the reconnect branch and its
    // message.
    EXPECT_FALSE(logs.contains("reconnecting"));
}

TEST_F(KucoinSharedStream, CommandsWhileDownJoinTheNextConnectAndOnlyFirstAndLastSubscribersGoOnTheWire) {
    // Replaces the fixture's 100 ms for this test, so that there is time to send a command while
    // the stream is down.
    stream_test::ShortTimings slower{400ms};
    tolvek::stream::ScopedTiming no_ping_yet{tolvek::kKucoinPingInterval, 10s};  // ids stay the frames' own
    start({StreamCommand::subscribe("XBTUSDTM", "", 2, A)});
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(3));
    first->close();
    // The command below has to arrive during the delay; this line in the log shows that the stream
    // has entered it.
    ASSERT_TRUE(stream_test::wait_until([&] { return logs.contains("reconnecting in 3s"); }));
    send(StreamCommand::subscribe("ETHUSDTM", "", 1, B));
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second && second->wait_for_texts(6));
    EXPECT_EQ(first->texts().size(), 3u);  // nothing went out on the closed connection
    EXPECT_TRUE(logs.contains("KuCoin shared WS: connected (2 symbols)"));
    EXPECT_EQ(texts_of(*second, 0, 6), concat(market_texts("ETHUSDTM", 1), market_texts("XBTUSDTM", 4)));
    // One read at the first connect and two at the second: a reconnect reads the ticker again for
    // every symbol, including the one already known.
    ASSERT_TRUE(stream_test::wait_until([&] { return venue.requests("/api/v1/ticker").size() == 3; }));

    // A second subscriber of a streamed key sends nothing and reads no ticker.
    send(StreamCommand::subscribe("XBTUSDTM", "", 1, A));
    // A new key while connected: its three frames with the next ids, its line, its ticker read.
    send(StreamCommand::subscribe("SOLUSDTM", "", 3, A));
    ASSERT_TRUE(second->wait_for_texts(9));
    // Ids starting at 7 also prove that the extra XBTUSDTM subscriber before it sent nothing,
    // since a frame for it would have used up some of them.
    EXPECT_EQ(texts_of(*second, 6, 3), market_texts("SOLUSDTM", 7));
    ASSERT_TRUE(
        stream_test::wait_until([&] { return logs.contains(Level::info, "KuCoin shared: +subscribe SOLUSDTM"); }));
    ASSERT_TRUE(stream_test::wait_until([&] { return venue.requests("/api/v1/ticker").size() == 4; }));
    EXPECT_EQ(venue.requests("/api/v1/ticker").back().query, "symbol=SOLUSDTM");
    EXPECT_FALSE(logs.contains("+subscribe XBTUSDTM"));

    // Removing every subscriber of two keys: three unsubscribes each, one line each, in order.
    send(StreamCommand::remove_all(2, A));
    send(StreamCommand::remove_all(1, A));
    send(StreamCommand::remove_all(1, B));
    // Removing tab 2 sends nothing, because leg A of tab 1 still needs XBTUSDTM. The second
    // removal takes its last subscriber and sends ids 10 to 12, the third does the same for
    // ETHUSDTM with 13 to 15, which makes 15 texts in all.
    ASSERT_TRUE(second->wait_for_texts(15));
    EXPECT_EQ(texts_of(*second, 9, 6),
              concat(market_texts("XBTUSDTM", 10, "unsubscribe"), market_texts("ETHUSDTM", 13, "unsubscribe")));
    ASSERT_TRUE(stream_test::wait_until([&] { return logs.contains("KuCoin shared: -unsubscribe ETHUSDTM"); }));
    EXPECT_TRUE(logs.contains(Level::info, "KuCoin shared: -unsubscribe XBTUSDTM"));
    EXPECT_EQ(venue.requests("/api/v1/ticker").size(), 4u);

    // Later pushes of a removed key write nothing (the push behind them shows they were read).
    const auto before = state->lock()->tabs[1].book_a;
    second->send_text(frame("/contractMarket/tickerV2:XBTUSDTM", "tickerV2",
                            R"({"symbol":"XBTUSDTM","bestBidPrice":"7","bestBidSize":5,"bestAskPrice":"8",)"
                            R"("bestAskSize":6,"ts":1})"));
    second->send_text(frame("/contractMarket/tickerV2:SOLUSDTM", "tickerV2",
                            R"({"symbol":"SOLUSDTM","bestBidPrice":"7","bestBidSize":5,"bestAskPrice":"8",)"
                            R"("bestAskSize":6,"ts":1})"));
    ASSERT_TRUE(stream_test::wait_until([&] { return state->lock()->tabs[2].book_a.best_bid_price == 7; }));
    EXPECT_EQ(state->lock()->tabs[1].book_a.best_bid_price, before.best_bid_price);
    EXPECT_NE(state->lock()->tabs[0].book_b.best_bid_price, 7);
}

// A connection can stay open and yet deliver nothing, so the stream has to notice silence by
// itself: the limit is three ping intervals, 3 * 300 = 900 ms.
TEST_F(KucoinSharedStream, AStalledVenueIsDroppedAfterThreePingIntervals) {
    start({StreamCommand::subscribe("XBTUSDTM", "", 2, A)});
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(3));
    const auto stalled_at = std::chrono::steady_clock::now();
    first->stall();
    auto second = venue.wait_ws(kWsPath, 1, 5s);
    ASSERT_TRUE(second && second->wait_for_texts(3));
    // The silence is counted from the last frame, which came a little before the stall began, so
    // the bound lies below 900 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, 800ms);
    EXPECT_TRUE(logs.contains(Level::error, "KuCoin shared WS read error: no frame for 900ms"));
    EXPECT_EQ(venue.requests("/api/v1/bullet-public").size(), 2u);
}

TEST_F(KucoinSharedStream, AClosedCommandChannelEndsTheTaskWhileConnected) {
    start({StreamCommand::subscribe("XBTUSDTM", "", 2, A)});
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    // start() moved the only sender into this member, so resetting it closes the channel; the stop
    // token is not used here.
    commands.reset();
    ASSERT_TRUE(job->finished());
    EXPECT_TRUE(s->wait_closed());
    // The count also relies on the channel being closed before the first ping is due at 300 ms.
    EXPECT_EQ(s->texts().size(), 3u);  // nothing unsubscribed
}

// Goes through the general dispatcher instead of calling the KuCoin stream directly, and
// recognises it by its token request, its socket path and its first subscribe text.
TEST(KucoinSharedDispatch, TheKucoinRowRunsThisStream) {
    stream_test::ShortTimings timings{100ms};
    testkit::FakeVenue venue;  // plain HTTP and WebSocket: the dispatcher adds no CA
    tolvek::net::endpoints::ScopedOverride rest{"KUCOIN_FUTURES_REST", venue.http_url()};
    venue.on("POST", "/api/v1/bullet-public", Reply::json(bullet_reply(venue.ws_url() + kWsPath)));
    auto state = make_state({tab(1, "XBTUSDTM", "XBTUSDTM")});
    EXPECT_EQ(tolvek::shared_stream_loop(tolvek::ExchangeType::KucoinPerp, false), tolvek::SharedStreamLoop::Kucoin);
    auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
    tx.send(StreamCommand::subscribe("XBTUSDTM", "", 1, A));
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> sender(std::move(tx));
    Job<std::expected<void, std::string>> job(
        tolvek::run_shared_market_stream(state, std::move(rx), tolvek::ExchangeType::KucoinPerp, false));
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    EXPECT_EQ(s->texts()[0], market_texts("XBTUSDTM", 1)[0]);
    // The dispatcher is given no stop token here, so closing the channel is how this test ends the
    // task.
    sender.reset();
    ASSERT_TRUE(job.finished());
    // The result is a std::expected, which is true only if the stream ended without an error.
    EXPECT_TRUE(job.done.get());
    // This test does not use the fixture, so it has to shut the transfers down itself, again after
    // the job has finished.
    tolvek::net::shutdown_http_transfers();
}

}  // namespace shared_stream
