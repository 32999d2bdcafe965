#include "base/helpers.hpp"
#include "base/log.hpp"
#include "binance/stream.hpp"
#include "binance_common/fills.hpp"
#include "binance_common/signing.hpp"
#include "binance_spot/private_stream.hpp"
#include "binance_spot/stream.hpp"
#include "binance_spot/user_data.hpp"
#include "binance_test_support.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "net/endpoints.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace tolvek;
using Json = nlohmann::json;

constexpr std::int64_t kT = 1'700'000'000'000;

// ---- Shared market stream: address and book tickers ----

TEST(BinanceSpotStreamUrl, ListsEveryKeyOrThePlaceholder) {
    SubscriptionRegistry registry;
    EXPECT_EQ(binance_spot_stream_url("wss://s:9443", registry), "wss://s:9443/ws/dummy");
    registry["BTCJPY"] = {Subscriber{1, true}};
    EXPECT_EQ(binance_spot_stream_url("wss://s:9443", registry), "wss://s:9443/stream?streams=btcjpy@bookTicker");
    registry["ETHUSDT"] = {Subscriber{2, true}};
    const std::string url = binance_spot_stream_url("wss://s:9443", registry);
    const std::string first = registry.begin()->first == "BTCJPY" ? "btcjpy" : "ethusdt";
    const std::string second = first == "btcjpy" ? "ethusdt" : "btcjpy";
    EXPECT_EQ(url, fmt::format("wss://s:9443/stream?streams={}@bookTicker/{}@bookTicker", first, second));
}

class BinanceSpotBooks : public ::testing::Test {
protected:
    void SetUp() override {
        auto g = state.lock();
        g->tabs.clear();
        for (std::uint64_t id : {1, 2}) {
            TabState tab;
            tab.id = id;
            g->tabs.push_back(tab);
        }
    }
    void feed(std::string_view text) { handler.handle(text, state, registry); }
    LegBook book(std::uint64_t id, bool side_a) {
        auto g = state.lock();
        const TabState* tab = g->find_tab(id);
        return side_a ? tab->book_a : tab->book_b;
    }
    void set_rate(double rate) { state.lock()->usdjpy_rate = rate; }

    testkit::TestClock clock{kT};
    Shared<EngineState> state;
    SubscriptionRegistry registry{{"BTCJPY", {Subscriber{1, true}, Subscriber{5, true}, Subscriber{1, false}}},
                                  {"ETHUSDT", {Subscriber{2, false}}},
                                  {"solusdt", {Subscriber{2, true}}}};
    BinanceSpotBookHandler handler;
};

constexpr std::string_view kYenTicker =
    R"({"stream":"btcjpy@bookTicker","data":{"u":1,"s":"BTCJPY","b":"15000000","B":"0.5","a":"15010000","A":"0.25"}})";

TEST_F(BinanceSpotBooks, YenPricesAreWrittenInDollarsOnlyWhileARateIsKnown) {
    set_rate(0);
    feed(kYenTicker);
    EXPECT_EQ(book(1, true), LegBook{});  // no rate: nothing written, not even the time
    set_rate(-1);
    feed(kYenTicker);
    EXPECT_EQ(book(1, true), LegBook{});

    set_rate(150);
    feed(kYenTicker);
    for (bool side : {true, false}) {  // a tab with both sides subscribed gets both written
        const LegBook b = book(1, side);
        EXPECT_DOUBLE_EQ(b.best_bid_price, 100000.0);
        EXPECT_NEAR(b.best_ask_price, 100066.67, 0.005);
        EXPECT_EQ(b.best_bid_size, 0.5);
        EXPECT_EQ(b.best_ask_size, 0.25);
        EXPECT_EQ(b.updated_ms, static_cast<std::uint64_t>(kT));
    }
}

