#include "engine/tasks/streams.hpp"

#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using tolvek::AccountCredentials;
using tolvek::EngineStateHandle;
using tolvek::ExchangeType;
using tolvek::StreamCommand;

TEST(StreamSubscription, SpotFlagAndKindFollowVenueAndProductType) {
    struct Row {
        ExchangeType venue;
        std::string product_type;
        bool spot;
        std::string kind;
    };
    const std::vector<Row> rows = {
        {ExchangeType::Bybit, "SPOT", true, ""},
        {ExchangeType::Bybit, "USDT-FUTURES", false, ""},
        {ExchangeType::BinancePerp, "SPOT", true, ""},
        {ExchangeType::Hyperliquid, "SPOT", true, ""},
        {ExchangeType::BinancePm, "SPOT", true, ""},
        {ExchangeType::BinancePm, "spot", false, ""},
        {ExchangeType::BinanceSpot, "SPOT", false, ""},
        {ExchangeType::Okx, "SPOT", false, ""},
        {ExchangeType::Bitget, "", false, "USDT-FUTURES"},
        {ExchangeType::Bitget, "SPOT", false, "SPOT"},
        {ExchangeType::BitgetUta, "USDC-FUTURES", false, "USDC-FUTURES"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(tolvek::stream_spot_flag(r.venue, r.product_type), r.spot)
            << r.venue.as_str() << " " << r.product_type;
        EXPECT_EQ(tolvek::stream_kind(r.venue, r.product_type), r.kind) << r.venue.as_str() << " " << r.product_type;
    }
}

struct EngineFixture : testing::Test {
    tolvek::Engine engine;
    tolvek::log::Capture logs;

    EngineFixture() { engine.runtime = std::make_shared<tolvek::net::Runtime>(2); }
    // Files a channel for the pair whose receiving end the test keeps.
    tolvek::net::UnboundedReceiver<StreamCommand> file_channel(ExchangeType venue, bool spot) {
        auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
        engine.stream_channels->lock()->emplace(tolvek::StreamChannelKey{venue, spot}, std::move(tx));
        return std::move(rx);
    }
};

TEST_F(EngineFixture, SubscribeSendsToTheChannelOfVenueAndFlag) {
    auto bitget = file_channel(ExchangeType::Bitget, false);
    tolvek::ws_subscribe(engine, ExchangeType::Bitget, "BTCUSDT", 7, true, "");
    EXPECT_EQ(bitget.drain(),
              (std::vector<StreamCommand>{StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 7, true)}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info,
                              "ws_subscribe: tab=7 side=A sym=BTCUSDT ex=Bitget pt= → chan=(Bitget, spot=false)"));
    EXPECT_FALSE(logs.contains("Shared WS launched"));

    auto bybit_spot = file_channel(ExchangeType::Bybit, true);
    tolvek::ws_subscribe(engine, ExchangeType::Bybit, "ETHUSDT", 8, false, "SPOT");
    EXPECT_EQ(bybit_spot.drain(), (std::vector<StreamCommand>{StreamCommand::subscribe("ETHUSDT", "", 8, false)}));
}

TEST_F(EngineFixture, UnsubscribeSendsBothSidesToEveryChannel) {
    auto a = file_channel(ExchangeType::Okx, false);
    auto b = file_channel(ExchangeType::Bybit, true);
    tolvek::unsubscribe_tab(engine, 3);
    const std::vector<StreamCommand> both{StreamCommand::remove_all(3, true), StreamCommand::remove_all(3, false)};
    EXPECT_EQ(a.drain(), both);
    EXPECT_EQ(b.drain(), both);
}

TEST_F(EngineFixture, ASendToAnEndedStreamIsLoggedAndDropped) {
    { auto gone = file_channel(ExchangeType::Okx, false); }
    tolvek::ws_subscribe(engine, ExchangeType::Okx, "BTC-USDT-SWAP", 1, true, "USDT-FUTURES");
    EXPECT_TRUE(
        logs.contains(tolvek::log::Level::error, "ws_subscribe: SEND FAILED for BTC-USDT-SWAP (channel closed)"));
    EXPECT_EQ(engine.stream_channels->lock()->size(), 1u);  // entries are never removed
}

