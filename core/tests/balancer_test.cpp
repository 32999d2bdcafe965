/*
 * Runs the balancer against two fake venues and checks the orders it sends, the status it leaves
 * on the tab and the trades it records. The fixture fills the engine state with one tab, redirects
 * side A's endpoints to `venue_a` and side B's to `venue_b`, and replaces the job thread starter
 * so that a test can join the threads. In the usual flow a test changes the state under its lock,
 * releases it, and calls `balance()`, which decides, executes and waits. After that the tab, the
 * requests and the database rows are final and can be read. Two tests skip the decision and pass a
 * hand-built job straight to `run_balancer_execution`.
 */
#include "engine/orders/balancer.hpp"

#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "binance_test_support.hpp"
#include "bitbank/rest.hpp"
#include "bitget/rest.hpp"
#include "bybit/rest.hpp"
#include "config/app_config.hpp"
#include "engine/jobs/job_threads.hpp"
#include "engine/orders/min_notional.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvek;
using Json = nlohmann::json;
using testkit::Reply;

// The fixture's clock is set to this time, so a trade made by a test can be recognised by its
// exact timestamp.
constexpr std::int64_t kNow = 1'760'000'000'000;
// Differs from both 0 and `kNow`, which lets a check tell an untouched timestamp from a cleared or
// a new one.
constexpr std::uint64_t kEarlierTrade = 777;
constexpr const char* kBybitOrder = "/v5/order/create";
constexpr const char* kUsdmOrder = "/fapi/v1/order";
constexpr const char* kSpotOrder = "/api/v3/order";
constexpr const char* kBitbankOrder = "/v1/user/spot/order";
constexpr const char* kBybitAccepts = R"({"retCode":0,"retMsg":"OK","result":{"orderId":"a1"}})";
// The refusal lies in the body's non-zero `retCode`. The text below is what has to reach the
// status and the trade row unchanged.
constexpr const char* kBybitRefuses = R"({"retCode":110007,"retMsg":"ab not enough for new order"})";
constexpr const char* kBybitRefusal = "Bybit order failed: retCode=110007 retMsg=ab not enough for new order";
// Sent with HTTP status 400. The expected text shows that code and message are still taken from
// the body and not replaced by the status.
constexpr const char* kBinanceRefuses = R"({"code":-2019,"msg":"Margin is insufficient."})";
constexpr const char* kBinanceRefusal = "Binance API error: code=-2019 msg=Margin is insufficient.";

// The exchange text decides which venue the account trades on. A text that matches no venue leaves
// that side without one.
AccountCredentials account(std::string id, std::string exchange) {
    AccountCredentials a;
    a.id = std::move(id);
    a.exchange = std::move(exchange);
    a.label = a.id;
    a.fields = {{"api_key", "key-" + a.id}, {"secret_key", "secret"}};
    return a;
}

// One order as the stand-ins received it.
struct SentOrder {
    char side = '?';  // 'A' or 'B'
    bool buy = false;
    std::string qty;
    bool reduce = false;
    // Lets whole vectors of orders be compared, so a missing, extra or reordered entry fails a
    // test as well as a wrong field.
    bool operator==(const SentOrder&) const = default;
};

// GoogleTest uses this to print orders when a comparison fails.
std::ostream& operator<<(std::ostream& os, const SentOrder& o) {
    return os << o.side << (o.buy ? " buy " : " sell ") << o.qty << (o.reduce ? " reduce-only" : "");
}

// What a run should do to the tab's timestamps: leave both at `kEarlierTrade`, set `last_trade_ms`
// to 0, or set both to `kNow`.
enum class LastTrade { kept, cleared, stamped };

class BalancerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TradeDb::open(work.path() / "trades.db");
        ASSERT_TRUE(opened) << opened.error();
        db = std::make_shared<TradeDb>(std::move(*opened));
        engine.trade_db = db;
        // Accounts and tab are filled in before any test body runs. Tests that loop over cases
        // call it again between them.
        fresh_state();
        // Every venue accepts by default, and each answers with its own order id (a1, 31, 12, 13),
        // so a recorded id also tells where the order went. A test that needs a refusal registers
        // another reply for the same path.
        venue_a.on("POST", kBybitOrder, Reply::json(kBybitAccepts));
        venue_a.on("POST", kBitbankOrder, Reply::json(R"({"success":1,"data":{"order_id":31}})"));
        venue_b.on("POST", kUsdmOrder, Reply::json(R"({"orderId":12})"));
        venue_b.on("POST", kSpotOrder, Reply::json(R"({"orderId":13,"status":"FILLED"})"));
    }
    void TearDown() override {
        // Jobs are joined first because they may still be making requests, and because destroying
        // a joinable `std::thread` would terminate the process.
        join_jobs();
        net::shutdown_http_transfers();
    }

    // Tab 1: A on Bybit, B on Binance USD-M, both BTCUSDT perpetuals, nothing held.
    void fresh_state() {
        // The state object is reset in place under its lock, so the engine and its jobs keep
        // pointing to the same one.
        auto g = engine.state->lock();
        *g = EngineState{};
        g->credentials.put_account(account("acc-a", "bybit"));
        g->credentials.put_account(account("acc-b", "binance_perp"));
        g->credentials.put_account(account("acc-b-spot", "binance_spot"));
        g->credentials.put_account(account("acc-a-jpy", "bitbank"));
        // Yen per USDT: at 150, a minimum of 600 yen is 4 USDT and a price of 0.5 USDT is 75 yen.
        g->usdjpy_rate = 150;
        TabState& tab = g->tabs.front();
        tab.token = "BTC";
        tab.account_id_a = "acc-a";
        tab.account_id_b = "acc-b";
        tab.symbol_a = "BTCUSDT";
        tab.symbol_b = "BTCUSDT";
        // All four prices differ, so the price in a trade row shows both the side and whether bid
        // or ask was used: 99 is A's bid, 102 is B's ask.
        tab.book_a.best_bid_price = 99;
        tab.book_a.best_ask_price = 100;
        tab.book_b.best_bid_price = 101;
        tab.book_b.best_ask_price = 102;
        tab.last_trade_ms = kEarlierTrade;
        tab.last_order_ms = kEarlierTrade;
    }

    // Appends and never replaces: calling it twice for one account leaves two entries. The symbol
    // is fixed to the one that both sides of the fresh tab use.
    static void hold(EngineState& s, const std::string& account_id, std::string side, double size,
                     std::string margin_mode = "crossed") {
        PositionEntry p;
        p.symbol = "BTCUSDT";
        p.side = std::move(side);
        p.size = size;
        p.margin_mode = std::move(margin_mode);
        s.positions[account_id].push_back(p);
    }
    static void hold_a(EngineState& s, std::string side, double size) { hold(s, "acc-a", std::move(side), size); }
    static void hold_b(EngineState& s, std::string side, double size) { hold(s, "acc-b", std::move(side), size); }
    // Side B becomes a Binance spot leg holding the amount of the currency.
    static void spot_b(EngineState& s, TabState& tab, std::string currency, double amount) {
        // A spot leg holds a balance instead of a position, so the amount goes into `balances` and
        // `positions` stays empty for this account.
        tab.account_id_b = "acc-b-spot";
        tab.product_type_b = "SPOT";
        s.balances["acc-b-spot"].push_back({std::move(currency), amount, amount, 0});
    }
    // Side A becomes a bitbank spot leg holding the amount of BTC.
    static void spot_a_bitbank(EngineState& s, TabState& tab, double amount) {
        // The symbol must change with the account, since bitbank names the pair `btc_jpy`. The
        // currency is lower case while the tab's token is "BTC", so the balancer has to match them
        // regardless of case.
        tab.account_id_a = "acc-a-jpy";
        tab.symbol_a = "btc_jpy";
        tab.product_type_a = "SPOT";
        s.balances["acc-a-jpy"].push_back({"btc", amount, amount, 0});
    }

    // Callers must have released the state lock. Once this returns no job thread is left, so
    // results can be read without waiting.
    void balance() {
        run_balancer(engine, 1);
        join_jobs();
    }
    void join_jobs() {
        for (std::thread& t : jobs) t.join();
        // A thread can be joined once only. Emptying the list lets `TearDown` call this again.
        jobs.clear();
    }

    // Returns a copy made under the lock, so checks do not hold the state.
    TabState tab() {
        auto g = engine.state->lock();
        return g->tabs.front();
    }

    // Orders are grouped by venue and path, not by time. When B is tried first and A is the
    // fallback, A's order still comes first in the result, and the expected lists are written that
    // way.
    std::vector<SentOrder> orders() const {
        std::vector<SentOrder> out;
        for (const auto& r : venue_a.requests(kBybitOrder)) {
            const Json body = Json::parse(r.body);
            // An absent `reduceOnly` counts as false, whereas a missing side or quantity throws
            // and fails the test.
            out.push_back({'A', body.at("side") == "Buy", body.at("qty"), body.value("reduceOnly", false)});
        }
        for (const auto& r : venue_a.requests(kBitbankOrder)) {
            const Json body = Json::parse(r.body);
            // bitbank orders are spot orders, so reduce-only is fixed to false here.
            out.push_back({'A', body.at("side") == "buy", body.at("amount"), false});
        }
        for (const char* path : {kUsdmOrder, kSpotOrder}) {
            for (const auto& r : venue_b.requests(path)) {
                // Binance bodies are parameters and not JSON. A missing quantity shows as "-",
                // which no expected order contains.
                out.push_back({'B', binance_test::param(r.body, "side") == "BUY",
                               binance_test::param(r.body, "quantity").value_or("-"),
                               binance_test::param(r.body, "reduceOnly") == std::optional<std::string>("true")});
            }
        }
        return out;
    }

    std::vector<TradeRecord> trades() const {
        // Reads through the fixture's own pointer, so it still works when a test has taken the
        // database away from the engine. A read error is reported and then treated as no rows.
        auto rows = db->recent_trades(100, 0);
        EXPECT_TRUE(rows) << rows.error();
        std::vector<TradeRecord> out = rows.value_or(std::vector<TradeRecord>{});
        std::sort(out.begin(), out.end(), [](const TradeRecord& x, const TradeRecord& y) { return x.id < y.id; });
        return out;  // oldest first
    }

    testkit::TempWorkDir work;
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue_a;
    testkit::FakeVenue venue_b;
    // Bybit and bitbank share `venue_a`, and both Binance endpoints share `venue_b`. Their order
    // paths differ, so the requests stay separable. The bitbank base address carries the "/v1"
    // that its order path begins with.
    net::endpoints::ScopedOverride bybit{kBybitRestEndpoint, venue_a.http_url()};
    net::endpoints::ScopedOverride bitbank{kBitbankRestEndpoint, venue_a.http_url() + "/v1"};
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue_b.http_url()};
    net::endpoints::ScopedOverride spot{kBinanceSpotRestEndpoint, venue_b.http_url()};
    Engine engine;
    std::shared_ptr<TradeDb> db;
    std::vector<std::thread> jobs;
    std::optional<std::string> refuse_threads;   // set: no thread starts, for this cause
    std::optional<std::string> context_failure;  // set: the thread starts but cannot build its context
    // Declared after the three members it reads through `this`, so it is removed before they are
    // destroyed. The returned value says whether a thread started; a failure on the thread itself
    // is told through `on_failure` instead.
    ScopedJobThreadStarter starter{[this](JobBody body, JobFailure on_failure) -> std::expected<void, std::string> {
        if (refuse_threads) return std::unexpected(*refuse_threads);
        if (context_failure) {
            // The cause is copied into the lambda, so the thread does not read the fixture's
            // member while the test may be changing it.
            jobs.emplace_back([cause = *context_failure, on_failure] { on_failure(cause); });
        } else {
            jobs.push_back(net::spawn_oneshot_thread(std::move(body)));
        }
        return {};
    }};
    log::Capture logs;
};

// ---- The decision ----

