/*
 * Checks how Grvt ticker frames reach the tabs that subscribed to them, and how the shared stream
 * task keeps its connection and subscriptions. The first tests give the market handler a frame, a
 * subscription registry and an engine state, and compare whole records afterwards. The later ones
 * run the task against a local fake venue: commands sent through a channel change the registry,
 * the registry decides what is sent at connect and on each change, and a lost connection leads to
 * a new one that subscribes everything again. Endpoint overrides and shortened timings must be set
 * before the task starts.
 */
#include "grvt/stream.hpp"

#include "base/log.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "grvt/rest.hpp"
#include "net/endpoints.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>

namespace {

using namespace std::chrono_literals;
using stream_test::make_state;
using stream_test::tab;
using tolvek::EngineState;
using tolvek::FundingInfo;
using tolvek::LegBook;
using tolvek::Shared;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

constexpr std::int64_t kNow = 1'700'000'000'000;
// Names for the last argument of the subscription commands: A subscriptions are written to
// `book_a` and `funding_a`, B ones to `book_b` and `funding_b`.
constexpr bool A = true;
constexpr bool B = false;
const std::string kBtc = "BTC_USDT_Perp";

// Every number is set to something other than zero, so a field the handler clears or overwrites by
// mistake shows up when the whole record is compared.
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

// Also filled throughout: a frame without funding data must leave exactly these values behind.
FundingInfo filled_funding() {
    return FundingInfo{0.5, 11, 8, 0.01, -0.01, false};
}

// Goes through update_subscriptions and does not fill the registry by hand, so it has the shape
// that real commands would give it.
SubscriptionRegistry registry_of(std::initializer_list<StreamCommand> commands) {
    SubscriptionRegistry r;
    for (const auto& c : commands) tolvek::update_subscriptions(r, c);
    return r;
}

struct FrameCase {
    std::string name;
    std::string frame;
    // Changes to the filled records besides the top of book; null: the frame changes nothing.
    std::function<void(LegBook&, FundingInfo&)> expect;
    // The top of book is replaced as a whole. A side or size the frame does not carry is expected
    // as 0, not as the value from filled_book().
    double bid = 0, bid_size = 0, ask = 0, ask_size = 0;
};

class GrvtTickerFrame : public testing::TestWithParam<FrameCase> {};

// Works out the expected records from the same starting values as the state, applies the case's
// changes, and compares everything, including the depth lists that a ticker must not touch.
TEST_P(GrvtTickerFrame, WritesExactlyWhatTheFrameCarries) {
    const FrameCase& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1, kBtc, "BTCUSDT");
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    auto state = make_state({t});
    const auto registry = registry_of({StreamCommand::subscribe(kBtc, "", 1, A)});
    tolvek::GrvtMarketHandler handler;
    handler.handle_text(c.frame, registry, *state);

    LegBook book = filled_book();
    FundingInfo funding = filled_funding();
    // A dropped frame must leave even `updated_ms` at its old 10. The other cases all get the new
    // top of book and the clock's time.
    if (c.expect) {
        book.best_bid_price = c.bid;
        book.best_bid_size = c.bid_size;
        book.best_ask_price = c.ask;
        book.best_ask_size = c.ask_size;
        book.updated_ms = kNow;
        c.expect(book, funding);
    }
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, funding);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
}

// Differs from a null `expect`: the frame is accepted and changes the top of book and the
// timestamp, but nothing more.
const auto kNothingElse = [](LegBook&, FundingInfo&) {};

