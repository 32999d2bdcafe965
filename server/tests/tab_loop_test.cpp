/*
 * Drives the trading tab loop by hand against an in-memory application state and checks what a
 * pass decides, executes, remembers and publishes. The fixture owns a wall clock, a steady clock,
 * the state and a loop whose outward calls are replaced by recorders. A test writes tabs,
 * positions, accounts and configurations under their locks, releases the locks, runs a pass, then
 * compares the recorded calls, the tab's fields and the log. Tables of cases cover the boundaries
 * of entries, balancer and liquidation avoidance; later tests cover mark edges, spread history,
 * snapshots and the loop as a coroutine.
 */
#include "loop/tab_loop.hpp"

#include "base/log.hpp"
#include "discord/discord.hpp"
#include "engine/jobs/job_threads.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using loop_action::PlaceOrder;
using D = OrderDirection;

// The wall-clock time in milliseconds at which the fixture's clock starts. Book stamps, trade
// times and breaker times are written relative to it, so an age such as kNow - 60'000 is exact.
constexpr std::int64_t kNow = 1'700'000'000'000;
// A comparison with NaN is false whichever way round it is written, which the threshold case below
// relies on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The arguments of one add_isolated_margin call. The defaulted equality compares amounts exactly,
// so expected amounts are picked to be exact in binary, such as 112.5.
struct MarginCall {
    std::uint64_t tab_id = 0;
    std::string coin;
    std::string private_key;
    double amount = 0.0;
    bool is_long = false;
    bool operator==(const MarginCall&) const = default;
};

// What the actions handed to the engine operations.
struct Recorded {
    // Kept in call order, so comparing the vector also checks which tab acted first.
    std::vector<PlaceOrder> orders;
    std::vector<std::uint64_t> balancer_runs;
    std::vector<std::string> health_checks;
    std::vector<MarginCall> margins;
    std::vector<std::pair<std::string, std::string>> notices;
};

// An expected order. The 5000.0 must equal max_pos_value in config(), and is_auto is fixed to true
// because the loop places its orders as automatic ones; a change to either here makes the order
// comparisons fail.
PlaceOrder order(D direction, bool close_only, double multiplier = 0.0, std::uint64_t tab = 1, bool liq = false) {
    return PlaceOrder{tab, 5000.0, multiplier, direction, close_only, true, liq};
}

// Stamped with kNow, so the book is fresh in a pass at the clock's starting time; the staleness
// cases overwrite updated_ms afterwards.
LegBook book(double bid, double ask) {
    LegBook b;
    b.best_bid_price = bid;
    b.best_ask_price = ask;
    b.updated_ms = static_cast<std::uint64_t>(kNow);
    return b;
}

// The liquidation price defaults to 0, which the loop reads as having none, so a position built
// without it does not set off liquidation avoidance.
PositionEntry position(std::string symbol, std::string side, double size, double liq = 0.0, double entry = 0.0,
                       double leverage = 0.0) {
    PositionEntry p;
    p.symbol = std::move(symbol);
    p.side = std::move(side);
    p.size = size;
    p.liquidation_price = liq;
    p.entry_price = entry;
    p.leverage = leverage;
    return p;
}

// Calling it again with an id already in use gives that account another exchange; the yen venue
// and Hyperliquid cases change acc-a this way.
void add_account(EngineState& s, const std::string& id, const std::string& exchange,
                 std::map<std::string, std::string> fields = {}) {
    s.credentials.put_account(AccountCredentials{id, exchange, "label " + id, std::move(fields)});
}

// Holds the state, the clocks and one loop for a test. The loop keeps what it remembers across the
// passes of one test, while GoogleTest builds a new fixture, and so a new loop, for the next one.
class TabLoopTest : public ::testing::Test {
protected:
    TabLoopTest() {
        auto s = app->engine.state->lock();
        // Tests count orders, rows and tabs exactly, so they start from no tabs and add their own.
        s->tabs.clear();
        add_account(*s, "acc-a", "bybit");
        add_account(*s, "acc-b", "okx");
    }

    // A Bybit / OKX tab whose edge 1 is exactly 25 % (ask A 75, bid B 100) and edge 2 about -26.7 %,
    // with thresholds no edge reaches.
    TabState& add_tab(EngineState& s, std::uint64_t id) {
        TabState t;
        t.id = id;
        t.token = "T" + std::to_string(id);
        t.account_id_a = "acc-a";
        t.account_id_b = "acc-b";
        t.exchange_type_a = "bybit";
        t.exchange_type_b = "okx";
        t.symbol_a = "BTCUSDT";
        t.symbol_b = "BTC-USDT-SWAP";
        // Edge 1 buys A at its ask and sells B at its bid: (1 - 75 / 100) x 100 = 25 exactly. Edge
        // 2 sells A at its bid and buys B at its ask: (74 / 101 - 1) x 100, about -26.73. Changing
        // a price here shifts the thresholds in the cases below.
        t.book_a = book(74.0, 75.0);
        t.book_b = book(100.0, 101.0);
        t.size1 = 100.0;
        t.size2 = 100.0;
        // An entry fires when its edge is above the threshold, a reverse stop when its edge is
        // below it. Hence +1000 for entries and -1000 for stops keeps both quiet until a test sets
        // its own value.
        t.threshold1 = 1000.0;
        t.threshold2 = 1000.0;
        t.reverse_stop1_threshold = -1000.0;
        t.reverse_stop2_threshold = -1000.0;
        // The returned reference points into the vector: it is good only until the next tab is
        // added or removed, and only while the caller holds the state's lock.
        s.tabs.push_back(std::move(t));
        return s.tabs.back();
    }

    // Leaves the switches off and the delta multiplier at its default of 0, the value order() also
    // expects by default.
    static TabTradeConfig config(std::uint64_t id) {
        TabTradeConfig c;
        c.tab_id = id;
        c.max_pos_value = 5000.0;
        return c;
    }

    // The recorders stand where the engine operations would be. They capture the fixture and write
    // to rec without a lock, so rec is to be read when no pass is running.
    LoopCalls calls() {
        LoopCalls c;
        c.place_pair_order = [this](const Engine&, std::uint64_t tab, D d, double max, bool close_only, bool is_auto,
                                    double multiplier, bool liq) {
            // The call's parameters and the fields of PlaceOrder are in different orders: the call
            // has direction before the maximum and the multiplier near the end, while the struct
            // has maximum and multiplier before the direction.
            rec.orders.push_back(PlaceOrder{tab, max, multiplier, d, close_only, is_auto, liq});
        };
        c.run_balancer = [this](const Engine&, std::uint64_t tab) { rec.balancer_runs.push_back(tab); };
        c.run_health_check = [this](std::string id, EngineStateHandle) { rec.health_checks.push_back(id); };
        c.add_isolated_margin = [this](const Engine&, std::uint64_t tab, std::string coin, std::string key,
                                       double amount, bool is_long) {
            rec.margins.push_back({tab, std::move(coin), std::move(key), amount, is_long});
        };
        c.send_blocked_notice = [this](std::string url, std::string text) {
            rec.notices.emplace_back(std::move(url), std::move(text));
        };
        return c;
    }

