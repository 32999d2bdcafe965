/*
 * Tests the shared CoinW market stream from its parts to the running task. Pure checks cover the
 * frames it sends, the handler that writes a push into the subscribed sides of the tabs, and the
 * history of premium samples. The fixture then runs the task against a fake venue: commands enter
 * through a channel, the task reads a key's funding interval over REST, sends the key's frames and
 * hands pushes to the handler. Results are read from the venue's records, the shared state and the
 * log. The last test starts the task through the exchange dispatch.
 */
#include "coinw/stream.hpp"

#include "base/log.hpp"
#include "coinw/rest.hpp"
#include "coinw/ws_protocol.hpp"
#include "coinw_test_support.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "net/channel.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <vector>

namespace {

using stream_test::make_state;
using stream_test::tab;
using tolvek::CoinwPremiumSample;
using tolvek::FundingInfo;
using tolvek::LegBook;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

// Test clocks start here. A push without a time of its own is stamped with the clock, so expected
// values use this constant too.
constexpr std::int64_t kNow = 1'700'000'000'000;
// The side flag of a command: true addresses book_a and funding_a of a tab, false the B side.
constexpr bool A = true;
constexpr bool B = false;

// Frames are compared as text, which fixes the order of their members as well. Symbols are reduced
// to the base coin before they go out, so btc_usdt is sent as BTC. The channel order matters to
// the stream tests below, which read recorded frames in runs of four.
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

    // The override ends in a slash, yet the result has a single slash before perpum, so joining
    // must not double it.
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

// In member order: rate 0.5, next settlement 11, interval 4 hours, two values that the pushes here
// leave alone, and from_ws false. The interval differs from the 8 hours used when none is known,
// so overwriting it is visible.
FundingInfo filled_funding() {
    return FundingInfo{0.5, 11, 4, 0.01, -0.01, false};
}

// Goes through update_subscriptions rather than filling the registry by hand, so the tests do not
// depend on its inner form.
SubscriptionRegistry registry_of(std::initializer_list<StreamCommand> commands) {
    SubscriptionRegistry r;
    for (const auto& c : commands) tolvek::update_subscriptions(r, c);
    return r;
}

// The outer braces are doubled because fmt reads a single one as a placeholder. The extra text is
// put in unchanged before the data member, so it must bring its own trailing comma.
std::string push(std::string_view type, std::string_view pair, std::string_view data, std::string_view extra = "") {
    return fmt::format(R"({{"biz":"futures","type":"{}","channel":"push","pairCode":"{}",{}"data":{}}})", type, pair,
                       extra, data);
}

struct PushCase {
    // Becomes part of the gtest test name, so it must be unique in the suite and hold just
    // letters, digits or underscores.
    std::string name;
    std::string frame;
    // The changes to the filled records of side A; null: none at all.
    std::function<void(LegBook&, FundingInfo&)> expect;
};

// gtest finds this overload through the argument's namespace. Without it a failure would print the
// raw bytes of the case.
void PrintTo(const PushCase& c, std::ostream* os) {
    *os << c.name;
}

class CoinwMarketPush : public testing::TestWithParam<PushCase> {};

// The expected records are the same filled ones with the case's change applied, and whole records
// are compared. A field written by mistake thus fails a case just as a field left out does.
TEST_P(CoinwMarketPush, WritesExactlyTheFieldsItCarries) {
    const auto& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1, "BTC", "BTC");
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    auto other = tab(2, "ETH", "ETH");
    auto state = make_state({t, other});
    // The second tab shows ETH but nothing subscribes it. The registry, not a tab's symbol,
    // decides where a push is written.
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
    // The tab's preset prices 8 and 9 do not count for a sample. That takes a mark and an index
    // received by this handler, and each case sends a single frame.
    EXPECT_TRUE(g->coinw_funding.empty());
}