struct DecisionCase {
    // Printed when a check fails, and also compared in the loop: "placing" is the one case that
    // must end with `is_placing` set.
    const char* name;
    // Called with the state lock held, on a state that `fresh_state()` has just reset.
    std::function<void(EngineState&, TabState&)> setup;
    std::vector<SentOrder> orders;
    std::string status;  // the tab's status once every job has ended
    LastTrade last_trade;
    // Optional: cases without a line here have no log check.
    std::string log_line = {};
};

TEST_F(BalancerTest, DecisionTable) {
    const std::vector<DecisionCase> cases = {
        {"placing",
         [](EngineState& s, TabState& t) {
             // The positions differ, so an order would be due. The flag alone stops the run, and
             // status and timestamps stay as they were.
             t.is_placing = true;
             hold_a(s, "long", 1.0);
             hold_b(s, "short", 0.5);
         },
         {},
         std::string(kIdleStatus),
         LastTrade::kept},
        {"both empty", [](EngineState&, TabState&) {}, {}, "バランサー: 両側ポジションなし", LastTrade::cleared},
        {"neutral within the tolerance",
         [](EngineState& s, TabState&) {
             // The sides differ by 5e-13, which counts as zero. An exact comparison would go on to
             // treat it as a size to trade.
             hold_a(s, "long", 1.0);
             hold_b(s, "short", 1.0 + 5e-13);
         },
         {},
         "バランサー: 既にデルタニュートラル",
         LastTrade::cleared},
        {"B grows by its step",
         [](EngineState& s, TabState& t) {
             // A long 1.0 against B short 0.75 leaves 0.25, exactly one step of B, so B sells 0.25
             // more.
             hold_a(s, "long", 1.0);
             hold_b(s, "short", 0.75);
             t.qty_step_b = 0.25;
         },
         {{'B', false, "0.25", false}},
         "バランサー完了: B open 0.2500 short",
         LastTrade::stamped},
        {"a perpetual B shrinks without the minimum value test",
         [](EngineState& s, TabState& t) {
             // B is 0.25 too large and buys it back reduce-only. At a price of 2 that is 0.5 USDT,
             // under the minimum of 1, yet it is sent because the value test does not apply to a
             // shrinking perpetual.
             hold_a(s, "long", 0.75);
             hold_b(s, "short", 1.0);
             t.qty_step_a = t.qty_step_b = 0.25;
             t.book_a.best_ask_price = t.book_b.best_ask_price = 2;  // 0.5 USDT
         },
         {{'B', true, "0.25", true}},
         "バランサー完了: B close 0.2500 long",
         LastTrade::stamped},
        {"a spot B shrinks only above the minimum value",
         [](EngineState& s, TabState& t) {
             // The same 0.5 USDT as above, but a spot sale has no reduce-only exemption, so it is
             // skipped. `last_trade_ms` is cleared although nothing was traded.
             hold_a(s, "short", 0.75);
             spot_b(s, t, "BTC", 1.0);
             t.qty_step_a = t.qty_step_b = 0.25;
             t.book_a.best_ask_price = t.book_b.best_ask_price = 2;
         },
         {},
         "バランサー: 端数(0.250000)は最小注文金額未満のためスキップ",
         LastTrade::cleared,
         "バランサー: notional 0.5000 < min 1.0000 → 調整不要"},
        {"a spot B shrinks",
         [](EngineState& s, TabState& t) {
             // At the usual prices 0.25 is worth about 25 USDT and passes. The order is a plain
             // sale, without the reduce-only mark.
             hold_a(s, "short", 0.75);
             spot_b(s, t, "BTC", 1.0);
             t.qty_step_a = t.qty_step_b = 0.25;
         },
         {{'B', false, "0.25", false}},
         "バランサー完了: B close 0.2500 short",
         LastTrade::stamped},
        {"a difference on the step's grid is not floored away",
         [](EngineState& s, TabState& t) {
             // In doubles 1.0 - 0.8 is slightly below 0.2, so dividing by 0.1 and flooring would
             // give one step and sell 0.1. The rounding needs a tolerance to reach two steps.
             hold_a(s, "long", 1.0);
             hold_b(s, "short", 0.8);
             t.qty_step_b = 0.1;
         },
         {{'B', false, "0.2", false}},
         "バランサー完了: B open 0.2000 short",
         LastTrade::stamped},
        {"B cannot grow by less than its step: A is reduced",
         [](EngineState& s, TabState& t) {
             // The gap of 0.125 floors to zero on B's step of 0.25 but is one whole step of A. A's
             // long is therefore cut by 0.125 in place of B's growth.
             hold_a(s, "long", 1.125);
             hold_b(s, "short", 1.0);
             t.qty_step_b = 0.25;
             t.qty_step_a = 0.125;
         },
         {{'A', false, "0.125", true}},
         "バランサー完了: A close 0.1250 short",
         LastTrade::stamped,
         "Balancer fallback: B側最小単位不足(0.1250 → 0) → A側reduce 0.1250 に切り替え"},
        {"growth below the minimum order value",
         [](EngineState& s, TabState& t) {
             // Growing a perpetual is subject to the value test: 0.25 at a price of 2 is 0.5 USDT,
             // under the minimum of 1.
             hold_a(s, "long", 1.25);
             hold_b(s, "short", 1.0);
             t.qty_step_a = t.qty_step_b = 0.25;
             t.book_a.best_ask_price = t.book_b.best_ask_price = 2;
         },
         {},
         "バランサー: 端数(0.250000)は最小注文金額未満のためスキップ",
         LastTrade::cleared,
         "バランサー: notional 0.5000 < min 1.0000 → 調整不要"},
        {"only B holds: closed whole and unrounded",
         [](EngineState& s, TabState& t) {
             // Rounding to the step would sell 0.25 and leave 0.12 behind, and the minimum of 1000
             // would forbid the order altogether. A full close of B ignores both.
             hold_b(s, "short", 0.37);
             t.qty_step_b = 0.25;
             t.min_notional_b = 1000;
         },
         {{'B', true, "0.37", true}},
         "バランサー完了: B close 0.3700 long",
         LastTrade::stamped},
        {"B on A's side is closed to the coarser step",
         [](EngineState& s, TabState& t) {
             // Both sides are long, so B does not hedge A and is closed. The quantity follows the
             // coarser step of the two: three steps of 0.3 fit into 1.0, giving 0.9, where B's own
             // step would give 1.0.
             hold_a(s, "long", 1.0);
             hold_b(s, "long", 1.0);
             t.qty_step_a = 0.3;
             t.qty_step_b = 0.1;
         },
         {{'B', false, "0.9", true}},
         "バランサー完了: B close 0.9000 short",
         LastTrade::stamped},
        {"only A holds: A is closed",
         [](EngineState& s, TabState&) { hold_a(s, "short", 0.5); },
         {{'A', true, "0.5", true}},
         "バランサー完了: A close 0.5000 long",
         LastTrade::stamped},
        {"only A holds, below A's step",
         [](EngineState& s, TabState& t) {
             // Unlike a lone B, a lone A is rounded: 0.05 holds no whole step of 0.1, so nothing
             // is sent.
             hold_a(s, "long", 0.05);
             t.qty_step_a = 0.1;
         },
         {},
         "バランサー: A側最小単位未満のため調整不要",
         LastTrade::cleared},
        {"an open breaker wins over a fetch error",
         [](EngineState& s, TabState&) {
             // Both obstacles are set, and the status must name the breaker. Breakers are looked
             // up by exchange text, fetch errors by account id.
             hold_a(s, "long", 1.0);
             s.circuit_breakers["binance_perp"].is_open = true;
             s.fetch_errors["acc-a"] = {5, "HTTP 500"};
         },
         {},
         "サーキットブレーカー発動中: binance_perp",
         LastTrade::kept},
        {"a fetch error of A",
         [](EngineState& s, TabState&) {
             // Neither side holds anything here. Without the error check the run would report two
             // empty sides and clear `last_trade_ms`; data that could not be fetched must not be
             // read as an empty position.
             s.fetch_errors["acc-a"] = {5, "HTTP 500"};
         },
         {},
         "バランサー停止: A側取得エラー (HTTP 500)",
         LastTrade::kept},
        {"a fetch error of B",
         [](EngineState& s, TabState&) {
             s.fetch_errors["acc-b"] = {5, "timeout"};
         },
         {},
         "バランサー停止: B側取得エラー (timeout)",
         LastTrade::kept},
        {"a yen minimum is compared in USDT",
         [](EngineState& s, TabState& t) {
             // The order is 0.25 × 20 = 5 USDT and the minimum 600 / 150 = 4, so B sells. Compared
             // without conversion, 5 would fall short of 600. A's minimum counts even though the
             // order goes to B.
             spot_a_bitbank(s, t, 1.25);
             hold_b(s, "short", 1.0);
             t.qty_step_b = 0.25;
             t.min_notional_a = 600;                                  // 4 USDT at 150
             t.book_a.best_ask_price = t.book_b.best_ask_price = 20;  // 5 USDT
         },
         {{'B', false, "0.25", false}},
         "バランサー完了: B open 0.2500 short",
         LastTrade::stamped},
        {"a yen minimum without a rate stays as it is",
         [](EngineState& s, TabState& t) {
             // With no usable rate the 600 is compared as if it were USDT, so 5 is too small. A
             // missing rate thus leads to no order and not to a division by zero.
             s.usdjpy_rate = 0;
             spot_a_bitbank(s, t, 1.25);
             hold_b(s, "short", 1.0);
             t.qty_step_b = 0.25;
             t.min_notional_a = 600;
             t.book_a.best_ask_price = t.book_b.best_ask_price = 20;
         },
         {},
         "バランサー: 端数(0.250000)は最小注文金額未満のためスキップ",
         LastTrade::cleared,
         "バランサー: notional 5.0000 < min 600.0000 → 調整不要"},
        {"a spot A below the minimum quantity counts as empty",
         [](EngineState& s, TabState& t) {
             // 0.004 is under A's minimum quantity of 0.01 and counts as nothing, which leaves B
             // alone and gets its 0.5 closed in full.
             spot_a_bitbank(s, t, 0.004);
             t.min_order_qty_a = 0.01;
             t.min_order_qty_b = 0.005;
             hold_b(s, "short", 0.5);
         },
         {{'B', true, "0.5", true}},
         "バランサー完了: B close 0.5000 long",
         LastTrade::stamped},
        {"a spot B holds any amount above the tolerance",
         [](EngineState& s, TabState& t) {
             // The opposite rule for B: 0.004 is under both minimum quantities, yet it counts as a
             // holding and is sold whole.
             spot_b(s, t, "BTC", 0.004);
             t.min_order_qty_a = 0.01;
             t.min_order_qty_b = 0.005;
         },
         {{'B', false, "0.004", false}},
         "バランサー完了: B close 0.0040 short",
         LastTrade::stamped},
        {"without book prices the minimum value test passes",
         [](EngineState& s, TabState& t) {
             // Only the asks are zero. The bids of 99 and 101 would put the order at about 25
             // USDT, far below 1000, so the order shows that no value is worked out from them.
             hold_a(s, "long", 1.25);
             hold_b(s, "short", 1.0);
             t.qty_step_a = t.qty_step_b = 0.25;
             t.min_notional_b = 1000;
             t.book_a.best_ask_price = t.book_b.best_ask_price = 0;
         },
         {{'B', false, "0.25", false}},
         "バランサー完了: B open 0.2500 short",
         LastTrade::stamped},
        {"a spot balance named with _SPOT is the token's",
         [](EngineState& s, TabState& t) {
             // The match ignores case and the suffix: "btc_spot" counts as the tab's BTC, so 1.0
             // held in spot offsets A's short of 1.0.
             hold_a(s, "short", 1.0);
             spot_b(s, t, "btc_spot", 1.0);
         },
         {},
         "バランサー: 既にデルタニュートラル",
         LastTrade::cleared},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Venues, logs and state outlive one case, so all of them are reset here and below.
        // Otherwise an earlier case's orders or messages could satisfy a later check.
        fresh_state();
        {
            // The inner scope releases the lock before `balance()`, which needs the same state.
            auto g = engine.state->lock();
            c.setup(*g, g->tabs.front());
        }
        venue_a.clear_requests();
        venue_b.clear_requests();
        logs.clear();

        balance();

        EXPECT_EQ(orders(), c.orders);
        const TabState t = tab();
        EXPECT_EQ(t.status, c.status);
        // A flag left set would block later runs on the tab, so every other case must end with it
        // cleared, whether it sent an order or not.
        EXPECT_EQ(t.is_placing, std::string(c.name) == "placing");
        switch (c.last_trade) {
            case LastTrade::kept:
                EXPECT_EQ(t.last_trade_ms, kEarlierTrade);
                EXPECT_EQ(t.last_order_ms, kEarlierTrade);
                break;
            // `last_order_ms` is not compared here; this outcome is about `last_trade_ms` alone.
            case LastTrade::cleared:
                EXPECT_EQ(t.last_trade_ms, 0u);
                break;
            case LastTrade::stamped:
                EXPECT_EQ(t.last_trade_ms, static_cast<std::uint64_t>(kNow));
                EXPECT_EQ(t.last_order_ms, static_cast<std::uint64_t>(kNow));
                break;
        }
        if (!c.log_line.empty()) {
            EXPECT_TRUE(logs.contains(log::Level::info, c.log_line)) << c.log_line;
        }
    }
}