    // One tab with its configuration, both changed by `setup`, then one pass.
    void one_tab_pass(const std::function<void(EngineState&, TabState&, TabTradeConfig&)>& setup) {
        // Empties the recorder and the parts of the state listed below, so cases in a table do not
        // see each other's orders or positions. Accounts, Hyperliquid assets and the loop's own
        // memory are kept from one call to the next.
        rec = {};
        TabTradeConfig c = config(1);
        {
            auto s = app->engine.state->lock();
            s->tabs.clear();
            s->positions.clear();
            s->balances.clear();
            s->circuit_breakers.clear();
            s->fetch_errors.clear();
            TabState& t = add_tab(*s, 1);
            // Runs with the state's lock held, so a setup works through the references it is given
            // and must not lock the state itself. The tab already has its default books and
            // thresholds, which the setup overrides.
            setup(*s, t, c);
            // The tab's own switches match, so the configuration sync leaves the entry alone.
            t.auto_trade1_enabled = c.auto_trade1_enabled;
            t.auto_trade2_enabled = c.auto_trade2_enabled;
        }
        *app->trade_configs.lock() = {c};
        // The guard of the state has gone out of scope by now, which the pass needs because it
        // locks the same state.
        loop.run_pass();
    }

    // Gives a copy made under the lock, so a test can look at it without holding anything. An id
    // with no tab gives a default TabState rather than a failure.
    TabState tab(std::uint64_t id = 1) {
        auto s = app->engine.state->lock();
        const TabState* t = s->find_tab(id);
        return t ? *t : TabState{};
    }

    // Members are built from here downwards and destroyed in reverse: the loop comes last because
    // it takes app and its clock reads steady, and so it is also the first to go.
    testkit::TestClock clock{kNow};
    log::Capture logs;
    AppStateHandle app = make_app_state();
    Recorded rec;
    // Moves only when a test adds to it. It is separate from the wall clock: this one times
    // mark-edge holds and pass durations, the wall clock times books, trades and breakers.
    SteadyClock::time_point steady{};
    TabLoop loop{app, calls(), [this] { return steady; }};
};

// ---- Entries and reverse stops ----

struct EntryCase {
    // Shown through SCOPED_TRACE, so a failing row of the table can be told from the others.
    const char* name;
    std::function<void(EngineState&, TabState&, TabTradeConfig&)> setup;
    // What the pass must place, in order; an empty list means that nothing may be placed.
    std::vector<PlaceOrder> orders;
};

TEST_F(TabLoopTest, EntriesAndReverseStops) {
    // Edge 1 buys A, so a short on A is what a close-only entry or reverse stop 1 can reduce.
    const auto short_a = [](EngineState& s) { s.positions["acc-a"] = {position("BTCUSDT", "short", 1.0)}; };
    const auto spot_a = [](EngineState& s, TabState& t, double equity) {
        t.product_type_a = "SPOT";
        // The 50 USDT entry is there to be ignored: only the base coin, BTC, counts as the spot
        // holding. The lower-case names also have to match the upper-case symbol.
        s.balances["acc-a"] = {BalanceEntry{"usdt", 50.0, 50.0, 0.0}, BalanceEntry{"btc", equity, equity, 0.0}};
    };
    // Held A 10 against B 0 is beyond 1 x 100 / 74.5: the delta limit holds entries back.
    const auto delta_text = [](EngineState& s, TabState& t, TabTradeConfig& c) {
        // The limit comes to 100 / 74.5, about 1.34 coins, where 74.5 is the middle of A's 74 and
        // 75. A holding of 10 is well past it, although edge 1 at 25 is above the threshold of
        // 24.999.
        c.delta_limit_multiplier = 1.0;
        c.auto_trade1_enabled = true;
        t.threshold1 = 24.999;
        s.positions["acc-a"] = {position("BTCUSDT", "long", 10.0)};
    };
    // Needs the position that delta_text puts at index 0, so it must be called after it. For a
    // long the danger line is A's mid / 3 = 74.5 / 3, about 24.83, and 30 lies above it.
    const auto in_danger = [](EngineState& s) { s.positions["acc-a"][0].liquidation_price = 30.0; };
    const std::vector<EntryCase> cases = {
        {"edge 1 equal to its threshold",
         [](EngineState&, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_enabled = true;
             // The comparison is strict: 25 is not above 25, so nothing fires. The next case
             // lowers the threshold by 0.001 and does fire.
             t.threshold1 = 25.0;
         },
         {}},
        {"edge 1 just above its threshold",
         [](EngineState&, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_enabled = true;
             // The multiplier has to reach the order unchanged. With no positions held the delta
             // is 0, so the limit does not stop this entry.
             c.delta_limit_multiplier = 3.0;
             t.threshold1 = 24.999;
         },
         {order(D::a_long_b_short, false, 3.0)}},
        {"ask A 0 although edge 1 reads 100",
         [](EngineState&, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_enabled = true;
             t.threshold1 = 24.999;
             // With an ask of 0 the formula gives (1 - 0 / 100) x 100 = 100, far above the
             // threshold, so the missing price itself has to stop the entry.
             t.book_a.best_ask_price = 0.0;
         },
         {}},
        {"close-only edge 1 without an A short",
         [](EngineState&, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_close_only = true;
             t.threshold1 = 24.999;
         },
         {}},
        {"close-only edge 1 with an A short",
         [&](EngineState& s, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_close_only = true;
             t.threshold1 = 24.999;
             short_a(s);
         },
         {order(D::a_long_b_short, true)}},
        {"edge 2 entry",
         [](EngineState&, TabState& t, TabTradeConfig& c) {
             c.auto_trade2_enabled = true;
             // Edge 2 is negative here, about -26.7, and still fires because it is above -30: the
             // threshold is compared as a signed number.
             t.threshold2 = -30.0;
         },
         {order(D::a_short_b_long, false)}},
        {"both edges fire: edge 1 alone decides",
         [](EngineState&, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_enabled = c.auto_trade2_enabled = true;
             t.threshold1 = 24.999;
             t.threshold2 = -30.0;
         },
         {order(D::a_long_b_short, false)}},
        {"spot A: a base balance of 1e-12 does not close edge 2",
         [&](EngineState& s, TabState& t, TabTradeConfig& c) {
             c.auto_trade2_close_only = true;
             t.threshold2 = -30.0;
             // A balance of exactly 1e-12 counts as nothing held; the next case doubles it and
             // closes. The bound keeps rounding remainders from being treated as a holding.
             spot_a(s, t, 1e-12);
         },
         {}},
        {"spot A: a base balance above 1e-12 closes edge 2",
         [&](EngineState& s, TabState& t, TabTradeConfig& c) {
             c.auto_trade2_close_only = true;
             t.threshold2 = -30.0;
             spot_a(s, t, 2e-12);
         },
         {order(D::a_short_b_long, true)}},
        {"spot A: close-only edge 1 never fires",
         [&](EngineState& s, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_close_only = true;
             t.threshold1 = 24.999;
             // Edge 1 buys A, and a spot balance is a long holding, so buying closes nothing even
             // with a whole coin held.
             spot_a(s, t, 1.0);
         },
         {}},
        {"spot A: reverse stop 2 on its base balance",
         [&](EngineState& s, TabState& t, TabTradeConfig& c) {
             c.reverse_stop2_enabled = true;
             // A reverse stop fires below its threshold: -26.7 is under 0. The balance of 2e-12
             // then decides that there is something to sell.
             t.reverse_stop2_threshold = 0.0;
             spot_a(s, t, 2e-12);
         },
         {order(D::a_short_b_long, true)}},
        {"spot A: reverse stop 2 without a base balance",
         [&](EngineState& s, TabState& t, TabTradeConfig& c) {
             c.reverse_stop2_enabled = true;
             t.reverse_stop2_threshold = 0.0;
             spot_a(s, t, 1e-12);
         },
         {}},
        {"reverse stop 1 on an A short",
         [&](EngineState& s, TabState& t, TabTradeConfig& c) {
             c.reverse_stop1_enabled = true;
             // Edge 1 at 25 is below 30, so the stop condition holds; the case after next keeps
             // the same numbers without the short and places nothing.
             t.reverse_stop1_threshold = 30.0;
             short_a(s);
         },
         {order(D::a_long_b_short, true)}},
        {"reverse stop 1 without an A short",
         [](EngineState&, TabState& t, TabTradeConfig& c) {
             c.reverse_stop1_enabled = true;
             t.reverse_stop1_threshold = 30.0;
         },
         {}},
        {"NaN thresholds never fire",
         [&](EngineState& s, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_enabled = c.auto_trade2_enabled = c.reverse_stop1_enabled = true;
             // The short is present so that reverse stop 1 would have something to close; the NaN
             // threshold alone keeps it quiet.
             t.threshold1 = t.threshold2 = t.reverse_stop1_threshold = kNaN;
             short_a(s);
         },
         {}},
        {"a delta text holds the entry back", delta_text, {}},
        {"a delta text still lets liquidation avoidance act",
         [&](EngineState& s, TabState& t, TabTradeConfig& c) {
             // The same setup that holds the entry back. The avoidance order goes the other way,
             // selling the A long, carries the multiplier of 1.0 and has its liquidation flag set.
             delta_text(s, t, c);
             in_danger(s);
         },
         {order(D::a_short_b_long, false, 1.0, 1, true)}},
        {"an open breaker: neither entry nor liquidation avoidance",
         [&](EngineState& s, TabState& t, TabTradeConfig& c) {
             delta_text(s, t, c);
             // Lifts the delta limit, so the breaker is the only thing left that can hold back the
             // entry.
             c.delta_limit_multiplier = 0.0;
             in_danger(s);
             // The breaker is on side B's exchange alone, which is enough to stop the tab. Its
             // last check is set to kNow, so no health check is due in this pass.
             s.circuit_breakers["okx"] = CircuitBreaker{{}, 1, static_cast<std::uint64_t>(kNow), true};
         },
         {}},
        {"a placing tab is left alone",
         [](EngineState&, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_enabled = true;
             t.threshold1 = 24.999;
             t.is_placing = true;
         },
         {}},
        {"stale market data locks the tab",
         [](EngineState&, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_enabled = true;
             t.threshold1 = 24.999;
             // One millisecond past 300 s on one side locks the whole tab although side A is
             // fresh. The next case, at exactly 300'000 ms, still trades.
             t.book_b.updated_ms = static_cast<std::uint64_t>(kNow) - 300'001;
         },
         {}},
        {"market data exactly 300 s old is still fresh",
         [](EngineState&, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_enabled = true;
             t.threshold1 = 24.999;
             t.book_b.updated_ms = static_cast<std::uint64_t>(kNow) - 300'000;
         },
         {order(D::a_long_b_short, false)}},
        {"a yen venue without a USD/JPY rate locks the tab",
         [](EngineState& s, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_enabled = true;
             t.threshold1 = 24.999;
             // Only the account changes; the tab's exchange_type_a still says bybit. The venue
             // that matters for the yen rate is therefore the one of the account.
             add_account(s, "acc-a", "bitbank");
         },
         {}},
        {"a failing account's tab is left alone",
         [](EngineState& s, TabState& t, TabTradeConfig& c) {
             c.auto_trade1_enabled = true;
             t.threshold1 = 24.999;
             s.fetch_errors["acc-b"] = FetchError{1, "timeout"};
         },
         {}},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto s = app->engine.state->lock();
            // One case turns acc-a into a bitbank account and one_tab_pass keeps accounts. Without
            // this reset, later cases would be locked by the missing rate and pass for the wrong
            // reason.
            add_account(*s, "acc-a", "bybit");
        }
        one_tab_pass(c.setup);
        EXPECT_EQ(rec.orders, c.orders);
        EXPECT_TRUE(rec.balancer_runs.empty());
    }
}