// A frame is accepted only if a bid or an ask is above zero, so a mark price alone is not enough.
// Values must be JSON text: the number 100 counts as absent, and so does text that is no number.
// When both "e" and "s" name an instrument, "e" is used. A next funding time without a rate is
// ignored. Case names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Frames, GrvtTickerFrame,
    testing::Values(
        FrameCase{"AskOnly", R"({"f":{"ba":"101.5","s":"BTC_USDT_Perp"}})", kNothingElse, 0, 0, 101.5, 0},
        FrameCase{"FullTicker",
                  R"({"s":"v1.ticker.s","s1":"BTC_USDT_Perp@500","f":{"et":"1","i":"BTC_USDT_Perp","mp":"100.5",)"
                  R"("bb":"100","bb1":"2.5","ba":"101","ba1":"3.5","oi":"7","fr2":"0.01","nf":"1700000000123456789"}})",
                  [](LegBook& b, FundingInfo& f) {
                      b.mark_price = 100.5;
                      b.mark_price_from_ws = true;
                      b.open_interest_qty = 7;
                      // Open interest arrives as a quantity and is valued at the frame's own mark
                      // price: 7 * 100.5 = 703.5.
                      b.open_interest_usdt = 7 * 100.5;
                      b.oi_updated_ms = kNow;
                      b.oi_from_ws = true;
                      // "fr2" is a percentage, so "0.01" is stored as the fraction 0.0001.
                      f.rate = 0.0001;
                      f.from_ws = true;
                      // "nf" is in nanoseconds. Division by 1,000,000 drops the remainder, so
                      // ...123456789 becomes ...123.
                      f.next_settlement_ms = 1'700'000'000'123;
                  },
                  100, 2.5, 101, 3.5},
        FrameCase{"OpenInterestAtTheBetterPriceWithoutMark",
                  R"({"f":{"i":"BTC_USDT_Perp","oi":"10","bb":"100","ba":"101"}})",
                  [](LegBook& b, FundingInfo&) {
                      b.open_interest_qty = 10;
                      // With no mark price in the frame the quantity is valued at 101, the higher
                      // of bid and ask, which gives 10 * 101. The old mark of 8 is not used.
                      b.open_interest_usdt = 1010;
                      b.oi_updated_ms = kNow;
                      b.oi_from_ws = true;
                  },
                  100, 0, 101, 0},
        FrameCase{"ZeroMarkKeepsTheMarkButValuesOpenInterestAtIt",
                  R"({"f":{"i":"BTC_USDT_Perp","mp":"0","oi":"5","bb":"100","ba":"101"}})",
                  [](LegBook& b, FundingInfo&) {
                      b.open_interest_qty = 5;
                      // A mark of "0" is present, so it is used for the value: 5 * 0 = 0. It is
                      // not stored, though, and the old mark price stays.
                      b.open_interest_usdt = 0;
                      b.oi_updated_ms = kNow;
                      b.oi_from_ws = true;
                  },
                  100, 0, 101, 0},
        FrameCase{"FundingWithoutNextTime", R"({"f":{"i":"BTC_USDT_Perp","bb":"1","fr2":"-0.25"}})",
                  [](LegBook&, FundingInfo& f) {
                      // -0.25 percent as a fraction. The next settlement time keeps its old value
                      // because the frame has no "nf".
                      f.rate = -0.0025;
                      f.from_ws = true;
                  },
                  1, 0, 0, 0},
        FrameCase{"NextTimeWithoutFundingRate", R"({"f":{"i":"BTC_USDT_Perp","bb":"1","nf":"99000000"}})", kNothingElse,
                  1, 0, 0, 0},
        FrameCase{"NumbersThatAreNotTextCountAsAbsent",
                  R"({"f":{"i":"BTC_USDT_Perp","bb":100,"ba":"101","mp":100,"oi":5,"fr2":0.01,"bb1":"x"}})",
                  kNothingElse, 0, 0, 101, 0},
        FrameCase{"FirstInstrumentKeyWins", R"({"f":{"s":"ETH_USDT_Perp","e":"BTC_USDT_Perp","ba":"7"}})", kNothingElse,
                  0, 0, 7, 0},
        FrameCase{"ZeroBidWithoutAskIsDropped", R"({"f":{"i":"BTC_USDT_Perp","bb":"0","mp":"5"}})", nullptr},
        FrameCase{"NumberBidIsDropped", R"({"f":{"i":"BTC_USDT_Perp","bb":100}})", nullptr},
        FrameCase{"NegativePricesAreDropped", R"({"f":{"i":"BTC_USDT_Perp","bb":"-1","ba":"-2"}})", nullptr},
        FrameCase{"OtherInstrument", R"({"f":{"i":"ETH_USDT_Perp","bb":"1","ba":"2"}})", nullptr},
        FrameCase{"NoTickerObject", R"({"f":[{"i":"BTC_USDT_Perp","bb":"1"}]})", nullptr},
        FrameCase{"SubscriptionAnswer", R"({"request_id":1,"stream":"v1.ticker.s","subs":["BTC_USDT_Perp@500"]})",
                  nullptr},
        FrameCase{"NotJson", R"({"f":{"i":"BTC_USDT_Perp","bb":"1",)", nullptr}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// A frame without a name can be matched only while a single instrument is subscribed. With two it
// has to be dropped with a warning, since a guess could write one instrument's prices into the
// other's book.
TEST(GrvtMarketHandler, FramesWithoutAnInstrumentName) {
    testkit::TestClock clock(kNow);
    tolvek::GrvtMarketHandler handler;
    const std::string nameless = R"({"f":{"bb":"10","ba":"11","e":5}})";  // a name that is no text is none

    // Two tabs exist, but only BTC is subscribed. What counts is the number of instruments in the
    // registry, not the number of tabs.
    auto state = make_state({tab(1, kBtc), tab(2, "ETH_USDT_Perp")});
    auto registry = registry_of({StreamCommand::subscribe(kBtc, "", 1, A)});
    handler.handle_text(nameless, registry, *state);
    EXPECT_EQ(state->lock()->tabs[0].book_a.best_ask_price, 11) << "the only instrument subscribed takes it";

    tolvek::update_subscriptions(registry, StreamCommand::subscribe("ETH_USDT_Perp", "", 2, A));
    tolvek::log::Capture capture;
    // The test keeps the engine lock while the handler runs on another thread. A handler that
    // tried to take it for a frame it cannot place would hang here.
    std::optional<Shared<EngineState>::Guard> held(state->lock());
    auto done = std::async(std::launch::async,
                           [&] { handler.handle_text(R"({"f":{"bb":"20","ba":"21"}})", registry, *state); });
    // Stored and checked later, because the lock must be released first. Leaving the test at this
    // point would destroy `done` before `held`, and the future from std::async would wait for a
    // handler that waits for this lock.
    const bool returned = done.wait_for(1s) == std::future_status::ready;
    held.reset();
    done.wait();
    EXPECT_TRUE(returned) << "the handler waited for the engine lock";
    // The number in the text is the count of subscribed instruments, two here.
    EXPECT_TRUE(capture.contains(tolvek::log::Level::warn, "Grvt shared: instrument不明、2銘柄購読中"));
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a.best_ask_price, 11);
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
}

