#include "bitopro/stream.hpp"

#include "base/log.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "net/endpoints.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using stream_test::make_state;
using stream_test::tab;
using tolvek::LegBook;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr bool A = true;
constexpr bool B = false;

SubscriptionRegistry registry_of(std::initializer_list<StreamCommand> commands) {
    SubscriptionRegistry r;
    for (const auto& c : commands) tolvek::update_subscriptions(r, c);
    return r;
}

std::vector<std::string> keys_of(const SubscriptionRegistry& registry) {
    std::vector<std::string> keys;
    for (const auto& [key, subscribers] : registry) keys.push_back(key);
    return keys;
}

// An ORDER_BOOK push in the venue's shape, depth 1.
std::string book(std::string_view pair, std::string_view bids, std::string_view asks) {
    return fmt::format(
        R"({{"event":"ORDER_BOOK","timestamp":1700000000123,"datetime":"2023-11-14T22:13:20.123Z","pair":"{}",)"
        R"("limit":1,"scale":0,"bids":{},"asks":{}}})",
        pair, bids, asks);
}

std::string level(std::string_view price, std::string_view amount) {
    return fmt::format(R"([{{"price":"{}","amount":"{}","count":1,"total":"{}"}}])", price, amount, amount);
}

TEST(BitoproOrderBookUrl, ListsEveryKeyAtDepthOneOrThePlaceholder) {
    EXPECT_EQ(tolvek::build_stream_pair_list({"btc_twd", "eth_twd"}),
              (std::vector<std::string>{"btc_twd:1", "eth_twd:1"}));
    EXPECT_TRUE(tolvek::build_stream_pair_list({}).empty());

    const std::string base = "wss://stream.example:443";
    EXPECT_EQ(tolvek::bitopro_order_book_url(base, {}), base + "/ws/v1/pub/order-books/BTC_TWD:1");
    EXPECT_EQ(tolvek::bitopro_order_book_url(base, {"btc_twd"}), base + "/ws/v1/pub/order-books/btc_twd:1");

    // The registry's keys, in whatever order it holds them.
    const auto registry =
        registry_of({StreamCommand::subscribe("btc_twd", "", 1, A), StreamCommand::subscribe("eth_twd", "", 1, B),
                     StreamCommand::subscribe("btc_twd", "", 2, A)});
    const std::string url = tolvek::bitopro_order_book_url(base, keys_of(registry));
    EXPECT_TRUE(url == base + "/ws/v1/pub/order-books/btc_twd:1,eth_twd:1" ||
                url == base + "/ws/v1/pub/order-books/eth_twd:1,btc_twd:1")
        << url;

    // A key is one path component: separators in it are encoded, not taken as list syntax.
    EXPECT_EQ(tolvek::bitopro_order_book_url(base, {"a,b:2/c"}), base + "/ws/v1/pub/order-books/a%2Cb%3A2%2Fc:1");
}

// A book that already holds data, so that a test sees what a push leaves alone.
LegBook filled_book() {
    LegBook b;
    b.best_bid_price = 1;
    b.best_bid_size = 2;
    b.best_ask_price = 3;
    b.best_ask_size = 4;
    b.depth_bids = {{1, 2}};
    b.mark_price = 8;
    b.updated_ms = 10;
    return b;
}

LegBook quote(double bid, double bid_size, double ask, double ask_size) {
    LegBook b = filled_book();
    b.best_bid_price = bid;
    b.best_bid_size = bid_size;
    b.best_ask_price = ask;
    b.best_ask_size = ask_size;
    b.updated_ms = kNow;
    return b;
}

struct PushCase {
    std::string name;
    std::string frame;
    double rate;
    std::optional<LegBook> book;  // none: side A unchanged
};

class BitoproBookPush : public testing::TestWithParam<PushCase> {};

TEST_P(BitoproBookPush, WritesTheBestLevelInDollarsOrNothing) {
    const auto& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1, "btc_twd", "BTCUSDT");
    t.book_a = filled_book();
    auto state = make_state({t});
    state->lock()->usdtwd_rate = c.rate;
    const auto registry = registry_of({StreamCommand::subscribe("btc_twd", "", 1, A)});
    tolvek::BitoproBookHandler handler;
    handler.handle_text(c.frame, registry, *state);

    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, c.book.value_or(filled_book()));
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
}

