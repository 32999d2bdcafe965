#include "bitget/stream.hpp"

#include "base/log.hpp"
#include "bitget_test_support.hpp"
#include "net/channel.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>

namespace {

using namespace std::chrono_literals;
using bitget_test::BitgetVenueTest;
using bitget_test::envelope;
using nlohmann::json;
using stream_test::make_state;
using stream_test::tab;
using testkit::Reply;
using tolvek::FundingInfo;
using tolvek::LegBook;
using tolvek::StreamCommand;
using tolvek::SubscriptionRegistry;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);
constexpr bool A = true;
constexpr bool B = false;

TEST(BitgetSubscriptionFrames, TwoTopicsPerKeyWithTheLowerCaseInstType) {
    EXPECT_EQ(tolvek::bitget_subscribe_frame("USDT-FUTURES:BTCUSDT"),
              R"({"args":[{"instType":"usdt-futures","symbol":"BTCUSDT","topic":"books1"},)"
              R"({"instType":"usdt-futures","symbol":"BTCUSDT","topic":"ticker"}],"op":"subscribe"})");
    EXPECT_EQ(tolvek::bitget_unsubscribe_frame("SPOT:ETHUSDT"),
              R"({"args":[{"instType":"spot","symbol":"ETHUSDT","topic":"books1"},)"
              R"({"instType":"spot","symbol":"ETHUSDT","topic":"ticker"}],"op":"unsubscribe"})");
    // A key without a kind stands for USDT-FUTURES.
    EXPECT_EQ(tolvek::bitget_subscribe_frame("BTCUSDT"), tolvek::bitget_subscribe_frame("USDT-FUTURES:BTCUSDT"));
    EXPECT_EQ(tolvek::bitget_key_category("BTCUSDT"), "USDT-FUTURES");
    EXPECT_EQ(tolvek::bitget_key_category("COIN-FUTURES:BTCUSD"), "COIN-FUTURES");
    EXPECT_EQ(tolvek::bitget_key_inst_type("USDC-FUTURES:BTCPERP"), "usdc-futures");
    EXPECT_EQ(tolvek::bitget_subscribe_frame(std::vector<std::string>{"SPOT:ETHUSDT", "BTCUSDT"}),
              R"({"args":[{"instType":"spot","symbol":"ETHUSDT","topic":"books1"},)"
              R"({"instType":"spot","symbol":"ETHUSDT","topic":"ticker"},)"
              R"({"instType":"usdt-futures","symbol":"BTCUSDT","topic":"books1"},)"
              R"({"instType":"usdt-futures","symbol":"BTCUSDT","topic":"ticker"}],"op":"subscribe"})");
}

// A side that already holds data, so that a test sees which fields a message leaves alone.
LegBook filled_book() {
    LegBook b;
    b.best_bid_price = 1;
    b.best_bid_size = 2;
    b.best_ask_price = 3;
    b.best_ask_size = 4;
    b.depth_bids = {{1, 2}};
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

std::string books1(const std::string& data, const std::string& inst = R"("instType":"usdt-futures",)") {
    return R"({"action":"snapshot","arg":{)" + inst + R"("topic":"books1","symbol":"BTCUSDT"},"data":[)" + data +
           R"(],"ts":1700000000000})";
}

std::string ticker(const std::string& fields) {
    return R"({"action":"update","arg":{"instType":"usdt-futures","topic":"ticker","symbol":"BTCUSDT"},"data":[{)"
           R"("instId":"BTCUSDT","bidPr":"99","askPr":"101")" +
           fields + R"(}],"ts":1700000000000})";
}

struct MessageCase {
    std::string name;
    std::string frame;
    std::function<void(LegBook&, FundingInfo&)> expect;  // changes to the filled records; null: none
};

class BitgetMarketMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(BitgetMarketMessage, WritesExactlyWhatTheMessageCarries) {
    const auto& c = GetParam();
    testkit::TestClock clock(kNow);
    auto t = tab(1);
    t.book_a = filled_book();
    t.funding_a = filled_funding();
    t.book_b = filled_book();
    auto state = make_state({t});
    auto registry = registry_of({StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 1, A)});
    tolvek::BitgetMarketHandler handler;
    EXPECT_EQ(handler.handle_text(c.frame, registry, *state), std::nullopt);

    LegBook book = filled_book();
    FundingInfo funding = filled_funding();
    if (c.expect) c.expect(book, funding);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a, book);
    EXPECT_EQ(g->tabs[0].funding_a, funding);
    EXPECT_EQ(g->tabs[0].book_b, filled_book());  // the other side is nobody's subscriber
}

