// The shutdown after the stop signal, run on a serving runtime of several threads beside a running
// tab loop: the loop is over before the engine's threads and the trade database are closed.
#include "shutdown.hpp"

#include "app_state.hpp"
#include "base/log.hpp"
#include "loop/tab_loop.hpp"
#include "net/async.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;

TEST(Shutdown, NoTabLoopPassRunsOnceTheTradeDatabaseIsClosed) {
    testkit::TempDir dir;
    auto opened = TradeDb::open(dir / "trades.db");
    ASSERT_TRUE(opened) << opened.error();
    auto db = std::make_shared<TradeDb>(std::move(*opened));
    AppStateParts parts;
    parts.engine.trade_db = db;
    AppStateHandle app = make_app_state(std::move(parts));
    log::Capture logs;

    // Every pass ends with a broadcast to this receiver; its waker runs inside the pass and asks
    // the database whether it is still open, as the pass's own spread-history write would.
    auto receiver = app->state_tx.subscribe();
    std::mutex m;
    std::condition_variable cv;
    int passes = 0;
    std::atomic<int> passes_on_a_closed_database{0};
    receiver.set_waker([&] {
        if (!db->fr_realtime_history("bybit", "BTCUSDT", 0)) ++passes_on_a_closed_database;
        std::lock_guard lock(m);
        ++passes;
        cv.notify_all();
    });

    net::Runtime serving(4);
    std::shared_ptr<TabLoopTask> tab_loop = TabLoopTask::spawn(serving.context().get_executor(), app);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return passes >= 2; }));
    }
    auto server = std::make_shared<net::HttpServer>(serving.context(), net::HttpServerOptions{});
    ASSERT_TRUE(server->start());

    net::block_on(serving.context(), shut_down_in_order(app->engine, server, tab_loop));

    // The loop's coroutine is over, so no pass can come after the close; none ran on a closed one.
    EXPECT_TRUE(tab_loop->ended());
    EXPECT_EQ(passes_on_a_closed_database.load(), 0);
    EXPECT_FALSE(db->fr_realtime_history("bybit", "BTCUSDT", 0));
    std::vector<std::string> lines;
    for (const log::Record& r : logs.records())
        if (r.target == "tolvek_server") lines.push_back(r.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"Listener closed", "Tab loop stopped", "Engine tasks stopped",
                                               "TradeDb closed"}));
    receiver.clear_waker();
    serving.stop();
}

// A loop that has already ended (its pass threw, or it was stopped before) does not hold the
// shutdown up, and a second stop returns at once.
TEST(Shutdown, StoppingAnEndedTabLoopReturnsAtOnce) {
    AppStateHandle app = make_app_state();
    net::Runtime serving(2);
    std::shared_ptr<TabLoopTask> tab_loop = TabLoopTask::spawn(serving.context().get_executor(), app);
    net::block_on(serving.context(), tab_loop->stop());
    EXPECT_TRUE(tab_loop->ended());
    net::block_on(serving.context(), tab_loop->stop());
    EXPECT_TRUE(tab_loop->ended());
    serving.stop();
}

}  // namespace