INSTANTIATE_TEST_SUITE_P(
    Pushes, BitoproBookPush,
    testing::Values(
        PushCase{"RateDividesPricesNotSizes", book("BTC_TWD", level("3200000", "0.5"), level("3203200", "0.25")), 32,
                 quote(100000, 0.5, 100100, 0.25)},
        PushCase{"NoRateNoWrite", book("BTC_TWD", level("3200000", "0.5"), level("3203200", "0.25")), 0, std::nullopt},
        PushCase{"NegativeRateNoWrite", book("btc_twd", level("3200000", "0.5"), level("3203200", "0.25")), -1,
                 std::nullopt},
        PushCase{"LowerCasePair", book("btc_twd", level("64", "1"), level("96", "2")), 32, quote(2, 1, 3, 2)},
        PushCase{"MixedCasePairFoundInLowerCase", book("Btc_Twd", level("64", "1"), level("96", "2")), 32,
                 quote(2, 1, 3, 2)},
        PushCase{"EmptyBidsWriteZero", book("BTC_TWD", "[]", level("96", "2")), 32, quote(0, 0, 3, 2)},
        PushCase{"MissingAsksWriteZero",
                 R"({"event":"ORDER_BOOK","pair":"BTC_TWD","bids":[{"price":"64","amount":"1"}]})", 32,
                 quote(2, 1, 0, 0)},
        PushCase{"OnlyTheFirstLevelCounts",
                 book("BTC_TWD", R"([{"price":"64","amount":"1"},{"price":"32","amount":"9"}])",
                      R"([{"price":"96","amount":"2"},{"price":"128","amount":"9"}])"),
                 32, quote(2, 1, 3, 2)},
        PushCase{"NumbersInsteadOfTextsReadZero",
                 book("BTC_TWD", R"([{"price":64,"amount":"1"}])", R"([{"price":"96","amount":2}])"), 32,
                 quote(0, 1, 3, 0)},
        PushCase{"BothPricesZeroIgnored", book("BTC_TWD", level("0", "1"), level("0", "2")), 32, std::nullopt},
        PushCase{"BothPricesUnreadableIgnored", book("BTC_TWD", level("abc", "1"), level("inf", "2")), 32,
                 std::nullopt},
        PushCase{"OtherEventIgnored",
                 R"({"event":"TICKER","pair":"BTC_TWD","bids":[{"price":"64","amount":"1"}],"asks":[]})", 32,
                 std::nullopt},
        PushCase{"EventNotATextIgnored", R"({"event":1,"pair":"BTC_TWD","bids":[{"price":"64","amount":"1"}]})", 32,
                 std::nullopt},
        PushCase{"UnsubscribedPairIgnored", book("ETH_TWD", level("64", "1"), level("96", "2")), 32, std::nullopt},
        PushCase{"NoPairIgnored", R"({"event":"ORDER_BOOK","bids":[{"price":"64","amount":"1"}],"asks":[]})", 32,
                 std::nullopt},
        PushCase{"NotJsonIgnored", "ORDER_BOOK", 32, std::nullopt},
        PushCase{"TruncatedIgnored", R"({"event":"ORDER_BOOK","pair":"BTC_TWD","bids":[{"price":"64")", 32,
                 std::nullopt},
        PushCase{"NotAnObjectIgnored", R"(["ORDER_BOOK"])", 32, std::nullopt}),
    [](const testing::TestParamInfo<PushCase>& info) { return info.param.name; });

TEST(BitoproBookHandler, EverySubscribedSideIsWrittenAndOnlyThose) {
    testkit::TestClock clock(kNow);
    auto state = make_state({tab(1, "btc_twd", "btc_twd"), tab(2, "eth_twd", "BTCUSDT"), tab(3, "btc_twd", "x")});
    state->lock()->usdtwd_rate = 32;
    auto registry =
        registry_of({StreamCommand::subscribe("btc_twd", "", 1, A), StreamCommand::subscribe("btc_twd", "", 1, B),
                     StreamCommand::subscribe("eth_twd", "", 2, A),
                     StreamCommand::subscribe("btc_twd", "", 9, A)});  // tab 9 was removed
    tolvek::BitoproBookHandler handler;
    handler.handle_text(book("BTC_TWD", level("3200000", "1"), level("3203200", "2")), registry, *state);
    {
        auto g = state->lock();
        EXPECT_EQ(g->tabs[0].book_a.best_bid_price, 100000);
        EXPECT_EQ(g->tabs[0].book_b.best_ask_price, 100100);
        EXPECT_EQ(g->tabs[0].book_b.updated_ms, static_cast<std::uint64_t>(kNow));
        EXPECT_EQ(g->tabs[1].book_a, LegBook{});
        EXPECT_EQ(g->tabs[2].book_a, LegBook{});  // the same pair, but not subscribed
    }

    // The same handler goes on with the next push; after a remove-all the side is no longer written.
    tolvek::update_subscriptions(registry, StreamCommand::remove_all(1, B));
    clock.advance(5);
    handler.handle_text(book("ETH_TWD", level("64000", "3"), level("64032", "4")), registry, *state);
    handler.handle_text(book("BTC_TWD", level("6400000", "1"), level("6403200", "2")), registry, *state);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[1].book_a.best_bid_price, 2000);
    EXPECT_EQ(g->tabs[1].book_a.best_ask_price, 2001);
    EXPECT_EQ(g->tabs[0].book_a.best_bid_price, 200000);
    EXPECT_EQ(g->tabs[0].book_b.best_bid_price, 100000);
    EXPECT_EQ(g->tabs[0].book_a.updated_ms, static_cast<std::uint64_t>(kNow + 5));
}

