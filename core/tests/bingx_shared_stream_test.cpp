/*
 * Runs the BingX shared market stream against a fake venue inside the test process. Commands sent
 * into a channel become subscribe and unsubscribe frames on one WebSocket, a new key is also
 * primed by a REST read, and what the venue sends back lands in the books of the shared engine
 * state. The stream runs alongside the test, so the tests wait for a frame, a log line or a book
 * value before they check or go on. The fixed clock makes the frame ids predictable.
 */
#include "base/log.hpp"
#include "bingx/book_fallback.hpp"
#include "bingx/frames.hpp"
#include "bingx/rest.hpp"
#include "bingx/stream.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "net/endpoints.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::make_state;
using stream_test::wait_until;
using testkit::Reply;
using tolvek::StreamCommand;

constexpr std::int64_t kNow = 1'700'000'000'000;
// Last argument of the commands below; with true, the prices land in the tab's book_a.
constexpr bool A = true;

// The id ends in the clock's milliseconds, so this text matches only at kNow. The venue is asked
// for the dashed BTC-USDT even when the subscribed key is BTCUSDT.
const std::string kBtcBookTicker = R"({"dataType":"BTC-USDT@bookTicker","id":"sub-BTC-USDT-bt-1700000000000",)"
                                   R"("reqType":"sub"})";
const std::string kBtcMarkPrice = R"({"dataType":"BTC-USDT@markPrice","id":"sub-BTC-USDT-mp-1700000000000",)"
                                  R"("reqType":"sub"})";
const std::vector<std::string> kBtcUnsubscribe = {
    R"({"dataType":"BTC-USDT@bookTicker","id":"unsub-BTC-USDT-bt-1700000000000","reqType":"unsub"})",
    R"({"dataType":"BTC-USDT@markPrice","id":"unsub-BTC-USDT-mp-1700000000000","reqType":"unsub"})",
};
// Path of the WebSocket upgrade, by which the tests pick their session from the venue.
const std::string kMarket = "/swap-market";
const std::string kTickerPath(tolvek::kBingxBookTickerPath);

tolvek::TabState bingx_tab(std::uint64_t id, std::string symbol) {
    return stream_test::tab(id, std::move(symbol), "BTCUSDT");
}

// Compares the whole text, not a part of it, and counts the matches, so a test can show that a
// line was logged exactly once.
std::size_t count_of(const tolvek::log::Capture& logs, std::string_view text) {
    const auto records = logs.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const tolvek::log::Record& r) {
        return r.target == tolvek::kBingxLogTarget && r.text == text;
    }));
}

// Returns the raw queries, such as "symbol=BTC-USDT". They are sorted because the reads of
// different keys may arrive in either order, and duplicates stay, so a second read of a symbol
// shows up as a second entry.
std::vector<std::string> symbols_asked(const testkit::FakeVenue& venue) {
    std::vector<std::string> out;
    for (const auto& request : venue.requests(kTickerPath)) out.push_back(request.query);
    std::sort(out.begin(), out.end());
    return out;
}

// The order of the members matters. The two overrides take their addresses from venue, so it has
// to be declared before them; and as members are destroyed in reverse, job goes first, while the
// state, the venue and the clock still exist.
struct BingxSharedStream : testing::Test {
    testkit::TestClock clock{kNow};
    stream_test::ShortTimings timings{60ms};
    tolvek::log::Capture logs;
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride ws{tolvek::kBingxWsEndpoint, venue.ws_url()};
    tolvek::net::endpoints::ScopedOverride rest{tolvek::kBingxRestEndpoint, venue.http_url()};
    testkit::ScopedEnv source_key{tolvek::kBingxSourceKeyVariable, std::nullopt};
    // Tabs 1 and 2 share one key, and tab 4 holds the dashed spelling of the same symbol. The
    // index into tabs is one less than the id.
    tolvek::EngineStateHandle state = make_state(
        {bingx_tab(1, "BTCUSDT"), bingx_tab(2, "BTCUSDT"), bingx_tab(3, "ETH-USDT"), bingx_tab(4, "BTC-USDT")});
    // Empty until a test starts the stream; the sender is then kept here so that more commands can
    // follow while the task runs.
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> commands;
    std::stop_source stop;
    std::optional<Job<void>> job;