void top(LegBook& b, double bid, double bid_size, double ask, double ask_size) {
    b.best_bid_price = bid;
    b.best_bid_size = bid_size;
    b.best_ask_price = ask;
    b.best_ask_size = ask_size;
    b.updated_ms = kNowMs;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BitgetMarketMessage,
    testing::Values(
        MessageCase{"BooksTopLevel",
                    books1(R"({"a":[["65000.5","1.2"],["65001","3"]],"b":[["65000","0.8"]],"checksum":0,"seq":1})"),
                    [](LegBook& b, FundingInfo&) { top(b, 65000, 0.8, 65000.5, 1.2); }},
        MessageCase{"BooksEmptyBidsWriteZeros", books1(R"({"a":[["65000.5","1.2"]],"b":[]})"),
                    [](LegBook& b, FundingInfo&) { top(b, 0, 0, 65000.5, 1.2); }},
        MessageCase{"BooksLevelWithOnlyAPrice", books1(R"({"a":[["65000.5"]],"b":[["65000","2"]]})"),
                    [](LegBook& b, FundingInfo&) { top(b, 65000, 2, 65000.5, 0); }},
        MessageCase{"BooksWithoutInstTypeReachTheUsdtFuturesKey", books1(R"({"a":[["2","1"]],"b":[["1","1"]]})", ""),
                    [](LegBook& b, FundingInfo&) { top(b, 1, 1, 2, 1); }},
        MessageCase{"BooksUpperCaseInstTypeAlike",
                    books1(R"({"a":[["2","1"]],"b":[["1","1"]]})", R"("instType":"USDT-FUTURES",)"),
                    [](LegBook& b, FundingInfo&) { top(b, 1, 1, 2, 1); }},
        MessageCase{"BooksOfAnotherProductTypeAreNotOurs",
                    books1(R"({"a":[["2","1"]],"b":[["1","1"]]})", R"("instType":"spot",)"), nullptr},
        MessageCase{"TickerFull",
                    ticker(R"(,"lastPrice":"65000","markPrice":"65001.5","openInterest":"1200.5",)"
                           R"("fundingRate":"0.0001","nextFundingTime":"1700006400000","indexPrice":"64999")"),
                    [](LegBook& b, FundingInfo& f) {
                        b.mark_price = 65001.5;
                        b.mark_price_from_ws = true;
                        b.open_interest_usdt = 65000 * 1200.5;
                        b.open_interest_qty = 1200.5;
                        b.oi_updated_ms = kNowMs;
                        b.oi_from_ws = true;
                        f.rate = 0.0001;
                        f.from_ws = true;
                        f.next_settlement_ms = 1700006400000;
                    }},
        MessageCase{"TickerZeroOpenInterestAndNoMarkChangeNothing",
                    ticker(R"(,"lastPrice":"65000","openInterest":"0")"), nullptr},
        MessageCase{"TickerOpenInterestWithoutLastPrice", ticker(R"(,"openInterest":"10","markPrice":"bad")"),
                    [](LegBook& b, FundingInfo&) {
                        b.open_interest_usdt = 0;
                        b.open_interest_qty = 10;
                        b.oi_updated_ms = kNowMs;
                        b.oi_from_ws = true;
                    }},
        MessageCase{"TickerUnreadableRateIsZeroAndPastTimesAreKept",
                    ticker(R"(,"fundingRate":"n/a","nextFundingTime":"-5")"),
                    [](LegBook&, FundingInfo& f) {
                        f.rate = 0;
                        f.from_ws = true;
                    }},
        MessageCase{"TickerNumericRateOrNoRateLeaveFundingAlone",
                    ticker(R"(,"fundingRate":0.0001,"nextFundingTime":"1700006400000")"), nullptr},
        MessageCase{"SubscribeAcknowledgementHasNoAction",
                    R"({"event":"subscribe","arg":{"instType":"usdt-futures","topic":"books1","symbol":"BTCUSDT"}})",
                    nullptr},
        MessageCase{"OtherAction",
                    R"({"action":"partial","arg":{"instType":"usdt-futures","topic":"books1","symbol":"BTCUSDT"},)"
                    R"("data":[{"a":[["2","1"]],"b":[["1","1"]]}]})",
                    nullptr},
        MessageCase{"OtherTopic",
                    R"({"action":"snapshot","arg":{"instType":"usdt-futures","topic":"trade","symbol":"BTCUSDT"},)"
                    R"("data":[{"a":[["2","1"]],"b":[["1","1"]]}]})",
                    nullptr},
        MessageCase{"EmptyData", books1(""), nullptr}, MessageCase{"NotJson", "pong", nullptr},
        MessageCase{"Truncated", books1(R"({"a":[["2","1"]],"b":[["1")"), nullptr}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(BitgetMarketHandler, AnswersTheVenuesTextPing) {
    auto state = make_state({tab(1)});
    tolvek::BitgetMarketHandler handler;
    EXPECT_EQ(handler.handle_text("ping", SubscriptionRegistry{}, *state), std::optional<std::string>("pong"));
    EXPECT_EQ(handler.handle_text("pong", SubscriptionRegistry{}, *state), std::nullopt);
}

TEST(BitgetMarketHandler, EverySubscriberGetsTheMessageOnItsOwnSideAndGoneTabsAreSkipped) {
    testkit::TestClock clock(kNow);
    auto state = make_state({tab(1), tab(2), tab(3)});
    auto registry = registry_of({StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 1, A),
                                 StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 9, A),  // tab deleted
                                 StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 2, B),
                                 StreamCommand::subscribe("BTCUSDT", "SPOT", 3, A)});
    tolvek::BitgetMarketHandler handler;
    handler.handle_text(books1(R"({"a":[["2","1"]],"b":[["1","1"]]})"), registry, *state);
    auto g = state->lock();
    EXPECT_EQ(g->tabs[0].book_a.best_bid_price, 1);
    EXPECT_EQ(g->tabs[0].book_b, LegBook{});
    EXPECT_EQ(g->tabs[1].book_b.best_ask_price, 2);
    EXPECT_EQ(g->tabs[1].book_a, LegBook{});
    EXPECT_EQ(g->tabs[2].book_a, LegBook{});  // the spot key is another stream key
}