// Some cases need a second look. In DepthWithoutAnyTimeIsStampedNow the price 0 and the size -1
// are not written, but the push still moves updated_ms. The Pong case carries a complete mark
// price and is ignored because of its event member. BrokenJson has a readable type and pair before
// it breaks off, and still nothing may be written.
INSTANTIATE_TEST_SUITE_P(
    Pushes, CoinwMarketPush,
    testing::Values(
        PushCase{"DepthBestLevelsWithTheDataTime",
                 push("depth", "BTC",
                      R"({"asks":[{"p":"95640.3","m":"0.807"},{"p":"95641","m":"1"}],)"
                      R"("bids":[{"p":95639.9,"m":1.25},{"p":"95639","m":"3"}],"ts":1699999999000})",
                      R"("ts":1699999998000,)"),
                 [](LegBook& b, FundingInfo&) {
                     // The first level of each side counts. The second levels leave no trace, and
                     // depth_asks and depth_bids keep their preset content. Prices and sizes may
                     // come as text or as numbers.
                     b.best_ask_price = 95640.3;
                     b.best_ask_size = 0.807;
                     b.best_bid_price = 95639.9;
                     b.best_bid_size = 1.25;
                     // Both the frame and its data carry a time here, 1699999998000 and
                     // 1699999999000; the one in the data wins.
                     b.updated_ms = 1'699'999'999'000;
                 }},
        PushCase{"DepthPriceWithoutSizeKeepsTheSize",
                 push("depth", "btc", R"({"bids":[{"p":"95000"}],"asks":[]})", R"("ts":"1699999998000",)"),
                 [](LegBook& b, FundingInfo&) {
                     // The pair code came in lower case and still reaches BTC. The level has no
                     // size, so the bid size stays 2, and the empty ask list leaves the ask as it
                     // was.
                     b.best_bid_price = 95000;
                     // Without a time in the data the frame's own one is used, here given as text.
                     b.updated_ms = 1'699'999'998'000;
                 }},
        PushCase{"DepthWithoutAnyTimeIsStampedNow", push("depth", "BTC", R"({"asks":[{"p":"0","m":"-1"}]})"),
                 [](LegBook& b, FundingInfo&) { b.updated_ms = kNow; }},
        PushCase{"FundingKeepsTheSettlementWhenNtIsZero", push("funding_rate", "BTC", R"({"r":"-0.00012","nt":0})"),
                 [](LegBook& b, FundingInfo& f) {
                     // A funding push also moves this book time, although the open interest values
                     // stay the same.
                     b.oi_updated_ms = kNow;
                     f.rate = -0.00012;
                     f.from_ws = true;
                     // No interval was set on this handler, so 8 hours replace the preset 4.
                     f.interval_hours = 8;
                 }},
        PushCase{"FundingWithSettlement", push("funding_rate", "BTC", R"({"r":0,"nt":"1700003600000"})"),
                 [](LegBook& b, FundingInfo& f) {
                     b.oi_updated_ms = kNow;
                     // A rate of 0 is a real rate and is written, whereas a mark price of 0 is
                     // dropped.
                     f.rate = 0;
                     f.from_ws = true;
                     f.next_settlement_ms = 1'700'003'600'000;
                     f.interval_hours = 8;
                 }},
        PushCase{"MarkBeforeAnyIndexRecordsNoSample", push("mark_price", "BTC", R"({"p":"95100.5"})"),
                 [](LegBook& b, FundingInfo&) {
                     b.mark_price = 95100.5;
                     // A mark push also sets this flag; an index push changes the price alone.
                     b.mark_price_from_ws = true;
                 }},
        PushCase{"IndexBeforeAnyMark", push("index_price", "BTC", R"({"p":95000})"),
                 [](LegBook& b, FundingInfo&) { b.index_price = 95000; }},
        PushCase{"DataBeforeTypeAndPair",
                 R"({"data":{"p":"96000"},"channel":"push","type":"mark_price","pairCode":"BTC"})",
                 [](LegBook& b, FundingInfo&) {
                     // The data stands before the type and the pair in this frame, so the handler
                     // must not count on the order of members.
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

// The push has to reach side A of tab 1 and side B of tab 2 and leave their other sides at the
// defaults. The subscription of a tab that no longer exists must be passed over without stopping
// the others.
TEST(CoinwMarketHandler, EverySubscribedSideIsWrittenAndTheKnownIntervalIsUsed) {
    testkit::TestClock clock(kNow);
    auto state = make_state({tab(1, "BTC", "ETH"), tab(2, "BTC", "BTC")});
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A), StreamCommand::subscribe("BTC", "", 2, B),
                                 StreamCommand::subscribe("BTC", "", 3, A)});  // tab 3 is gone
    tolvek::CoinwMarketHandler handler;
    EXPECT_FALSE(handler.has_interval("BTC"));
    // An interval of 0 means unknown and is not stored.
    handler.set_interval("BTC", 0);
    EXPECT_FALSE(handler.has_interval("BTC"));
    handler.set_interval("BTC", 4);
    EXPECT_EQ(handler.interval("BTC"), std::optional<std::uint64_t>(4));

    handler.handle_text(push("funding_rate", "BTC", R"({"r":"0.0001","nt":1700003600000})"), registry, *state);
    auto g = state->lock();
    // The interval is the 4 set above, not the fallback of 8 hours.
    const FundingInfo expected{0.0001, 1'700'003'600'000, 4, 0, 0, true};
    EXPECT_EQ(g->tabs[0].funding_a, expected);
    EXPECT_EQ(g->tabs[1].funding_b, expected);
    EXPECT_EQ(g->tabs[0].funding_b, FundingInfo{});
    EXPECT_EQ(g->tabs[1].funding_a, FundingInfo{});
    EXPECT_EQ(g->tabs[0].book_a.oi_updated_ms, static_cast<std::uint64_t>(kNow));
}

// A sample needs both prices, so the mark alone records nothing and the index that follows
// completes the first one.
TEST(CoinwMarketHandler, MarkAndIndexTogetherGiveOnePremiumSampleAtTheMessageTime) {
    testkit::TestClock clock(kNow);
    auto state = make_state({tab(1, "BTC", "BTC")});
    auto registry = registry_of({StreamCommand::subscribe("BTC", "", 1, A)});
    tolvek::CoinwMarketHandler handler;
    handler.handle_text(push("mark_price", "BTC", R"({"p":"101","ts":1699999990000})"), registry, *state);
    EXPECT_TRUE(state->lock()->coinw_funding.empty());
    handler.handle_text(push("index_price", "BTC", R"({"p":"100","ts":1699999995000})"), registry, *state);
    {
        // The inner block gives up the lock before the next push is handled, because the handler
        // has to write to the same state.
        auto g = state->lock();
        ASSERT_EQ(g->coinw_funding.count("BTC"), 1u);
        const auto& samples = g->coinw_funding.at("BTC");
        ASSERT_EQ(samples.size(), 1u);
        // The sample takes the time of the push that completed the pair, not that of the earlier
        // mark or of the clock.
        EXPECT_EQ(samples[0].ms, 1'699'999'995'000u);
        // The premium is the distance of the mark from the index, divided by the index: (101 -
        // 100) / 100 = 0.01.
        EXPECT_DOUBLE_EQ(samples[0].premium, 0.01);
        EXPECT_EQ(g->tabs[0].book_a.mark_price, 101);
        EXPECT_EQ(g->tabs[0].book_a.index_price, 100);
    }
    // 61 s later by the venue's stamp: a new sample; the mark's newest index is used.
    clock.set(kNow + 66'000);
    // The stamp is 10 s behind the clock just set. The index is still the 100 received before, so
    // the premium is (99 - 100) / 100 = -0.01.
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

// A time more than 60 s away from the clock, in either direction, is dropped. Otherwise a time
// less than 60 s after the newest sample replaces that sample, and a later one is appended. With
// the newest at now - 59999 the gap is 59999 ms and it is replaced; at now - 60000 the new one is
// appended. A dropped sample must not leave an empty list behind for its key.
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
        // With nothing before, the key stays out of the map instead of getting an empty list. That
        // way list_exists shows whether the call itself created one.
        if (!c.before.empty()) history["BTC"].assign(c.before.begin(), c.before.end());
        tolvek::record_coinw_premium_sample(history, "BTC", c.time, 0.5);
        // Uses count because operator[] would create the very list that is looked for.
        EXPECT_EQ(history.count("BTC") == 1, c.list_exists) << c.name;
        if (c.list_exists) {
            const std::deque<CoinwPremiumSample> expected(c.after.begin(), c.after.end());
            EXPECT_EQ(history["BTC"], expected) << c.name;
        }
    }

    std::map<std::string, std::deque<CoinwPremiumSample>> full;
    // Fills the list up to its limit with samples 60 s apart; the last index gives now - 60000.
    // The new sample at now is then exactly 60 s later and is appended, so the length limit is
    // tested and not a replacement. Each premium holds its index, which shows afterwards which
    // sample went.
    for (std::uint64_t i = 0; i < tolvek::kCoinwPremiumHistoryLimit; ++i)
        full["BTC"].push_back({now - 60'000 * (tolvek::kCoinwPremiumHistoryLimit - i), static_cast<double>(i)});
    tolvek::record_coinw_premium_sample(full, "BTC", now, 0.5);
    ASSERT_EQ(full["BTC"].size(), tolvek::kCoinwPremiumHistoryLimit);
    EXPECT_EQ(full["BTC"].front().premium, 1.0);  // the oldest went
    EXPECT_EQ(full["BTC"].back(), (CoinwPremiumSample{now, 0.5}));
}

// ---- The stream task against a fake venue ----

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using testkit::Reply;

const std::string kWsPath(tolvek::kCoinwWsPath);
// The ping test finds pings by comparing whole texts, so this must match the frame that is sent
// byte for byte.
const std::string kPing = R"({"event":"ping"})";
constexpr const char* kInstrumentsPath = "/v1/perpum/instruments";

// A vector can be joined, sliced and compared with the recorded texts, which the fixed array
// cannot.
std::vector<std::string> frames(const std::array<std::string, 4>& four) {
    return {four.begin(), four.end()};
}
std::vector<std::string> subs(std::string_view key) {
    return frames(tolvek::coinw_market_subscribe_frames(key));
}
std::vector<std::string> unsubs(std::string_view key) {
    return frames(tolvek::coinw_market_unsubscribe_frames(key));
}
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// A start past the last text gives an empty list and a run that is too long is cut short. With 6
// texts, from 4 and n 4, the result is texts 4 and 5. A recording that is too short thus shows up
// as an unequal comparison and not as a read past the end.
std::vector<std::string> slice(const std::vector<std::string>& texts, std::size_t from, std::size_t n) {
    if (from >= texts.size()) return {};
    return {texts.begin() + static_cast<std::ptrdiff_t>(from),
            texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), from + n))};
}