    BingxSharedStream() {
        // The answer is the same for whatever symbol is asked: bid 100 for 2, ask 101 for 3.
        venue.on("GET", kTickerPath,
                 Reply::json(R"({"code":0,"data":{"bidPrice":"100","bidQty":"2","askPrice":"101","askQty":"3"}})"));
    }
    // Through the venue-wide dispatcher, as the engine starts it.
    void start(std::vector<StreamCommand> queued) {
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        // Sent before the task exists, so the first connect already finds these commands in the
        // channel.
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        // Captures nothing and takes both arguments by value, which places them in the coroutine's
        // own frame. Captures would live in the lambda object, which is gone once start() returns
        // while the coroutine still runs.
        auto task = [](tolvek::EngineStateHandle s,
                       tolvek::stream::SharedStreamInput in) -> boost::asio::awaitable<void> {
            auto result = co_await tolvek::run_shared_market_stream(std::move(s), std::move(in),
                                                                    tolvek::ExchangeType::BingX, false);
            EXPECT_TRUE(result) << result.error();
        };
        job.emplace(task(state, tolvek::stream::SharedStreamInput(std::move(rx), stop.get_token())));
    }
    // Asks for the stop first, as the task otherwise runs on and never counts as finished. The job
    // is empty in a test that runs jobs of its own.
    void TearDown() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
    }
};

TEST_F(BingxSharedStream, ConnectSubscribesBothChannelsAndPrimesTheBookOverRest) {
    start({StreamCommand::subscribe("BTCUSDT", "", 1, A)});
    auto session = venue.wait_ws(kMarket);
    // One key makes two frames, one for the ticker and one for the mark price.
    ASSERT_TRUE(session && session->wait_for_texts(2));
    EXPECT_EQ(session->upgrade().target, kMarket);
    EXPECT_EQ(session->texts(), (std::vector<std::string>{kBtcBookTicker, kBtcMarkPrice}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "BingX shared WS: connected (1 symbols)"));

    // The REST answer comes in its own time, so the test waits for its ask price before it reads
    // the rest of the book.
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.best_ask_price == 101; }));
    EXPECT_EQ(symbols_asked(venue), std::vector<std::string>{"symbol=BTC-USDT"});
    // Copies the tabs while the lock is held, so the checks below work on one consistent state.
    const auto tabs = state->lock()->tabs;
    EXPECT_EQ(tabs[0].book_a.best_bid_price, 100);
    EXPECT_EQ(tabs[0].book_a.updated_ms, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(tabs[1].book_a.updated_ms, 0u) << "tab 2 did not subscribe";
    EXPECT_FALSE(logs.contains("+subscribe BTCUSDT")) << "keys subscribed at connect are not announced";
}

