// The tab loop: the one task that turns live market data into automatic trading. Every pass syncs
// the automatic switches of trade_configs with the tabs, decides and carries out the automatic
// actions, rebuilds the mark-price edges, records spread history on every fifth pass, stores its own
// duration in tick_us, marks the state changed and, when a page listens, broadcasts the state
// snapshot.
#pragma once

#include "app_state.hpp"
#include "loop/loop_actions.hpp"
#include "trade_db/trade_db.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

namespace tolvek {

// The pause before every pass.
inline constexpr std::chrono::milliseconds kTabLoopSleep{100};
// Spread history is recorded on every this-many-th pass.
inline constexpr std::uint32_t kSpreadHistoryEvery = 5;
// A mark-price edge that moves by this many percentage points or more is held back ...
inline constexpr double kEdgeMarkJump = 1.0;
// ... until both mark prices have moved, or for this long at most.
inline constexpr std::chrono::milliseconds kEdgeMarkHoldMax{3000};

using SteadyClock = std::chrono::steady_clock;

// The shown mark-price edge of one tab and a jump being held back.
struct EdgeMarkHold {
    double last_edge = 0.0;
    bool has_value = false;
    std::optional<SteadyClock::time_point> hold_since;
    double held_mark_a = 0.0;
    double held_mark_b = 0.0;
};

using EdgeMarkMap = std::unordered_map<std::uint64_t, std::optional<double>>;

// The value to show for one tab's marks this pass, updating its hold; absent when either mark is
// not positive (the hold then stays as it was).
std::optional<double> next_edge_mark(EdgeMarkHold& hold, double mark_a, double mark_b, SteadyClock::time_point now);

// One spread-history row per tab whose four best prices are all positive, stamped now_ms. Engine
// lock held by the caller.
std::vector<SpreadRow> spread_rows(const EngineState& state, const EdgeMarkMap& edge_marks, std::int64_t now_ms);

// The loop's own state between passes and one pass over it.
class TabLoop {
public:
    // `steady_now` stands in for the monotonic clock (the pass duration and the mark-edge holds).
    TabLoop(AppStateHandle app, LoopCalls calls = engine_loop_calls(),
            std::function<SteadyClock::time_point()> steady_now = &SteadyClock::now);

    // One pass after the sleep, to its end (the broadcast included); gives the actions it decided.
    std::vector<LoopAction> run_pass();

    std::uint32_t pass_counter() const noexcept { return pass_counter_; }
    // Snapshots built for the broadcast so far (none while nobody listens).
    std::uint64_t snapshots_built() const noexcept { return snapshots_built_; }

private:
    void sync_trade_configs();
    void update_edge_marks();
    void record_spread_history();
    void broadcast_state();

    AppStateHandle app_;
    LoopCalls calls_;
    std::function<SteadyClock::time_point()> steady_now_;
    std::uint32_t pass_counter_ = 0;
    std::uint64_t snapshots_built_ = 0;
    // The copy of trade_configs the decisions are made from, and what the passes remember of its
    // entries' tabs and sides.
    std::vector<TabTradeConfig> configs_;
    LoopLookups lookups_;
    // The mark-edge hold of every tab id and the last pass that met it.
    struct TabEdge {
        EdgeMarkHold hold;
        std::uint64_t pass = 0;
    };
    std::unordered_map<std::uint64_t, TabEdge> edges_;
    std::uint64_t edge_pass_ = 0;
};

// The task: sleeps kTabLoopSleep before each pass until the token is stopped.
boost::asio::awaitable<void> run_tab_loop(AppStateHandle app, std::stop_token stop);
// The same with the loop's calls chosen by the caller (tests).
boost::asio::awaitable<void> run_tab_loop(AppStateHandle app, std::stop_token stop, LoopCalls calls);

// The tab loop of a serving process, as the shutdown ends it: the stop reaches the loop through
// the task's token, and stop() returns only once the loop's coroutine is over, so a pass that was
// running has finished and no later one starts (the trade database and the engine threads that a
// pass uses are closed after it).
class TabLoopTask {
public:
    // Spawns run_tab_loop on the executor with this task's stop token.
    static std::shared_ptr<TabLoopTask> spawn(const boost::asio::any_io_executor& executor, AppStateHandle app,
                                              LoopCalls calls = engine_loop_calls());

    // Requests the stop and waits until the loop has ended. Call from a coroutine on a context that
    // does not depend on the loop's thread being free (the loop ends on its own executor).
    boost::asio::awaitable<void> stop();
    // Whether the loop's coroutine has ended (stopped, or left with an exception).
    bool ended() const;

private:
    void mark_ended();

    std::stop_source stop_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::function<void()> waker_;  // of the stop() waiting, if any
};

}  // namespace tolvek