// The keys of texts[from..] read as runs of four "sub" frames, sorted: at a connect keys go out in
// the registry's own order, each key's four frames together and in channel order.
std::vector<std::string> subscribed_keys(const std::vector<std::string>& texts, std::size_t from = 0) {
    std::vector<std::string> keys;
    for (std::size_t i = from; i < texts.size(); i += 4) {
        // The last argument turns exceptions off: unreadable text gives a discarded value, which
        // is no object, and the key becomes "<bad frame>".
        const auto frame = nlohmann::json::parse(texts[i], nullptr, false);
        const std::string key = frame.is_object() ? frame["params"].value("pairCode", "<none>") : "<bad frame>";
        // The expected run is built from the key of its first frame, so the other three must name
        // the same pair. A lost or additional frame shifts the runs after it and fails here.
        EXPECT_EQ(slice(texts, i, 4), subs(key)) << "frames from " << i;
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}
using Keys = std::vector<std::string>;

// Runs the stream task against a fake venue. The order of the members matters: the venue exists
// before the overrides that take its addresses, and job comes last, so it is destroyed first,
// while the state, the venue and the shortened timings it works with still exist. A test that
// needs another timing sets a scoped one of its own on top.
struct CoinwSharedStream : testing::Test {
    // The real wait before a new connection. The log line says 3s whatever is set here.
    tolvek::stream::ScopedTiming reconnect{tolvek::kCoinwReconnectDelay, 150ms};
    // Takes the random part out of the waits, so that a test can check a lower bound.
    tolvek::stream::ScopedRatio jitter{tolvek::stream::kBackoffJitter, 0.0};
    tolvek::stream::ScopedTiming quiet{tolvek::kCoinwPingInterval, 10s};  // a test that counts pings shortens it
    tolvek::stream::ScopedTiming pace{tolvek::stream::kPacingWindow, 50ms};
    testkit::TestClock clock{kNow};
    // What reached the venue, in arrival order: "GET <query>" for an instruments request, the text
    // of every frame. It comes before the venue, whose handlers write it, so that it outlives the
    // venue's thread.
    mutable std::mutex mutex;
    std::vector<std::string> events;
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    // Without these two overrides the task would turn to the usual endpoints instead of the fake
    // venue.
    tolvek::net::endpoints::ScopedOverride ws{tolvek::kCoinwWsEndpoint, venue.ws_url()};
    tolvek::net::endpoints::ScopedOverride rest{tolvek::kCoinwRestEndpoint, venue.http_url()};
    tolvek::log::Capture logs;
    // Tab 2 shows BTC on its B side, which the first test leaves unsubscribed to see that BTC
    // pushes do not reach it.
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state =
        make_state({tab(1, "BTC", "BTC"), tab(2, "ETH", "BTC")});
    // Holds the one sender of the command channel. It is optional so that finish can drop it.
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> commands;
    std::stop_source stop;
    std::optional<Job<void>> job;

    // The handler records each frame and answers nothing. Pings stay without a pong unless a test
    // sets a handler of its own.
    CoinwSharedStream() {
        venue.on_ws_text(kWsPath, [this](const std::string& text) {
            record(text);
            return std::vector<std::string>{};
        });
    }
    // Ends the task in tests that do not call finish, and in those that returned early from a
    // failed ASSERT. job is empty if start was not reached.
    ~CoinwSharedStream() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
        // Comes after the task has ended, so that the task cannot begin another transfer.
        tolvek::net::shutdown_http_transfers();
    }
    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so the caller can compare it while further events
    // arrive.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex);
        return events;
    }
    // Instruments answers by key: settledPeriod of each (0: the venue gives none).
    void answer_intervals(std::map<std::string, int> hours) {
        // The map is captured by value because the handler is called long after this function has
        // returned.
        venue.on("GET", kInstrumentsPath, [this, hours](const testkit::RecordedRequest& request) {
            // Recorded before the reply is given, so a request stands ahead of the frames that the
            // task sends after reading the answer.
            record("GET " + request.query);
            // Takes all that follows the first equals sign, so it relies on the name being the
            // single parameter. Without an equals sign, npos + 1 wraps to 0 and the whole query is
            // used.
            const std::string name = request.query.substr(request.query.find('=') + 1);
            const auto it = hours.find(name);
            const nlohmann::json data =
                nlohmann::json::array({{{"name", name}, {"settledPeriod", it == hours.end() ? 0 : it->second}}});
            return Reply::json(nlohmann::json{{"code", 0}, {"data", data}, {"msg", ""}}.dump());
        });
    }
    // Compares the whole query, so a request with a further parameter would not be counted.
    std::size_t requests_for(std::string_view name) const {
        const auto all = venue.requests(kInstrumentsPath);
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const testkit::RecordedRequest& r) {
            return r.query == "name=" + std::string(name);
        }));
    }
    // The commands are in the channel before the task exists, so their keys are subscribed as part
    // of the connect rather than as keys that join later.
    void start(std::vector<StreamCommand> queued) {
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        tolvek::CoinwStreamConnect connect;
        // The venue speaks TLS with its own certificate authority. The websocket and the HTTP
        // client are configured separately, so each has to be given it.
        connect.ws.extra_ca_pem = venue.ca_pem();
        connect.http.extra_ca_pem = venue.ca_pem();
        job.emplace(tolvek::run_coinw_shared_stream(
            state, tolvek::stream::SharedStreamInput(std::move(rx), stop.get_token()), std::move(connect)));
    }
    // Dropping the only sender ends the task while it is connected.
    void finish() {
        commands.reset();
        EXPECT_TRUE(job->finished());
    }
};