TEST_F(BalancerTest, AnActionShowsItsProgressBeforeTheOutcome) {
    {
        auto g = engine.state->lock();
        hold_a(*g, "long", 1.0);
        hold_b(*g, "short", 0.8);
        g->tabs.front().qty_step_b = 0.1;
    }
    balance();
    const TabState t = tab();
    // Must stop the test if it fails, since the next line indexes the second to last entry.
    ASSERT_GE(t.status_history.size(), 2u);
    EXPECT_EQ(t.status_history[t.status_history.size() - 2].text, "バランサー: 調整中...");
    EXPECT_EQ(t.status_history.back().text, "バランサー完了: B open 0.2000 short");
}

TEST(MinNotionalUsdt, YenVenuesAreConvertedAtAPositiveRate) {
    // The rules in order: yen venues are divided by the rate (600 / 150 = 4), a rate of 0 leaves
    // the amount alone, other venues are not converted, and a negative or zero minimum becomes 0.
    EXPECT_DOUBLE_EQ(min_notional_usdt("bitbank", 600, 150), 4.0);
    EXPECT_DOUBLE_EQ(min_notional_usdt("binance_japan", 750, 150), 5.0);
    EXPECT_DOUBLE_EQ(min_notional_usdt("bitbank", 600, 0), 600.0);
    EXPECT_DOUBLE_EQ(min_notional_usdt("bybit", 5, 150), 5.0);
    EXPECT_DOUBLE_EQ(min_notional_usdt("bitbank", -1, 150), 0.0);
    EXPECT_DOUBLE_EQ(min_notional_usdt("binance_spot", 0, 150), 0.0);
}