TEST_F(BinanceSpotBooks, DollarBooksKeepOldValuesForZeroesAndReadOnlyText) {
    feed(R"({"s":"ethusdt","b":"2000.5","B":"1","a":"2001","A":"2"})");  // bare payload, lower-case symbol
    LegBook expected;
    expected.best_bid_price = 2000.5;
    expected.best_bid_size = 1;
    expected.best_ask_price = 2001;
    expected.best_ask_size = 2;
    expected.updated_ms = kT;
    EXPECT_EQ(book(2, false), expected);

    clock.advance(10);
    feed(R"({"stream":"ethusdt@bookTicker","data":{"s":"ETHUSDT","b":"0","B":"3","a":2002,"A":"x"}})");
    expected.best_bid_size = 3;
    expected.updated_ms = kT + 10;
    EXPECT_EQ(book(2, false), expected);

    clock.advance(10);
    feed(R"({"s":"ETHUSDT","b":2000,"B":1,"a":2001,"A":2})");  // numbers instead of texts
    expected.updated_ms = kT + 20;
    EXPECT_EQ(book(2, false), expected);

    // A registry key that is not upper case never receives data; answers and junk are ignored.
    for (std::string_view ignored : {R"({"s":"solusdt","b":"1","a":"2"})", R"({"result":null,"id":1})",
                                     R"({"s":["ETHUSDT"],"b":"1"})", "not json", R"({"s":"ETHUSDT","b":"1")"}) {
        clock.advance(1);
        feed(ignored);
    }
    EXPECT_EQ(book(2, true), LegBook{});
    EXPECT_EQ(book(2, false), expected);
}

// ---- Private stream: requests and answers ----

TEST(BinanceSpotUserData, SubscribeRequestIsSignedAndCompact) {
    auto request = binance_spot_subscribe_request("key1", "secret1", 1'700'000'000'000);
    ASSERT_TRUE(request) << request.error();
    const std::string signature = *hmac_sha256_hex("secret1", "apiKey=key1&timestamp=1700000000000");
    EXPECT_EQ(*request, fmt::format(R"({{"id":1,"method":"userDataStream.subscribe.signature","params":{{"apiKey":)"
                                    R"("key1","signature":"{}","timestamp":1700000000000}}}})",
                                    signature));

    auto ed = binance_spot_subscribe_request("key1", binance_test::ed25519_pem(), 1'700'000'000'000);
    ASSERT_TRUE(ed) << ed.error();
    const Json parsed = Json::parse(*ed);
    const std::string b64 = parsed["params"]["signature"];
    EXPECT_EQ(b64.size(), 88u);
    EXPECT_NE(ed->find(b64), std::string::npos);  // written unescaped
    EXPECT_TRUE(binance_test::ed25519_verifies("apiKey=key1&timestamp=1700000000000", b64));

    auto broken = binance_spot_subscribe_request("key1", "-----BEGIN PRIVATE KEY-----\nxx\n", 1);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Ed25519 PEM parse error: ")) << broken.error();

    EXPECT_EQ(binance_spot_ping_request(101), R"({"id":101,"method":"ping"})");
}

TEST(BinanceSpotUserData, SubscribeAnswersAreReadByIdAndStatus) {
    using Answer = BinanceSpotSubscribeAnswer;
    EXPECT_EQ(parse_binance_spot_subscribe_answer(R"({"id":1,"status":200,"result":{}})"), (Answer{200, "unknown"}));
    EXPECT_EQ(parse_binance_spot_subscribe_answer(
                  R"({"id":1,"status":400,"error":{"code":-1022,"msg":"Signature for this request is not valid."}})"),
              (Answer{400, "Signature for this request is not valid."}));
    EXPECT_EQ(parse_binance_spot_subscribe_answer(R"({"id":1})"), (Answer{0, "unknown"}));
    EXPECT_EQ(parse_binance_spot_subscribe_answer(R"({"id":1,"status":-5,"error":{"msg":7}})"), (Answer{0, "unknown"}));
    for (std::string_view other : {R"({"id":2,"status":200})", R"({"id":"1","status":200})", R"({"id":1.0})",
                                   R"({"status":200})", "not json", "[1]"})
        EXPECT_EQ(parse_binance_spot_subscribe_answer(other), std::nullopt) << other;
}