TEST_F(BingxSharedStream, TheVenuesPingsGetATextPongAndBookFramesReachTheUndashedKey) {
    {
        // The inner block lets go of the lock before the stream starts and needs the state itself.
        auto g = state->lock();
        g->tabs[0].book_a.best_bid_price = 99;
        g->tabs[0].book_a.best_bid_size = 4;
        g->tabs[0].book_a.updated_ms = 5;  // the REST primer leaves this side alone
    }
    start({StreamCommand::subscribe("BTCUSDT", "", 1, A)});
    auto session = venue.wait_ws(kMarket);
    ASSERT_TRUE(session && session->wait_for_texts(2));

    struct PingCase {
        const char* what;
        std::function<bool()> send;
    };
    const std::vector<PingCase> pings = {
        {"gzip Ping", [&] { return session->send_gzip_text("Ping"); }},
        {"text PING", [&] { return session->send_text("PING"); }},
        {"text ping", [&] { return session->send_text("ping"); }},
    };
    // Starts at the two subscribe frames and grows by one with each ping, so it stands at 5 after
    // the loop; the last check uses it to show that nothing more was sent.
    std::size_t expected = 2;
    for (const PingCase& ping : pings) {
        ASSERT_TRUE(ping.send()) << ping.what;
        ++expected;
        ASSERT_TRUE(session->wait_for_texts(expected)) << ping.what;
        EXPECT_EQ(session->texts().back(), "Pong") << ping.what;
    }
    const auto frames = session->frames();
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const tolvek::net::WsFrame& f) {
        return f.type == tolvek::net::WsFrameType::Text;
    })) << "every answer is a plain text frame";
    // Not the ping word: read as JSON and dropped without an answer.
    ASSERT_TRUE(session->send_text("Pingx"));

    ASSERT_TRUE(session->send_gzip_text(
        R"({"code":0,"dataType":"BTC-USDT@bookTicker","data":{"s":"BTC-USDT","b":"0","B":"0","a":"101","A":"7"}})"));
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.best_ask_price == 101; }));
    tolvek::LegBook book = state->lock()->tabs[0].book_a;
    EXPECT_EQ(book.best_bid_price, 99) << "a zero bid keeps the old one";
    EXPECT_EQ(book.best_bid_size, 4);
    // Tells the frame from the REST answer: both give an ask price of 101, but the REST size would
    // be 3.
    EXPECT_EQ(book.best_ask_size, 7);
    EXPECT_EQ(book.updated_ms, static_cast<std::uint64_t>(kNow));

    ASSERT_TRUE(session->send_text(R"({"dataType":"BTC-USDT@markPrice","data":{"p":"100.5"}})"));
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.mark_price == 100.5; }));
    // Silence cannot be waited for, so an unwanted answer gets 50 ms to appear before the frames
    // are counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(session->texts().size(), expected) << "Pingx and the market frames get no answer";
}