// The configuration list, not the tab list, sets the order of the actions: tab 2 acts before tab 1
// here. The entry for tab 9 has no tab and yields nothing, and tab 2 gets one order although both
// of its edges fire.
TEST_F(TabLoopTest, TwoFiringTabsActInTradeConfigsOrderOnceEach) {
    {
        auto s = app->engine.state->lock();
        for (std::uint64_t id : {1, 2}) {
            TabState& t = add_tab(*s, id);
            t.threshold1 = 24.999;
            t.threshold2 = -30.0;
            t.auto_trade1_enabled = t.auto_trade2_enabled = true;
        }
    }
    TabTradeConfig one = config(1);
    TabTradeConfig two = config(2);
    one.auto_trade1_enabled = two.auto_trade1_enabled = two.auto_trade2_enabled = true;
    TabTradeConfig gone = config(9);
    gone.auto_trade1_enabled = true;
    *app->trade_configs.lock() = {two, gone, one};
    const std::vector<LoopAction> decided = loop.run_pass();
    EXPECT_EQ(rec.orders, (std::vector<PlaceOrder>{order(D::a_long_b_short, false, 0.0, 2),
                                                   order(D::a_long_b_short, false, 0.0, 1)}));
    EXPECT_EQ(decided.size(), 2u);
}

// ---- What the loop remembers between passes ----

struct ChangeCase {
    // Unlike the entry cases, these build on each other: a change is applied to whatever the
    // previous rows left behind, so rows cannot be reordered or removed on their own.
    const char* name;
    std::function<void(EngineState&, std::vector<TabTradeConfig>&)> change;
    std::vector<PlaceOrder> orders;
};