TEST_F(CoinwSharedStream, ANewKeyReadsItsIntervalThenSendsFourFramesAndAKnownKeySendsNothing) {
    answer_intervals({{"BTC", 4}, {"ETH", 1}});
    start({});
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s);
    // Waiting for the connect with 0 symbols makes sure that the next command meets an open
    // connection. Sent earlier, BTC could be subscribed with the connect, which logs no line for
    // the key.
    ASSERT_TRUE(
        wait_until([&] { return logs.contains(tolvek::log::Level::info, "CoinW shared WS connected (0 symbols)"); }));

    commands->send(StreamCommand::subscribe("BTC", "", 1, A));
    ASSERT_TRUE(s->wait_for_texts(4));
    ASSERT_TRUE(wait_until([&] { return logs.contains("CoinW shared +subscribe BTC"); }));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "CoinW shared +subscribe BTC"));
    // The session's texts and the events list are separate records, so four texts do not prove
    // that the list is complete: one request and four frames.
    ASSERT_TRUE(wait_until([&] { return seen().size() >= 5; }));
    EXPECT_EQ(seen(), joined({{"GET name=BTC"}, subs("BTC")}));

    // The same key for another side: no request and no frame. Commands are applied in order, so
    // the next key's request and frames show that nothing came before them.
    commands->send(StreamCommand::subscribe("BTC", "", 1, B));
    commands->send(StreamCommand::subscribe("ETH", "", 2, A));
    ASSERT_TRUE(s->wait_for_texts(8));
    ASSERT_TRUE(wait_until([&] { return seen().size() >= 10; }));
    // BTC's request and frames are events 0 to 4. If the second BTC subscription had sent
    // something, ETH's request could not be event 5.
    EXPECT_EQ(slice(seen(), 5, 5), joined({{"GET name=ETH"}, subs("ETH")}));
    EXPECT_EQ(requests_for("BTC"), 1u);
    EXPECT_EQ(logs.count("CoinW shared +subscribe BTC"), 1u);

    // A push now reaches both sides of the key; the funding carries the instrument's interval.
    s->send_text(push("depth", "BTC", R"({"bids":[{"p":"95000","m":"2"}],"asks":[{"p":"95001","m":"3"}]})",
                      R"("ts":1700000000100,)"));
    s->send_text(push("funding_rate", "BTC", R"({"r":"0.0001","nt":1700003600000})"));
    s->send_text(push("funding_rate", "ETH", R"({"r":"0.0002","nt":1700003600000})"));
    // Pushes arrive in the order sent. Once the last one, ETH's funding, is in the state, the two
    // BTC pushes before it have been handled as well.
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[1].funding_a.interval_hours == 1; }));
    {
        auto g = state->lock();
        for (const LegBook* book : {&g->tabs[0].book_a, &g->tabs[0].book_b}) {
            EXPECT_EQ(book->best_bid_price, 95000);
            EXPECT_EQ(book->best_ask_size, 3);
            EXPECT_EQ(book->updated_ms, 1'700'000'000'100u);
        }
        EXPECT_EQ(g->tabs[0].funding_a.interval_hours, 4u);
        EXPECT_EQ(g->tabs[0].funding_b.interval_hours, 4u);
        EXPECT_EQ(g->tabs[1].book_b, LegBook{});  // side B of tab 2 subscribed nothing
    }
    finish();
    EXPECT_EQ(venue.requests(kInstrumentsPath).size(), 2u);
}