// The number of frames tells the story: 2 for BTCUSDT, 4 with ETH-USDT, 6 with the dashed twin,
// still 6 when the twin leaves, and 8 once the last subscriber of BTCUSDT has gone.
TEST_F(BingxSharedStream, JoinsAndLeavesSendTheirFramesOnceAndDashedTwinsShareTheChannel) {
    start({StreamCommand::subscribe("BTCUSDT", "", 1, A)});
    auto session = venue.wait_ws(kMarket);
    ASSERT_TRUE(session && session->wait_for_texts(2));
    ASSERT_TRUE(venue.wait_for_requests(1));

    // A second subscriber of a key: no frame, no REST read.
    commands->send(StreamCommand::subscribe("BTCUSDT", "", 2, A));
    // A new key: its two frames, its line and its own REST read.
    commands->send(StreamCommand::subscribe("ETH-USDT", "", 3, A));
    ASSERT_TRUE(session->wait_for_texts(4));
    // ETH-USDT directly follows the first two frames, which also shows that the join of tab 2,
    // sent before it, produced none.
    EXPECT_EQ(session->texts()[2],
              R"({"dataType":"ETH-USDT@bookTicker","id":"sub-ETH-USDT-bt-1700000000000","reqType":"sub"})");
    EXPECT_EQ(session->texts()[3],
              R"({"dataType":"ETH-USDT@markPrice","id":"sub-ETH-USDT-mp-1700000000000","reqType":"sub"})");
    ASSERT_TRUE(wait_until([&] { return logs.contains("BingX shared: +subscribe ETH-USDT"); }));
    ASSERT_TRUE(wait_until([&] { return symbols_asked(venue).size() == 2; }));
    EXPECT_EQ(symbols_asked(venue), (std::vector<std::string>{"symbol=BTC-USDT", "symbol=ETH-USDT"}));

    // The dashed twin of BTCUSDT: the venue sees it as the same channel.
    commands->send(StreamCommand::subscribe("BTC-USDT", "", 4, A));
    // The twin is a key of its own, so it sends its two subscribe frames although the venue
    // already feeds that channel. Only the unsubscribe looks at whether another key still uses it.
    ASSERT_TRUE(session->wait_for_texts(6));
    ASSERT_TRUE(wait_until([&] { return logs.contains("BingX shared: +subscribe BTC-USDT"); }));

    commands->send(StreamCommand::remove_all(1, A));  // tab 2 still holds BTCUSDT
    commands->send(StreamCommand::remove_all(4, A));  // BTC-USDT leaves while BTCUSDT stays: no frame
    // This line is logged even though no frame goes out; waiting for it makes sure the leave was
    // handled before the frames are counted.
    ASSERT_TRUE(wait_until([&] { return logs.contains("BingX shared: -unsubscribe BTC-USDT"); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(session->texts().size(), 6u) << "the channel is still in use";

    commands->send(StreamCommand::remove_all(2, A));  // the last subscriber of BTCUSDT
    ASSERT_TRUE(session->wait_for_texts(8));
    const auto texts = session->texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 6, texts.end()), kBtcUnsubscribe);
    ASSERT_TRUE(wait_until([&] { return count_of(logs, "BingX shared: -unsubscribe BTCUSDT") == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(session->texts().size(), 8u);
    EXPECT_EQ(count_of(logs, "BingX shared: -unsubscribe BTCUSDT"), 1u);
    EXPECT_EQ(count_of(logs, "BingX shared: -unsubscribe BTC-USDT"), 1u);
    // The twin has its own read, so the venue is asked for symbol=BTC-USDT twice and for ETH-USDT
    // once.
    EXPECT_EQ(symbols_asked(venue).size(), 3u) << "BTCUSDT, ETH-USDT and BTC-USDT were each primed once";
}

TEST_F(BingxSharedStream, AfterACloseEveryKeyIsSubscribedAndPrimedAgainWithWhatCameMeanwhile) {
    // A longer pause between the connections, so that the join of ETH-USDT is in the channel
    // before the second connect.
    tolvek::stream::ScopedTiming slower{tolvek::stream::kReconnectDelay, 300ms};
    start({StreamCommand::subscribe("BTCUSDT", "", 1, A)});
    auto first = venue.wait_ws(kMarket);
    ASSERT_TRUE(first && first->wait_for_texts(2));
    ASSERT_TRUE(venue.wait_for_requests(1));
    first->close();
    // The line says 3s although the delay is set to 300 ms here: its text does not follow the
    // timing in force.
    ASSERT_TRUE(wait_until([&] { return logs.contains("BingX shared WS: reconnecting in 3s..."); }));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "BingX shared WS: reconnecting in 3s..."));
    EXPECT_FALSE(logs.contains("read error")) << "a Close is no read error";
    commands->send(StreamCommand::subscribe("ETH-USDT", "", 3, A));

    // The index 1 asks for the second session on this path; the first one is closed by now.
    auto second = venue.wait_ws(kMarket, 1);
    ASSERT_TRUE(second && second->wait_for_texts(4));
    std::vector<std::string> texts = second->texts();
    // Sorted because the order of the keys after a reconnect is not part of what is checked.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         kBtcBookTicker,
                         kBtcMarkPrice,
                         R"({"dataType":"ETH-USDT@bookTicker","id":"sub-ETH-USDT-bt-1700000000000","reqType":"sub"})",
                         R"({"dataType":"ETH-USDT@markPrice","id":"sub-ETH-USDT-mp-1700000000000","reqType":"sub"})",
                     }));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "BingX shared WS: connected (2 symbols)"));
    EXPECT_FALSE(logs.contains("+subscribe ETH-USDT")) << "it joined before the connect";
    ASSERT_TRUE(wait_until([&] { return symbols_asked(venue).size() == 3; }));
    // BTC-USDT is read at both connects, ETH-USDT only at the second.
    EXPECT_EQ(symbols_asked(venue),
              (std::vector<std::string>{"symbol=BTC-USDT", "symbol=BTC-USDT", "symbol=ETH-USDT"}));
}