// Close-only edge-1 entries fire only for a tab whose side A account holds a short of side A's
// symbol, so every change below to tabs, positions or accounts turns the decision one way or the
// other; each pass must decide what a pass that remembers nothing decides.
TEST_F(TabLoopTest, TheLoopsLookUpsFollowTabsPositionsAndAccountsChangedBetweenPasses) {
    const auto close_only = [](std::uint64_t id) {
        TabTradeConfig c = config(id);
        // The configuration sync turns off the plain entry switches and leaves the close-only one,
        // so the tab needs no matching switch of its own here.
        c.auto_trade1_close_only = true;
        return c;
    };
    const auto firing_tab = [this](EngineState& s, std::uint64_t id) -> TabState& {
        TabState& t = add_tab(s, id);
        t.threshold1 = 24.999;
        return t;
    };
    {
        auto s = app->engine.state->lock();
        firing_tab(*s, 1);
        // A long in another coin takes index 0, so the short added by the next row sits at index
        // 1, where the row after that changes its symbol.
        s->positions["acc-a"] = {position("ETHUSDT", "long", 1.0)};
    }
    *app->trade_configs.lock() = {close_only(1)};
    const std::vector<ChangeCase> cases = {
        {"no short of the symbol", [](EngineState&, std::vector<TabTradeConfig>&) {}, {}},
        {"a short appears",
         [](EngineState& s, std::vector<TabTradeConfig>&) {
             s.positions["acc-a"].push_back(position("BTCUSDT", "short", 1.0));
         },
         {order(D::a_long_b_short, true)}},
        {"the short's symbol changed in place",
         [](EngineState& s, std::vector<TabTradeConfig>&) { s.positions["acc-a"][1].symbol = "BTCUSDC"; },
         {}},
        {"the tab's symbol changed to it",
         [](EngineState& s, std::vector<TabTradeConfig>&) { s.find_tab(1)->symbol_a = "BTCUSDC"; },
         {order(D::a_long_b_short, true)}},
        {"the tab's account changed to one without positions",
         [](EngineState& s, std::vector<TabTradeConfig>&) {
             add_account(s, "acc-c", "bybit");
             // The BTCUSDC short stays with acc-a. A look-up kept from the earlier pass would
             // still find it and fire.
             s.find_tab(1)->account_id_a = "acc-c";
         },
         {}},
        {"that account gets the short",
         [](EngineState& s, std::vector<TabTradeConfig>&) {
             s.positions["acc-c"] = {position("BTCUSDC", "short", 1.0)};
         },
         {order(D::a_long_b_short, true)}},
        {"a breaker opens on its exchange",
         [](EngineState& s, std::vector<TabTradeConfig>&) {
             // The short of acc-c is still there, so only the breaker stops this row. When the
             // next row removes the account, its positions stay and the tab no longer has an
             // exchange for the breaker to match, so it fires again.
             s.circuit_breakers["bybit"] = CircuitBreaker{{}, 1, static_cast<std::uint64_t>(kNow), true};
         },
         {}},
        {"the account removed: no exchange, so no breaker",
         [](EngineState& s, std::vector<TabTradeConfig>&) { s.credentials.remove_account("acc-c"); },
         {order(D::a_long_b_short, true)}},
        {"an account of a yen venue under its id, without a USD/JPY rate",
         [](EngineState& s, std::vector<TabTradeConfig>&) { add_account(s, "acc-c", "bitbank"); },
         {}},
        {"the tab replaced by another at its place",
         [&](EngineState& s, std::vector<TabTradeConfig>& configs) {
             // The new tab takes index 0, the place of the old one, so anything remembered by
             // index alone would still describe tab 1.
             s.tabs.clear();
             firing_tab(s, 2);
             s.positions["acc-a"] = {position("BTCUSDT", "short", 1.0)};
             // The bybit breaker opened a few rows above would otherwise hold back this tab too,
             // as acc-a is on bybit.
             s.circuit_breakers.clear();
             configs = {close_only(2)};
         },
         {order(D::a_long_b_short, true, 0.0, 2)}},
        {"a tab added in front of it",
         [&](EngineState& s, std::vector<TabTradeConfig>& configs) {
             // add_tab appends, so the tab is copied out, removed from the end and inserted in
             // front. The copy is needed because pop_back destroys the element the returned
             // reference points to.
             TabState three = firing_tab(s, 3);
             s.tabs.pop_back();
             s.tabs.insert(s.tabs.begin(), std::move(three));
             configs = {close_only(3), close_only(2)};
         },
         {order(D::a_long_b_short, true, 0.0, 3), order(D::a_long_b_short, true, 0.0, 2)}},
        {"the tabs swap places",
         [](EngineState& s, std::vector<TabTradeConfig>&) { std::swap(s.tabs[0], s.tabs[1]); },
         {order(D::a_long_b_short, true, 0.0, 3), order(D::a_long_b_short, true, 0.0, 2)}},
        {"one moves to an account without the short",
         [](EngineState& s, std::vector<TabTradeConfig>&) { s.find_tab(3)->account_id_a = "acc-b"; },
         {order(D::a_long_b_short, true, 0.0, 2)}},
        {"the entries swap places and it moves back",
         [](EngineState& s, std::vector<TabTradeConfig>& configs) {
             // Only the order of the entries changes the order of the actions; swapping the tabs
             // two rows above left it as it was.
             std::swap(configs[0], configs[1]);
             s.find_tab(3)->account_id_a = "acc-a";
         },
         {order(D::a_long_b_short, true, 0.0, 2), order(D::a_long_b_short, true, 0.0, 3)}},
        {"a fetch error of the accounts' side B",
         [](EngineState& s, std::vector<TabTradeConfig>&) {
             // Both tabs use acc-b on side B, so one error silences both.
             s.fetch_errors["acc-b"] = FetchError{1, "timeout"};
         },
         {}},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        rec = {};
        LoopDecisions fresh;
        {
            auto s = app->engine.state->lock();
            // Both locks are held together, the state first, so the change and the decision
            // without memory see one consistent picture. They are released before the pass, which
            // takes them itself.
            auto configs = app->trade_configs.lock();
            c.change(*s, *configs);
            // Uses the same time as the fixture's clock, which this test does not advance, and
            // runs before the pass so that it sees the state the pass starts from.
            fresh = decide_loop_actions(*s, *configs, static_cast<std::uint64_t>(kNow));
        }
        EXPECT_EQ(loop.run_pass(), fresh.actions);
        EXPECT_EQ(rec.orders, c.orders);
    }
}

// ---- Balancer window ----