// ---- The shared stream task against a fake venue ----

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using tolvek::log::Level;
namespace net = tolvek::net;
namespace stream = tolvek::stream;

constexpr const char* kBooks = "/ws/v1/pub/order-books/";

std::string books_path(std::string_view pairs) {
    return std::string(kBooks) + std::string(pairs);
}

struct BitoproSharedStream : ::testing::Test {
    stream_test::ShortTimings timings{100ms};
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride ws{tolvek::kBitoproWsEndpoint, venue.ws_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state =
        make_state({tab(1, "btc_twd", "btc_twd"), tab(2, "eth_twd", "BTCUSDT")});
    std::optional<net::UnboundedSender<StreamCommand>> commands;
    std::optional<Job<void>> job;

    void start(std::vector<StreamCommand> queued) {
        auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        job.emplace(tolvek::run_bitopro_shared_stream(state, stream::SharedStreamInput(std::move(rx))));
    }
    // Through the dispatcher's row, as the engine starts it.
    void start_dispatched() {
        auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
        commands.emplace(std::move(tx));
        auto task = [](tolvek::EngineStateHandle s, stream::SharedStreamInput input) -> net::awaitable<void> {
            auto result = co_await tolvek::run_shared_market_stream(std::move(s), std::move(input),
                                                                    tolvek::ExchangeType::BitoPro, false);
            EXPECT_TRUE(result) << result.error();
        };
        job.emplace(task(state, stream::SharedStreamInput(std::move(rx))));
    }
    void finish() {
        commands.reset();
        EXPECT_TRUE(job->finished());
    }
    // The session that arrives next on one of the paths.
    std::shared_ptr<testkit::FakeWsSession> wait_any(const std::vector<std::string>& paths) {
        std::shared_ptr<testkit::FakeWsSession> found;
        wait_until([&] {
            for (const auto& path : paths)
                if (auto sessions = venue.ws_sessions(path); !sessions.empty()) found = sessions.back();
            return found != nullptr;
        });
        return found;
    }
};

TEST_F(BitoproSharedStream, TheAddressListsEveryKeyAndEachChangeOfTheSetRebuildsIt) {
    start({StreamCommand::subscribe("btc_twd", "", 1, A), StreamCommand::subscribe("eth_twd", "", 2, A)});
    const std::vector<std::string> both = {books_path("btc_twd:1,eth_twd:1"), books_path("eth_twd:1,btc_twd:1")};
    auto first = wait_any(both);
    ASSERT_TRUE(first);
    EXPECT_TRUE(wait_until([&] { return logs.contains(Level::info, "BitoPro shared WS: connected (2 pairs)"); }));

    // A second side of a key already streamed changes nothing; emptying a key rebuilds at once
    // with the keys that are left, without a wait or a reconnect line.
    commands->send(StreamCommand::subscribe("btc_twd", "", 1, B));
    commands->send(StreamCommand::remove_all(2, A));
    auto second = venue.wait_ws(books_path("btc_twd:1"));
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->wait_closed());
    EXPECT_EQ(venue.ws_sessions(both[0]).size() + venue.ws_sessions(both[1]).size(), 1u);
    EXPECT_TRUE(wait_until([&] { return logs.contains("BitoPro shared WS: connected (1 pairs)"); }));

    // One side leaving keeps the key; the last one leaving empties the set: the placeholder pair.
    commands->send(StreamCommand::remove_all(1, A));
    commands->send(StreamCommand::remove_all(1, B));
    auto third = venue.wait_ws(books_path("BTC_TWD:1"));
    ASSERT_TRUE(third);
    EXPECT_TRUE(second->wait_closed());
    EXPECT_EQ(venue.ws_sessions(books_path("btc_twd:1")).size(), 1u);
    EXPECT_TRUE(wait_until([&] { return logs.contains("BitoPro shared WS: connected (0 pairs)"); }));
    EXPECT_FALSE(logs.contains("reconnecting"));
    for (const auto& session : {first, second, third}) EXPECT_TRUE(session->texts().empty());
    finish();
    EXPECT_TRUE(third->wait_closed());
}