TEST(GrvtMarketHandler, OneFrameWritesEverySubscriberUnderOneLock) {
    testkit::TestClock clock(kNow);
    auto state = make_state({tab(1, kBtc), tab(2, "BTCUSDT", kBtc)});
    // Three subscribers of one instrument, the middle one without a tab. The missing tab must be
    // skipped without keeping the frame from the others.
    const auto registry = registry_of({StreamCommand::subscribe(kBtc, "", 1, A),
                                       StreamCommand::subscribe(kBtc, "", 9, A),  // tab 9 is gone
                                       StreamCommand::subscribe(kBtc, "", 2, B)});
    tolvek::GrvtMarketHandler handler;
    handler.handle_text(R"({"f":{"i":"BTC_USDT_Perp","bb":"10","ba":"11","fr2":"0.02"}})", registry, *state);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a.best_bid_price, 10);
    EXPECT_EQ(g->tabs[0].funding_a.rate, 0.0002);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
    // Tab 2 takes BTC on its B side, so the same frame fills `book_b` there and leaves its A side
    // alone.
    EXPECT_EQ(g->tabs[1].book_b.best_ask_price, 11);
    EXPECT_EQ(g->tabs[1].funding_b.rate, 0.0002);
    EXPECT_EQ(g->tabs[1].book_b.updated_ms, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
}