// ---- Execution on side B, with side A as the fallback ----

TEST_F(BalancerTest, AGrowingBSellIsRecordedPendingAtBsBid) {
    {
        auto g = engine.state->lock();
        // A long 1.0 against B short 0.8 is the starting point of several tests below: B should
        // sell 0.2, two of its steps.
        hold_a(*g, "long", 1.0);
        hold_b(*g, "short", 0.8);
        g->tabs.front().qty_step_b = 0.1;
    }
    balance();
    EXPECT_EQ(orders(), (std::vector<SentOrder>{{'B', false, "0.2", false}}));
    EXPECT_EQ(tab().status, "バランサー完了: B open 0.2000 short");
    const auto rows = trades();
    ASSERT_EQ(rows.size(), 1u);
    const TradeRecord& r = rows[0];
    EXPECT_EQ(r.direction, "balancer_b_sell");
    EXPECT_EQ(r.timestamp_ms, kNow);
    EXPECT_EQ(r.tab_name, "BTC");
    EXPECT_EQ(r.exchange_a, "bybit");
    EXPECT_EQ(r.exchange_b, "binance_perp");
    EXPECT_DOUBLE_EQ(r.order_size, 0.2);
    // A sale is priced at B's bid. The raw price is the same number because B is quoted in USDT.
    EXPECT_DOUBLE_EQ(r.order_price_b, 101);
    EXPECT_DOUBLE_EQ(r.order_price_b_raw, 101);
    // The unused side keeps price 0 and blank result and account, while its exchange is still
    // recorded.
    EXPECT_DOUBLE_EQ(r.order_price_a, 0);
    EXPECT_DOUBLE_EQ(r.usdjpy, 150);
    EXPECT_TRUE(r.is_auto);
    EXPECT_EQ(r.result_b, "OK");
    EXPECT_EQ(r.result_a, "");
    // The row is pending as a whole and for B alone, so whatever completes it can tell which leg
    // to look up by the order id and account below. The venue's numeric id is stored as text.
    EXPECT_TRUE(r.pending);
    EXPECT_TRUE(r.pending_b);
    EXPECT_FALSE(r.pending_a);
    EXPECT_EQ(r.order_id_b, "12");
    EXPECT_EQ(r.account_id_b, "acc-b");
    EXPECT_EQ(r.account_id_a, "");
    EXPECT_TRUE(logs.contains(log::Level::info, "Balancer trade recorded (pending=true): id="));
}