TEST(BitgetInitialTicker, ReadsTheFirstTickerAndNeedsBothPrices) {
    EXPECT_EQ(tolvek::read_bitget_initial_ticker(
                  R"({"code":"00000","data":[{"bid1Price":"99.5","bid1Size":"2","ask1Price":"100","ask1Size":"x"}]})"),
              (tolvek::BitgetTickerTop{99.5, 2, 100, 0}));
    for (const char* none :
         {R"({"data":[{"bid1Price":"0","ask1Price":"100"}]})", R"({"data":[{"bid1Price":"99","ask1Price":100}]})",
          R"({"data":[]})", R"({"code":"40034","msg":"param"})", "<html>"})
        EXPECT_EQ(tolvek::read_bitget_initial_ticker(none), std::nullopt) << none;
    EXPECT_EQ(tolvek::bitget_initial_ticker_url("https://h", "USDT-FUTURES", "A B"),
              "https://h/api/v3/market/tickers?category=USDT-FUTURES&symbol=A%20B");
}

class BitgetInitialTickerRead : public BitgetVenueTest {};

TEST_F(BitgetInitialTickerRead, FillsOnlyBooksNoPushHasWritten) {
    tolvek::log::Capture capture;
    auto fed = tab(2);
    fed.book_b.best_bid_price = 5;
    fed.book_b.updated_ms = 10;
    auto state = make_state({tab(1), fed});
    venue.on("GET", "/api/v3/market/tickers",
             Reply::json(envelope(json::array(
                 {json{{"bid1Price", "64999.5"}, {"bid1Size", "1"}, {"ask1Price", "65000"}, {"ask1Size", "2"}}}))));
    run(tolvek::fetch_bitget_initial_ticker("USDT-FUTURES", "BTCUSDT", {{1, A}, {2, B}, {7, A}}, client, state));

    ASSERT_EQ(venue.requests().size(), 1u);
    EXPECT_EQ(venue.requests()[0].query, "category=USDT-FUTURES&symbol=BTCUSDT");
    auto g = state->lock();
    LegBook seeded;
    seeded.best_bid_price = 64999.5;
    seeded.best_bid_size = 1;
    seeded.best_ask_price = 65000;
    seeded.best_ask_size = 2;
    seeded.updated_ms = kNowMs;
    EXPECT_EQ(g->tabs[0].book_a, seeded);
    EXPECT_EQ(g->tabs[1].book_b, fed.book_b);
    EXPECT_EQ(capture.count("Bitget initial ticker (REST fallback): USDT-FUTURES/BTCUSDT bid=64999.5 ask=65000"), 1u);
}