TEST(GrvtMarketFrames, SubscribeUnsubscribeAndPing) {
    EXPECT_EQ(
        tolvek::grvt_ticker_subscribe_frame({kBtc}),
        R"({"feed":["BTC_USDT_Perp@500"],"is_full":false,"method":"subscribe","request_id":1,"stream":"v1.ticker.s"})");
    // Several instruments share one frame and one request, with a feed entry for each.
    EXPECT_EQ(tolvek::grvt_ticker_subscribe_frame({kBtc, "ETH_USDT_Perp"}),
              R"({"feed":["BTC_USDT_Perp@500","ETH_USDT_Perp@500"],"is_full":false,"method":"subscribe",)"
              R"("request_id":1,"stream":"v1.ticker.s"})");
    EXPECT_EQ(tolvek::grvt_ticker_unsubscribe_frame({kBtc}),
              R"({"feed":["BTC_USDT_Perp@500"],"is_full":false,"method":"unsubscribe","request_id":1,)"
              R"("stream":"v1.ticker.s"})");
    EXPECT_EQ(tolvek::grvt_ping_frame(), tolvek::net::WsFrame(tolvek::net::WsFrameType::Ping, ""));

    EXPECT_EQ(tolvek::grvt_market_stream_url(), "wss://market-data.grvt.io/ws");
    // This override ends in a slash, and the URL must still have only one before "ws".
    tolvek::net::endpoints::ScopedOverride local(tolvek::kGrvtMarketWsEndpoint, "ws://127.0.0.1:9/");
    EXPECT_EQ(tolvek::grvt_market_stream_url(), "ws://127.0.0.1:9/ws");
}

// ---- The shared stream task against a stand-in ----

using stream_test::Job;
using stream_test::wait_until;

// Whether a line of exactly this level and text was logged.
bool logged(const tolvek::log::Capture& logs, tolvek::log::Level level, std::string_view text) {
    const auto records = logs.records();
    return std::any_of(records.begin(), records.end(), [&](const tolvek::log::Record& r) {
        return r.target == tolvek::kGrvtLogTarget && r.level == level && r.text == text;
    });
}

// A text that was not logged gives the number of records, which is above every real index. An
// "earlier than" check therefore fails if the earlier line is missing, but would pass if only the
// later one is.
std::size_t index_of(const tolvek::log::Capture& logs, std::string_view text) {
    const auto records = logs.records();
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].text == text) return i;
    return records.size();
}

// The feeds of a ticker frame with its method, sorted (the registry's order has no meaning).
std::vector<std::string> feeds_of(const std::string& frame, std::string_view method) {
    // Parsing with exceptions turned off gives a discarded value for bad JSON. That is no object,
    // so the check below reports the frame and the function returns an empty list.
    const auto json = nlohmann::json::parse(frame, nullptr, false);
    EXPECT_TRUE(json.is_object()) << frame;
    if (!json.is_object()) return {};
    EXPECT_EQ(json.value("method", ""), method) << frame;
    EXPECT_EQ(json.value("stream", ""), "v1.ticker.s") << frame;
    std::vector<std::string> feeds = json.value("feed", std::vector<std::string>{});
    std::sort(feeds.begin(), feeds.end());
    return feeds;
}

// Counts only pings without a payload, which is the form grvt_ping_frame() produces.
std::size_t pings_of(const testkit::FakeWsSession& session) {
    const auto frames = session.frames();
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const tolvek::net::WsFrame& f) {
        return f.type == tolvek::net::WsFrameType::Ping && f.data.empty();
    }));
}

const std::string kBtcSubscribe =
    R"({"feed":["BTC_USDT_Perp@500"],"is_full":false,"method":"subscribe","request_id":1,"stream":"v1.ticker.s"})";
const std::string kEth = "ETH_USDT_Perp";