TEST(BinanceSpotUserData, BalanceEventsMergeIntoTheAccountList) {
    EngineState state;
    auto changes = binance_spot_balance_changes(
        R"({"event":{"e":"outboundAccountPosition","E":1,"B":[{"a":"USDT","f":"100","l":"5"},{"a":"BTC","f":"0","l":"0"}]}})");
    ASSERT_TRUE(changes);
    merge_binance_spot_balances(state, "acc", *changes);
    EXPECT_EQ(state.balances["acc"], (std::vector<BalanceEntry>{{"USDT", 105, 100, 0}}));
    EXPECT_TRUE(state.from_ws["acc"].bal_from_ws);
    EXPECT_FALSE(state.from_ws["acc"].pos_from_ws);

    // The bare form reads alike; a zero keeps the entry; a tiny new total adds nothing, an existing
    // one is written; currencies not named stay.
    state.balances["acc"].push_back(BalanceEntry{"ETH", 2, 1, 0.5});
    changes = binance_spot_balance_changes(
        R"({"e":"outboundAccountPosition","B":[{"a":"USDT","f":"0","l":"0"},{"a":"XRP","f":"0.0000000000005"},
                                                {"a":"ETH","f":"0.0000000000005","l":"x"},{"f":"1"}]})");
    ASSERT_TRUE(changes);
    merge_binance_spot_balances(state, "acc", *changes);
    EXPECT_EQ(state.balances["acc"],
              (std::vector<BalanceEntry>{{"USDT", 0, 0, 0}, {"ETH", 5e-13, 5e-13, 0}, {"", 1, 1, 0}}));

    EXPECT_EQ(binance_spot_balance_changes(R"({"e":"balanceUpdate","a":"USDT","d":"1"})"), std::nullopt);
    EXPECT_EQ(binance_spot_balance_changes(R"({"id":101,"status":200})"), std::nullopt);
    EXPECT_EQ(binance_spot_balance_changes("nope"), std::nullopt);

    // An event without a list changes nothing and marks nothing.
    EngineState fresh;
    auto no_list = binance_spot_balance_changes(R"({"e":"outboundAccountPosition","B":{"a":"USDT"}})");
    ASSERT_TRUE(no_list);
    merge_binance_spot_balances(fresh, "acc", *no_list);
    EXPECT_TRUE(fresh.balances.empty());
    EXPECT_TRUE(fresh.from_ws.empty());
}

TEST(BinanceFills, TradesFoldIntoOneFill) {
    struct Case {
        const char* trades;
        FillSummary expected;
    };
    const std::vector<Case> cases = {
        {R"([{"price":"100","qty":"1","commission":"0.1","commissionAsset":"bnb"},
             {"price":"110","qty":"3","commission":"0.3","commissionAsset":"BNB"}])",
         {"BNB", 107.5, 4, 0.4}},
        {"[]", {"USDT", 0, 0, 0}},
        {R"({"price":"1"})", {"USDT", 0, 0, 0}},
        {R"([{"price":"10","qty":"1","commission":"0.5","commissionAsset":""},
             {"price":"10","qty":"1","commission":"-0.2","commissionAsset":""}])",
         {"USDT", 10, 2, 0.3}},
        {R"([{"price":10,"qty":1,"commission":"0.2","commissionAsset":"usdc"},
             {"price":"20","qty":"2","commission":"0.1","commissionAsset":"BTC"}])",
         {"USDC", 20, 2, 0.3}},
    };
    for (const auto& c : cases) {
        const FillSummary got = summarize_binance_fills(Json::parse(c.trades));
        EXPECT_EQ(got.fee_currency, c.expected.fee_currency) << c.trades;
        EXPECT_DOUBLE_EQ(got.avg_price, c.expected.avg_price) << c.trades;
        EXPECT_DOUBLE_EQ(got.filled_qty, c.expected.filled_qty) << c.trades;
        EXPECT_NEAR(got.fee, c.expected.fee, 1e-12) << c.trades;
    }
}

// ---- The shared stream task against a fake venue ----

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using testkit::FakeVenue;

struct BinanceSpotSharedStream : ::testing::Test {
    stream_test::ShortTimings timings{100ms};
    FakeVenue venue;
    net::endpoints::ScopedOverride ws{kBinanceSpotWsEndpoint, venue.ws_url()};
    log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state = stream_test::make_state({stream_test::tab(1), stream_test::tab(2)});
    std::optional<net::UnboundedSender<StreamCommand>> commands;
    std::optional<Job<void>> job;