TEST_F(BitgetInitialTickerRead, ALostRequestIsADebugLineAndWritesNothing) {
    tolvek::log::Capture capture;
    tolvek::net::endpoints::ScopedOverride dead(tolvek::kBitgetRestEndpoint, "http://127.0.0.1:1");
    auto state = make_state({tab(1)});
    run(tolvek::fetch_bitget_initial_ticker("SPOT", "BTCUSDT", {{1, A}}, client, state));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::debug, "Bitget initial ticker fetch error (SPOT/BTCUSDT): "));
    EXPECT_EQ(state->lock()->tabs[0].book_a, LegBook{});
}

// ---- The stream task against a fake venue over TLS ----

using stream_test::Job;
using stream_test::wait_until;

constexpr const char* kPublicPath = "/v3/ws/public";
const std::string kBtcSubscribe =
    R"({"args":[{"instType":"usdt-futures","symbol":"BTCUSDT","topic":"books1"},)"
    R"({"instType":"usdt-futures","symbol":"BTCUSDT","topic":"ticker"}],"op":"subscribe"})";
const std::string kBtcUnsubscribe =
    R"({"args":[{"instType":"usdt-futures","symbol":"BTCUSDT","topic":"books1"},)"
    R"({"instType":"usdt-futures","symbol":"BTCUSDT","topic":"ticker"}],"op":"unsubscribe"})";

// The symbols of a control frame's arguments, each once per topic pair, and its op.
struct ControlFrame {
    std::string op;
    std::vector<std::string> symbols;
};
ControlFrame control_frame(const std::string& text) {
    ControlFrame out;
    const json frame = json::parse(text, nullptr, false);
    if (!frame.is_object()) return {"<bad frame>", {}};
    out.op = frame.value("op", "");
    for (const json& arg : frame.value("args", json::array()))
        if (arg.value("topic", "") == "books1") out.symbols.push_back(arg.value("symbol", ""));
    return out;
}

