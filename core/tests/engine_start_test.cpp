#include "engine/engine_start.hpp"

#include "base/log.hpp"
#include "engine/tasks/streams.hpp"
#include "grvt/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using enum BackgroundJob;
using testkit::ScopedEnv;

constexpr std::int64_t kNow = 1'750'000'000'000;

std::vector<std::string> row_names(std::initializer_list<BackgroundJob> jobs) {
    std::vector<std::string> out;
    for (BackgroundJob job : jobs) out.emplace_back(background_job_name(job));
    return out;
}

// A temp HOME with a stored credential store, a temp working folder, none of the older credential
// variables, and a thread starter that only records names.
class EngineStart : public ::testing::Test {
protected:
    EngineStart() {
        options.trade_db_path = work.path() / "trades.db";
        options.runtime_threads = 2;
        options.thread_starter = [this](std::string name, std::function<void(std::stop_token)>) {
            std::lock_guard lock(mutex);
            started.push_back(std::move(name));
            return true;
        };
    }
    void TearDown() override { net::shutdown_http_transfers(); }

    void store(std::vector<AccountCredentials> accounts) {
        CredentialStore credentials;
        for (auto& a : accounts) credentials.put_account(std::move(a));
        auto saved = credentials.save();
        ASSERT_TRUE(saved) << saved.error();
    }
    Engine start() {
        auto engine = net::run_local(Engine::start(options));
        stop_engine_tasks(engine);
        return engine;
    }
    std::vector<std::string> rows() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& n : started)
            if (n.find(' ') == std::string::npos) out.push_back(n);
        return out;
    }
    bool started_thread(std::string_view name) {
        std::lock_guard lock(mutex);
        return std::find(started.begin(), started.end(), name) != started.end();
    }

    testkit::TempHome home;
    testkit::TempWorkDir work;
    ScopedEnv grvt_api_key{"GRVT_API_KEY", std::nullopt};
    ScopedEnv bitget_api_key{"BITGET_API_KEY", std::nullopt};
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride auth{kGrvtAuthEndpoint, venue.http_url()};
    EngineStartOptions options;
    std::mutex mutex;
    std::vector<std::string> started;
    log::Capture logs;
};

TEST_F(EngineStart, GrvtAccountsLogInOneAfterTheOther) {
    store({{"g1", "grvt", "First", {{"api_key", "K1"}}},
           {"g2", "grvt", "Second", {{"api_key", "K2"}}},
           {"g3", "grvt", "NoKey", {{"private_key", "P"}}}});
    venue.on("POST", "/auth/api_key/login", [](const testkit::RecordedRequest& r) {
        if (r.body.find("K1") != std::string::npos) {
            testkit::Reply ok = testkit::Reply::json(R"({"status":"success"})");
            ok.headers.add("Set-Cookie", "gravity=abc; Path=/");
            ok.delay = 120ms;
            return ok;
        }
        return testkit::Reply::text("bad key", 401);
    });
    const Engine engine = start();

    const auto logins = venue.requests("/auth/api_key/login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].body, R"({"api_key":"K1"})");
    EXPECT_EQ(logins[1].body, R"({"api_key":"K2"})");
    EXPECT_GE(logins[1].arrived - logins[0].arrived, 120ms);  // only after the first answer

    {
        auto g = engine.state->lock();
        EXPECT_EQ(g->grvt_sessions, (std::map<std::string, std::string>{{"g1", "abc"}}));
        ASSERT_TRUE(g->fetch_errors.contains("g2"));
        EXPECT_EQ(g->fetch_errors.at("g2").ms, static_cast<std::uint64_t>(kNow));
        EXPECT_TRUE(g->fetch_errors.at("g2").text.starts_with("Grvt login failed: Grvt login failed (401"))
            << g->fetch_errors.at("g2").text;
        EXPECT_FALSE(g->fetch_errors.contains("g3"));
    }
    EXPECT_TRUE(logs.contains(log::Level::info, "Grvtログイン成功: First (g1)"));
    EXPECT_TRUE(logs.contains(log::Level::warn, "Grvt login failed for Second: Grvt login failed (401"));
    for (const auto& r : logs.records()) EXPECT_EQ(r.text.find("K1"), std::string::npos) << r.text;

    // A failed login still gets the account threads; an account without a key gets none.
    for (std::string_view n : {"rest poller g1", "private g1", "rest poller g2", "private g2"})
        EXPECT_TRUE(started_thread(n)) << n;
    EXPECT_FALSE(started_thread("rest poller g3"));
    EXPECT_TRUE(engine.runtime);
    EXPECT_TRUE(engine.trade_db);
}

TEST_F(EngineStart, WithoutAccountsTheDatabaseOpensAndItsDelistingsLoad) {
    {
        auto db = TradeDb::open(*options.trade_db_path);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->replace_bybit_perp_delistings({{"XYZUSDT", kNow + 86'400'000}}));
    }
    const Engine engine = start();
    EXPECT_TRUE(venue.requests().empty());
    EXPECT_TRUE(engine.trade_db);
    EXPECT_TRUE(logs.contains(log::Level::info, "TradeDb initialized"));
    EXPECT_TRUE(engine.state->lock()->pending_delistings.at("bybit_perp").contains("XYZUSDT"));
    EXPECT_TRUE(engine.state->lock()->grvt_sessions.empty());
    EXPECT_EQ(rows(), row_names({usdjpy_feed, usdtwd_rate, fr_realtime_sampler, fr_realtime_pruner,
                                 kucoin_delisting_time_refresh, binance_leverage_setup, bybit_leverage_setup,
                                 trade_finalizer}));
    EXPECT_EQ(engine.state->lock()->tabs.size(), 1u);  // the default tab only
}

TEST_F(EngineStart, ADatabaseThatCannotOpenDisablesTradeRecording) {
    std::filesystem::create_directory(*options.trade_db_path);
    const Engine engine = start();
    EXPECT_FALSE(engine.trade_db);
    EXPECT_TRUE(engine.state->lock()->pending_delistings.empty());
    bool warned = false;
    for (const auto& r : logs.records())
        warned = warned || (r.level == log::Level::warn && r.text.starts_with("Failed to open TradeDb: ") &&
                            r.text.ends_with(". Trade recording disabled."));
    EXPECT_TRUE(warned);
    EXPECT_FALSE(logs.contains("TradeDb initialized"));
    EXPECT_EQ(rows(), row_names({usdjpy_feed, usdtwd_rate, binance_leverage_setup, bybit_leverage_setup}));
}

}  // namespace