TEST_F(TabLoopTest, BalancerRunsBetween30And60SecondsAfterTheLastTrade) {
    struct Case {
        const char* name;
        std::int64_t since_trade;
        bool open_breaker;
        bool balancer;
    };
    // The window includes 30,000 ms and ends before 60,000 ms; what happens at 60,000 is tested by
    // the blocked-balancer tests below. The last row shows that an open breaker does not stop the
    // balancer.
    const std::vector<Case> cases = {
        {"29,999 ms: entries", 29'999, false, false},
        {"30,000 ms", 30'000, false, true},
        {"59,999 ms", 59'999, false, true},
        {"30,000 ms with an open breaker", 30'000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        one_tab_pass([&](EngineState& s, TabState& t, TabTradeConfig& cfg) {
            cfg.auto_balancer_enabled = cfg.auto_trade1_enabled = true;
            // Edge 1 would fire in these rows, so the missing orders inside the window show that
            // the balancer takes the place of entries.
            t.threshold1 = 24.999;
            t.last_trade_ms = static_cast<std::uint64_t>(kNow - c.since_trade);
            if (c.open_breaker)
                s.circuit_breakers["bybit"] = CircuitBreaker{{}, 1, static_cast<std::uint64_t>(kNow), true};
        });
        EXPECT_EQ(rec.balancer_runs, c.balancer ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{});
        EXPECT_EQ(rec.orders.size(), c.balancer ? 0u : 1u);
        // Running the balancer leaves the time of the trade as it was, so the window still ends 60
        // s after the trade itself.
        EXPECT_EQ(tab().last_trade_ms, static_cast<std::uint64_t>(kNow - c.since_trade));
    }
    // No trade yet: never.
    one_tab_pass([](EngineState&, TabState&, TabTradeConfig& cfg) { cfg.auto_balancer_enabled = true; });
    // A last_trade_ms of 0 means no trade. Taken as a time it would be far older than 60 s and
    // would have produced the blocked notice.
    EXPECT_TRUE(rec.balancer_runs.empty());
    EXPECT_TRUE(rec.notices.empty());
}

// Sends the notice through the real HTTP path to a local fake venue instead of recording it, so
// that the choice of webhook, the body and the handling of a refusal are covered.
class BalancerBlockedTest : public TabLoopTest {
protected:
    // A destructor's body runs before the members are destroyed, so transfers are shut down while
    // the fake venue still exists.
    ~BalancerBlockedTest() override { net::shutdown_http_transfers(); }

    // A pass 60 s after the tab's last trade, with the real notice on a thread this test joins.
    void blocked_pass(const std::string& webhook, const std::string& error_webhook) {
        {
            auto s = app->engine.state->lock();
            s->webhook_url = webhook;
            s->error_webhook_url = error_webhook;
        }
        LoopCalls c = calls();
        c.send_blocked_notice = &start_balancer_blocked_notice;
        // A loop takes its calls when it is built, so the fixture's own loop cannot be used once
        // the notice is replaced.
        TabLoop blocked{app, c, [this] { return steady; }};
        rec = {};
        TabTradeConfig cfg = config(1);
        cfg.auto_balancer_enabled = true;
        {
            auto s = app->engine.state->lock();
            s->tabs.clear();
            // Exactly 60 s is already outside the balancer's window. The tab is made anew on each
            // call, so a status or a zeroed trade time seen afterwards comes from this pass.
            add_tab(*s, 1).last_trade_ms = static_cast<std::uint64_t>(kNow - 60'000);
        }
        *app->trade_configs.lock() = {cfg};
        std::vector<std::thread> jobs;
        {
            // While this object lives, jobs started by the pass run on threads made here. Keeping
            // the threads makes them joinable, and the empty result reports a successful start.
            ScopedJobThreadStarter starter([&](JobBody body, JobFailure) -> std::expected<void, std::string> {
                jobs.push_back(net::spawn_oneshot_thread(std::move(body)));
                return {};
            });
            blocked.run_pass();
        }
        // The request is sent from the job's thread, so joining is what lets a test read the
        // venue's requests and the log without waiting or polling.
        for (std::thread& t : jobs) t.join();
        notices_started = jobs.size();
    }

    // Lets a test tell that no job was started at all from a job that ran and sent nothing.
    std::size_t notices_started = 0;
    testkit::FakeVenue discord;
};

TEST_F(BalancerBlockedTest, SixtySecondsAfterTheTradeTheBalancerIsBlockedAndDiscordTold) {
    // The tab is named by its token, T1. The full text is pinned because the same string becomes
    // the tab's status and the Discord message.
    const std::string text = balancer_blocked_text("T1");
    EXPECT_EQ(text,
              "@everyone ⚠️ バランサー阻止（タブ: T1）: "
              "最後の取引から1分以上経過しています。"
              "手動操作や送金によるポジション変動の可能性があるため、バランサーを停止しました。");
    discord.on("POST", "/error", testkit::Reply::text("", 204));
    discord.on("POST", "/main", testkit::Reply::text("", 204));

    // With both addresses set only the error webhook is used, so exactly one request arrives.
    blocked_pass(discord.url("/main"), discord.url("/error"));
    EXPECT_TRUE(rec.balancer_runs.empty());
    EXPECT_EQ(tab().status, text);
    // Zeroing the trade time marks the tab as having no trade, so later passes do not block and
    // notify again.
    EXPECT_EQ(tab().last_trade_ms, 0u);
    ASSERT_EQ(discord.requests().size(), 1u);
    EXPECT_EQ(discord.requests()[0].path, "/error");
    EXPECT_EQ(discord.requests()[0].body, discord_message_body(text));

    discord.clear_requests();
    // An empty error webhook falls back to the main one.
    blocked_pass(discord.url("/main"), "");
    ASSERT_EQ(discord.requests().size(), 1u);
    EXPECT_EQ(discord.requests()[0].path, "/main");

    discord.clear_requests();
    // Without an address no thread is started, yet the tab is still blocked: status and trade time
    // change just as before.
    blocked_pass("", "");
    EXPECT_EQ(notices_started, 0u);
    EXPECT_EQ(tab().status, text);
    EXPECT_EQ(tab().last_trade_ms, 0u);
    EXPECT_TRUE(discord.requests().empty());
}

TEST_F(BalancerBlockedTest, AFailedNoticeOnlyLogs) {
    // The answer is an HTTP error, not a lost connection. It must end as a warning in the log and
    // leave the block in force.
    discord.on("POST", "/error", testkit::Reply::text("rate limited", 429));
    blocked_pass("", discord.url("/error"));
    EXPECT_EQ(discord.requests().size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::warn, "Discord webhook error (balancer blocked): "));
    EXPECT_EQ(tab().status, balancer_blocked_text("T1"));
}

// ---- Configuration sync and health checks ----

TEST_F(TabLoopTest, SwitchesTurnedOffAtTheTabAreTurnedOffInTradeConfigsOnce) {
    // Entry 1 has both switches on and the tab only the second, so just the first is turned off.
    // Its close-only switch stays on, and the entry for tab 7, which has no tab, is left
    // untouched.
    TabTradeConfig one = config(1);
    one.auto_trade1_enabled = one.auto_trade2_enabled = one.auto_trade1_close_only = true;
    TabTradeConfig orphan = config(7);
    orphan.auto_trade1_enabled = true;
    TabTradeConfig second_only = config(2);  // only the second switch on, off at the tab
    second_only.auto_trade2_enabled = true;
    {
        auto s = app->engine.state->lock();
        add_tab(*s, 1).auto_trade2_enabled = true;
        add_tab(*s, 2);
    }
    *app->trade_configs.lock() = {one, orphan, second_only};
    loop.run_pass();
    // The second pass finds nothing left to change. If the first had not written its result back,
    // there would be four log lines instead of two.
    loop.run_pass();
    TabTradeConfig expected = one;
    expected.auto_trade1_enabled = false;
    EXPECT_EQ(*app->trade_configs.lock(), (std::vector<TabTradeConfig>{expected, orphan, config(2)}));
    EXPECT_EQ(logs.count("trade_configs synced:"), 2u);
    EXPECT_TRUE(logs.contains(log::Level::info, "trade_configs synced: tab 1 auto_trade1 disabled"));
    EXPECT_TRUE(logs.contains(log::Level::info, "trade_configs synced: tab 2 auto_trade2 disabled"));
}

TEST_F(TabLoopTest, AnOpenBreakerIsCheckedNextPassThenEvery30Seconds) {
    {
        auto s = app->engine.state->lock();
        // A last check of 0 makes the check due at once, which is how a newly opened breaker gets
        // tested in the next pass.
        s->circuit_breakers["bybit"] = CircuitBreaker{{1, 2, 3}, static_cast<std::uint64_t>(kNow), 0, true};
        s->circuit_breakers["okx"] = CircuitBreaker{{}, 5, 0, false};
        // The last check lies 5 s ahead of the clock. These are unsigned times, so a plain
        // subtraction would wrap to a huge age; it has to count as not due. At the last pass its
        // age is 25 s, still under 30.
        s->circuit_breakers["grvt"] = CircuitBreaker{{}, 5, static_cast<std::uint64_t>(kNow) + 5'000, true};
    }
    const auto last_check = [&] { return app->engine.state->lock()->circuit_breakers["bybit"].last_check_ms; };
    loop.run_pass();
    EXPECT_EQ(rec.health_checks, std::vector<std::string>{"bybit"});
    // The pass stores the time itself, without waiting for the check to finish. The recorder never
    // reports back, and still the next pass does not start a second check.
    EXPECT_EQ(last_check(), static_cast<std::uint64_t>(kNow));
    clock.advance(29'999);
    loop.run_pass();
    EXPECT_EQ(rec.health_checks.size(), 1u);
    clock.advance(1);
    loop.run_pass();
    EXPECT_EQ(rec.health_checks, (std::vector<std::string>{"bybit", "bybit"}));
    EXPECT_EQ(last_check(), static_cast<std::uint64_t>(kNow + 30'000));
}

// ---- Liquidation avoidance ----

struct LiquidationCase {
    // Both position lists are set afresh for a row, so a row describes everything the two accounts
    // hold.
    const char* name;
    std::vector<PositionEntry> a;
    std::vector<PositionEntry> b;
    std::vector<PlaceOrder> orders;
    std::string status;  // empty: none
    // Looked for as part of a log line, so a row may give only its beginning; empty means that the
    // wording is not checked.
    std::string log_line = {};
};

TEST_F(TabLoopTest, LiquidationAvoidanceReducesThePositionInDanger) {
    // Reducing an A long or a B short means selling A and buying B; the opposite positions need
    // liq_buy_a. The orders are not close-only: they are marked by the liquidation flag instead.
    const auto liq = order(D::a_short_b_long, false, 0.0, 1, true);
    const auto liq_buy_a = order(D::a_long_b_short, false, 0.0, 1, true);
    // The books below give a mid of 300, so a long is in danger above 300 / 3 = 100 and a short
    // below 300 x 1.5 = 450. Both comparisons are strict, which the rows at exactly 100 and 450
    // check.
    const std::vector<LiquidationCase> cases = {
        {"a long just above mid / 3",
         {position("BTCUSDT", "long", 1.0, 100.0001, 310.0, 3.0)},
         {},
         {liq},
         "⚠ 清算回避: Bybit A側 BTCUSDT long | 建値=310.0000 | 清算=100.0001 | 判定: liq(100.0001) > "
         "mid(300.0000)/3=100.0000",
         "精算回避: ポジション縮小 (A long) tab 1 | coin=BTCUSDT | price=300.0000 | liq=100.0001 | threshold=100.0000"},
        {"a long exactly at mid / 3", {position("BTCUSDT", "long", 1.0, 100.0, 310.0, 3.0)}, {}, {}, ""},
        {"a short just below mid x 1.5",
         {position("BTCUSDT", "short", 1.0, 449.9999, 290.0, 3.0)},
         {},
         {liq_buy_a},
         "⚠ 清算回避: Bybit A側 BTCUSDT short | 建値=290.0000 | 清算=449.9999 | 判定: liq(449.9999) < "
         "mid(300.0000)*1.5=450.0000"},
        {"a short exactly at mid x 1.5", {position("BTCUSDT", "short", 1.0, 450.0, 290.0, 3.0)}, {}, {}, ""},
        {"a side that is neither long nor short counts as short",
         {position("BTCUSDT", "both", 1.0, 440.0, 290.0, 3.0)},
         {},
         {liq_buy_a},
         "⚠ 清算回避: Bybit A側 BTCUSDT short | 建値=290.0000 | 清算=440.0000 | 判定: liq(440.0000) < "
         "mid(300.0000)*1.5=450.0000",
         "精算回避: ポジション縮小 (A both) tab 1"},
        {"a long on side B",
         {},
         {position("BTC-USDT-SWAP", "long", 1.0, 101.0, 305.0, 3.0)},
         {liq_buy_a},
         "⚠ 清算回避: OKX B側 BTC-USDT-SWAP long | 建値=305.0000 | 清算=101.0000 | 判定: liq(101.0000) > "
         "mid(300.0000)/3=100.0000"},
        {"a short on side B",
         {},
         {position("BTC-USDT-SWAP", "short", 1.0, 400.0, 305.0, 3.0)},
         {liq},
         "⚠ 清算回避: OKX B側 BTC-USDT-SWAP short | 建値=305.0000 | 清算=400.0000 | 判定: liq(400.0000) < "
         "mid(300.0000)*1.5=450.0000"},
        {"both sides in danger: side A only",
         {position("BTCUSDT", "long", 1.0, 200.0, 310.0, 3.0)},
         {position("BTC-USDT-SWAP", "short", 1.0, 400.0, 305.0, 3.0)},
         {liq},
         "⚠ 清算回避: Bybit A側 BTCUSDT long | 建値=310.0000 | 清算=200.0000 | 判定: liq(200.0000) > "
         "mid(300.0000)/3=100.0000"},
        {"no liquidation price", {position("BTCUSDT", "long", 1.0, 0.0, 310.0, 3.0)}, {}, {}, ""},
        {"another symbol's position", {position("ETHUSDT", "long", 1.0, 200.0, 310.0, 3.0)}, {}, {}, ""},
        {"a size below 1e-12 is no position", {position("BTCUSDT", "long", 1e-13, 200.0, 310.0, 3.0)}, {}, {}, ""},
    };
    for (const LiquidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        one_tab_pass([&](EngineState& s, TabState& t, TabTradeConfig&) {
            // Both sides get the same mid, so one pair of limits serves the rows of either side.
            // Edge 1 is then (1 - 300.5 / 299.5) x 100, slightly negative, and no entry gets in
            // the way.
            t.book_a = book(299.5, 300.5);
            t.book_b = book(299.5, 300.5);
            s.positions["acc-a"] = c.a;
            s.positions["acc-b"] = c.b;
        });
        EXPECT_EQ(rec.orders, c.orders);
        const TabState t = tab();
        if (c.status.empty()) {
            EXPECT_EQ(t.status, std::string(kIdleStatus));
            EXPECT_EQ(t.liq_avoid_status, "");
            EXPECT_FALSE(logs.contains("精算回避"));
        } else {
            EXPECT_EQ(t.status, c.status);
            EXPECT_EQ(t.liq_avoid_status, c.status);
            // Holds also for the row with both sides in danger: side A is dealt with and side B is
            // neither ordered nor logged in that pass.
            EXPECT_EQ(logs.count("精算回避"), 1u);
        }
        if (!c.log_line.empty()) {
            EXPECT_TRUE(logs.contains(log::Level::warn, c.log_line));
        }
    }
}

// Margin is added only for a Hyperliquid account, a coin that allows isolated margin alone, and
// leverage above 1. If one of these is missing, the position is reduced by an order as on other
// venues.
TEST_F(TabLoopTest, OnlyIsolatedHyperliquidPositionsGetMarginInstead) {
    struct Case {
        const char* name;
        double leverage;
        bool only_isolated;
        std::string exchange;
        bool margin;
    };
    const std::vector<Case> cases = {
        {"only isolated", 4.0, true, "hyperliquid", true},
        {"leverage 1 adds nothing", 1.0, true, "hyperliquid", false},
        {"leverage 0", 0.0, true, "hyperliquid", false},
        {"a coin that may be cross", 4.0, false, "hyperliquid", false},
        {"an account of another venue", 4.0, true, "bybit", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        one_tab_pass([&](EngineState& s, TabState& t, TabTradeConfig&) {
            // Replaces acc-a. The private key stored here has to come out in the recorded margin
            // call, which shows that it is looked up from the account when the action is executed.
            add_account(s, "acc-a", c.exchange, {{"private_key", "0xkey"}, {"wallet_address", "0xwallet"}});
            s.hyperliquid_assets["BTC"] = HyperliquidSymbolInfo{50, c.only_isolated};
            t.symbol_a = "BTC";
            t.exchange_type_a = "hyperliquid";
            // Side B keeps its book around 100.5, so the price of 300 in the texts shows that a
            // side is judged by its own mid. The limit is 100 and the liquidation price of 120 is
            // above it.
            t.book_a = book(299.5, 300.5);
            // The amount is size x mid x (1 - 1 / leverage). At leverage 1 the last factor is 0,
            // and at 0 the division has no meaning, so those two rows must give an order instead.
            s.positions["acc-a"] = {position("BTC", "long", 0.5, 120.0, 300.0, c.leverage)};
        });
        const TabState t = tab();
        if (c.margin) {
            // 0.5 x 300 x (1 - 1/4)
            EXPECT_EQ(rec.margins, (std::vector<MarginCall>{{1, "BTC", "0xkey", 112.5, true}}));
            EXPECT_TRUE(rec.orders.empty());
            // The tab is marked as placing when the top-up is handed over, which keeps later
            // passes off it. The recorder does not finish the job, so the mark is still set here.
            EXPECT_TRUE(t.is_placing);
            EXPECT_EQ(t.status, "マージン追加中... BTC $112.50");
            EXPECT_TRUE(logs.contains(log::Level::warn,
                                      "精算回避: マージン追加 (A long) tab 1 | coin=BTC | price=300.0000 | "
                                      "liq=120.0000 | threshold=100.0000 | lev=4.0x→1x | add=$112.50"));
        } else {
            EXPECT_TRUE(rec.margins.empty());
            EXPECT_EQ(rec.orders, (std::vector<PlaceOrder>{order(D::a_short_b_long, false, 0.0, 1, true)}));
            EXPECT_TRUE(t.status.starts_with("⚠ 清算回避: Hyperliquid A側 BTC long"));
            EXPECT_FALSE(t.is_placing);
        }
    }
}

TEST_F(TabLoopTest, MarginTopUpIsDroppedForAPlacingTabAndReleasedWithoutItsAccount) {
    {
        auto s = app->engine.state->lock();
        add_tab(*s, 1).is_placing = true;
    }
    const LoopCalls c = calls();
    // The tab became busy after the decision, so the action is dropped whole: the status stays
    // idle and the mark of the operation already running is not cleared.
    execute_loop_action(app->engine, loop_action::AddIsolatedMargin{"acc-a", "BTC", 1, 10.0, true}, c);
    EXPECT_EQ(tab().status, std::string(kIdleStatus));
    EXPECT_TRUE(tab().is_placing);

    app->engine.state->lock()->find_tab(1)->is_placing = false;
    // The mark is set before the account is looked up, so a missing account has to release it
    // again. Otherwise the tab would stay busy with no job left to free it.
    execute_loop_action(app->engine, loop_action::AddIsolatedMargin{"acc-gone", "BTC", 1, 10.0, true}, c);
    EXPECT_TRUE(logs.contains(log::Level::warn, "AddIsolatedMargin: account acc-gone not found"));
    EXPECT_FALSE(tab().is_placing);
    // The status text is written before the account is looked up and is not taken back.
    EXPECT_EQ(tab().status, "マージン追加中... BTC $10.00");
    EXPECT_TRUE(rec.margins.empty());

    // Actions for a tab that is gone change no tab.
    execute_loop_action(app->engine, loop_action::SetStatus{"⚠ 清算回避: x", 5}, c);
    // No tab has id 5; the status of tab 1 must not be touched in its place.
    execute_loop_action(app->engine, loop_action::BalancerBlocked{"blocked", 5}, c);
    EXPECT_EQ(tab().status, "マージン追加中... BTC $10.00");
}

// ---- Mark-price edges ----

TEST(EdgeMark, AJumpIsHeldUntilBothMarksMoveOr3Seconds) {
    const SteadyClock::time_point t0{};
    EdgeMarkHold hold;
    // The edge is (1 - mark A / mark B) x 100, here exactly 50. With no earlier value there is
    // nothing to jump from, so it is shown at once.
    EXPECT_EQ(next_edge_mark(hold, 50.0, 100.0, t0), 50.0);  // the first value, however large
    hold = {};
    const double first = *next_edge_mark(hold, 99.7, 100.0, t0);
    EXPECT_NEAR(first, 0.30, 1e-9);
    // 1.40 with only mark A changed: held.
    EXPECT_EQ(next_edge_mark(hold, 98.6, 100.0, t0 + 10ms), first);
    // Mark A has moved a second time, but B still has not, so the old value stays until 3 s are
    // over.
    EXPECT_EQ(next_edge_mark(hold, 98.5, 100.0, t0 + 2999ms), first);
    // Mark B moves too: the raw value of that pass.
    EXPECT_NEAR(*next_edge_mark(hold, 98.5, 100.1, t0 + 30ms), (1.0 - 98.5 / 100.1) * 100.0, 1e-12);

    hold = {};
    next_edge_mark(hold, 99.7, 100.0, t0);
    EXPECT_EQ(next_edge_mark(hold, 98.6, 100.0, t0), first);
    // One millisecond short of the limit. The old value and the jump were both seen at t0, so the
    // 3000 ms on the next line count from there.
    EXPECT_EQ(next_edge_mark(hold, 98.6, 100.0, t0 + 2999ms), first);
    EXPECT_NEAR(*next_edge_mark(hold, 98.6, 100.0, t0 + 3000ms), 1.40, 1e-9);

    // 0.30 then 1.29: under one point, shown at once.
    hold = {};
    next_edge_mark(hold, 99.7, 100.0, t0);
    // The step is 1.29 - 0.30 = 0.99, so it is not held even though only mark A changed and no
    // time has passed.
    EXPECT_NEAR(*next_edge_mark(hold, 98.71, 100.0, t0), 1.29, 1e-9);

    // A mark of 0 shows nothing and leaves the hold as it was.
    const EdgeMarkHold before = hold;
    EXPECT_EQ(next_edge_mark(hold, 0.0, 100.0, t0), std::nullopt);
    EXPECT_EQ(next_edge_mark(hold, 98.0, 0.0, t0), std::nullopt);
    EXPECT_EQ(hold.last_edge, before.last_edge);
    EXPECT_EQ(hold.has_value, before.has_value);
}

TEST_F(TabLoopTest, EveryPassPublishesTheMarkEdgesOfTheTabsThereAreNow) {
    // Takes the state's lock itself, so it must not be called while a test holds it, and the tab
    // has to exist because the result of find_tab is used unchecked.
    const auto marks = [&](std::uint64_t id, double a, double b) {
        auto s = app->engine.state->lock();
        s->find_tab(id)->book_a.mark_price = a;
        s->find_tab(id)->book_b.mark_price = b;
    };
    {
        auto s = app->engine.state->lock();
        add_tab(*s, 1);
        add_tab(*s, 2);
    }
    marks(1, 99.7, 100.0);
    loop.run_pass();
    const double first = app->edge_mark.lock()->at(1).value();
    EXPECT_NEAR(first, 0.30, 1e-9);
    // at() throws for a missing key, so this also shows that a tab without marks has an entry, one
    // that holds no value.
    EXPECT_EQ(app->edge_mark.lock()->at(2), std::nullopt);  // no mark prices

    marks(1, 98.6, 100.0);
    loop.run_pass();
    // From 0.30 to 1.40 with only A changed, and the steady clock has not moved: the map keeps the
    // held value, not the raw one.
    EXPECT_EQ(app->edge_mark.lock()->at(1), first);
    // The hold is timed by the steady clock; the wall clock stays put in this test.
    steady += 3000ms;
    loop.run_pass();
    EXPECT_NEAR(app->edge_mark.lock()->at(1).value(), 1.40, 1e-9);

    {
        auto s = app->engine.state->lock();
        s->tabs.erase(s->tabs.begin());
    }
    loop.run_pass();
    EXPECT_EQ(app->edge_mark.lock()->size(), 1u);
    EXPECT_TRUE(app->edge_mark.lock()->contains(2));

    // One tab replaced by another between two passes: as many tabs as before, the gone one's entry
    // goes all the same, and the new one's mark starts afresh.
    {
        auto s = app->engine.state->lock();
        s->tabs.clear();
        add_tab(*s, 3);
    }
    marks(3, 98.0, 100.0);
    loop.run_pass();
    // Compared exactly: one entry, for tab 3, with its raw first value of about 2. A hold carried
    // over from the replaced tab would have shown up here.
    EXPECT_EQ(*app->edge_mark.lock(), (EdgeMarkMap{{3, (1.0 - 98.0 / 100.0) * 100.0}}));
}

// ---- Spread history ----

TEST_F(TabLoopTest, EveryFifthPassRecordsOneRowPerPricedTab) {
    testkit::TempDir dir;
    auto db = TradeDb::open(dir / "trades.db");
    ASSERT_TRUE(db) << db.error();
    // The loop reaches the database through the engine, so it is put in place before the first
    // pass.
    app->engine.trade_db = std::make_shared<TradeDb>(std::move(*db));
    {
        auto s = app->engine.state->lock();
        TabState& one = add_tab(*s, 1);
        one.book_a.mark_price = 75.0;
        one.book_b.mark_price = 100.0;
        one.book_a.open_interest_usdt = 1000.0;
        one.book_b.open_interest_usdt = 2000.0;
        TabState& two = add_tab(*s, 2);  // no account on A, an unknown one on B, mark A 0
        // An empty account id makes the row take the tab's own exchange type, bitget. An id that
        // matches no account gives an empty exchange name instead, although the tab says okx; the
        // look-ups below use both names.
        two.account_id_a = "";
        two.exchange_type_a = "bitget";
        two.account_id_b = "acc-missing";
        two.book_b.mark_price = 100.0;
        add_tab(*s, 3).book_b.best_ask_price = 0.0;  // unpriced side: no row
    }
    // Tab 3 has the same exchanges and symbols as tab 1, so a row written for it would turn up in
    // the same result and break the exact comparison.
    const auto rows = [&](std::string exchange_a, std::string exchange_b) {
        return app->engine.trade_db
            ->spread_history(exchange_a, "USDT-FUTURES", exchange_b, "USDT-FUTURES", "BTCUSDT", "BTC-USDT-SWAP", 0)
            .value();
    };
    for (int i = 0; i < 4; ++i) loop.run_pass();
    EXPECT_TRUE(rows("bybit", "okx").empty());
    EXPECT_EQ(loop.pass_counter(), 4u);
    loop.run_pass();
    // The counter goes back to 0 on the pass that records, so the next rows follow after five more
    // passes.
    EXPECT_EQ(loop.pass_counter(), 0u);
    const double edge2 = (74.0 / 101.0 - 1.0) * 100.0;
    // The last value is the mark edge, (1 - 75 / 100) x 100 = 25. The tab without a mark on A
    // stores no value there rather than 0.
    EXPECT_EQ(rows("bybit", "okx"), (std::vector<SpreadSample>{{kNow, 25.0, edge2, 1000.0, 2000.0, 25.0}}));
    EXPECT_EQ(rows("bitget", ""), (std::vector<SpreadSample>{{kNow, 25.0, edge2, 0.0, 0.0, std::nullopt}}));
    // Gives the second round its own timestamp, so its row can be told from the first.
    clock.advance(500);
    for (int i = 0; i < 5; ++i) loop.run_pass();
    EXPECT_EQ(rows("bybit", "okx").size(), 2u);
    EXPECT_EQ(rows("bybit", "okx").back().timestamp_ms, kNow + 500);
    // The state belongs to the fixture and outlives this function's temporary directory, so the
    // database is let go before the directory is removed.
    app->engine.trade_db.reset();
}

// ---- Pass duration and broadcast ----

TEST_F(TabLoopTest, TheSnapshotIsBuiltOnlyForListenersAndTheDurationAlwaysStored) {
    // A pass that reads the clock at its start and its end therefore lasts at least 1 ms, which
    // gives a lower bound of 1000 us without any real waiting.
    TabLoop timed{app, calls(), [this] {
                      steady += 1ms;  // every reading of the clock moves it on
                      return steady;
                  }};
    {
        auto s = app->engine.state->lock();
        add_tab(*s, 1);
    }
    timed.run_pass();
    EXPECT_GE(app->tick_us.load(), 1000u);
    // Nobody has subscribed yet, so no snapshot is built, while the duration above was stored all
    // the same.
    EXPECT_EQ(timed.snapshots_built(), 0u);

    auto receiver = app->state_tx.subscribe();
    // Cleared so that the next check sees the duration of the second pass and not what the first
    // one left.
    app->tick_us = 0;
    timed.run_pass();
    EXPECT_GE(app->tick_us.load(), 1000u);
    EXPECT_EQ(timed.snapshots_built(), 1u);
    auto message = receiver.try_recv();
    ASSERT_EQ(message.status, net::BroadcastRecv<std::string>::Value);
    EXPECT_TRUE(message.value->starts_with(R"({"tabs":[{"id":1,"name":"T1",)")) << *message.value;
}

TEST_F(TabLoopTest, TheTaskPassesUntilItsTokenStops) {
    {
        auto s = app->engine.state->lock();
        add_tab(*s, 1);
    }
    // Subscribes before the task starts: snapshots are built only for listeners, so without a
    // receiver the wait below would run out.
    auto receiver = app->state_tx.subscribe();
    std::mutex m;
    std::condition_variable cv;
    bool sent = false;
    // Called from the runtime's thread while this one waits. The flag is set under the mutex, so
    // the wake-up cannot slip in between the check and the wait.
    receiver.set_waker([&] {
        std::lock_guard lock(m);
        sent = true;
        cv.notify_all();
    });
    net::Runtime runtime(1);
    std::stop_source stop;
    std::promise<void> ended;
    // The completion handler runs whether the coroutine returns or throws, so the promise is
    // fulfilled in both cases and the wait on it ends.
    boost::asio::co_spawn(runtime.context(), run_tab_loop(app, stop.get_token(), calls()),
                          [&](std::exception_ptr) { ended.set_value(); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return sent; }));
    }
    stop.request_stop();
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    // The waker refers to the mutex, condition variable and flag, which are destroyed before the
    // receiver because they were declared after it.
    receiver.clear_waker();
    // The waker only signalled; the message itself is still queued and is taken out here.
    EXPECT_EQ(receiver.try_recv().status, net::BroadcastRecv<std::string>::Value);
}

}  // namespace