// A key is given up when its last side goes, not with the first remove_all. The venue then gets
// unsubscribe frames for that key, and the interval already read stays known for a later
// subscription.
TEST_F(CoinwSharedStream, TheLastRemoveAllOfAKeyUnsubscribesItAloneAndItsIntervalStays) {
    answer_intervals({{"BTC", 4}, {"ETH", 8}});
    start({StreamCommand::subscribe("BTC", "", 1, A), StreamCommand::subscribe("BTC", "", 1, B),
           StreamCommand::subscribe("ETH", "", 2, A)});
    auto s = venue.wait_ws(kWsPath);
    // The three subscriptions are two keys, so 8 frames go out and not 12.
    ASSERT_TRUE(s && s->wait_for_texts(8));
    EXPECT_EQ(subscribed_keys(slice(s->texts(), 0, 8)), (Keys{"BTC", "ETH"}));
    EXPECT_FALSE(logs.contains("+subscribe"));  // keys subscribed at a connect are not logged one by one

    commands->send(StreamCommand::remove_all(1, A));  // side B of tab 1 still wants BTC
    commands->send(StreamCommand::remove_all(1, B));
    commands->send(StreamCommand::remove_all(1, B));  // nothing left to drop
    ASSERT_TRUE(s->wait_for_texts(12));
    ASSERT_TRUE(wait_until([&] { return logs.contains("CoinW shared -unsubscribe BTC"); }));
    // The four new texts all belong to BTC; ETH stays subscribed.
    EXPECT_EQ(slice(s->texts(), 8, 4), unsubs("BTC"));

    // BTC again: its interval is known, so only the frames go out.
    commands->send(StreamCommand::subscribe("BTC", "", 2, B));
    ASSERT_TRUE(s->wait_for_texts(16));
    ASSERT_TRUE(wait_until([&] { return logs.contains("CoinW shared +subscribe BTC"); }));
    finish();
    // Counted after the task has ended, so that a late frame would be noticed.
    ASSERT_EQ(s->texts().size(), 16u);
    // The new subscription follows directly on the unsubscribe frames, so the remove_all that
    // found nothing to drop sent none.
    EXPECT_EQ(slice(s->texts(), 8, 8), joined({unsubs("BTC"), subs("BTC")}));
    EXPECT_EQ(logs.count("-unsubscribe"), 1u);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "CoinW shared -unsubscribe BTC"));
    EXPECT_EQ(requests_for("BTC"), 1u);
    EXPECT_EQ(requests_for("ETH"), 1u);
}