TEST_F(EngineFixture, FirstSubscriptionOfAPairStartsItsStreamOnce) {
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride linear("BYBIT_WS_LINEAR", venue.ws_url());
    tolvek::net::endpoints::ScopedOverride spot("BYBIT_WS_SPOT", venue.ws_url());
    tolvek::ws_subscribe(engine, ExchangeType::Bybit, "BTCUSDT", 1, true, "USDT-FUTURES");
    tolvek::ws_subscribe(engine, ExchangeType::Bybit, "BTCUSDT", 2, false, "USDT-FUTURES");
    tolvek::ws_subscribe(engine, ExchangeType::Bybit, "ETHUSDT", 3, true, "SPOT");

    auto linear_session = venue.wait_ws("/v5/public/linear");
    auto spot_session = venue.wait_ws("/v5/public/spot");
    ASSERT_TRUE(linear_session && spot_session);
    ASSERT_TRUE(spot_session->wait_for_texts(1));
    EXPECT_EQ(spot_session->texts()[0], R"({"args":["orderbook.1.ETHUSDT"],"op":"subscribe"})");
    ASSERT_TRUE(linear_session->wait_for_texts(1));
    EXPECT_EQ(linear_session->texts()[0], R"({"args":["tickers.BTCUSDT"],"op":"subscribe"})");
    EXPECT_EQ(logs.count("Shared WS launched for Bybit (spot=false)"), 1u);
    EXPECT_EQ(logs.count("Shared WS launched for Bybit (spot=true)"), 1u);
    EXPECT_EQ(engine.stream_channels->lock()->size(), 2u);

    // Dropping the senders ends both streams, which close their connections.
    engine.stream_channels->lock()->clear();
    EXPECT_TRUE(linear_session->wait_closed());
    EXPECT_TRUE(spot_session->wait_closed());
    EXPECT_EQ(linear_session->texts().size(), 1u);  // the second side shared the key
}

// ---- The account thread's loop ----

struct AccountLoop : testing::Test {
    stream_test::ShortTimings timings{40ms};
    tolvek::log::Capture logs;
    EngineStateHandle state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    AccountCredentials account{"acc1", "bybit", "Main", {{"api_key", "k"}, {"secret_key", "s"}}};

    struct Call {
        std::string account_id;
        std::optional<std::string> session;
        ExchangeType exchange;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex;
    std::vector<Call> calls;