TEST_F(BalancerTest, ARefusedGrowthOfBReducesAInstead) {
    venue_b.on("POST", kUsdmOrder, Reply::json(kBinanceRefuses, 400));
    {
        auto g = engine.state->lock();
        hold_a(*g, "long", 1.0);
        hold_b(*g, "short", 0.8);
        g->tabs.front().qty_step_b = 0.1;
    }
    balance();
    // B's sale was sent first and refused; A stands first because `orders()` lists it first.
    // Selling 0.2 of A's long brings both sides to 0.8.
    EXPECT_EQ(orders(), (std::vector<SentOrder>{{'A', false, "0.2", true}, {'B', false, "0.2", false}}));
    EXPECT_EQ(tab().status, "バランサー完了: A close 0.2000 short (Leg2失敗→Leg1)");
    EXPECT_TRUE(logs.contains(log::Level::info, "Balancer Leg2 failed, falling back to Leg1 (A side)"));
    const auto rows = trades();
    // The refused attempt on B leaves no row of its own. The single row describes A's order,
    // priced at A's bid.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].direction, "balancer_a_sell");
    EXPECT_DOUBLE_EQ(rows[0].order_price_a, 99);
    EXPECT_DOUBLE_EQ(rows[0].order_price_a_raw, 99);
    EXPECT_EQ(rows[0].exchange_a, "bybit");
    EXPECT_EQ(rows[0].result_a, "OK");
    EXPECT_EQ(rows[0].order_id_a, "a1");
    EXPECT_TRUE(rows[0].pending);
    EXPECT_TRUE(rows[0].pending_a);
    EXPECT_FALSE(rows[0].pending_b);
    EXPECT_EQ(rows[0].account_id_a, "acc-a");
    EXPECT_TRUE(logs.contains(log::Level::info, "Balancer Leg1 trade recorded (pending=true): id="));
}

TEST_F(BalancerTest, ARefusedShrinkOfBGrowsAInTheSameDirection) {
    venue_b.on("POST", kUsdmOrder, Reply::json(kBinanceRefuses, 400));
    {
        auto g = engine.state->lock();
        // B should shrink by buying 0.2. When that is refused, A buys 0.2 instead: the direction
        // stays and reduce-only does not, and the long ends at 1.0 against the short of 1.0.
        hold_a(*g, "long", 0.8);
        hold_b(*g, "short", 1.0);
        g->tabs.front().qty_step_b = 0.1;
    }
    balance();
    EXPECT_EQ(orders(), (std::vector<SentOrder>{{'A', true, "0.2", false}, {'B', true, "0.2", true}}));
    EXPECT_EQ(tab().status, "バランサー完了: A open 0.2000 long (Leg2失敗→Leg1)");
    ASSERT_EQ(trades().size(), 1u);
    EXPECT_EQ(trades()[0].direction, "balancer_a_buy");
    EXPECT_DOUBLE_EQ(trades()[0].order_price_a, 100);  // A's ask
}

TEST_F(BalancerTest, AFailedCloseOfALoneBShortBuysOnA) {
    venue_b.on("POST", kUsdmOrder, Reply::json(kBinanceRefuses, 400));
    {
        auto g = engine.state->lock();
        // A holds nothing, so the fallback has to open a position: long 0.3 on A against the
        // remaining short 0.3 on B.
        hold_b(*g, "short", 0.3);
    }
    balance();
    // Selling on A would have doubled the short exposure; buying ends where closing B would have.
    EXPECT_EQ(orders(), (std::vector<SentOrder>{{'A', true, "0.3", false}, {'B', true, "0.3", true}}));
    EXPECT_EQ(tab().status, "バランサー完了: A open 0.3000 long (Leg2失敗→Leg1)");
}

TEST_F(BalancerTest, BKeepsItsPositionsMarginModeAndTheFallbackOnATradesCrossed) {
    constexpr const char* kBitgetOrder = "/api/v2/mix/order/place-order";
    net::endpoints::ScopedOverride bitget{kBitgetRestEndpoint, venue_a.http_url()};
    // Both sides trade on Bitget and share one path, so the replies depend on order: the first
    // request, B's, is refused and the second, A's fallback, is accepted.
    venue_a.on_sequence("POST", kBitgetOrder,
                        {Reply::json(R"({"code":"40762","msg":"The order amount exceeds the balance"})", 400),
                         Reply::json(R"({"code":"00000","msg":"success","data":{"orderId":"g7"}})")});
    {
        auto g = engine.state->lock();
        g->credentials.put_account(account("acc-a-bitget", "bitget"));
        g->credentials.put_account(account("acc-b-bitget", "bitget"));
        TabState& t = g->tabs.front();
        t.account_id_a = "acc-a-bitget";
        t.account_id_b = "acc-b-bitget";
        t.qty_step_b = 0.1;
        // Both positions are isolated. B's order must keep that mode, whereas A's is sent as
        // crossed even though its position is isolated too.
        hold(*g, "acc-a-bitget", "long", 1.0, "isolated");
        hold(*g, "acc-b-bitget", "short", 0.8, "isolated");
    }
    balance();
    // Read directly because `orders()` does not look at this path. The requests are in order of
    // arrival, so B's comes first.
    const auto sent = venue_a.requests(kBitgetOrder);
    ASSERT_EQ(sent.size(), 2u);
    const Json b = Json::parse(sent[0].body);
    const Json a = Json::parse(sent[1].body);
    EXPECT_EQ(b.at("marginMode"), "isolated");
    EXPECT_EQ(b.at("side"), "sell");
    EXPECT_EQ(b.at("tradeSide"), "open");
    // A reduce-only sell on Bitget names the long position it closes.
    EXPECT_EQ(a.at("marginMode"), "crossed");
    EXPECT_EQ(a.at("side"), "buy");
    EXPECT_EQ(a.at("tradeSide"), "close");
    EXPECT_EQ(a.at("size"), "0.2");
    EXPECT_EQ(tab().status, "バランサー完了: A close 0.2000 short (Leg2失敗→Leg1)");
    ASSERT_EQ(trades().size(), 1u);
    EXPECT_EQ(trades()[0].order_id_a, "g7");
}

TEST_F(BalancerTest, BothLegsRefusedLeaveOneFailedARecord) {
    venue_a.on("POST", kBybitOrder, Reply::json(kBybitRefuses));
    venue_b.on("POST", kUsdmOrder, Reply::json(kBinanceRefuses, 400));
    {
        auto g = engine.state->lock();
        hold_a(*g, "long", 1.0);
        hold_b(*g, "short", 0.8);
        g->tabs.front().qty_step_b = 0.1;
    }
    balance();
    const TabState t = tab();
    // The status carries both refusals. The trade row holds A's alone, as the last leg tried, so
    // B's reason is found only in the status.
    EXPECT_EQ(t.status, fmt::format("バランサー失敗(両Leg): B={}, A={}", kBinanceRefusal, kBybitRefusal));
    EXPECT_FALSE(t.is_placing);
    const auto rows = trades();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].direction, "balancer_a_sell");
    EXPECT_EQ(rows[0].result_a, kBybitRefusal);
    EXPECT_EQ(rows[0].error, kBybitRefusal);
    EXPECT_EQ(rows[0].result_b, "");
    EXPECT_EQ(rows[0].order_id_a, "");
    // Nothing was accepted, so there is no order to follow up and no pending flag may be set.
    EXPECT_FALSE(rows[0].pending);
    EXPECT_FALSE(rows[0].pending_a);
    EXPECT_FALSE(rows[0].pending_b);
    EXPECT_TRUE(logs.contains(log::Level::info, "Balancer Leg1 trade recorded (pending=false): id="));
}