// The 20 s ping and 30 s silence limit scaled down in the same proportion, so that a silent
// stand-in is given up at the second tick.
struct GrvtSharedStream : testing::Test {
    testkit::TestClock clock{kNow};
    stream_test::ShortTimings timings{50ms};
    tolvek::stream::ScopedTiming reconnect{tolvek::kGrvtReconnectDelay, 50ms};
    tolvek::stream::ScopedTiming ping{tolvek::kGrvtPingInterval, 200ms};
    tolvek::stream::ScopedTiming silence{tolvek::kGrvtSilenceLimit, 300ms};
    tolvek::log::Capture logs;
    // Tab 2 has BTC on its B side, so BTC can have two subscribers at once and the tests can
    // remove them one by one.
    std::shared_ptr<Shared<EngineState>> state = make_state({tab(1, kBtc), tab(2, kEth, kBtc)});
    // Holds the sending end for as long as the channel should stay open; resetting it closes the
    // channel.
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> commands;
    std::stop_source stop;
    // Declared last and so destroyed first, before the stop source, the state and the timings that
    // the task uses.
    std::optional<Job<void>> job;

    // The commands are queued before the task exists, so they belong to the first connect frame
    // and are not sent as later changes.
    tolvek::stream::SharedStreamInput input(std::vector<StreamCommand> queued) {
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        return tolvek::stream::SharedStreamInput(std::move(rx), stop.get_token());
    }
    // Through the venue-wide dispatcher, as the engine starts it.
    void start(std::vector<StreamCommand> queued) {
        // The lambda captures nothing and takes its inputs as parameters. Parameters are kept in
        // the coroutine's own frame, while captures would be gone once this local object is
        // destroyed and the task is still running.
        auto task = [](tolvek::EngineStateHandle s,
                       tolvek::stream::SharedStreamInput in) -> boost::asio::awaitable<void> {
            auto result = co_await tolvek::run_shared_market_stream(std::move(s), std::move(in),
                                                                    tolvek::ExchangeType::Grvt, false);
            // The job carries no value, so the dispatcher's result has to be checked inside the
            // task.
            EXPECT_TRUE(result) << result.error();
        };
        job.emplace(task(state, input(std::move(queued))));
    }
    // A closed command channel ends the task while it is connected.
    void finish() {
        commands.reset();
        EXPECT_TRUE(job->finished());
    }
    // Runs after a failed ASSERT too. The stop request ends a task that finish() was never called
    // for, even one that is between two connections.
    void TearDown() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
    }
};