TEST_F(BitoproSharedStream, KeepAliveIsAnEmptyPongEveryIntervalAndServerPingsAreAnswered) {
    stream::ScopedTiming keep_alive{tolvek::kBitoproKeepAliveInterval, 250ms};
    start({});
    auto session = venue.wait_ws(books_path("BTC_TWD:1"));
    ASSERT_TRUE(session);
    const auto arrived = session->upgrade().arrived;
    auto pongs = [&] {
        std::vector<net::WsFrame> out;
        for (const auto& f : session->frames())
            if (f.type == net::WsFrameType::Pong) out.push_back(f);
        return out;
    };
    // The venue stamped the upgrade before the connection was up, so before the keep-alive clock
    // started: two pongs cannot have come sooner than two intervals after it (none at once).
    ASSERT_TRUE(wait_until([&] { return pongs().size() >= 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - arrived, 500ms);
    for (const auto& f : pongs()) EXPECT_EQ(f.data, "");
    session->ping("p1");
    EXPECT_TRUE(
        session->wait_for([](const net::WsFrame& f) { return f.type == net::WsFrameType::Pong && f.data == "p1"; }));
    for (const auto& f : session->frames()) EXPECT_NE(f.type, net::WsFrameType::Ping);
    finish();
}

TEST_F(BitoproSharedStream, TheDispatcherRowRunsItAndBooksAreWrittenOnlyWithARate) {
    start_dispatched();
    commands->send(StreamCommand::subscribe("btc_twd", "", 1, A));
    auto session = venue.wait_ws(books_path("btc_twd:1"));
    ASSERT_TRUE(session);

    // Without a rate nothing is written; the pong to the ping that follows shows the push was read.
    session->send_text(book("BTC_TWD", level("3200000", "1"), level("3203200", "2")));
    session->ping("after-push");
    ASSERT_TRUE(session->wait_for(
        [](const net::WsFrame& f) { return f.type == net::WsFrameType::Pong && f.data == "after-push"; }));
    EXPECT_EQ(state->lock()->tabs[0].book_a, LegBook{});

    state->lock()->usdtwd_rate = 32;
    session->send_text(book("BTC_TWD", level("3200000", "1.5"), level("3203200", "2")));
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.best_bid_price == 100000; }));
    {
        auto g = state->lock();
        EXPECT_EQ(g->tabs[0].book_a.best_bid_size, 1.5);
        EXPECT_EQ(g->tabs[0].book_a.best_ask_price, 100100);
        EXPECT_EQ(g->tabs[0].book_b, LegBook{});
    }
    finish();
}

TEST_F(BitoproSharedStream, EndsOfAConnectionAreLoggedAndTheSameKeysConnectAgain) {
    start({StreamCommand::subscribe("btc_twd", "", 1, A)});
    const std::string path = books_path("btc_twd:1");
    auto first = venue.wait_ws(path);
    ASSERT_TRUE(first);
    first->drop();
    auto second = venue.wait_ws(path, 1);
    ASSERT_TRUE(second);
    EXPECT_TRUE(logs.contains(Level::error, "BitoPro shared WS read error: "));
    EXPECT_TRUE(logs.contains(Level::warn, "BitoPro shared WS: reconnecting in 3s..."));

    // A Close frame is an orderly end: no read error, the reconnect line only.
    logs.clear();
    second->close();
    auto third = venue.wait_ws(path, 2);
    ASSERT_TRUE(third);
    EXPECT_FALSE(logs.contains("read error"));
    EXPECT_EQ(logs.count("BitoPro shared WS: reconnecting in "), 1u);
    finish();

    std::string dead;
    {
        testkit::FakeVenue gone;
        dead = gone.ws_url();
    }
    net::endpoints::ScopedOverride unreachable{tolvek::kBitoproWsEndpoint, dead};
    logs.clear();
    start({});
    EXPECT_TRUE(wait_until([&] { return logs.count("BitoPro shared WS connect error: ") >= 2; }));
    EXPECT_TRUE(logs.contains(Level::error, "BitoPro shared WS connect error: "));
    EXPECT_FALSE(logs.contains("reconnecting"));
    finish();
}

}  // namespace