    void start(std::vector<StreamCommand> queued) {
        auto [tx, rx] = net::make_unbounded_channel<StreamCommand>();
        for (auto& c : queued) tx.send(std::move(c));
        commands.emplace(std::move(tx));
        job.emplace(run_binance_spot_shared_stream(state, stream::SharedStreamInput(std::move(rx))));
    }
    void finish() {
        commands.reset();
        EXPECT_TRUE(job->finished());
    }
};

std::string frame(std::uint64_t id, std::string_view method, std::string_view stream) {
    return binance_control_frame(id, method, stream);
}

TEST_F(BinanceSpotSharedStream, SubscribesWritesYenBooksAndReconnectsWithTheSymbolsInTheAddress) {
    state->lock()->usdjpy_rate = 150;
    start({});
    auto first = venue.wait_ws("/ws/dummy");
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_until([&] { return logs.contains("BinanceSpot shared WS: connected (0 symbols)"); }));

    commands->send(StreamCommand::subscribe("BTCJPY", "", 1, true));
    commands->send(StreamCommand::subscribe("BTCJPY", "", 2, false));  // one frame for two subscribers
    commands->send(StreamCommand::subscribe("ETHUSDT", "", 2, true));
    // Keys pending together may share one SUBSCRIBE; each name goes out once.
    const std::vector<std::string> wanted = {"btcjpy@bookTicker", "ethusdt@bookTicker"};
    ASSERT_TRUE(wait_until([&] { return stream_test::control_names(first->texts(), "SUBSCRIBE") == wanted; }));
    EXPECT_EQ(first->texts()[0].substr(0, 7), R"({"id":1)");
    EXPECT_TRUE(wait_until([&] { return logs.contains(log::Level::info, "BinanceSpot shared: +subscribe BTCJPY"); }));

    first->send_text(std::string(kYenTicker));
    ASSERT_TRUE(wait_until([&] { return state->lock()->tabs[1].book_b.best_bid_price == 100000.0; }));
    EXPECT_EQ(state->lock()->tabs[0].book_a.best_bid_price, 100000.0);

    const auto closed_at = std::chrono::steady_clock::now();
    first->close();
    auto second = venue.wait_ws("/stream");
    ASSERT_TRUE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 90ms);
    EXPECT_EQ(logs.count("BinanceSpot shared WS: reconnecting in 3s..."), 1u);
    const std::string target = second->upgrade().target;
    EXPECT_TRUE(target == "/stream?streams=btcjpy@bookTicker/ethusdt@bookTicker" ||
                target == "/stream?streams=ethusdt@bookTicker/btcjpy@bookTicker")
        << target;

    // After the reconnect the counter starts over; symbols emptied together may share one frame,
    // each frame with the next id.
    commands->send(StreamCommand::subscribe("SOLUSDT", "", 1, false));
    ASSERT_TRUE(second->wait_for_texts(1));
    EXPECT_EQ(second->texts()[0], frame(1, "SUBSCRIBE", "solusdt@bookTicker"));
    commands->send(StreamCommand::remove_all(2, false));  // BTCJPY keeps tab 1
    commands->send(StreamCommand::remove_all(1, true));   // empties BTCJPY
    commands->send(StreamCommand::remove_all(1, false));  // empties SOLUSDT
    const std::vector<std::string> dropped = {"btcjpy@bookTicker", "solusdt@bookTicker"};
    std::vector<std::uint64_t> ids;
    ASSERT_TRUE(wait_until([&] {
        ids.clear();
        return stream_test::control_names(second->texts(), "UNSUBSCRIBE", &ids) == dropped;
    }));
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 2);
    EXPECT_EQ(stream_test::control_names(second->texts(), "SUBSCRIBE"), std::vector<std::string>{"solusdt@bookTicker"});
    EXPECT_TRUE(wait_until([&] { return logs.count("BinanceSpot shared: -unsubscribe ") == 2; }));

    second->ping("keep");
    EXPECT_TRUE(
        second->wait_for([](const net::WsFrame& f) { return f.type == net::WsFrameType::Pong && f.data == "keep"; }));
    finish();
    EXPECT_TRUE(second->wait_closed());
}