TEST_F(GrvtSharedStream, SubscribesEveryInstrumentAtConnectThenEachChangeAsItComes) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtMarketWsEndpoint, venue.ws_url());
    // Silence is checked at the ping ticks. With the first tick 10 s away, the quiet venue is not
    // given up at the fixture's 300 ms while the test sends its commands.
    tolvek::stream::ScopedTiming no_ping{tolvek::kGrvtPingInterval, 10s};
    start({StreamCommand::subscribe(kBtc, "", 1, A)});
    auto first = venue.wait_ws("/ws");
    ASSERT_TRUE(first && first->wait_for_texts(1));
    EXPECT_EQ(first->texts(), std::vector<std::string>{kBtcSubscribe});
    EXPECT_TRUE(logged(logs, tolvek::log::Level::info, "Grvt shared WS: connected (1 symbols)"));

    // Of these three commands only the first changes the set of instruments. The next two move BTC
    // from one subscriber to two and back to one, so a single new frame is expected.
    commands->send(StreamCommand::subscribe(kEth, "", 2, A));
    commands->send(StreamCommand::subscribe(kBtc, "", 2, B));  // a second subscriber: nothing on the wire
    commands->send(StreamCommand::remove_all(1, A));           // tab 2 still wants BTC
    ASSERT_TRUE(first->wait_for_texts(2));
    EXPECT_EQ(feeds_of(first->texts()[1], "subscribe"), std::vector<std::string>{"ETH_USDT_Perp@500"});
    commands->send(StreamCommand::remove_all(2, B));  // the last subscriber of BTC leaves
    ASSERT_TRUE(first->wait_for_texts(3));
    EXPECT_EQ(first->texts()[2], R"({"feed":["BTC_USDT_Perp@500"],"is_full":false,"method":"unsubscribe",)"
                                 R"("request_id":1,"stream":"v1.ticker.s"})");
    // The venue can see the frame before the task has logged it, so this line is waited for. The
    // subscribe line checked next was due earlier and needs no wait.
    EXPECT_TRUE(
        wait_until([&] { return logged(logs, tolvek::log::Level::info, "Grvt shared: -unsubscribe BTC_USDT_Perp"); }));
    EXPECT_TRUE(logged(logs, tolvek::log::Level::info, "Grvt shared: +subscribe ETH_USDT_Perp"));
    EXPECT_FALSE(logs.contains("+subscribe BTC_USDT_Perp")) << "keys subscribed at connect are not announced";

    // A Close from the venue: the next connection subscribes what is left, in one frame.
    first->close();
    // The index 1 asks for the second session on this path, the one opened after the close.
    auto second = venue.wait_ws("/ws", 1);
    ASSERT_TRUE(second && second->wait_for_texts(1));
    EXPECT_EQ(feeds_of(second->texts()[0], "subscribe"), std::vector<std::string>{"ETH_USDT_Perp@500"});
    // The text always says 3 s, although the delay is 50 ms in this fixture.
    EXPECT_TRUE(logged(logs, tolvek::log::Level::warn, "Grvt shared WS: reconnecting in 3s..."));
    // Gives a stray frame time to arrive before the count is taken.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(first->texts().size(), 3u) << "nothing else was sent on the first connection";
    finish();
}

TEST_F(GrvtSharedStream, ACommandQueuedDuringTheWaitJoinsTheNextConnectFrame) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtMarketWsEndpoint, venue.ws_url());
    // A longer wait than the fixture's 50 ms, so that the command sent below is in the channel
    // before the next connection is made.
    tolvek::stream::ScopedTiming slower{tolvek::kGrvtReconnectDelay, 300ms};
    start({StreamCommand::subscribe(kBtc, "", 1, A)});
    auto first = venue.wait_ws("/ws");
    ASSERT_TRUE(first && first->wait_for_texts(1));
    first->close();
    // This line marks the start of the wait. A command sent before it might still be handled as a
    // change on the old connection.
    ASSERT_TRUE(wait_until([&] { return logs.contains("Grvt shared WS: reconnecting in 3s..."); }));
    commands->send(StreamCommand::subscribe(kEth, "", 2, A));

    auto second = venue.wait_ws("/ws", 1);
    ASSERT_TRUE(second && second->wait_for_texts(1));
    std::this_thread::sleep_for(50ms);
    // Exactly one frame with both instruments: the queued command was taken into the registry
    // before the connect frame was built, and not sent as a second frame.
    ASSERT_EQ(second->texts().size(), 1u);
    EXPECT_EQ(feeds_of(second->texts()[0], "subscribe"),
              (std::vector<std::string>{"BTC_USDT_Perp@500", "ETH_USDT_Perp@500"}));
    EXPECT_TRUE(logged(logs, tolvek::log::Level::info, "Grvt shared WS: connected (2 symbols)"));
    EXPECT_FALSE(logs.contains("+subscribe ETH_USDT_Perp"));
    finish();
}