TEST_F(CoinwSharedStream, PingsEveryIntervalFromTheSubscribesOnAndPongsChangeNothing) {
    tolvek::stream::ScopedTiming fast{tolvek::kCoinwPingInterval, 200ms};
    answer_intervals({{"BTC", 4}});
    auto arrivals = std::make_shared<coinw_test::TextArrivals>();
    // Takes the place of the fixture's handler on this path: pings now get a pong, and events
    // stays empty of frames.
    venue.on_ws_text(kWsPath, [arrivals](const std::string& text) {
        arrivals->add(text);
        return text == kPing ? std::vector<std::string>{R"({"event":"pong"})"} : std::vector<std::string>{};
    });
    start({StreamCommand::subscribe("BTC", "", 1, A)});
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(6, 3s));
    EXPECT_EQ(slice(s->texts(), 0, 6), joined({subs("BTC"), {kPing, kPing}}));
    // The arrival times are filled in by the handler, so the second ping is awaited there before
    // its time is read below.
    ASSERT_TRUE(wait_until([&] { return arrivals->at(kPing, 1).has_value(); }));
    // The last of the four subscribe frames, from which the first ping interval is measured.
    const auto subscribed = arrivals->at(subs("BTC")[3]);
    ASSERT_TRUE(subscribed);
    // A ping that waits its interval, give or take the scheduling of a loaded machine (an early one
    // would come within milliseconds).
    EXPECT_GE(*arrivals->at(kPing) - *subscribed, 150ms);
    EXPECT_GE(*arrivals->at(kPing, 1) - *arrivals->at(kPing), 150ms);
    // Answered pings keep the connection alive past three intervals.
    ASSERT_TRUE(s->wait_for_texts(8, 2s));
    finish();
    EXPECT_EQ(venue.ws_sessions(kWsPath).size(), 1u);
    EXPECT_FALSE(logs.contains("reconnecting"));
    EXPECT_EQ(state->lock()->tabs[0].book_a, LegBook{});
}

