#include "loop/tab_loop.hpp"

#include "api/min_order_refresh.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "engine/orders/pretrade_checks.hpp"
#include "loop/state_snapshot.hpp"
#include "net/async.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <exception>
#include <string>
#include <utility>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server::tab_loop";

// The snapshot text lives one pause at most, so that GET /api/state is never staler than the feed.
static_assert(kStateTextMaxAge == kTabLoopSleep);

// The exchange id a spread row is keyed by: the account's exchange when the side has an account id
// (empty for an unknown account), else the tab's configured venue id.
std::string spread_exchange(const EngineState& state, const std::string& account_id, const std::string& configured) {
    if (account_id.empty()) return configured;
    return std::string(side_exchange_id(state, account_id));
}

}  // namespace

std::optional<double> next_edge_mark(EdgeMarkHold& hold, double mark_a, double mark_b, SteadyClock::time_point now) {
    if (!(mark_a > 0.0 && mark_b > 0.0)) return std::nullopt;
    const double raw = (1.0 - mark_a / mark_b) * 100.0;
    if (!hold.hold_since) {
        if (!hold.has_value) {
            hold.last_edge = raw;
            hold.has_value = true;
            return raw;
        }
        // A small move (or one that is not a number) is shown at once.
        if (!(std::fabs(raw - hold.last_edge) >= kEdgeMarkJump)) {
            hold.last_edge = raw;
            return raw;
        }
        hold.hold_since = now;
        hold.held_mark_a = mark_a;
        hold.held_mark_b = mark_b;
        return hold.last_edge;
    }
    const bool confirmed = mark_a != hold.held_mark_a && mark_b != hold.held_mark_b;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *hold.hold_since);
    if (!confirmed && elapsed < kEdgeMarkHoldMax) return hold.last_edge;
    hold.last_edge = raw;
    hold.hold_since.reset();
    return raw;
}