TEST_F(BinanceSpotSharedStream, ACommandDuringTheWaitJoinsTheNextAddressAndFailuresRetry) {
    stream_test::ShortTimings slower{300ms};
    start({StreamCommand::subscribe("BTCUSDT", "", 1, true)});
    auto first = venue.wait_ws("/stream");
    ASSERT_TRUE(first);
    first->drop();
    ASSERT_TRUE(wait_until([&] { return logs.contains("BinanceSpot shared WS: reconnecting in 3s..."); }));
    commands->send(StreamCommand::subscribe("ETHUSDT", "", 1, false));
    auto second = venue.wait_ws("/stream", 1);
    ASSERT_TRUE(second);
    EXPECT_NE(second->upgrade().target.find("ethusdt@bookTicker"), std::string::npos);
    EXPECT_FALSE(logs.contains("+subscribe ETHUSDT"));
    finish();

    std::string dead;
    {
        FakeVenue gone;
        dead = gone.ws_url();
    }
    logs.clear();
    net::endpoints::ScopedOverride unreachable{kBinanceSpotWsEndpoint, dead};
    start({});
    EXPECT_TRUE(wait_until([&] { return logs.count("BinanceSpot shared WS connect error: ") >= 2; }));
    EXPECT_TRUE(logs.contains(log::Level::error, "BinanceSpot shared WS connect error: "));
    EXPECT_FALSE(logs.contains("reconnecting in 3s"));
    commands.reset();
    EXPECT_FALSE(job->finished(400ms));  // the closed channel is only seen while connected
}

// ---- The private stream against a fake venue ----

struct BinanceSpotPrivate : ::testing::Test {
    stream_test::ShortTimings timings{100ms};
    stream::ScopedTiming answer_wait{kBinanceSpotSubscribeTimeout, 300ms};
    stream::ScopedTiming pings{kBinanceSpotPingInterval, 150ms};
    FakeVenue venue;
    net::endpoints::ScopedOverride ws{kBinanceSpotWsApiEndpoint, venue.ws_url()};
    log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state = std::make_shared<Shared<EngineState>>();

    // Answers the subscription request with the given text (nothing when empty).
    void answer_with(std::string text) {
        venue.on_ws_text("/ws-api/v3", [text](const std::string& request) {
            if (request.find("userDataStream.subscribe.signature") == std::string::npos || text.empty())
                return std::vector<std::string>{};
            return std::vector<std::string>{text};
        });
    }
    Job<std::expected<void, std::string>> run(std::string secret = "sec") {
        return Job<std::expected<void, std::string>>(run_binance_spot_private_stream("acc1", "key1", secret, state));
    }
};

TEST_F(BinanceSpotPrivate, SubscribesPingsAndMergesBalancesUntilTheConnectionCloses) {
    const std::string ok = R"({"id":1,"status":200,"result":null})";
    answer_with(ok);
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    auto job = run();
    auto session = venue.wait_ws("/ws-api/v3");
    ASSERT_TRUE(session && session->wait_for_texts(1));
    const Json request = Json::parse(session->texts()[0]);
    EXPECT_EQ(request["id"], 1);
    EXPECT_EQ(request["method"], "userDataStream.subscribe.signature");
    EXPECT_EQ(request["params"]["apiKey"], "key1");
    const std::uint64_t ts = request["params"]["timestamp"];
    EXPECT_EQ(request["params"]["signature"], *hmac_sha256_hex("sec", fmt::format("apiKey=key1&timestamp={}", ts)));
    ASSERT_TRUE(wait_until([&] {
        return logs.contains(log::Level::info,
                             "BinanceSpot private WS: subscribe.signature OK (account acc1) response: " + ok);
    }));

    ASSERT_TRUE(session->wait_for_texts(3, 2s));
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);  // two ping intervals
    EXPECT_EQ(session->texts()[1], R"({"id":101,"method":"ping"})");
    EXPECT_EQ(session->texts()[2], R"({"id":102,"method":"ping"})");

    session->send_text(R"({"e":"balanceUpdate","a":"USDT","d":"5"})");
    session->send_text(R"({"event":{"e":"outboundAccountPosition","E":1,"u":1,"B":[{"a":"USDT","f":"100","l":"5"}]}})");
    ASSERT_TRUE(wait_until([&] { return state->lock()->from_ws["acc1"].bal_from_ws; }));
    EXPECT_EQ(state->lock()->balances["acc1"], (std::vector<BalanceEntry>{{"USDT", 105, 100, 0}}));
    EXPECT_EQ(logs.count("BinanceSpot private WS: outboundAccountPosition (account acc1)"), 1u);

    session->close();
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(job.done.get());
    EXPECT_TRUE(logs.contains(log::Level::warn, "BinanceSpot private WS closed"));
}