TEST_F(CoinwSharedStream, AfterACloseItWaitsAndSubscribesEveryKeyAgainWithTheKeysOfTheWait) {
    // Longer than the fixture's 150 ms, to leave time for the SOL command to arrive during the
    // wait.
    tolvek::stream::ScopedTiming slower{tolvek::kCoinwReconnectDelay, 400ms};
    answer_intervals({{"BTC", 4}, {"SOL", 2}});  // ETH's instrument gives no interval
    start({StreamCommand::subscribe("BTC", "", 1, A), StreamCommand::subscribe("ETH", "", 2, A)});
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(8));
    EXPECT_TRUE(logs.contains("CoinW shared WS connected (2 symbols)"));

    const auto closed_at = std::chrono::steady_clock::now();
    first->close();
    ASSERT_TRUE(
        wait_until([&] { return logs.contains(tolvek::log::Level::warn, "CoinW shared WS reconnecting in 3s..."); }));
    // Applied while disconnected, sent by nobody then, subscribed with the others after the connect.
    commands->send(StreamCommand::subscribe("SOL", "", 1, B));

    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second);
    // The bound lies a little under the 400 ms delay. The start was taken before the close, so the
    // measured span covers the whole wait.
    EXPECT_GE(second->upgrade().arrived - closed_at, 380ms);
    ASSERT_TRUE(second->wait_for_texts(12));
    ASSERT_TRUE(wait_until([&] { return logs.contains("CoinW shared WS connected (3 symbols)"); }));
    finish();
    EXPECT_EQ(subscribed_keys(first->texts()), (Keys{"BTC", "ETH"}));
    EXPECT_EQ(subscribed_keys(second->texts()), (Keys{"BTC", "ETH", "SOL"}));
    // At a connect too, a key's interval is read before its frames go out.
    ASSERT_TRUE(wait_until([&] { return seen().size() >= 23; }));  // 3 requests, 20 frames
    const auto events_seen = seen();
    // Requests and frames share one list, so positions in it show which came first. Each key is
    // compared with its own request, as the order among the keys is not fixed.
    const auto get_sol = std::find(events_seen.begin(), events_seen.end(), "GET name=SOL");
    const auto sub_sol = std::find(events_seen.begin(), events_seen.end(), subs("SOL")[0]);
    EXPECT_LT(get_sol - events_seen.begin(), sub_sol - events_seen.begin());
    // Needed beside the comparison above: if the frame were absent, its end position would lie
    // behind the request and the comparison would pass.
    EXPECT_NE(sub_sol, events_seen.end());
    // Intervals are read again only for keys still without one.
    EXPECT_EQ(requests_for("BTC"), 1u);
    // ETH was answered with 0, which is not kept as an interval, so the second connect asks for it
    // again.
    EXPECT_EQ(requests_for("ETH"), 2u);
    EXPECT_EQ(requests_for("SOL"), 1u);
    EXPECT_EQ(logs.count("reconnecting in"), 1u);
    EXPECT_FALSE(logs.contains("+subscribe"));
    EXPECT_FALSE(logs.contains("read error"));  // a close is no error
}

// A failed interval request may delay a subscription but must not prevent it. Each key waits out
// one time-out of 250 ms, then its frames are sent, and funding pushes for it fall back to 8
// hours.
TEST_F(CoinwSharedStream, AHungIntervalRequestTimesOutAndTheKeyIsSubscribedAndFundedAt8h) {
    tolvek::stream::ScopedTiming bound{tolvek::kCoinwIntervalRequestTimeout, 250ms};
    venue.on("GET", kInstrumentsPath, Reply::no_answer());
    // Stamped before the stream starts, so before the request's time-out starts: the frames cannot
    // come sooner than the time-out after it, however late this thread sees them.
    const auto started = std::chrono::steady_clock::now();
    start({StreamCommand::subscribe("BTC", "", 1, A)});
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s);
    ASSERT_TRUE(venue.wait_for_requests(1));
    ASSERT_TRUE(s->wait_for_texts(4));
    EXPECT_EQ(s->texts(), subs("BTC"));
    // The frames waited for the request's time-out (frames sent at once would come within
    // milliseconds).
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

    // A key that joins while connected waits for its own request the same way.
    const auto asked = std::chrono::steady_clock::now();
    commands->send(StreamCommand::subscribe("ETH", "", 2, A));
    ASSERT_TRUE(s->wait_for_texts(8));
    // The start was taken before the command was sent, so the span includes the complete time-out
    // of ETH's request.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 250ms);
    EXPECT_EQ(slice(s->texts(), 4, 4), subs("ETH"));
    ASSERT_TRUE(wait_until([&] { return logs.contains("CoinW shared +subscribe ETH"); }));

    s->send_text(push("funding_rate", "BTC", R"({"r":"0.0003","nt":1700003600000})"));
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].funding_a.from_ws; }));
    EXPECT_EQ(state->lock()->tabs[0].funding_a.interval_hours, 8u);
    finish();
    // One request for BTC and one for ETH: a request that timed out is not repeated while the
    // connection lasts.
    EXPECT_EQ(venue.requests(kInstrumentsPath).size(), 2u);
}