TEST_F(BingxSharedStream, AddressesThatCannotBeUsedLogTheirOwnWordsOnEveryAttempt) {
    struct Row {
        std::string endpoint;
        std::string line;
    };
    // The address is an IPv6 literal and the stream connects over IPv4 only, so it fails before
    // any connection is made.
    const std::vector<Row> rows = {
        {"ws://[::1]:9", "BingX shared WS connect error: no IPv4 address for ::1"},
    };
    for (const Row& row : rows) {
        logs.clear();
        tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kBingxWsEndpoint, row.endpoint);
        ASSERT_TRUE(endpoint.applied()) << row.endpoint;
        // Each row has its own stop source, channel and job, so one row's stream has ended before
        // the next address is put in place.
        std::stop_source row_stop;
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        tx.send(StreamCommand::subscribe("BTCUSDT", "", 1, A));
        Job<void> row_job(tolvek::run_bingx_shared_stream(
            state, tolvek::stream::SharedStreamInput(std::move(rx), row_stop.get_token())));
        // Two equal lines show that the stream tries again after a failed connect and words the
        // error the same way.
        EXPECT_TRUE(wait_until([&] {
            const auto records = logs.records();
            return std::count_if(records.begin(), records.end(), [&](const tolvek::log::Record& r) {
                       return r.level == tolvek::log::Level::error && r.text == row.line;
                   }) >= 2;
        })) << row.endpoint;
        EXPECT_FALSE(logs.contains("reconnecting in")) << "a connection that never came up is no reconnect";
        row_stop.request_stop();
        EXPECT_TRUE(row_job.finished()) << row.endpoint;
    }
}

// Starts the stream directly because start() has no way to hand over a certificate authority. Only
// the WebSocket goes to the TLS venue; the REST reads still go to the fixture's plain one.
TEST_F(BingxSharedStream, OverTlsWithTheTestAuthorityFramesReachTheTab) {
    testkit::FakeVenue tls(testkit::FakeVenueOptions{.tls = true});
    tolvek::net::endpoints::ScopedOverride endpoint(tolvek::kBingxWsEndpoint, tls.ws_url());
    auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
    tx.send(StreamCommand::subscribe("BTCUSDT", "", 1, A));
    commands.emplace(std::move(tx));
    job.emplace(tolvek::run_bingx_shared_stream(
        state, tolvek::stream::SharedStreamInput(std::move(rx), stop.get_token()), tls.ca_pem()));
    auto session = tls.wait_ws(kMarket);
    ASSERT_TRUE(session && session->wait_for_texts(2));
    EXPECT_EQ(session->texts()[0], kBtcBookTicker);
    ASSERT_TRUE(session->send_gzip_text(R"({"dataType":"BTC-USDT@markPrice","data":{"p":"64000"}})"));
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.mark_price == 64000; }));
}

// For BingX the flag makes no difference to the loop chosen. The rows are looked up by their key,
// so their place in the tables is free to change, while the order of the field names is fixed by
// the comparison.
TEST(BingxSharedStreamRow, TheBingxChannelRunsTheBingxTasks) {
    EXPECT_EQ(tolvek::shared_stream_loop(tolvek::ExchangeType::BingX, false), tolvek::SharedStreamLoop::BingX);
    EXPECT_EQ(tolvek::shared_stream_loop(tolvek::ExchangeType::BingX, true), tolvek::SharedStreamLoop::BingX);
    const auto& shared = tolvek::shared_stream_arms();
    const auto arm = std::find_if(shared.begin(), shared.end(),
                                  [](const auto& a) { return a.loop == tolvek::SharedStreamLoop::BingX; });
    // Has to stop the test here: going on would dereference the end iterator.
    ASSERT_NE(arm, shared.end());
    EXPECT_NE(arm->task, nullptr);
    const auto& priv = tolvek::private_stream_arms();
    const auto row = std::find_if(priv.begin(), priv.end(),
                                  [](const auto& a) { return a.kind == tolvek::PrivateStreamKind::BingX; });
    ASSERT_NE(row, priv.end());
    EXPECT_NE(row->task, nullptr);
    EXPECT_EQ(row->fields, (std::vector<std::string_view>{"api_key", "secret_key"}));
}

}  // namespace