TEST_F(GrvtSharedStream, AnEmptyRegistrySendsNothingAndAVenueAnsweringOurPingsIsKept) {
    testkit::FakeVenue venue;  // answers every ping with a pong and says nothing else
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtMarketWsEndpoint, venue.ws_url());
    tolvek::stream::ScopedTiming fast_ping{tolvek::kGrvtPingInterval, 100ms};
    // Without the pongs counting, the tenth tick (1 s of silence) would give the connection up; a
    // pong may come up to nine intervals late (a loaded machine) and still count.
    tolvek::stream::ScopedTiming fast_silence{tolvek::kGrvtSilenceLimit, 1000ms};
    tolvek::stream::ScopedSilenceRecord checks;
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto connected_at = std::chrono::steady_clock::now();
    // No commands at all: the task still connects and pings, but has nothing to subscribe.
    start({});
    auto s = venue.wait_ws("/ws");
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_until([&] { return logs.contains("Grvt shared WS: connected (0 symbols)"); }));
    ASSERT_TRUE(s->wait_for([](const tolvek::net::WsFrame& f) { return f.type == tolvek::net::WsFrameType::Ping; }));
    EXPECT_GE(std::chrono::steady_clock::now() - connected_at, 80ms) << "the first tick sends no ping";

    // Fourteen pings, well past the silence limit: the pongs to our pings count as frames.
    ASSERT_TRUE(wait_until([&] { return pings_of(*s) >= 14 || s->closed(); }));
    // Fourteen ticks of 100 ms are 1.4 s, well past the 1 s limit. The wait also ends if the
    // session closes, so the count is checked again here.
    EXPECT_GE(pings_of(*s), 14u);
    EXPECT_FALSE(s->closed());
    const auto made = checks.checks();
    // The loop below would pass on an empty list, so at least one check must have been made.
    EXPECT_FALSE(made.empty());
    for (const auto& c : made) EXPECT_FALSE(c.gave_up) << c.silent_for.count() << " ms";
    // Still the first session, so there was no reconnect that the other checks might have missed.
    EXPECT_EQ(venue.ws_sessions("/ws").size(), 1u);
    EXPECT_FALSE(logs.contains("30秒データなし"));
    EXPECT_TRUE(s->texts().empty()) << "no subscription for an empty registry";
    finish();
}

TEST_F(GrvtSharedStream, AStalledVenueIsGivenUpAtTheFirstTickPastTheLimitAndEverythingIsSubscribedAgain) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtMarketWsEndpoint, venue.ws_url());
    tolvek::stream::ScopedSilenceRecord checks;
    // Stamped before the stream starts, so before any timer of it: the lower bound holds however
    // late this thread sees the frames.
    const auto started = std::chrono::steady_clock::now();
    start({StreamCommand::subscribe(kBtc, "", 1, A), StreamCommand::subscribe(kEth, "", 2, A)});
    auto first = venue.wait_ws("/ws");
    ASSERT_TRUE(first && first->wait_for_texts(1));
    first->stall();  // no frame, no pong from now on

    // The tick at one interval finds 200 of 300 ms silent and pings; the next one gives up (or the
    // first, when a loaded machine made it read 300 ms or more).
    ASSERT_TRUE(wait_until([&] { return logs.contains("Grvt shared: 30秒データなし, 再接続"); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(stream_test::silence_rule_broken(checks.checks(), 300ms), "");
    EXPECT_TRUE(logged(logs, tolvek::log::Level::warn, "Grvt shared: 30秒データなし, 再接続"));
    // Waited for before the order is compared, because index_of() would place a missing second
    // line after everything else.
    ASSERT_TRUE(wait_until([&] { return logs.contains("Grvt shared WS: reconnecting in 3s..."); }));
    EXPECT_LT(index_of(logs, "Grvt shared: 30秒データなし, 再接続"),
              index_of(logs, "Grvt shared WS: reconnecting in 3s..."));

    auto second = venue.wait_ws("/ws", 1);
    ASSERT_TRUE(second && second->wait_for_texts(1));
    // No command was sent again. The list comes from the registry, which outlives the connection.
    EXPECT_EQ(feeds_of(second->texts()[0], "subscribe"),
              (std::vector<std::string>{"BTC_USDT_Perp@500", "ETH_USDT_Perp@500"}));
    finish();
}

TEST_F(GrvtSharedStream, AddressesThatCannotBeUsedFailEveryAttemptInTheirOwnWords) {
    struct Row {
        std::string endpoint;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"ws://[::1]:9", "Grvt shared WS connect error: no IPv4 address found for ::1"},
    };
    tolvek::log::Capture& capture = logs;
    for (const Row& row : rows) {
        // The rows share the fixture's capture, so lines of an earlier row must not be counted for
        // this one.
        capture.clear();
        tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtMarketWsEndpoint, row.endpoint);
        ASSERT_TRUE(endpoint.applied()) << row.endpoint;
        std::stop_source row_stop;
        // Each row has its own channel and stop source, leaving the fixture's unused. The sender
        // stays alive until the end of the row, so the task ends because of the stop request and
        // not because the channel closed.
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        tx.send(StreamCommand::subscribe(kBtc, "", 1, A));
        Job<void> row_job(tolvek::run_grvt_shared_stream(
            state, tolvek::stream::SharedStreamInput(std::move(rx), row_stop.get_token())));
        // Two equal error lines show that the task tries again after a failed attempt and does not
        // end.
        EXPECT_TRUE(wait_until([&] {
            const auto records = capture.records();
            return std::count_if(records.begin(), records.end(), [&](const tolvek::log::Record& r) {
                       return r.level == tolvek::log::Level::error && r.text == row.line;
                   }) >= 2;
        })) << row.endpoint;
        EXPECT_FALSE(capture.contains("reconnecting in")) << "a connection that never came up is no reconnect";
        EXPECT_FALSE(capture.contains("connected (")) << row.endpoint;
        row_stop.request_stop();
        EXPECT_TRUE(row_job.finished()) << row.endpoint;
    }
}