TEST_F(BalancerTest, AYenSideAIsRecordedWithItsYenPrice) {
    venue_b.on("POST", kUsdmOrder, Reply::json(kBinanceRefuses, 400));
    {
        auto g = engine.state->lock();
        TabState& t = g->tabs.front();
        spot_a_bitbank(*g, t, 1.0);
        hold_b(*g, "short", 0.8);
        t.qty_step_b = 0.1;
        // The book holds USDT prices even for a yen venue.
        t.book_a.best_bid_price = 0.5;
        t.book_a.best_ask_price = 0.6;
        t.book_b.best_ask_price = 10;  // 2 USDT: above the floor
    }
    balance();
    // Neither order is reduce-only: B's would open more short, and A's is a spot sale.
    EXPECT_EQ(orders(), (std::vector<SentOrder>{{'A', false, "0.2", false}, {'B', false, "0.2", false}}));
    EXPECT_EQ(tab().status, "バランサー完了: A close 0.2000 short (Leg2失敗→Leg1)");
    const auto rows = trades();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].exchange_a, "bitbank");
    EXPECT_DOUBLE_EQ(rows[0].order_price_a, 0.5);
    // Back in yen at the tab's rate: 0.5 × 150 = 75. The plain price above stays in USDT.
    EXPECT_DOUBLE_EQ(rows[0].order_price_a_raw, 75);
    EXPECT_EQ(rows[0].order_id_a, "31");
}

TEST_F(BalancerTest, WithoutADatabaseOnlyTheStatusIsWritten) {
    // Only the engine loses its database. The fixture's pointer stays open, so the check for zero
    // rows below still reads a real one.
    engine.trade_db = nullptr;
    {
        auto g = engine.state->lock();
        hold_a(*g, "long", 1.0);
        hold_b(*g, "short", 0.8);
        g->tabs.front().qty_step_b = 0.1;
    }
    balance();
    EXPECT_EQ(orders().size(), 1u);
    const TabState t = tab();
    EXPECT_EQ(t.status, "バランサー完了: B open 0.2000 short");
    EXPECT_FALSE(t.is_placing);
    EXPECT_TRUE(trades().empty());
    EXPECT_FALSE(logs.contains("recorded"));
}

TEST_F(BalancerTest, AReduceOnlyBIsCappedToItsPositionAndSkippedAtZero) {
    // The sizes a job carries are fixed when it is built. Setting them by hand gives a quantity
    // larger than the position, which the decision step would not produce from one state.
    BalancerExecutionJob job;
    job.engine = engine.state;
    job.trade_db = db;
    job.tab_id = 1;
    job.account_a = account("acc-a", "bybit");
    job.account_b = account("acc-b", "binance_perp");
    job.exchange_type_a = ExchangeType::Bybit;
    job.exchange_type_b = ExchangeType::BinancePerp;
    job.symbol_a = job.symbol_b = "BTCUSDT";
    job.product_type_a = job.product_type_b = "USDT-FUTURES";
    job.qty = 0.2;
    job.size_b = 0.1;
    job.size_a = 0.0;
    job.is_reduce = true;
    job.is_buy = true;
    // Runs on the test's own thread, so no join is needed.
    run_balancer_execution(job);
    EXPECT_TRUE(logs.contains(log::Level::info, "Order qty capped (balancer B): 0.2 -> 0.1 (pos=0.1)"));
    EXPECT_EQ(orders(), (std::vector<SentOrder>{{'B', true, "0.1", true}}));
    // The status shows the 0.2 asked for, not the 0.1 sent after the cap.
    EXPECT_EQ(tab().status, "バランサー完了: B close 0.2000 long");

    // The position is gone: nothing is sent, the outcome counts as done and nothing is pending.
    venue_b.clear_requests();
    job.size_b = 0.0;
    run_balancer_execution(job);
    EXPECT_TRUE(logs.contains(log::Level::info, "Balancer B skipped: capped size is 0 (pos=0)"));
    EXPECT_TRUE(orders().empty());
    const auto rows = trades();
    // One row per run. The skipped one reads "OK" but has no order id, so it must not be pending:
    // there would be nothing to look up.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].pending_b);
    EXPECT_FALSE(rows[1].pending);
    EXPECT_FALSE(rows[1].pending_b);
    EXPECT_EQ(rows[1].order_id_b, "");
    EXPECT_EQ(rows[1].result_b, "OK");
}

TEST_F(BalancerTest, ALegWithoutAVenueFailsWithoutSending) {
    BalancerExecutionJob job;
    job.engine = engine.state;
    job.tab_id = 1;
    job.qty = 0.2;
    // The accounts and exchange types are left unset. A long of 1.0 gives the fallback's sale
    // something to reduce, so the missing venue is what fails it.
    job.size_a = 1.0;
    job.side_a = "long";
    job.is_buy = false;
    run_balancer_execution(job);
    EXPECT_TRUE(orders().empty());
    EXPECT_EQ(tab().status,
              "バランサー失敗(両Leg): B=no exchange type for account B, A=no exchange type for account A");
}

// ---- Close-out of side A ----