// A refused upgrade logs an error for each attempt, but neither the connected nor the reconnecting
// line. The test does not call finish, because dropping the sender ends the task while it is
// connected and here it does not get that far; the destructor's stop request ends it.
TEST_F(CoinwSharedStream, ConnectFailuresAreLoggedAndRetriedWithoutTheReconnectLine) {
    venue.refuse_ws(kWsPath, Reply::text("busy", 503));
    start({StreamCommand::subscribe("BTC", "", 1, A)});
    // The second error is the proof that the task tried again after the first.
    ASSERT_TRUE(wait_until([&] { return logs.count("CoinW shared WS connect error: ") >= 2; }));
    for (const auto& record : logs.records())
        if (record.text.starts_with("CoinW shared WS connect error: ")) {
            EXPECT_EQ(record.level, tolvek::log::Level::error);
            EXPECT_EQ(record.target, tolvek::kCoinwLogTarget);
        }
    EXPECT_FALSE(logs.contains("reconnecting"));
    EXPECT_FALSE(logs.contains("connected ("));
}

// The read limit follows the ping interval: three times 100 ms here. Sending pings does not extend
// it, as only frames from the venue count.
TEST_F(CoinwSharedStream, ASilentVenueIsAFailedReadAfterThreePingIntervals) {
    tolvek::stream::ScopedTiming fast{tolvek::kCoinwPingInterval, 100ms};
    answer_intervals({{"BTC", 4}});
    start({StreamCommand::subscribe("BTC", "", 1, A)});
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(4));
    // The fake answers no ping: three intervals later the stream gives up and connects again (the
    // log line below names the shortened limit, so the venue's 30 s did not close it).
    EXPECT_TRUE(first->wait_closed());
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second && second->wait_for_texts(4));
    // Only the first four texts are compared, because at this short interval pings may already
    // follow them.
    EXPECT_EQ(slice(second->texts(), 0, 4), subs("BTC"));
    // The limit in whole seconds: 0 with the shortened interval, 30 with the venue's.
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error, "CoinW shared WS read error: no frame for 0s"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "CoinW shared WS reconnecting in 3s..."));
}

TEST_F(CoinwSharedStream, AReadErrorIsLoggedAndTheStreamConnectsAgain) {
    answer_intervals({{"BTC", 4}});
    start({StreamCommand::subscribe("BTC", "", 1, A)});
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(4));
    // The explicit length keeps the zero byte; a string built from the literal alone would end
    // before it.
    first->send_raw(std::string("\x8f\x00", 2));  // a frame with a reserved opcode
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second && second->wait_for_texts(4));
    // The whole recording can be compared here, since the fixture's ping interval of 10 s keeps
    // pings out of it.
    EXPECT_EQ(second->texts(), subs("BTC"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error, "CoinW shared WS read error: "));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "CoinW shared WS reconnecting in 3s..."));
    finish();
}

// Starts the task by exchange type through run_shared_market_stream instead of calling it
// directly. The venue runs without TLS here, as this call passes no connect options that could
// carry a certificate.
TEST(CoinwSharedDispatch, TheCoinwRowRunsTheStreamTaskOnItsChannel) {
    stream_test::ShortTimings timings{50ms};
    tolvek::stream::ScopedTiming quiet{tolvek::kCoinwPingInterval, 10s};
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride ws{tolvek::kCoinwWsEndpoint, venue.ws_url()};
    // No venue is expected to listen at this address, so the interval request fails and the frames
    // must go out without an interval.
    tolvek::net::endpoints::ScopedOverride rest{tolvek::kCoinwRestEndpoint, "http://127.0.0.1:1"};
    auto state = make_state({tab(1, "BTC", "BTC")});
    auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
    tx.send(StreamCommand::subscribe("BTC", "", 1, A));
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> sender(std::move(tx));
    Job<std::expected<void, std::string>> job(
        tolvek::run_shared_market_stream(state, std::move(rx), tolvek::ExchangeType::CoinW, false));
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(4));
    EXPECT_EQ(s->texts(), subs("BTC"));
    // Dropping the sender closes the channel. The connected task then has to end by itself and
    // report success.
    sender.reset();
    ASSERT_TRUE(job.finished());
    const auto result = job.done.get();
    EXPECT_TRUE(result) << result.error();
    tolvek::net::shutdown_http_transfers();
}

}  // namespace