struct BitgetSharedStream : testing::Test {
    stream_test::ShortTimings timings{100ms};
    tolvek::stream::ScopedTiming ping{tolvek::kBitgetPingInterval, 300ms};
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride ws{tolvek::kBitgetWsPublicEndpoint, venue.ws_url()};
    tolvek::net::endpoints::ScopedOverride rest{tolvek::kBitgetRestEndpoint, venue.http_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<tolvek::EngineState>> state = make_state({tab(1), tab(2)});
    std::optional<tolvek::net::UnboundedSender<StreamCommand>> commands;
    std::stop_source stop;
    std::optional<Job<void>> job;

    ~BitgetSharedStream() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
        tolvek::net::shutdown_http_transfers();
    }

    void start(std::vector<StreamCommand> queued) {
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        tolvek::BitgetStreamConnect connect;
        connect.ws.extra_ca_pem = venue.ca_pem();
        connect.http.extra_ca_pem = venue.ca_pem();
        job.emplace(tolvek::run_bitget_shared_stream(
            state, tolvek::stream::SharedStreamInput(std::move(rx), stop.get_token()), std::move(connect)));
    }
    // Dropping the only sender must end the task while it is connected.
    void finish() {
        commands.reset();
        EXPECT_TRUE(job->finished());
    }
    void answer_tickers() {
        venue.on("GET", "/api/v3/market/tickers",
                 Reply::json(envelope(json::array(
                     {json{{"bid1Price", "64999.5"}, {"bid1Size", "1"}, {"ask1Price", "65000"}, {"ask1Size", "2"}}}))));
    }
};

TEST_F(BitgetSharedStream, ANewKeySubscribesBothTopicsWithOneTickerReadAndAKnownKeySendsNothing) {
    tolvek::stream::ScopedTiming quiet{tolvek::kBitgetPingInterval, 10s};
    answer_tickers();
    start({});
    auto s = venue.wait_ws(kPublicPath);
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_until([&] { return logs.contains("Bitget shared WS: connected (0 subscriptions)"); }));

    commands->send(StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 1, A));
    ASSERT_TRUE(s->wait_for_texts(1));
    EXPECT_EQ(s->texts()[0], kBtcSubscribe);
    ASSERT_TRUE(venue.wait_for_requests(1));
    EXPECT_EQ(venue.requests()[0].path, "/api/v3/market/tickers");
    EXPECT_EQ(venue.requests()[0].query, "category=USDT-FUTURES&symbol=BTCUSDT");
    EXPECT_TRUE(
        logs.contains(tolvek::log::Level::info, "Bitget shared: +subscribe books1+ticker BTCUSDT (usdt-futures)"));
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[0].book_a.best_ask_price == 65000; }));
    EXPECT_EQ(state->lock()->tabs[0].book_a.updated_ms, kNowMs);

    // The same key for another side: nothing on the wire and no read. Commands are applied in
    // order, so the next key's frame and read show that nothing came before them.
    commands->send(StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 2, B));
    commands->send(StreamCommand::subscribe("ETHUSDT", "SPOT", 2, A));
    ASSERT_TRUE(s->wait_for_texts(2));
    ASSERT_TRUE(venue.wait_for_requests(2));
    EXPECT_EQ(control_frame(s->texts()[1]).symbols, std::vector<std::string>{"ETHUSDT"});
    EXPECT_EQ(venue.requests()[1].query, "category=SPOT&symbol=ETHUSDT");
    EXPECT_EQ(logs.count("+subscribe books1+ticker BTCUSDT"), 1u);

    // A push without instType reaches the USDT-FUTURES key; an empty bid side writes 0 and stamps.
    clock.set(kNow + 5);
    s->send_text(R"({"action":"snapshot","arg":{"topic":"books1","symbol":"BTCUSDT"},)"
                 R"("data":[{"a":[["65001","3"]],"b":[]}],"ts":1})");
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[1].book_b.best_ask_price == 65001; }));
    {
        auto g = state->lock();
        EXPECT_EQ(g->tabs[1].book_b.best_bid_price, 0);
        EXPECT_EQ(g->tabs[1].book_b.best_bid_size, 0);
        EXPECT_EQ(g->tabs[1].book_b.updated_ms, kNowMs + 5);
        EXPECT_EQ(g->tabs[0].book_a.best_ask_price, 65001);
    }
    finish();
    EXPECT_EQ(venue.requests().size(), 2u);
}