TEST_F(GrvtSharedStream, OverTlsWithTheTestAuthorityATickerReachesTheTab) {
    testkit::FakeVenue venue(testkit::FakeVenueOptions{.tls = true});
    ASSERT_TRUE(venue.ws_url().starts_with("wss://localhost:"));
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kGrvtMarketWsEndpoint, venue.ws_url());
    // Calls the Grvt task directly to pass the venue's certificate authority, which the dispatcher
    // call in start() has no argument for.
    job.emplace(
        tolvek::run_grvt_shared_stream(state, input({StreamCommand::subscribe(kBtc, "", 1, A)}), venue.ca_pem()));
    auto s = venue.wait_ws("/ws");
    ASSERT_TRUE(s && s->wait_for_texts(1));
    EXPECT_EQ(s->texts()[0], kBtcSubscribe);
    EXPECT_EQ(s->upgrade().target, "/ws");

    s->send_text(R"({"f":{"ba":"101.5","s":"BTC_USDT_Perp"}})");
    // Polls for the ask itself, since the frame is handled on another thread. Each poll holds the
    // lock only while this expression is evaluated.
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.best_ask_price == 101.5; }));
    {
        auto g = state->lock();
        // The frame carries only an ask, so the bid is 0.
        EXPECT_EQ(g->tabs[0].book_a.best_bid_price, 0);
        EXPECT_EQ(g->tabs[0].book_a.updated_ms, static_cast<std::uint64_t>(kNow));
        EXPECT_EQ(g->tabs[1].book_b, LegBook{}) << "tab 2 did not subscribe";
    }
    finish();
}

// Both values of the flag must lead to the same loop, and the table of loops must have a task for
// it. A row without one would leave the dispatcher nothing to run.
TEST(GrvtSharedStreamRow, EveryGrvtChannelRunsTheGrvtTask) {
    EXPECT_EQ(tolvek::shared_stream_loop(tolvek::ExchangeType::Grvt, false), tolvek::SharedStreamLoop::Grvt);
    EXPECT_EQ(tolvek::shared_stream_loop(tolvek::ExchangeType::Grvt, true), tolvek::SharedStreamLoop::Grvt);
    const auto& arms = tolvek::shared_stream_arms();
    const auto grvt = std::find_if(arms.begin(), arms.end(),
                                   [](const auto& arm) { return arm.loop == tolvek::SharedStreamLoop::Grvt; });
    // Fatal, because the next line reads through the iterator.
    ASSERT_NE(grvt, arms.end());
    EXPECT_NE(grvt->task, nullptr);
}

}  // namespace