TEST_F(BalancerTest, TheCloseOutOfAShortABuysAtAsAsk) {
    {
        auto g = engine.state->lock();
        hold_a(*g, "short", 0.5);
    }
    balance();
    EXPECT_EQ(tab().status, "バランサー完了: A close 0.5000 long");
    // `fresh_state()` has emptied the history, so its first entry is the message written when the
    // close-out begins.
    EXPECT_EQ(tab().status_history.front().text, "バランサー: B側なし → A側を全決済中...");
    const auto rows = trades();
    ASSERT_EQ(rows.size(), 1u);
    const TradeRecord& r = rows[0];
    EXPECT_EQ(r.direction, "balancer_a_buy");
    // Closing a short means buying, so the row carries A's ask.
    EXPECT_DOUBLE_EQ(r.order_price_a, 100);
    EXPECT_DOUBLE_EQ(r.order_price_a_raw, 100);
    EXPECT_DOUBLE_EQ(r.order_size, 0.5);
    EXPECT_EQ(r.exchange_a, "bybit");
    // B's exchange is recorded although no order goes there.
    EXPECT_EQ(r.exchange_b, "binance_perp");
    EXPECT_EQ(r.result_a, "OK");
    EXPECT_EQ(r.order_id_a, "a1");
    EXPECT_TRUE(r.pending);
    EXPECT_TRUE(r.pending_a);
    EXPECT_EQ(r.account_id_a, "acc-a");
    EXPECT_TRUE(logs.contains(log::Level::info, "Balancer close-A trade recorded (pending=true): id="));
}

TEST_F(BalancerTest, ARefusedCloseOutShowsTheVenuesText) {
    venue_a.on("POST", kBybitOrder, Reply::json(kBybitRefuses));
    {
        auto g = engine.state->lock();
        hold_a(*g, "long", 0.5);
    }
    balance();
    const TabState t = tab();
    // A close-out has no second leg to fall back on, so the status names side A alone and the
    // refusal is final.
    EXPECT_EQ(t.status, fmt::format("バランサー失敗: A側決済エラー: {}", kBybitRefusal));
    EXPECT_FALSE(t.is_placing);
    const auto rows = trades();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].direction, "balancer_a_sell");
    EXPECT_DOUBLE_EQ(rows[0].order_price_a, 99);
    EXPECT_EQ(rows[0].result_a, kBybitRefusal);
    EXPECT_EQ(rows[0].error, kBybitRefusal);
    EXPECT_FALSE(rows[0].pending);
}

TEST_F(BalancerTest, TheConfiguredOrderTypeIsSentAsItIs) {
    AppConfig config;
    // Keys join the exchange and the product type, and both parts must match. The entry for Bybit
    // spot therefore does nothing for Bybit perpetuals, which stay at "market".
    config.order_settings = {{"okx:USDT-FUTURES", "limit_ioc"}, {"bybit:SPOT", "limit_ioc"}};
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(configured_order_type(ExchangeType::Okx, "USDT-FUTURES"), "limit_ioc");
    EXPECT_EQ(configured_order_type(ExchangeType::Okx, "SPOT"), "market");
    EXPECT_EQ(configured_order_type(ExchangeType::Bybit, "USDT-FUTURES"), "market");

    // Without an entry for bybit:USDT-FUTURES: a market order.
    {
        auto g = engine.state->lock();
        hold_a(*g, "long", 0.5);
    }
    balance();
    auto sent = venue_a.requests(kBybitOrder);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(sent[0].body).at("orderType"), "Market");

    // With one: the arm gets limit_ioc and prices an IOC limit order from the venue's ticker.
    config.order_settings["bybit:USDT-FUTURES"] = "limit_ioc";
    ASSERT_TRUE(save_config(config));
    // The limit price is derived from the last price, so the ticker has to be answered before the
    // second run.
    venue_a.on("GET", "/v5/market/tickers",
               Reply::json(R"({"retCode":0,"result":{"list":[{"symbol":"BTCUSDT","lastPrice":"100.0"}]}})"));
    venue_a.clear_requests();
    {
        auto g = engine.state->lock();
        // A set flag would make the next run stop at once. The position of 0.5 is still in the
        // state, since no fill is fed back to it, so the same close is decided again.
        g->tabs.front().is_placing = false;
    }
    balance();
    sent = venue_a.requests(kBybitOrder);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(sent[0].body).at("orderType"), "Limit");
    EXPECT_EQ(venue_a.requests("/v5/market/tickers").size(), 1u);
}

TEST_F(BalancerTest, ACloseOutWithoutAVenueForBRecordsUnknown) {
    {
        auto g = engine.state->lock();
        // Stored under the id the tab already uses, so side B now points to an account with no
        // matching venue. Closing A does not need one, and the trade is still made and recorded.
        g->credentials.put_account(account("acc-b", "nowhere"));
        hold_a(*g, "long", 0.5);
    }
    balance();
    EXPECT_EQ(tab().status, "バランサー完了: A close 0.5000 short");
    const auto rows = trades();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].exchange_b, "unknown");
}

TEST_F(BalancerTest, AJobThatCannotStartLeavesTheTabFree) {
    struct Case {
        const char* name;
        // One of the two is set in each case: the starter refuses outright, or the thread starts
        // and reports the failure from there.
        std::optional<std::string> refuse, context;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"no thread", "Resource temporarily unavailable", std::nullopt, "Resource temporarily unavailable"},
        {"no context on the thread", std::nullopt, "epoll_create1: Too many open files",
         "epoll_create1: Too many open files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are assigned every time, so the failure of the previous case does not carry over.
        refuse_threads = c.refuse;
        context_failure = c.context;
        // The side-A job, then the side-B job.
        for (bool lone_a : {true, false}) {
            fresh_state();
            logs.clear();
            {
                auto g = engine.state->lock();
                if (lone_a) {
                    hold_a(*g, "long", 0.5);
                } else {
                    hold_b(*g, "short", 0.2);
                }
            }
            balance();
            const TabState t = tab();
            // The flag is set before the job starts and normally cleared by the job. With no job
            // running, the failure path has to clear it or the tab would stay blocked.
            EXPECT_FALSE(t.is_placing);
            EXPECT_EQ(t.status, "バランサー失敗: " + c.cause);
            EXPECT_TRUE(logs.contains(log::Level::error, c.cause));
        }
    }
    // Checked once after all four runs, as the venues and the database are not reset in between.
    EXPECT_TRUE(orders().empty());
    EXPECT_TRUE(trades().empty());
}

}  // namespace