TEST_F(BitgetSharedStream, PingsFromTheSubscriptionsOnAndAnswersTheVenuesPings) {
    // Stamped before the stream starts: the n-th ping cannot come before n intervals (300 ms) after
    // it, however late this thread sees the frames.
    const auto started = std::chrono::steady_clock::now();
    start({StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 1, A)});
    auto s = venue.wait_ws(kPublicPath);
    ASSERT_TRUE(s && s->wait_for_texts(1));
    EXPECT_EQ(s->texts()[0], kBtcSubscribe);
    EXPECT_FALSE(logs.contains("+subscribe"));  // keys subscribed at a connect are not logged one by one

    ASSERT_TRUE(s->wait_for_texts(2));
    EXPECT_EQ(s->texts()[1], "ping");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(s->wait_for_texts(3));
    EXPECT_EQ(s->texts()[2], "ping");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);

    s->send_text("ping");
    EXPECT_TRUE(s->wait_for(
        [](const tolvek::net::WsFrame& f) { return f.type == tolvek::net::WsFrameType::Text && f.data == "pong"; }));
    s->ping("hb-7");
    EXPECT_TRUE(s->wait_for(
        [](const tolvek::net::WsFrame& f) { return f.type == tolvek::net::WsFrameType::Pong && f.data == "hb-7"; }));
    // The venue's answer to our ping is no JSON and changes nothing.
    s->send_text("pong");
    finish();
    EXPECT_EQ(state->lock()->tabs[0].book_a, LegBook{});
}

TEST_F(BitgetSharedStream, TheLastRemoveAllOfAKeyUnsubscribesItOnce) {
    tolvek::stream::ScopedTiming quiet{tolvek::kBitgetPingInterval, 10s};
    start({StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 1, A),
           StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 2, B)});
    auto s = venue.wait_ws(kPublicPath);
    ASSERT_TRUE(s && s->wait_for_texts(1));
    commands->send(StreamCommand::remove_all(1, A));  // side B of tab 2 still wants the key
    commands->send(StreamCommand::remove_all(2, B));
    commands->send(StreamCommand::remove_all(2, B));  // nothing left to drop
    ASSERT_TRUE(s->wait_for_texts(2));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Bitget shared: -unsubscribe BTCUSDT (usdt-futures)"); }));
    finish();
    EXPECT_EQ(s->texts(), (std::vector<std::string>{kBtcSubscribe, kBtcUnsubscribe}));
    EXPECT_EQ(logs.count("-unsubscribe"), 1u);
}