std::vector<SpreadRow> spread_rows(const EngineState& state, const EdgeMarkMap& edge_marks, std::int64_t now_ms) {
    std::vector<SpreadRow> rows;
    for (const TabState& tab : state.tabs) {
        const double ask_a = tab.book_a.best_ask_price;
        const double bid_a = tab.book_a.best_bid_price;
        const double ask_b = tab.book_b.best_ask_price;
        const double bid_b = tab.book_b.best_bid_price;
        if (!(ask_a > 0.0 && bid_b > 0.0 && bid_a > 0.0 && ask_b > 0.0)) continue;
        SpreadRow row;
        row.exchange_a = spread_exchange(state, tab.account_id_a, tab.exchange_type_a);
        row.product_type_a = tab.product_type_a;
        row.exchange_b = spread_exchange(state, tab.account_id_b, tab.exchange_type_b);
        row.product_type_b = tab.product_type_b;
        row.symbol_a = tab.symbol_a;
        row.symbol_b = tab.symbol_b;
        row.timestamp_ms = now_ms;
        row.edge1 = (1.0 - ask_a / bid_b) * 100.0;
        row.edge2 = (bid_a / ask_b - 1.0) * 100.0;
        row.oi_a = tab.book_a.open_interest_usdt;
        row.oi_b = tab.book_b.open_interest_usdt;
        if (auto it = edge_marks.find(tab.id); it != edge_marks.end()) row.edge_mark = it->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

TabLoop::TabLoop(AppStateHandle app, LoopCalls calls, std::function<SteadyClock::time_point()> steady_now)
    : app_(std::move(app)), calls_(std::move(calls)), steady_now_(std::move(steady_now)) {}

std::vector<LoopAction> TabLoop::run_pass() {
    const SteadyClock::time_point started = steady_now_();
    sync_trade_configs();
    // Copied into the buffer of the pass before, which keeps its room.
    configs_ = *app_->trade_configs.lock();
    const std::uint64_t now = now_ms();
    LoopDecisions decisions;
    {
        auto state = app_->engine.state->lock();
        decisions = decide_loop_actions(*state, configs_, now, lookups_);
    }
    for (const log::Deferred& line : decisions.lines) log::write(kTarget, line.level, line.text);
    for (const LoopAction& action : decisions.actions) execute_loop_action(app_->engine, action, calls_);
    // Rare work (once a symbol change, after its books arrive) that may write the configuration.
    settle_preset_size_waits(*app_);
    update_edge_marks();
    record_spread_history();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(steady_now_() - started);
    app_->tick_us.store(took.count() > 0 ? static_cast<std::uint64_t>(took.count()) : 0);
    broadcast_state();
    return std::move(decisions.actions);
}

void TabLoop::sync_trade_configs() {
    std::vector<std::string> lines;
    {
        auto state = app_->engine.state->lock();
        auto configs = app_->trade_configs.lock();
        for (std::size_t k = 0; k < configs->size(); ++k) {
            TabTradeConfig& config = (*configs)[k];
            // Only a switch that is on can be turned off: an entry with both off needs no tab.
            if (!config.auto_trade1_enabled && !config.auto_trade2_enabled) continue;
            const TabState* tab = LoopLookups::tab(*state, lookups_.hints(k, config.tab_id));
            if (tab == nullptr) continue;
            if (!tab->auto_trade1_enabled && config.auto_trade1_enabled) {
                config.auto_trade1_enabled = false;
                lines.push_back(fmt::format("trade_configs synced: tab {} auto_trade1 disabled", config.tab_id));
            }
            if (!tab->auto_trade2_enabled && config.auto_trade2_enabled) {
                config.auto_trade2_enabled = false;
                lines.push_back(fmt::format("trade_configs synced: tab {} auto_trade2 disabled", config.tab_id));
            }
        }
    }
    for (const std::string& line : lines) log::write(kTarget, log::Level::info, line);
}

void TabLoop::update_edge_marks() {
    const SteadyClock::time_point now = steady_now_();
    const std::uint64_t pass = ++edge_pass_;
    auto state = app_->engine.state->lock();
    // The shown marks are written in place, under their lock taken after the engine lock as every
    // holder of both takes them: a reader still sees the marks of one whole pass, and the entries of
    // tabs that stay keep their nodes, so a pass allocates only for tabs that are new.
    auto shown = app_->edge_mark.lock();
    std::size_t tabs_met = 0;  // distinct tab ids of this pass
    for (const TabState& tab : state->tabs) {
        TabEdge& edge = edges_[tab.id];
        if (edge.pass != pass) {
            edge.pass = pass;
            ++tabs_met;
        }
        (*shown)[tab.id] = next_edge_mark(edge.hold, tab.book_a.mark_price, tab.book_b.mark_price, now);
    }
    // Entries of tabs that are gone would only pile up (tab ids are never given out twice). Both maps
    // hold every id met, so a larger one holds a gone tab; after the first erasure `edges_` holds
    // exactly the ids met.
    if (edges_.size() > tabs_met) std::erase_if(edges_, [&](const auto& entry) { return entry.second.pass != pass; });
    if (shown->size() > tabs_met)
        std::erase_if(*shown, [&](const auto& entry) { return !edges_.contains(entry.first); });
}

void TabLoop::record_spread_history() {
    if (++pass_counter_ < kSpreadHistoryEvery) return;
    pass_counter_ = 0;
    const auto now = static_cast<std::int64_t>(now_ms());
    const std::shared_ptr<TradeDb> db = app_->engine.trade_db;
    if (!db) return;
    std::vector<SpreadRow> rows;
    {
        // The marks are read where they are (engine lock, then edge_mark); only this loop writes them.
        auto state = app_->engine.state->lock();
        auto marks = app_->edge_mark.lock();
        rows = spread_rows(*state, *marks, now);
    }
    // Written after the engine lock is released, so a slow database never stalls the engine. A row
    // that fails to insert is lost alone, without a log line.
    if (!rows.empty()) (void)db->insert_spread_samples(rows);
}

void TabLoop::broadcast_state() {
    // The pass changed marks and status texts and time went on: the next text is built anew.
    mark_state_changed(*app_);
    if (app_->state_tx.receiver_count() == 0) return;
    ++snapshots_built_;
    app_->state_tx.send(std::string(*state_snapshot_text(*app_)));
}

boost::asio::awaitable<void> run_tab_loop(AppStateHandle app, std::stop_token stop) {
    return run_tab_loop(std::move(app), std::move(stop), engine_loop_calls());
}

boost::asio::awaitable<void> run_tab_loop(AppStateHandle app, std::stop_token stop, LoopCalls calls) {
    TabLoop loop(std::move(app), std::move(calls));
    while (co_await net::sleep_for(kTabLoopSleep, stop)) loop.run_pass();
}

std::shared_ptr<TabLoopTask> TabLoopTask::spawn(const boost::asio::any_io_executor& executor, AppStateHandle app,
                                                LoopCalls calls) {
    auto task = std::make_shared<TabLoopTask>();
    boost::asio::co_spawn(executor, run_tab_loop(std::move(app), task->stop_.get_token(), std::move(calls)),
                          [task](std::exception_ptr error) {
                              if (error) {
                                  try {
                                      std::rethrow_exception(error);
                                  } catch (const std::exception& e) {
                                      log::error(kTarget, "Tab loop ended abnormally: {}", e.what());
                                  } catch (...) {
                                      log::error(kTarget, "Tab loop ended abnormally");
                                  }
                              }
                              task->mark_ended();
                          });
    return task;
}

void TabLoopTask::mark_ended() {
    std::function<void()> waker;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        waker = waker_;
    }
    if (waker) waker();
}

bool TabLoopTask::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

boost::asio::awaitable<void> TabLoopTask::stop() {
    net::AsyncNotify notify(co_await boost::asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        waker_ = notify.waker();
    }
    stop_.request_stop();
    // A notification that came before the wait is kept, so the end is never missed.
    while (!ended()) co_await notify.wait();
    std::lock_guard lock(mutex_);
    waker_ = nullptr;
}

}  // namespace tolvek