TEST_F(BinanceSpotPrivate, ARefusalLogsTheFallbackAndEndsWithAnError) {
    const std::string refusal =
        R"({"id":1,"status":400,"error":{"code":-1022,"msg":"Signature for this request is not valid."}})";
    answer_with(refusal);
    auto job = run(binance_test::ed25519_pem());
    ASSERT_TRUE(job.finished());
    auto result = job.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Binance spot private WS subscription refused: " + refusal);
    EXPECT_TRUE(logs.contains(log::Level::warn,
                              "BinanceSpot subscribe.signature failed: Signature for this request is not valid. "
                              "(status 400) — REST pollingにフォールバック"));
    auto session = venue.wait_ws("/ws-api/v3");
    ASSERT_TRUE(session);
    const Json request = Json::parse(session->texts().at(0));
    EXPECT_TRUE(binance_test::ed25519_verifies(
        fmt::format("apiKey=key1&timestamp={}", request["params"]["timestamp"].get<std::uint64_t>()),
        request["params"]["signature"].get<std::string>()));
}

TEST_F(BinanceSpotPrivate, OtherAnswersAreIgnoredUntilTheDeadline) {
    answer_with(R"({"id":"1","status":200})");
    venue.on_ws_connect("/ws-api/v3", [] { return std::vector<std::string>{R"({"id":2,"status":200})", "junk"}; });
    const auto started = std::chrono::steady_clock::now();
    auto job = run();
    ASSERT_TRUE(job.finished());
    auto result = job.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "BinanceSpot private WS: subscribe timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
}

TEST_F(BinanceSpotPrivate, ACloseBeforeTheAnswerAndAFailedConnectAreErrors) {
    venue.on_ws_text("/ws-api/v3", [](const std::string&) { return std::vector<std::string>{}; });
    auto job = run();
    auto session = venue.wait_ws("/ws-api/v3");
    ASSERT_TRUE(session && session->wait_for_texts(1));
    session->close();
    ASSERT_TRUE(job.finished());
    auto result = job.done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "BinanceSpot private WS: closed before subscribe");

    std::string dead;
    {
        FakeVenue gone;
        dead = gone.ws_url();
    }
    net::endpoints::ScopedOverride unreachable{kBinanceSpotWsApiEndpoint, dead};
    auto failed = run();
    ASSERT_TRUE(failed.finished());
    EXPECT_FALSE(failed.done.get());
}

TEST_F(BinanceSpotPrivate, TheAccountDispatchRunsItForSpotAndJapanAccounts) {
    answer_with(R"({"id":1,"status":401,"error":{"msg":"Invalid API-key"}})");
    for (ExchangeType venue_type : {ExchangeType::BinanceSpot, ExchangeType::BinanceJapan}) {
        AccountCredentials account{"acc9", std::string(venue_type.as_str()), "Main", {{"api_key", "k9"}}};
        auto result = net::run_local(run_private_account_stream("acc9", state, account, std::nullopt, venue_type));
        ASSERT_FALSE(result) << venue_type.as_str();
        EXPECT_EQ(
            result.error(),
            R"(Binance spot private WS subscription refused: {"id":1,"status":401,"error":{"msg":"Invalid API-key"}})");
    }
    EXPECT_EQ(logs.count("BinanceSpot subscribe.signature failed: Invalid API-key (status 401)"), 2u);
    const Json request = Json::parse(venue.wait_ws("/ws-api/v3", 1)->texts().at(0));
    EXPECT_EQ(request["params"]["apiKey"], "k9");
    EXPECT_EQ(request["params"]["signature"],
              *hmac_sha256_hex(
                  "", fmt::format("apiKey=k9&timestamp={}", request["params"]["timestamp"].get<std::uint64_t>())));
}

}  // namespace