    std::size_t call_count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // A stand-in stream that records its call and ends with the given result.
    tolvek::PrivateStreamRunner runner(tolvek::PrivateStreamResult result) {
        return [this, result](std::string id, EngineStateHandle, const AccountCredentials& creds,
                              std::optional<std::string> session, ExchangeType exchange, std::uint64_t,
                              std::stop_token) -> boost::asio::awaitable<tolvek::PrivateStreamResult> {
            EXPECT_EQ(creds.label, "Main");
            {
                std::lock_guard lock(mutex);
                calls.push_back(Call{id, session, exchange, std::chrono::steady_clock::now()});
            }
            co_return result;
        };
    }
    Job<void> start(ExchangeType exchange, tolvek::PrivateStreamResult result) {
        const std::uint64_t generation = [&] {
            auto g = state->lock();
            g->credentials.put_account(account);
            return g->credentials.generation(account.id);
        }();
        return Job<void>(tolvek::run_account_private_stream_loop(account.id, account, exchange, state, generation,
                                                                 runner(std::move(result))));
    }
};

TEST_F(AccountLoop, AnErrorIsLoggedOncePerRunAndTheLoopRunsAgainAfterTheDelay) {
    auto job = start(ExchangeType::Bybit,
                     std::unexpected(std::string("connect to wss://fstream.example.com/ws/LISTENKEY123?x=1 failed")));
    ASSERT_TRUE(wait_until([&] { return call_count() >= 3; }));
    state->lock()->credentials.remove_account("acc1");
    ASSERT_TRUE(job.finished());
    const auto runs = call_count();
    EXPECT_EQ(logs.count("Main (acc1) private WS error: connect to wss://fstream.example.com/ failed"), runs);
    EXPECT_FALSE(logs.contains("LISTENKEY123"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Account acc1 removed or replaced, stopping private WS"));
    std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].at - calls[i - 1].at, 35ms);
    EXPECT_EQ(calls[0].account_id, "acc1");
    EXPECT_EQ(calls[0].session, std::nullopt);
    EXPECT_EQ(calls[0].exchange, ExchangeType::Bybit);
}

TEST_F(AccountLoop, AnOrderlyEndLogsNothingAndAReplacedAccountStopsTheOldLoop) {
    auto job = start(ExchangeType::Bybit, tolvek::PrivateStreamResult{});
    ASSERT_TRUE(wait_until([&] { return call_count() >= 2; }));
    auto edited = account;
    edited.fields["api_key"] = "k2";
    state->lock()->credentials.put_account(edited);
    ASSERT_TRUE(job.finished());
    EXPECT_FALSE(logs.contains("private WS error"));
    const auto runs = call_count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(call_count(), runs);
}

TEST_F(AccountLoop, AFailureThrownByTheStreamCountsAsAnErrorAndTheLoopGoesOn) {
    std::atomic<int> runs{0};
    const std::uint64_t generation = [&] {
        auto g = state->lock();
        g->credentials.put_account(account);
        return g->credentials.generation(account.id);
    }();
    tolvek::PrivateStreamRunner throwing =
        [&runs](std::string, EngineStateHandle, const AccountCredentials&, std::optional<std::string>, ExchangeType,
                std::uint64_t, std::stop_token) -> boost::asio::awaitable<tolvek::PrivateStreamResult> {
        ++runs;
        throw std::runtime_error("unexpected frame layout");
        co_return tolvek::PrivateStreamResult{};
    };
    Job<void> job(
        tolvek::run_account_private_stream_loop(account.id, account, ExchangeType::Bybit, state, generation, throwing));
    ASSERT_TRUE(wait_until([&] { return runs >= 2; }));
    state->lock()->credentials.remove_account("acc1");
    ASSERT_TRUE(job.finished());
    EXPECT_GE(logs.count("Main (acc1) private WS error: unexpected frame layout"), 2u);
}

TEST_F(AccountLoop, GrvtWaitsForASessionAndReadsItAfresh) {
    account.exchange = "grvt";
    auto job = start(ExchangeType::Grvt, tolvek::PrivateStreamResult{});
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(call_count(), 0u);
    state->lock()->grvt_sessions["acc1"] = "";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(call_count(), 0u);  // an empty session counts as none
    state->lock()->grvt_sessions["acc1"] = "gravity=abc";
    ASSERT_TRUE(wait_until([&] { return call_count() >= 1; }));
    state->lock()->grvt_sessions["acc1"] = "gravity=def";
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return calls.back().session == std::optional<std::string>("gravity=def");
    }));
    state->lock()->credentials.remove_account("acc1");
    EXPECT_TRUE(job.finished());
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls.front().session, std::optional<std::string>("gravity=abc"));
}

TEST(AccountPrivateStream, SpawnedThreadRunsBybitAgainAfterEachEndUntilTheAccountIsDeleted) {
    stream_test::ShortTimings timings{50ms};
    tolvek::log::Capture logs;
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride endpoint("BYBIT_WS_PRIVATE", venue.ws_url());
    venue.on_ws_text("/v5/private", [](const std::string& text) {
        if (text.find(R"("op":"auth")") == std::string::npos) return std::vector<std::string>{};
        return std::vector<std::string>{R"({"success":true,"ret_msg":"","op":"auth","conn_id":"c"})"};
    });
    tolvek::Engine engine;
    engine.runtime = std::make_shared<tolvek::net::Runtime>(2);
    AccountCredentials account{"acc9", "bybit", "Sub", {{"api_key", "K9"}, {"secret_key", "S9"}}};
    engine.state->lock()->credentials.put_account(account);
    tolvek::spawn_account_private_stream(engine, account, ExchangeType::Bybit);

    auto first = venue.wait_ws("/v5/private");
    ASSERT_TRUE(first && first->wait_for_texts(2));
    first->send_text(R"({"topic":"wallet","data":[{"coin":[{"coin":"USDT","equity":"7"}]}]})");
    ASSERT_TRUE(wait_until([&] { return engine.state->lock()->from_ws["acc9"].bal_from_ws; }));
    first->close();

    auto second = venue.wait_ws("/v5/private", 1);
    ASSERT_TRUE(second && second->wait_for_texts(2));
    EXPECT_FALSE(logs.contains("private WS error"));  // a clean close is an orderly end

    engine.state->lock()->credentials.remove_account("acc9");
    second->close();
    EXPECT_TRUE(wait_until([&] { return logs.contains("Account acc9 removed or replaced, stopping private WS"); }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(venue.ws_sessions("/v5/private").size(), 2u);
}

}  // namespace