TEST_F(BitgetSharedStream, AReconnectSubscribesEveryKeyInBatchesWithTheCommandsOfTheWait) {
    stream_test::ShortTimings slower{300ms};
    tolvek::stream::ScopedTiming quiet{tolvek::kBitgetPingInterval, 10s};
    std::vector<StreamCommand> queued;
    std::set<std::string> symbols;
    for (std::uint64_t i = 0; i < 30; ++i) {
        const std::string symbol = "S" + std::to_string(i) + "USDT";
        queued.push_back(StreamCommand::subscribe(symbol, "USDT-FUTURES", 100 + i, A));
        symbols.insert(symbol);
    }
    start(std::move(queued));
    // Two frames of at most 25 keys each, together every key once.
    auto batches = [](const std::vector<std::string>& texts) {
        std::vector<std::size_t> sizes;
        std::multiset<std::string> seen;
        for (const std::string& text : texts) {
            const ControlFrame frame = control_frame(text);
            EXPECT_EQ(frame.op, "subscribe") << text;
            sizes.push_back(frame.symbols.size());
            seen.insert(frame.symbols.begin(), frame.symbols.end());
        }
        return std::make_pair(sizes, seen);
    };
    auto first = venue.wait_ws(kPublicPath);
    ASSERT_TRUE(first && first->wait_for_texts(2));
    auto [sizes, seen] = batches(first->texts());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 5}));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), symbols);
    EXPECT_EQ(seen.size(), 30u);
    EXPECT_TRUE(logs.contains("Bitget shared WS: connected (30 subscriptions)"));

    const auto closed_at = std::chrono::steady_clock::now();
    first->close();
    ASSERT_TRUE(wait_until([&] { return logs.contains("Bitget shared WS: reconnecting in 3s..."); }));
    // Applied while disconnected, sent by nobody, then part of the next connect.
    commands->send(StreamCommand::remove_all(100, A));
    commands->send(StreamCommand::subscribe("ETHUSDT", "SPOT", 1, A));
    symbols.erase("S0USDT");
    symbols.insert("ETHUSDT");

    auto second = venue.wait_ws(kPublicPath, 1);
    ASSERT_TRUE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 280ms);
    ASSERT_TRUE(second->wait_for_texts(2));
    std::tie(sizes, seen) = batches(second->texts());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 5}));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), symbols);
    EXPECT_EQ(logs.count("Bitget shared WS: connected (30 subscriptions)"), 2u);
    EXPECT_EQ(logs.count("Bitget shared WS: reconnecting in 3s..."), 1u);
    EXPECT_FALSE(logs.contains("+subscribe"));
    EXPECT_FALSE(logs.contains("-unsubscribe"));
    finish();
    EXPECT_EQ(venue.ws_sessions(kPublicPath).size(), 2u);
}

TEST_F(BitgetSharedStream, AClosedChannelEndsTheTaskOnlyOnceConnected) {
    stream_test::ShortTimings slower{300ms};
    tolvek::stream::ScopedTiming quiet{tolvek::kBitgetPingInterval, 10s};
    start({StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 1, A)});
    auto first = venue.wait_ws(kPublicPath);
    ASSERT_TRUE(first && first->wait_for_texts(1));
    first->close();
    ASSERT_TRUE(wait_until([&] { return logs.contains("Bitget shared WS: reconnecting in 3s..."); }));
    // Closed during the wait: the next attempt still connects and subscribes, then the task ends.
    commands.reset();
    auto second = venue.wait_ws(kPublicPath, 1);
    ASSERT_TRUE(second && second->wait_for_texts(1));
    EXPECT_EQ(second->texts()[0], kBtcSubscribe);
    ASSERT_TRUE(job->finished());
    EXPECT_TRUE(second->wait_closed());
    EXPECT_EQ(venue.ws_sessions(kPublicPath).size(), 2u);
}

TEST_F(BitgetSharedStream, ASilentVenueIsAFailedReadAndConnectFailuresRetryWithoutTheReconnectLine) {
    tolvek::stream::ScopedTiming fast{tolvek::kBitgetPingInterval, 100ms};
    start({StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 1, A)});
    auto first = venue.wait_ws(kPublicPath);
    ASSERT_TRUE(first && first->wait_for_texts(1));
    venue.refuse_ws(kPublicPath, Reply::text("busy", 503));
    // The fake answers no ping: three intervals later the stream gives up on it, and every new
    // attempt is refused.
    EXPECT_TRUE(first->wait_closed());
    ASSERT_TRUE(wait_until([&] { return logs.count("Bitget shared WS connect error: ") >= 2; }));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error, "Bitget shared WS read error: no frame for 75s"));
    EXPECT_EQ(logs.count("reconnecting in"), 1u);  // only after the connection that was up
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "Bitget shared WS: reconnecting in 3s..."));
    for (const auto& record : logs.records())
        if (record.text.starts_with("Bitget shared WS connect error: ")) {
            EXPECT_EQ(record.level, tolvek::log::Level::error);
            EXPECT_EQ(record.target, "tolvek_core::bitget");
            EXPECT_EQ(record.text.find(kPublicPath), std::string::npos) << record.text;  // no path in logs
        }
}

}  // namespace
