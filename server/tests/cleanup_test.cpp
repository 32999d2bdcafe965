/*
 * Runs the spread history cleanup against a real database file and checks how the listen address
 * is chosen and split. The cleanup is a looping coroutine, so the tests start it detached on a
 * runtime with a short interval, watch the captured log for its effect and stop the runtime before
 * they look at the result. A test clock fixes the time from which the ages of the rows are
 * counted.
 */
#include "startup.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "trade_db/trade_db.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(SpreadCleanup, RowsOlderThanOneHourGoAtEachRun) {
    testkit::TempDir dir;
    testkit::TestClock clock(1'700'000'000'000);
    auto db = tolvek::TradeDb::open(dir / "trades.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    const std::int64_t now = clock.now();
    // One row is a millisecond past the hour, one exactly an hour old and one new. Only the first
    // may go, as the limit itself still counts as recent.
    for (std::int64_t age : {3'600'000 + 1, 3'600'000, 10})
        ASSERT_TRUE(db->insert_spread_sample("bybit", "USDT-FUTURES", "okx", "USDT-FUTURES", "BTCUSDT", "BTC-USDT-SWAP",
                                             now - age, 0.1, 0.2, 0, 0, std::nullopt)
                        .has_value());
    tolvek::AppStateParts parts;
    // The database moves into the state here, so later reads go through state and not through db.
    parts.engine.trade_db = std::make_shared<tolvek::TradeDb>(std::move(*db));
    auto state = tolvek::make_app_state(std::move(parts));
    tolvek::log::Capture logs;
    tolvek::net::Runtime runtime(1);
    boost::asio::co_spawn(runtime.context(), tolvek::run_spread_history_cleanup(state, 20ms), boost::asio::detached);
    // Waits at most 200 * 5 ms = 1 s. If nothing was pruned by then, the checks below fail.
    for (int i = 0; i < 200 && !logs.contains("Pruned"); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(60ms);  // later runs find nothing more to delete
    runtime.stop();
    // A count of one after several runs also shows that a run which deletes nothing logs nothing.
    EXPECT_EQ(logs.count("Pruned 1 old spread records"), 1u);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::debug, "Pruned 1 old spread records"));
    auto rows = state->engine.trade_db->spread_history("bybit", "USDT-FUTURES", "okx", "USDT-FUTURES", "BTCUSDT",
                                                       "BTC-USDT-SWAP", 0);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    // Rows come back oldest first, so the one exactly an hour old leads.
    EXPECT_EQ((*rows)[0].timestamp_ms, now - 3'600'000);
}

TEST(SpreadCleanup, WithoutATradeDatabaseNothingHappens) {
    auto state = tolvek::make_app_state();
    tolvek::log::Capture logs;
    tolvek::net::Runtime runtime(1);
    boost::asio::co_spawn(runtime.context(), tolvek::run_spread_history_cleanup(state, 5ms), boost::asio::detached);
    // Long enough for several runs at the 5 ms interval.
    std::this_thread::sleep_for(40ms);
    runtime.stop();
    EXPECT_FALSE(logs.contains("Pruned"));
}

TEST(ListenAddress, FromTheEnvironmentOrTheDefault) {
    {
        // Kept in a block of its own so that this override ends before the next one begins.
        testkit::ScopedEnv unset("TOLVEK_LISTEN", std::nullopt);
        EXPECT_EQ(tolvek::listen_address(), "0.0.0.0:8080");
    }
    testkit::ScopedEnv set("TOLVEK_LISTEN", "127.0.0.1:9");
    EXPECT_EQ(tolvek::listen_address(), "127.0.0.1:9");
    EXPECT_EQ(tolvek::split_host_port("0.0.0.0:8080").value(),
              (std::pair<std::string, std::uint16_t>{"0.0.0.0", 8080}));
    // The brackets of an IPv6 host are removed, and the colons inside them do not split it.
    EXPECT_EQ(tolvek::split_host_port("[::1]:80").value(), (std::pair<std::string, std::uint16_t>{"::1", 80}));
    EXPECT_FALSE(tolvek::split_host_port("localhost").has_value());
    // A port above 65535 is an error and is not wrapped into 16 bits.
    EXPECT_FALSE(tolvek::split_host_port("h:70000").has_value());
}

}  // namespace
