/*
 * Drives place_pair_order, and execute_pair_legs directly in one test, against local fake venues,
 * a trade database in a temporary directory and a clock that moves when told to. A test prepares
 * the shared engine state under its lock, places an order on tab 1, and then reads the tab's
 * status, the requests the venues received and the recorded trade. Refusals are visible as soon as
 * the call returns, while orders that go out finish in the background. Such tests therefore wait
 * until is_placing is false and the trade row exists before they read results. Webhook messages go
 * out after that release, so they are waited for separately.
 */
#include "engine/orders/pair_orders.hpp"

#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "bingx/rest.hpp"
#include "config/app_config.hpp"
#include "engine/orders/pair_execution.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testkit::RecordedRequest;
using testkit::Reply;
using tolvek::EngineState;
using tolvek::OrderDirection;
using tolvek::TabState;

// The test clock starts here and the books are stamped with it, so ages in the tests are exact:
// kNow - 300'001 is 300,001 ms old.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kBinanceOrder = "/fapi/v1/order";
constexpr const char* kBingxOrder = "/openApi/swap/v2/trade/order";
// The order id is a JSON number here and a string in the BingX answer. The trade record holds both
// as text, "12345" and "1735950529123".
constexpr const char* kBinanceOk = R"({"orderId":12345,"status":"NEW"})";
constexpr const char* kBingxOk = R"({"code":0,"msg":"","data":{"order":{"orderID":"1735950529123"}}})";

// Polls every 2 ms against the steady clock, which the test clock does not touch. The condition is
// asked once more after the deadline, so a change during the last sleep still counts. The callers'
// conditions take the state lock themselves, so do not wait while holding it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Holds every answer until `needed` requests arrived across the venues it serves and the test
// opened it; a request that waits in vain past the limit is answered 599, so legs sent one after
// the other fail instead of passing.
class Latch {
public:
    // With open left at true the number of arrivals alone decides; with false the answers also
    // wait for open(), which gives the test time to look at the tab while both legs are in flight.
    explicit Latch(std::size_t needed, bool open = true) : needed_(needed), open_(open) {}
    // The responder captures this Latch by pointer, so the Latch must outlive the last request it
    // answers. One Latch can serve several venues, which then share its count.
    testkit::Responder answer(std::string body, int status = 200) {
        return [this, body = std::move(body), status](const RecordedRequest&) {
            std::unique_lock lock(mutex_);
            // With needed 2, the first request counts to 1 and waits, which releases the mutex.
            // The second counts to 2 and wakes it, and both are answered once the latch is open.
            ++arrived_;
            cv_.notify_all();
            if (!cv_.wait_for(lock, 3s, [&] { return arrived_ >= needed_ && open_; }))
                return Reply::text("latch timed out", 599);
            return Reply::json(body, status);
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    // Guards arrived_ and open_, which the venues' threads and the test thread both use.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t needed_;
    std::size_t arrived_ = 0;
    bool open_;
};

// Wires an engine to two fake venues: side A goes to venue_a as Binance USD-M, side B to venue_b
// as BingX, and hook takes webhook posts. The helpers take the state lock briefly and give back
// copies, so tests can read while an execution runs.
class PairOrderTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so tests may use the database and the
    // runtime without checking them.
    void SetUp() override {
        auto opened = tolvek::TradeDb::open(work.path() / "trades.db");
        ASSERT_TRUE(opened) << opened.error();
        engine.trade_db = std::make_shared<tolvek::TradeDb>(std::move(*opened));
        engine.runtime = std::make_shared<tolvek::net::Runtime>(2);
        populate();
    }

    // Two accounts with 10,000 USDT each and tab 1 on BTCUSDT (A) and BTC-USDT (B).
    void populate() {
        // The lock is held to the end, so the state is replaced and refilled in one step. The
        // table tests call this for every row, which wipes what the previous row set.
        auto g = engine.state->lock();
        *g = EngineState();
        g->credentials.accounts["acc_a"] = {"acc_a", "binance_perp", "BinA", {{"api_key", "ka"}, {"secret_key", "sa"}}};
        g->credentials.accounts["acc_b"] = {"acc_b", "bingx", "BingB", {{"api_key", "kb"}, {"secret_key", "sb"}}};
        g->balances["acc_a"] = {{"USDT", 10000, 10000, 0}};
        g->balances["acc_b"] = {{"USDT", 10000, 10000, 0}};
        // Relies on a default EngineState bringing one tab; the tests address it by id 1.
        TabState& t = g->tabs.at(0);
        t.token = "BTC";
        t.account_id_a = "acc_a";
        t.account_id_b = "acc_b";
        t.symbol_a = "BTCUSDT";
        t.symbol_b = "BTC-USDT";
        // At side A's ask of 65000, 6500 USDT comes to 0.1 BTC, the quantity most tests expect. In
        // the other direction 6500 / 64990 = 0.100015, which also ends at 0.1 on the 0.001 step.
        t.size1 = 6500;
        t.size2 = 6500;
        t.qty_step_a = 0.001;
        t.qty_step_b = 0.001;
        // Buying A at 65000 and selling B at 65100 gives an edge of about 0.154%. The opposite
        // direction would sell A at 64990 and buy B at 65110.
        t.book_a = book(65000, 64990);
        t.book_b = book(65110, 65100);
    }

    void TearDown() override {
        // Let every execution end before the venues and the database go away.
        EXPECT_TRUE(wait_until([&] { return !tab().is_placing && !tab().pos_check_pending; }));
        // The wait above does not cover a webhook post that is still unanswered, so transfers are
        // ended here, before the runtime they belong to stops.
        tolvek::net::shutdown_http_transfers();
        engine.runtime->stop();
    }

    // A top size of 1 lies well above the usual order of 0.1, so it caps nothing unless a test
    // lowers it. The stamp kNow makes the book age 0.
    static tolvek::LegBook book(double ask, double bid) {
        tolvek::LegBook b;
        b.best_ask_price = ask;
        b.best_bid_price = bid;
        b.best_ask_size = 1;
        b.best_bid_size = 1;
        b.updated_ms = kNow;
        return b;
    }

    // Returns a copy and releases the lock at once. Two calls can therefore see two different
    // states; take one copy where several fields have to match.
    TabState tab() { return engine.state->lock()->tabs.at(0); }
    // The function runs under the state lock. Calling tab() or edit() from inside it would ask for
    // the same lock a second time.
    void edit(const std::function<void(EngineState&, TabState&)>& fn) {
        auto g = engine.state->lock();
        fn(*g, g->tabs.at(0));
    }

    // Passes 0 as the maximum position value and false for the liquidation-avoidance flag; tests
    // that need other values call place_pair_order themselves.
    void place(OrderDirection direction = OrderDirection::a_long_b_short, bool close_only = false, bool is_auto = false,
               double delta_limit = 0) {
        tolvek::place_pair_order(engine, 1, direction, 0, close_only, is_auto, delta_limit, false);
    }
    // Places and waits for the execution to release the tab and record its trade.
    void place_and_finish(OrderDirection direction = OrderDirection::a_long_b_short, bool is_auto = false) {
        // Waits for exactly one more row than before, so a row from an earlier order cannot end
        // the wait. The ASSERT leaves just this helper; the calling test goes on.
        const auto before = engine.trade_db->count_trades().value_or(-1);
        place(direction, false, is_auto);
        ASSERT_TRUE(wait_until(
            [&] { return !tab().is_placing && engine.trade_db->count_trades().value_or(-1) == before + 1; }));
    }
    // A failed read gives an empty list and a recorded failure, so a size check in the test stops
    // it before it indexes. Tests that tell rows apart order them by id and do not depend on the
    // order of this list.
    std::vector<tolvek::TradeRecord> trades() {
        auto rows = engine.trade_db->recent_trades(100, 0);
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<tolvek::TradeRecord>{};
    }

    testkit::TempWorkDir work;  // no configuration file: market orders; a fresh trades.db
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue_a;
    testkit::FakeVenue venue_b;
    testkit::FakeVenue hook;
    // The overrides need the venues' URLs, so they are declared after the venues. They also go
    // away before them, so the redirection ends while the venues still exist.
    tolvek::net::endpoints::ScopedOverride usdm{tolvek::kBinanceUsdmRestEndpoint, venue_a.http_url()};
    tolvek::net::endpoints::ScopedOverride bingx{tolvek::kBingxRestEndpoint, venue_b.http_url()};
    // Declared last and so destroyed first: the engine lets go of the database before the
    // temporary directory is removed.
    tolvek::Engine engine;
};

TEST_F(PairOrderTest, BothLegsGoOutTogetherAndTheTradeIsRecordedPending) {
    // Starts closed and asks for two arrivals. If leg B waited for leg A's answer, the count would
    // stay at 1 and leg A would fail with 599.
    Latch latch(2, false);
    venue_a.on("POST", kBinanceOrder, latch.answer(kBinanceOk));
    venue_b.on("POST", kBingxOrder, latch.answer(kBingxOk));

    place();
    ASSERT_TRUE(venue_a.wait_for_requests(1));
    ASSERT_TRUE(venue_b.wait_for_requests(1));
    {
        const TabState t = tab();
        EXPECT_EQ(t.status, "発注中...");
        EXPECT_TRUE(t.is_placing);
        // The stamp is set while the order is still in flight, not when it completes.
        EXPECT_EQ(t.last_order_ms, static_cast<std::uint64_t>(kNow));
        // A second call while the legs are in flight changes nothing.
        place();
        const TabState again = tab();
        // The history is compared too, because a second attempt that wrote the same status text
        // again would not show in the status alone.
        EXPECT_EQ(again.status_history, t.status_history);
        EXPECT_EQ(again.status, t.status);
    }
    latch.open();
    // Waiting on is_placing alone would not be enough, as the row is checked right after; both
    // conditions have to hold.
    ASSERT_TRUE(wait_until([&] { return !tab().is_placing && engine.trade_db->count_trades().value_or(0) == 1; }));
    EXPECT_EQ(venue_a.requests().size(), 1u);
    EXPECT_EQ(venue_b.requests().size(), 1u);

    const RecordedRequest a = venue_a.requests().at(0);
    // The quantity is 6500 / 65000 = 0.1. Leg A buys, so leg B has to sell the same amount.
    EXPECT_NE(a.body.find("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.1&"), std::string::npos) << a.body;
    const RecordedRequest b = venue_b.requests().at(0);
    EXPECT_NE(b.query.find("quantity=0.1&"), std::string::npos) << b.query;
    EXPECT_NE(b.query.find("side=SELL&"), std::string::npos) << b.query;
    EXPECT_NE(b.query.find("symbol=BTC-USDT&"), std::string::npos) << b.query;

    const TabState t = tab();
    EXPECT_EQ(t.status, "発注完了 (size: 0.1)");
    EXPECT_FALSE(t.is_placing);
    EXPECT_EQ(t.last_trade_ms, static_cast<std::uint64_t>(kNow));

    const auto rows = trades();
    ASSERT_EQ(rows.size(), 1u);
    const tolvek::TradeRecord& r = rows[0];
    EXPECT_EQ(r.direction, "a_buy_b_sell");
    // Both venues acknowledged an order id, and such a leg is recorded as pending. Failed and
    // skipped legs in other tests are not.
    EXPECT_TRUE(r.pending);
    EXPECT_TRUE(r.pending_a);
    EXPECT_TRUE(r.pending_b);
    EXPECT_EQ(r.order_id_a, "12345");
    EXPECT_EQ(r.order_id_b, "1735950529123");
    // A is bought at its ask of 65000 and B sold at its bid of 65100: (1 - 65000 / 65100) * 100 is
    // about 0.1536.
    EXPECT_DOUBLE_EQ(r.order_edge_pct, (1 - 65000.0 / 65100.0) * 100);
    EXPECT_DOUBLE_EQ(r.order_size, 0.1);
    EXPECT_EQ(r.exchange_a, "binance_perp");
    EXPECT_EQ(r.exchange_b, "bingx");
    EXPECT_EQ(r.result_a, "OK");
    EXPECT_EQ(r.result_b, "OK");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.account_id_a, "acc_a");
    EXPECT_EQ(r.account_id_b, "acc_b");
    EXPECT_EQ(r.tab_name, "BTC");
}

// The order types come from the configuration file, read again for every order (once for both
// of its legs): a limit IOC leg looks its book up first, a market leg goes straight out.
TEST_F(PairOrderTest, EachOrderReadsTheLegsOrderTypesFromTheConfigurationFile) {
    venue_a.on("POST", kBinanceOrder, Reply::json(kBinanceOk));
    venue_b.on("POST", kBingxOrder, Reply::json(kBingxOk));
    // Both look-ups serve the limit leg: the best bid and ask, and the contract's price precision.
    venue_b.on("GET", "/openApi/swap/v2/quote/bookTicker",
               Reply::json(R"({"code":0,"data":{"bidPrice":"65100","askPrice":"65110"}})"));
    venue_b.on("GET", "/openApi/swap/v2/quote/contracts", Reply::json(R"({"code":0,"data":[{"pricePrecision":1}]})"));
    tolvek::AppConfig config;
    // The key joins exchange and product. Binance gets no entry, so leg A stays a market order
    // while leg B becomes a limit IOC order.
    config.order_settings["bingx:USDT-FUTURES"] = "limit_ioc";
    ASSERT_TRUE(tolvek::save_config(config));
    place_and_finish();
    EXPECT_EQ(tab().status, "発注完了 (size: 0.1)");
    ASSERT_EQ(venue_a.requests(kBinanceOrder).size(), 1u);
    EXPECT_NE(venue_a.requests(kBinanceOrder)[0].body.find("&type=MARKET&"), std::string::npos);
    ASSERT_EQ(venue_b.requests(kBingxOrder).size(), 1u);
    const std::string limit = venue_b.requests(kBingxOrder)[0].query;
    EXPECT_NE(limit.find("timeInForce=IOC"), std::string::npos) << limit;
    EXPECT_NE(limit.find("type=LIMIT"), std::string::npos) << limit;

    // The setting removed: the next order's leg B is a market order again.
    config.order_settings.clear();
    ASSERT_TRUE(tolvek::save_config(config));
    // Clears the first order's requests, so the counts below belong to the second order alone.
    venue_b.clear_requests();
    edit([](EngineState&, TabState& t) { t.last_order_ms = 0; });
    place_and_finish();
    const auto orders = venue_b.requests(kBingxOrder);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_NE(orders[0].query.find("type=MARKET"), std::string::npos) << orders[0].query;
    // Checks for the absence of timeInForce as well, since a market type with the old field left
    // in would pass the line above.
    EXPECT_EQ(orders[0].query.find("timeInForce"), std::string::npos) << orders[0].query;
    EXPECT_EQ(venue_b.requests().size(), 1u) << "no book look-up for a market order";
}

TEST_F(PairOrderTest, RetryableFailuresOpenTheBreakerAndTheNextCallSendsNothing) {
    tolvek::log::Capture capture;
    // Leg A succeeds each time, so bingx alone collects failures and the breaker text can name one
    // venue.
    venue_a.on("POST", kBinanceOrder, Reply::json(kBinanceOk));
    venue_b.on("POST", kBingxOrder, Reply::json(R"({"code":100503,"msg":"Service Unavailable"})"));
    // The clock stands still, so the three failures fall within the 60 seconds the log text names.
    // The first two leave the breaker closed, which is why the third order still goes out.
    for (int i = 0; i < 3; ++i) {
        place_and_finish();
        EXPECT_EQ(tab().status.rfind("B(BingB)発注失敗: ", 0), 0u) << tab().status;
        EXPECT_NE(tab().status.find("Service Unavailable"), std::string::npos) << tab().status;
    }
    EXPECT_TRUE(capture.contains(tolvek::log::Level::error, "Circuit breaker OPEN: bingx (3回失敗/60秒)"));
    const auto rows = trades();
    ASSERT_EQ(rows.size(), 3u);
    // The three rows are alike, so it does not matter which one comes first.
    EXPECT_TRUE(rows[0].pending_a);
    EXPECT_FALSE(rows[0].pending_b);
    EXPECT_EQ(rows[0].order_id_b, "");
    EXPECT_EQ(rows[0].result_b.find("BingX"), 0u) << rows[0].result_b;
    // With one failed leg the error is that leg's text behind its side letter; two failed legs are
    // joined with " | ".
    EXPECT_EQ(rows[0].error, "B: " + rows[0].result_b);

    venue_a.clear_requests();
    venue_b.clear_requests();
    place();
    EXPECT_EQ(tab().status, "サーキットブレーカー発動中: bingx");
    EXPECT_FALSE(tab().is_placing);
    // Nothing can be waited for when no request is expected, so a short pause gives a wrongly sent
    // one time to arrive.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(venue_a.requests().empty());
    EXPECT_TRUE(venue_b.requests().empty());
}

TEST_F(PairOrderTest, ReduceOnlyRefusalsStopAutomaticEntriesWithOneMessageSentAfterTheRelease) {
    // Leg A refuses with an HTTP error status and leg B with a code inside a 200 answer; both have
    // to be recognised as reduce-only refusals.
    venue_a.on("POST", kBinanceOrder, Reply::json(R"({"code":-2022,"msg":"ReduceOnly Order is rejected."})", 400));
    venue_b.on("POST", kBingxOrder, Reply::json(R"({"code":101400,"msg":"ReduceOnly Order is rejected"})"));
    // The webhook never answers: the tab must be released and the trade written before the post.
    hook.on("POST", "/hook", Reply::no_answer());
    // The first value stands in for kPairOrderRequestTimeout; the second, when true, makes the
    // start of the worker thread fail.
    tolvek::ScopedPairOrderSettings settings({std::chrono::milliseconds(400), false});
    edit([&](EngineState& s, TabState& t) {
        s.webhook_url = hook.url("/hook");
        t.auto_trade1_enabled = true;
        t.auto_trade2_enabled = true;
        t.reverse_stop1_enabled = true;
    });
    place();
    ASSERT_TRUE(hook.wait_for_requests(1));
    // No wait here: once the post has reached the hook, the release and the trade row must already
    // be in place.
    EXPECT_FALSE(tab().is_placing);
    EXPECT_EQ(engine.trade_db->count_trades().value_or(0), 1);
    const TabState t = tab();
    EXPECT_FALSE(t.auto_trade1_enabled);
    EXPECT_FALSE(t.auto_trade2_enabled);
    EXPECT_TRUE(t.reverse_stop1_enabled) << "only the two entry switches stop";
    EXPECT_EQ(t.status.rfind("両方失敗 | A: ", 0), 0u) << t.status;

    // Both legs match, yet the one message names side A's account.
    const auto body = nlohmann::json::parse(hook.requests().at(0).body);
    EXPECT_EQ(body.at("content"),
              "⚠️ BinAがreduce_onlyモードのため自動売買を停止しました（タブ: BTC）");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hook.requests().size(), 1u) << "one message although both legs matched";
    const auto rows = trades();
    ASSERT_EQ(rows.size(), 1u);
    // Neither leg has an order id, so there is nothing left to settle for this trade.
    EXPECT_FALSE(rows[0].pending);
    EXPECT_EQ(rows[0].error.find("A: "), 0u);
    EXPECT_NE(rows[0].error.find(" | B: "), std::string::npos);
}

TEST_F(PairOrderTest, RepeatedOneSidedAutomaticResultsTripOnTheLimit) {
    venue_a.on("POST", kBinanceOrder, Reply::json(kBinanceOk));
    // The orders below trace as follows: automatic failure, count 1; manual failure, still 1;
    // automatic failure, 2; both legs filled, 0. The fifth answer then serves the last three
    // orders, which count 1, 2, 3 and reach the limit.
    venue_b.on_sequence("POST", kBingxOrder,
                        {Reply::json(R"({"code":101204,"msg":"Insufficient margin"})"),
                         Reply::json(R"({"code":101204,"msg":"Insufficient margin"})"),
                         Reply::json(R"({"code":101204,"msg":"Insufficient margin"})"), Reply::json(kBingxOk),
                         Reply::json(R"({"code":101204,"msg":"Insufficient margin"})")});
    hook.on("POST", "/hook", Reply::json("{}", 204));
    edit([&](EngineState& s, TabState& t) {
        // A limit of 3 means the count has to rise three times without a two-sided success
        // between.
        s.single_side_abort_count = 3;
        // The forced stop is reported to error_webhook_url. The other URL leads nowhere, so a
        // message sent there by mistake would be missing at the hook.
        s.error_webhook_url = hook.url("/hook");
        s.webhook_url = "http://127.0.0.1:1/unused";
        t.auto_trade1_enabled = t.auto_trade2_enabled = t.auto_trade1_close_only = true;
        t.reverse_stop1_enabled = t.reverse_stop2_enabled = t.auto_trade2_close_only = true;
    });
    place_and_finish(OrderDirection::a_long_b_short, true);
    place_and_finish(OrderDirection::a_long_b_short, false);  // a manual order neither counts nor resets
    EXPECT_EQ(tab().single_side_count, 1u);
    place_and_finish(OrderDirection::a_long_b_short, true);
    EXPECT_EQ(tab().single_side_count, 2u);
    place_and_finish(OrderDirection::a_long_b_short, true);  // both legs: the count starts again
    EXPECT_EQ(tab().single_side_count, 0u);
    EXPECT_TRUE(tab().auto_trade1_enabled);
    for (int i = 0; i < 3; ++i) place_and_finish(OrderDirection::a_long_b_short, true);

    ASSERT_TRUE(hook.wait_for_requests(1));
    const TabState t = tab();
    // The count returns to 0 when the limit trips, so switching trading on again starts from a
    // full allowance.
    EXPECT_EQ(t.single_side_count, 0u);
    // All six switches go off here, unlike the reduce-only stop, which leaves the reverse stops
    // on.
    EXPECT_FALSE(t.auto_trade1_enabled || t.auto_trade2_enabled || t.auto_trade1_close_only ||
                 t.auto_trade2_close_only || t.reverse_stop1_enabled || t.reverse_stop2_enabled);
    const auto body = nlohmann::json::parse(hook.requests().at(0).body);
    EXPECT_EQ(body.at("content"),
              "⚠️ "
              "片側約定が連続3回検出されました。A側かB側の発注が通らない異常が発生している可能性があります。"
              "自動売買を強制停止しました。（BTC）");
    // Gives a second message time to arrive before the count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hook.requests().size(), 1u);
}

// One row of the refusal tables: setup changes a freshly populated state, the order is placed with
// the given arguments, and status is the exact text expected afterwards.
struct RefusalCase {
    const char* name;
    std::function<void(EngineState&, TabState&)> setup;
    OrderDirection direction;
    bool close_only;
    double delta_limit;
    const char* status;
    // Placed last with a default of 0, which switches the MaxPV check off, so rows that do not
    // test it can leave it out.
    double max_position_value = 0;
};

// Leaves the liquidation price and the update time at their defaults; rows that test the
// liquidation distance set the price afterwards.
tolvek::PositionEntry position(std::string symbol, std::string side, double size) {
    tolvek::PositionEntry p;
    p.symbol = std::move(symbol);
    p.side = std::move(side);
    p.margin_mode = "crossed";
    p.size = size;
    return p;
}

TEST_F(PairOrderTest, RefusalsSetTheStatusAndSendNothing) {
    // Rows that show a check letting an order pass take away B's balance. The order then stops at
    // the later margin check, so B's margin text proves that the check under test let it through
    // without any request going out.
    const auto no_margin_b = [](EngineState& s) { s.balances["acc_b"] = {}; };
    // B buys at its ask: 0.1 × 65110 = 6511 USDT. The text below is for B selling at its bid: 0.1
    // × 65100 = 6510.
    const char* margin_b_buy = "発注中止(残高不足): B avail=0.00 USDT < 必要6511.00 USDT (0.1000×65110.00)";
    const char* margin_b_sell = "発注中止(残高不足): B avail=0.00 USDT < 必要6510.00 USDT (0.1000×65100.00)";
    // A long on A makes an order that sells A a closing one, also where B holds nothing.
    const auto a_long = [&](EngineState& s) { s.positions["acc_a"] = {position("BTCUSDT", "long", 0.1)}; };
    using D = OrderDirection;

    // The texts are compared in full, so a changed number, rounding or wording in a status fails
    // its row.
    const std::vector<RefusalCase> cases = {
        {"book A 300,001 ms old", [](EngineState&, TabState& t) { t.book_a.updated_ms = kNow - 300'001; },
         D::a_long_b_short, false, 0, "発注ロック: A側レート 300秒途絶"},
        {"book A 300,000 ms old passes", [](EngineState&, TabState& t) { t.book_a.updated_ms = kNow - 300'000; },
         D::a_long_b_short, true, 0, "発注中止(決済注文): A=なし B=なし — バランサーに委譲"},
        {"USD/JPY stale for a bitbank side",
         [](EngineState& s, TabState&) {
             s.credentials.accounts["acc_b"].exchange = "bitbank";
             s.usdjpy_rate = 150;
             // 125,999 ms appears as 125 seconds: the age is cut down to whole seconds, not
             // rounded.
             s.usdjpy_updated_ms = kNow - 125'999;
         },
         D::a_long_b_short, false, 0, "発注ロック: USD/JPYレート 125秒途絶"},
        {"under the 5 USDT floor",
         [](EngineState&, TabState& t) {
             t.book_a = book(100, 99);
             t.book_b = book(101, 100);
             // 4.99 / 100 = 0.0499, worth 4.99 USDT. A step of 0 applies no rounding, so the size
             // reaches the floor check unchanged.
             t.size1 = 4.99;
             t.qty_step_a = t.qty_step_b = 0;
         },
         D::a_long_b_short, false, 0, "発注中止: 0.0499×100.0000=4.99 USDT < 5"},
        {"KuCoin depth too thin",
         [](EngineState& s, TabState& t) {
             s.credentials.accounts["acc_a"].exchange = "kucoin_perp";
             t.book_a = book(100, 99);
             t.book_a.best_ask_size = 0.25;
             // The order asks for 50 / 100 = 0.5. Against B's bid of 101, A's ask of 100 leaves an
             // edge of 0.99%, while the next level at 1e9 would destroy it. That leaves 0.25,
             // which is under the minimum of 0.3.
             t.book_a.depth_asks = {{100, 0.25}, {1e9, 10}};
             t.book_b = book(102, 101);
             t.book_b.best_bid_size = 10;
             t.threshold1 = 0.5;
             t.size1 = 50;
             t.qty_step_a = t.qty_step_b = 0;
             t.min_order_qty_a = 0.3;
         },
         D::a_long_b_short, false, 0,
         "発注中止(KuCoin板薄): shrink後A=0.250000 < 最小0.300000 "
         "(Edge>=0.500%維持で取れる最大サイズが最小注文量未満)"},
        {"close-only with a position on A only", [&](EngineState& s, TabState&) { a_long(s); }, D::a_short_b_long, true,
         0, "発注中止(決済注文): A=あり B=なし — バランサーに委譲"},
        {"SETTLING refuses a closing order",
         [&](EngineState& s, TabState&) {
             a_long(s);
             // The order would close A's long, yet this state blocks closing orders too, unlike
             // the opening limits in the rows that follow.
             s.binance_blocked["BTCUSDT"] = "SETTLING";
         },
         D::a_short_b_long, false, 0, "発注中止(SETTLING): A BTCUSDT — Binance 決済処理中（全取引不可）"},
        {"Bitget limit_open refuses an opening order",
         [](EngineState& s, TabState&) {
             s.credentials.accounts["acc_b"].exchange = "bitget";
             s.bitget_blocked["BTC-USDT"] = "limit_open";
         },
         D::a_long_b_short, false, 0, "発注中止(limit_open): B BTC-USDT — Bitget 新規ポジション制限中"},
        {"Bitget limit_open lets a closing order pass",
         [&](EngineState& s, TabState&) {
             // The restricted symbol is on B, which holds no position. A's long alone makes the
             // pair a closing order and lifts the restriction.
             a_long(s);
             no_margin_b(s);
             s.credentials.accounts["acc_b"].exchange = "bitget";
             s.bitget_blocked["BTC-USDT"] = "limit_open";
         },
         D::a_short_b_long, false, 0, margin_b_buy},
        {"KuCoin 6 refuses an opening order",
         [](EngineState& s, TabState&) {
             s.credentials.accounts["acc_b"].exchange = "kucoin_perp";
             s.kucoin_blocked["BTC-USDT"] = "6";
         },
         D::a_long_b_short, false, 0, "発注中止(KuCoin CancelOnly): B BTC-USDT — 新規エントリー不可"},
        {"KuCoin 6 lets a closing order pass",
         [&](EngineState& s, TabState&) {
             // As in the Bitget row, A's long turns the order into a closing one, and B's missing
             // margin shows that it got past the restriction.
             a_long(s);
             no_margin_b(s);
             s.credentials.accounts["acc_b"].exchange = "kucoin_perp";
             s.kucoin_blocked["BTC-USDT"] = "6";
         },
         D::a_short_b_long, false, 0, margin_b_buy},
        {"positionControlSide LONG refuses a buy",
         [](EngineState& s, TabState&) { s.binance_position_risk_control["BTCUSDT"] = "LONG"; }, D::a_long_b_short,
         false, 0,
         "発注中止(positionRiskControl=LONG): A BTCUSDT — Binance方向別制限中（LONG発注不可、reduce-onlyのみ可）"},
        {"positionControlSide LONG lets a sell pass",
         [&](EngineState& s, TabState&) {
             no_margin_b(s);
             // LONG restricts buying on A. This order sells A, so it goes on to B's margin check.
             s.binance_position_risk_control["BTCUSDT"] = "LONG";
         },
         D::a_short_b_long, false, 0, margin_b_buy},
        {"positionControlSide LONG lets a reduce-only buy pass",
         [&](EngineState& s, TabState&) {
             no_margin_b(s);
             // The buy of 0.1 is covered by a short of 0.1, so it reduces the position and is
             // exempt from the restriction.
             s.positions["acc_a"] = {position("BTCUSDT", "short", 0.1)};
             s.binance_position_risk_control["BTCUSDT"] = "LONG";
         },
         D::a_long_b_short, false, 0, margin_b_sell},
        {"a delisting without a time",
         [](EngineState& s, TabState&) { s.pending_delistings["binance_perp"]["BTCUSDT"] = {}; }, D::a_long_b_short,
         false, 0,
         "発注中止(Binance USD-M Perp 上場廃止予定): A BTCUSDT — 日付不明 に上場廃止予定（新規エントリー不可）"},
        {"a Bybit spot side under bybit_spot",
         [](EngineState& s, TabState& t) {
             s.credentials.accounts["acc_a"].exchange = "bybit";
             // The product type decides which delisting list applies to a Bybit side; here it is
             // the spot one.
             t.product_type_a = "SPOT";
             s.pending_delistings["bybit_spot"]["BTCUSDT"] = {};
         },
         D::a_long_b_short, false, 0,
         "発注中止(Bybit Spot 上場廃止予定): A BTCUSDT — 日付不明 に上場廃止予定（新規エントリー不可）"},
        {"a Bybit spot side under bybit_perp passes",
         [&](EngineState& s, TabState& t) {
             no_margin_b(s);
             s.credentials.accounts["acc_a"].exchange = "bybit";
             t.product_type_a = "SPOT";
             // The same symbol is listed for the perpetual. A spot side does not look there, so
             // the order goes on.
             s.pending_delistings["bybit_perp"]["BTCUSDT"] = {};
         },
         D::a_long_b_short, false, 0, margin_b_sell},
        {"DeltaLim", [&](EngineState& s, TabState&) { s.positions["acc_a"] = {position("BTCUSDT", "long", 1.0)}; },
         D::a_long_b_short, false, 3, "発注中止(DeltaLim): 許容ズレ幅超過: |1.0000 - 0.0000| = 1.0000 > 0.3000"},
        {"DeltaLim off at multiplier 0",
         [&](EngineState& s, TabState&) {
             no_margin_b(s);
             // The same imbalance of 1.0 is refused in the row above, where the multiplier 3
             // allows 3 × 0.1 = 0.3. A multiplier of 0 switches the check off.
             s.positions["acc_a"] = {position("BTCUSDT", "long", 1.0)};
         },
         D::a_long_b_short, false, 0, margin_b_sell},
        {"a spot side A without the quote balance",
         [](EngineState& s, TabState& t) {
             s.credentials.accounts["acc_a"].exchange = "bybit";
             t.product_type_a = "SPOT";
             // Buying spot needs the full quote amount, 0.1 × 65000 = 6500 USDT, against 100
             // available.
             s.balances["acc_a"] = {{"USDT", 100, 100, 0}};
         },
         D::a_long_b_short, false, 0, "発注中止(残高不足): A USDT avail=100.0000 < 必要6500.0000"},
        {"MaxPV in USDT",
         [&](EngineState& s, TabState& t) {
             // Equal bid and ask leave one price for valuing the position: 0.05 × 65000 = 3250,
             // plus 6500 for the order, gives 9750.
             t.book_a = book(65000, 65000);
             s.positions["acc_a"] = {position("BTCUSDT", "long", 0.05)};
         },
         D::a_long_b_short, false, 0, "発注中止: PV 3250+6500=9750 > MaxPV 9000 USDT", 9000},
        {"MaxPV in JPY on the trade page",
         [&](EngineState& s, TabState& t) {
             t.book_a = book(65000, 65000);
             // On this page the limit is read as yen, so both parts are multiplied by 150: 3250
             // becomes 487500 and 6500 becomes 975000.
             t.page = "trade";
             s.usdjpy_rate = 150;
             s.positions["acc_a"] = {position("BTCUSDT", "long", 0.05)};
         },
         D::a_long_b_short, false, 0, "発注中止: PV 487500+975000=1462500 > MaxPV 1000000 JPY", 1'000'000},
        {"MaxPV keeps an earlier PV text",
         [&](EngineState&, TabState& t) { tolvek::set_status(t, "発注中止: PV 1+1=2 > MaxPV 1 USDT"); },
         D::a_long_b_short, false, 0, "発注中止: PV 1+1=2 > MaxPV 1 USDT", 100},
        {"MaxPV skipped for a closing order",
         [&](EngineState& s, TabState&) {
             no_margin_b(s);
             // The row's limit of 1 would refuse any order of this size. Closing orders skip the
             // check, so B's margin decides.
             a_long(s);
         },
         D::a_short_b_long, false, 0, margin_b_buy, 1},
        {"long liquidation above a third of the price",
         [&](EngineState& s, TabState&) {
             s.positions["acc_a"] = {position("BTCUSDT", "long", 0.1)};
             // The limit is a third of A's middle price: (65000 + 64990) / 2 = 64995, and 64995 /
             // 3 = 21665. A long that is liquidated above that is too close.
             s.positions["acc_a"][0].liquidation_price = 21666;
         },
         D::a_long_b_short, false, 0, "発注中止(清算リスク): A Long Liq 21666.00 > 価格の1/3 (21665.00)"},
        {"long liquidation at exactly a third passes",
         [&](EngineState& s, TabState&) {
             no_margin_b(s);
             s.positions["acc_a"] = {position("BTCUSDT", "long", 0.1)};
             // Exactly a third is still accepted, since the check refuses just what lies above it.
             s.positions["acc_a"][0].liquidation_price = 21665;
         },
         D::a_long_b_short, false, 0, margin_b_sell},
        {"short liquidation below three times the price",
         [&](EngineState& s, TabState&) {
             s.positions["acc_b"] = {position("BTC-USDT", "short", 0.1)};
             // For a short the bound is three times B's middle price, 65105 × 3 = 195315, and the
             // liquidation price has to reach it.
             s.positions["acc_b"][0].liquidation_price = 195000;
         },
         D::a_long_b_short, false, 0, "発注中止(清算リスク): B Short Liq 195000.00 < 価格の3倍 (195315.00)"},
        {"a yen side's minimum notional in USD",
         [](EngineState& s, TabState& t) {
             s.credentials.accounts["acc_b"].exchange = "bitbank";
             s.usdjpy_rate = 150;
             s.usdjpy_updated_ms = kNow;
             // 1,500,000 yen at 150 is 10,000 USD, and 10,000 / 65100 = 0.153610, more than the
             // order's 0.1.
             t.min_notional_b = 1'500'000;
         },
         D::a_long_b_short, false, 0, "発注中止(MinSize): B=0.100000 < 最小0.153610 (qty=0, notional=1500000)"},
        {"a spot sell capped below the larger minimum",
         [](EngineState& s, TabState& t) {
             s.credentials.accounts["acc_b"].exchange = "bybit";
             t.symbol_b = "BTCUSDT";
             t.product_type_b = "SPOT";
             // The order of 0.1 meets this minimum at first. Selling spot then caps it to the 0.05
             // BTC held, and the minimum is checked again on the capped size.
             t.min_order_qty_b = 0.08;
             s.balances["acc_b"] = {{"BTC", 0.05, 0.05, 0}};
         },
         D::a_long_b_short, false, 0, "発注中止(MinSize): 0.050000 < 最小0.080000 (SpotBalanceキャップ後)"},
    };
    // Each row starts from a fresh state, so its setup has to bring everything it needs and the
    // order of the rows does not matter.
    for (const RefusalCase& c : cases) {
        populate();
        edit(c.setup);
        tolvek::place_pair_order(engine, 1, c.direction, c.max_position_value, c.close_only, false, c.delta_limit,
                                 false);
        const TabState t = tab();
        EXPECT_EQ(t.status, c.status) << c.name;
        EXPECT_FALSE(t.is_placing) << c.name;
        // A refused order must not count as an order. A stamp here would make existing positions
        // look out of date to the next call.
        EXPECT_EQ(t.last_order_ms, 0u) << c.name;
    }
    // One pause after the whole table is enough, because the venues keep every request they
    // received since the test began.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(venue_a.requests().empty());
    EXPECT_TRUE(venue_b.requests().empty());
}

// Each row meets two refusals at once: the check that runs first decides the status, and what a
// later check would write (the position check's text) never overwrites it.
TEST_F(PairOrderTest, WhereTwoRefusalsApplyTheEarlierCheckDecides) {
    // Takes the size and the liquidation price as well: a size of 1.0 breaks DeltaLim, and a price
    // of 30000 breaks the liquidation bound of 21665.
    const auto a_long = [](EngineState& s, double size, double liquidation_price) {
        s.positions["acc_a"] = {position("BTCUSDT", "long", size)};
        s.positions["acc_a"][0].liquidation_price = liquidation_price;
    };
    const auto bitget_limit_open = [](EngineState& s, const char* account, const char* symbol) {
        s.credentials.accounts[account].exchange = "bitget";
        s.bitget_blocked[symbol] = "limit_open";
    };
    using D = OrderDirection;

    // Taken together the rows fix the order of the checks: rate locks, minimum size, MaxPV,
    // liquidation distance, spot balance, close-only hand-off, position fetch in flight, DeltaLim,
    // venue restrictions, margin of A, margin of B. A new check needs a row against each
    // neighbour.
    const std::vector<RefusalCase> cases = {
        {"the rate lock before a minimum size",
         [](EngineState&, TabState& t) {
             t.book_a.updated_ms = kNow - 300'001;
             // A minimum of 1 is far above the order's 0.1, so this order would be refused for its
             // size if the rate lock did not come first.
             t.min_order_qty_a = 1;
         },
         D::a_long_b_short, false, 0, "発注ロック: A側レート 300秒途絶"},
        {"the USD/JPY lock before a minimum size",
         [](EngineState& s, TabState& t) {
             s.credentials.accounts["acc_b"].exchange = "bitbank";
             s.usdjpy_rate = 150;
             s.usdjpy_updated_ms = kNow - 125'999;
             t.min_order_qty_a = 1;
         },
         D::a_long_b_short, false, 0, "発注ロック: USD/JPYレート 125秒途絶"},
        {"a minimum size before MaxPV", [](EngineState&, TabState& t) { t.min_order_qty_a = 1; }, D::a_long_b_short,
         false, 0, "発注中止(MinSize): A=0.100000 < 最小1.000000 (qty=1, notional=0)", 100},
        {"MaxPV before the liquidation distance",
         [&](EngineState& s, TabState& t) {
             t.book_a = book(65000, 65000);
             // The long counts 0.1 × 65000 = 6500 towards MaxPV, and its liquidation price of
             // 30000 would fail the next check as well.
             a_long(s, 0.1, 30000);
         },
         D::a_long_b_short, false, 0, "発注中止: PV 6500+6500=13000 > MaxPV 9000 USDT", 9000},
        {"the liquidation distance before a spot balance",
         [&](EngineState& s, TabState& t) {
             a_long(s, 0.1, 30000);
             // B becomes a spot side with no BTC to sell, which would stop the order if A's
             // liquidation distance did not do so first.
             s.credentials.accounts["acc_b"].exchange = "bybit";
             t.symbol_b = "BTCUSDT";
             t.product_type_b = "SPOT";
         },
         D::a_long_b_short, false, 0, "発注中止(清算リスク): A Long Liq 30000.00 > 価格の1/3 (21665.00)"},
        {"a spot balance before the close-only hand-off",
         [](EngineState& s, TabState& t) {
             s.credentials.accounts["acc_a"].exchange = "bybit";
             t.product_type_a = "SPOT";
             s.balances["acc_a"] = {{"USDT", 100, 100, 0}};
         },
         D::a_long_b_short, true, 0, "発注中止(残高不足): A USDT avail=100.0000 < 必要6500.0000"},
        {"the close-only hand-off before a position fetch in flight",
         [](EngineState&, TabState& t) { t.pos_check_pending = true; }, D::a_long_b_short, true, 0,
         "発注中止(決済注文): A=なし B=なし — バランサーに委譲"},
        {"a position fetch in flight before DeltaLim",
         [&](EngineState& s, TabState& t) {
             // The status shows the wait and the position it waits for, although the imbalance of
             // 1.0 would also break the limit of 0.3.
             t.pos_check_pending = true;
             a_long(s, 1.0, 0);
         },
         D::a_long_b_short, false, 3, "PosCheck: 強制REST fetch完了待ち — A=pos=1.0000(未更新) B=なし"},
        {"DeltaLim before a venue restriction",
         [&](EngineState& s, TabState&) {
             a_long(s, 1.0, 0);
             s.binance_blocked["BTCUSDT"] = "SETTLING";
         },
         D::a_long_b_short, false, 3, "発注中止(DeltaLim): 許容ズレ幅超過: |1.0000 - 0.0000| = 1.0000 > 0.3000"},
        {"an earlier restriction on B before a later one on A",
         [](EngineState& s, TabState&) {
             s.credentials.accounts["acc_b"].exchange = "bybit";
             // The restrictions are checked kind by kind, each on both sides, so an earlier kind
             // on B comes before a later kind on A.
             s.bybit_prelaunch.insert("BTC-USDT");
             s.binance_percent_price.insert("BTCUSDT");
         },
         D::a_long_b_short, false, 0, "発注中止(PreLaunch): B BTC-USDT — Bybit オークションモード"},
        {"one restriction on both sides names A",
         [&](EngineState& s, TabState&) {
             bitget_limit_open(s, "acc_a", "BTCUSDT");
             bitget_limit_open(s, "acc_b", "BTC-USDT");
         },
         D::a_long_b_short, false, 0, "発注中止(limit_open): A BTCUSDT — Bitget 新規ポジション制限中"},
        {"a venue restriction before the margin",
         [&](EngineState& s, TabState&) {
             // Without this balance the margin check would refuse too; the restriction text shows
             // which one ran first.
             s.balances["acc_b"] = {};
             bitget_limit_open(s, "acc_b", "BTC-USDT");
         },
         D::a_long_b_short, false, 0, "発注中止(limit_open): B BTC-USDT — Bitget 新規ポジション制限中"},
        {"side A's margin before side B's",
         [](EngineState& s, TabState&) {
             s.balances["acc_a"] = {};
             s.balances["acc_b"] = {};
         },
         D::a_long_b_short, false, 0, "発注中止(残高不足): A avail=0.00 USDT < 必要6500.00 USDT (0.1000×65000.00)"},
    };
    for (const RefusalCase& c : cases) {
        populate();
        edit(c.setup);
        tolvek::place_pair_order(engine, 1, c.direction, c.max_position_value, c.close_only, false, c.delta_limit,
                                 false);
        const TabState t = tab();
        EXPECT_EQ(t.status, c.status) << c.name;
        EXPECT_FALSE(t.is_placing) << c.name;
        EXPECT_EQ(t.last_order_ms, 0u) << c.name;
    }
}

TEST_F(PairOrderTest, KucoinShrinkIsLoggedWithRequestedAdjustedAndThreshold) {
    tolvek::log::Capture capture;
    edit([](EngineState& s, TabState& t) {
        s.credentials.accounts["acc_a"].exchange = "kucoin_perp";
        // At 65000 the edge against B's bid of 65100 is 0.154%, above the 0.1% asked for, but just
        // 0.05 is offered there. The next level, 66000, is above B's bid.
        t.book_a.depth_asks = {{65000, 0.05}, {66000, 1}};
        t.threshold1 = 0.1;
        // Makes the shrunk size too small, so the order ends after the shrink is logged and no
        // venue needs an answer prepared.
        t.min_order_qty_a = 0.08;
    });
    place();
    const TabState t = tab();
    ASSERT_EQ(t.status.rfind("発注中止(KuCoin板薄): shrink後A=0.05", 0), 0u) << t.status;
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "KuCoin depth slippage: requested=0.1 -> adjusted=0.05"));
    EXPECT_TRUE(capture.contains("(edge>=0.1%)"));
}

TEST_F(PairOrderTest, AThreadThatCannotStartReleasesTheTab) {
    tolvek::log::Capture capture;
    // The timeout keeps its usual value; the true forces the thread start to fail.
    tolvek::ScopedPairOrderSettings settings({tolvek::kPairOrderRequestTimeout, true});
    place();
    const TabState t = tab();
    // An is_placing left set would block the tab for good, since a call during placing changes
    // nothing.
    EXPECT_FALSE(t.is_placing);
    EXPECT_EQ(t.status.rfind("発注中止: スレッド起動失敗 — ", 0), 0u) << t.status;
    EXPECT_TRUE(capture.contains(tolvek::log::Level::error, "発注中止: スレッド起動失敗 — "));
    EXPECT_TRUE(venue_a.requests().empty());
}

TEST_F(PairOrderTest, StalePositionsAbortTwiceThenForceOneFetchPerStaleSide) {
    // A gate on side A's account read, so the test sees the job while it runs.
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool gate_open = false;
    venue_a.on("GET", "/fapi/v2/account", [&](const RecordedRequest&) {
        std::unique_lock lock(gate_mutex);
        // The wait ends after 3 seconds even if the gate stays shut, so a failing test does not
        // hang.
        gate_cv.wait_for(lock, 3s, [&] { return gate_open; });
        return Reply::json(R"({"assets":[{"asset":"USDT","walletBalance":"9000","unrealizedProfit":"0",
            "availableBalance":"8000"}],"positions":[{"symbol":"BTCUSDT","positionAmt":"0.1","entryPrice":"65000",
            "leverage":"5","isolated":false,"updateTime":1}]})");
    });
    venue_a.on("GET", "/fapi/v3/positionRisk", Reply::json("[]"));
    // An empty balance list on purpose; the checks at the end show what it does to the stored
    // balance.
    venue_b.on("GET", std::string(tolvek::kBingxBalancePath), Reply::json(R"({"code":0,"data":[]})"));
    venue_b.on("GET", std::string(tolvek::kBingxPositionsPath),
               Reply::json(R"({"code":0,"data":[{"symbol":"BTC-USDT","positionSide":"SHORT","positionAmt":"0.1",
                   "avgPrice":"65100","leverage":5}]})"));
    edit([](EngineState& s, TabState& t) {
        t.last_order_ms = kNow;
        // Side A's position carries the very time of the last order and side B's an earlier one.
        // Both count as not updated: a position has to be newer than the order.
        tolvek::PositionEntry a{"BTCUSDT", "long", "crossed", 0.1, 65000, 0, 0, 5, 0, kNow};
        tolvek::PositionEntry b{"BTC-USDT", "short", "crossed", 0.1, 65100, 0, 0, 5, 0, kNow - 5};
        s.positions["acc_a"] = {a};
        s.positions["acc_b"] = {b};
    });
    const std::string pos_check = "PosCheck: A=pos=0.1000(未更新) B=pos=0.1000(未更新)";
    // Each call with stale positions adds a miss. The first two refuse with (1/10) and (2/10); the
    // third starts a fetch and sets the count back to 0.
    place();
    EXPECT_EQ(tab().status, "発注中止(PosCheck): " + pos_check + " (1/10)");
    place();
    EXPECT_EQ(tab().status, "発注中止(PosCheck): " + pos_check + " (2/10)");
    place();
    EXPECT_EQ(tab().status, "PosCheck: 未更新3回連続 — 強制REST fetch実行");
    EXPECT_TRUE(tab().pos_check_pending);
    EXPECT_EQ(tab().pos_check_misses, 0u);
    // The fetch has reached side A and is held at the gate, so the next call is sure to find it in
    // flight.
    ASSERT_TRUE(venue_a.wait_for_requests(1));

    // While a fetch runs, a further call reports the wait and starts no second one.
    place();
    EXPECT_EQ(tab().status, "PosCheck: 強制REST fetch完了待ち — A=pos=0.1000(未更新) B=pos=0.1000(未更新)");
    EXPECT_TRUE(venue_b.requests().empty()) << "one account after the other";

    clock.advance(7000);  // the fetch takes time: the stamp is its start
    {
        std::lock_guard lock(gate_mutex);
        gate_open = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(wait_until([&] { return !tab().pos_check_pending; }));
    // This lock lasts to the end of the test. tab() and edit() take the same lock, so neither may
    // be called below.
    auto g = engine.state->lock();
    ASSERT_EQ(g->positions["acc_a"].size(), 1u);
    EXPECT_EQ(g->positions["acc_a"][0].updated_ms, static_cast<std::uint64_t>(kNow));
    ASSERT_EQ(g->positions["acc_b"].size(), 1u);
    EXPECT_EQ(g->positions["acc_b"][0].updated_ms, static_cast<std::uint64_t>(kNow));
    ASSERT_EQ(g->balances["acc_a"].size(), 1u);
    // Side A's balance came with the account read and replaces the 10,000 stored before.
    EXPECT_EQ(g->balances["acc_a"][0].available, 8000);
    EXPECT_EQ(g->balances["acc_b"].size(), 1u) << "an empty balance list keeps the stored one";
    EXPECT_EQ(g->balances["acc_b"][0].available, 10000);
    // One snapshot reads this path twice. A second fetch job would raise the number further.
    EXPECT_EQ(venue_a.requests("/fapi/v2/account").size(), 2u) << "one snapshot of side A";
    EXPECT_EQ(venue_b.requests(std::string(tolvek::kBingxPositionsPath)).size(), 1u);
}

TEST_F(PairOrderTest, ReduceOnlyLegsAreCappedToTheirPositionAndAnEmptyOneIsSkipped) {
    venue_a.on("POST", kBinanceOrder, Reply::json(kBinanceOk));
    venue_b.on("POST", kBingxOrder, Reply::json(kBingxOk));
    // Hides the free function of the same name. The update time is 0, which is fine while
    // last_order_ms is 0 too, since there is then no order the position could be older than.
    const auto position = [](std::string symbol, std::string side, double size) {
        return tolvek::PositionEntry{std::move(symbol), std::move(side), "crossed", size, 0, 0, 0, 5, 0, 0};
    };
    edit([&](EngineState& s, TabState& t) {
        t.qty_step_a = t.qty_step_b = 0.01;
        s.positions["acc_a"] = {position("BTCUSDT", "long", 0.04)};
        s.positions["acc_b"] = {position("BTC-USDT", "short", 0.5)};
    });
    // Close-only: both legs reduce; A holds less than the order.
    place(OrderDirection::a_short_b_long, true);
    ASSERT_TRUE(wait_until([&] { return !tab().is_placing && engine.trade_db->count_trades().value_or(0) == 1; }));
    const TabState t = tab();
    std::vector<std::string> texts;
    for (const auto& e : t.status_history) texts.push_back(e.text);
    // The next lines index back from the end by up to three.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "発注中...");
    // The capping is written between the start and the finish, so it stays in the history. The
    // final status still gives the pair's size of 0.1, not leg A's 0.04.
    EXPECT_EQ(texts[texts.size() - 2], "PosCheck: A qty capped 0.1000 → 0.0400 (pos=0.0400)");
    EXPECT_EQ(texts.back(), "発注完了 (size: 0.1)");
    const std::string body = venue_a.requests().at(0).body;
    // Leg A goes out with its capped quantity and the reduce-only mark.
    EXPECT_NE(body.find("side=SELL&type=MARKET&quantity=0.04&reduceOnly=true"), std::string::npos) << body;
    const std::string query = venue_b.requests().at(0).query;
    // B's short of 0.5 is larger than the order, so its leg keeps the full 0.1.
    EXPECT_NE(query.find("quantity=0.1&"), std::string::npos) << query;
    EXPECT_NE(query.find("reduceOnly=true"), std::string::npos) << query;

    // A long position of size 0 on A, A selling: leg A is skipped as a success without a request.
    venue_a.clear_requests();
    venue_b.clear_requests();
    edit([&](EngineState& s, TabState& t) {
        s.positions["acc_a"] = {position("BTCUSDT", "long", 0)};
        s.positions["acc_b"] = {};
        // These positions have update time 0. With the stamp of the first order still set, they
        // would count as stale and the order would be refused.
        t.last_order_ms = 0;
    });
    place(OrderDirection::a_short_b_long);
    ASSERT_TRUE(wait_until([&] { return !tab().is_placing && engine.trade_db->count_trades().value_or(0) == 2; }));
    EXPECT_TRUE(venue_a.requests().empty());
    EXPECT_EQ(venue_b.requests().size(), 1u);
    EXPECT_EQ(tab().status, "発注完了 (size: 0.1)");
    const auto rows = trades();
    // Picks the newest row by id, because this test now has two rows and recent_trades is not
    // relied on for their order.
    const auto latest = std::max_element(
        rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.id.value_or(0) < y.id.value_or(0); });
    ASSERT_NE(latest, rows.end());
    EXPECT_EQ(latest->result_a, "OK");
    // The skipped leg reads as a success but has no order id, and so it is not pending either. Leg
    // B is a real order and is.
    EXPECT_EQ(latest->order_id_a, "");
    EXPECT_FALSE(latest->pending_a);
    EXPECT_TRUE(latest->pending_b);
    EXPECT_EQ(latest->direction, "a_sell_b_buy");
}

TEST_F(PairOrderTest, BybitStockTermsStopEveryTabAndTheOiCapStopsThisOne) {
    venue_a.on("POST", kBinanceOrder, Reply::json(R"({"code":-4400,"msg":"open interest cap reached"})", 400));
    // Side B is a BingX account here, so the Bybit stop is found from the failure text and not
    // from the account's exchange.
    venue_b.on("POST", kBingxOrder, Reply::json(R"({"code":1,"msg":"retCode=110126 stock terms"})"));
    hook.on("POST", "/hook", Reply::json("{}"));
    edit([&](EngineState& s, TabState& t) {
        s.webhook_url = hook.url("/hook");
        t.auto_trade1_enabled = t.reverse_stop2_enabled = true;
        // A second tab that takes no part in the order. It shows how far each stop reaches: the
        // stock-terms stop switches it off as well.
        TabState other;
        other.id = 2;
        other.auto_trade2_close_only = other.reverse_stop1_enabled = true;
        s.tabs.push_back(other);
    });
    place();
    // Each of the two stops posts its own message, so two requests have to arrive.
    ASSERT_TRUE(hook.wait_for_requests(2));
    ASSERT_TRUE(wait_until([&] { return !tab().is_placing; }));
    const TabState t = tab();
    ASSERT_GE(t.status_history.size(), 2u);
    const std::string bybit =
        "BybitのStocks取引規約に同意していないため、自動売買を停止しました。Bybit公式サイトでBTC-USDTを開き、"
        "取引利用規約に同意してください。同意するまで注文は通らないため、ポジションバランスが崩れるリスクがあります。";
    // The Bybit text comes before the order's final status, so it is the last but one entry and
    // the tab ends on the both-failed text.
    EXPECT_EQ(t.status_history[t.status_history.size() - 2].text, bybit);
    EXPECT_EQ(t.status.rfind("両方失敗 | A: ", 0), 0u) << t.status;
    EXPECT_FALSE(t.auto_trade1_enabled || t.reverse_stop2_enabled);
    const TabState other = engine.state->lock()->tabs.at(1);
    EXPECT_FALSE(other.auto_trade2_close_only || other.reverse_stop1_enabled);

    // Messages in order: the open-interest stop, then the Bybit text with its mention.
    const auto posts = hook.requests();
    EXPECT_EQ(nlohmann::json::parse(posts.at(0).body).at("content"),
              "⚠️ BinAのOI上限に到達したため自動売買を停止しました（タブ: BTC）");
    // The mention is added to the message alone; the tab's history holds the text without it.
    EXPECT_EQ(nlohmann::json::parse(posts.at(1).body).at("content"), "@everyone " + bybit);
}

TEST_F(PairOrderTest, LiquidationAvoidanceErrorTextCarriesTheTabsAvoidanceStatus) {
    // Leg A fails the first time and succeeds the second, which gives one failed and one
    // successful avoidance order to compare.
    venue_a.on_sequence(
        "POST", kBinanceOrder,
        {Reply::json(R"({"code":-2019,"msg":"Margin is insufficient."})", 400), Reply::json(kBinanceOk)});
    venue_b.on("POST", kBingxOrder, Reply::json(kBingxOk));
    edit([](EngineState&, TabState& t) { t.liq_avoid_status = "⚠ 清算回避: A側"; });
    // Asks for an exact number of rows, so the same condition serves both orders.
    const auto before = [&](int n) { return engine.trade_db->count_trades().value_or(0) == n; };
    // The order is automatic and one-sided, which would count towards the abort limit; the last
    // argument marks it as liquidation avoidance and keeps it out.
    tolvek::place_pair_order(engine, 1, OrderDirection::a_long_b_short, 0, false, true, 0, true);
    ASSERT_TRUE(wait_until([&] { return !tab().is_placing && before(1); }));
    EXPECT_EQ(tab().single_side_count, 0u) << "liquidation-avoidance orders do not count";
    edit([](EngineState&, TabState& t) {
        // With no avoidance status on the tab, the second row shows the text used in its place.
        t.liq_avoid_status.clear();
        t.last_order_ms = 0;
    });
    tolvek::place_pair_order(engine, 1, OrderDirection::a_long_b_short, 0, false, true, 0, true);
    ASSERT_TRUE(wait_until([&] { return !tab().is_placing && before(2); }));
    auto rows = trades();
    // Sorting by id puts the failed order first and the successful one second.
    std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].error.find("A: "), 0u) << rows[0].error;
    // The tab's avoidance status is added behind the leg's own failure text.
    EXPECT_TRUE(rows[0].error.ends_with(" | ⚠ 清算回避: A側")) << rows[0].error;
    // Both legs succeeded, yet the error column is filled, so an avoidance order can be told apart
    // in the record.
    EXPECT_EQ(rows[1].error, "清算回避注文");
    EXPECT_TRUE(rows[1].is_auto);
}

TEST(PairExecution, LegsWithoutAVenueFailUncountedAndTheRecordKeepsRawPrices) {
    testkit::TempWorkDir work;
    testkit::TestClock clock{kNow};
    auto opened = tolvek::TradeDb::open(work.path() / "trades.db");
    ASSERT_TRUE(opened) << opened.error();
    tolvek::PairExecutionJob job;
    // The job is built by hand and needs no engine, venue or configuration: it carries the state,
    // the database and both legs itself.
    job.state = std::make_shared<tolvek::Shared<EngineState>>();
    job.trade_db = std::make_shared<tolvek::TradeDb>(std::move(*opened));
    job.tab_id = 1;
    job.tab_name = "BTC";
    // Neither account's exchange can be used for an order leg, so both fail before any request is
    // made.
    job.leg_a.account = {"a", "bitbank", "BB", {}};
    job.leg_a.symbol = "btc_jpy";
    job.leg_b.account = {"b", "nowhere", "NW", {}};
    job.leg_b.symbol = "BTCUSDT";
    job.order_size = 0.5;
    // True means that A sells and B buys, as the recorded direction below shows.
    job.direction = true;
    job.order_price_a = 101;
    job.order_price_b = 100;
    job.usdjpy_at_order = 150;
    // Set by hand, since place_pair_order normally does this; otherwise the release could not be
    // seen.
    job.state->lock()->tabs.at(0).is_placing = true;
    // The results are read right after this call, so the legs run to their end here without a
    // runtime or a wait.
    tolvek::net::run_local(tolvek::execute_pair_legs(job));

    const TabState t = job.state->lock()->tabs.at(0);
    EXPECT_FALSE(t.is_placing);
    EXPECT_EQ(t.status, "両方失敗 | A: no exchange type for account A | B: no exchange type for account B");
    EXPECT_EQ(t.last_trade_ms, 0u);
    // A leg that reached no venue says nothing about a venue's health, so no breaker counts it.
    EXPECT_TRUE(job.state->lock()->circuit_breakers.empty());
    auto rows = job.trade_db->recent_trades(10, 0);
    ASSERT_TRUE(rows && rows->size() == 1);
    const tolvek::TradeRecord& r = rows->at(0);
    EXPECT_EQ(r.direction, "a_sell_b_buy");
    // A sells at 101 and B buys at 100: (101 / 100 - 1) * 100 = 1.0. Side B's price is the divisor
    // here, as it is for the opposite direction.
    EXPECT_DOUBLE_EQ(r.order_edge_pct, 1.0);
    // Side A trades in yen, so its price of 101 is turned back into yen at the order's rate: 101 ×
    // 150 = 15150. Side B keeps its 100.
    EXPECT_DOUBLE_EQ(r.order_price_a_raw, 101 * 150.0);
    EXPECT_DOUBLE_EQ(r.order_price_b_raw, 100);
    EXPECT_EQ(r.exchange_a, "unknown");
    EXPECT_FALSE(r.pending);
    EXPECT_EQ(r.error, "A: no exchange type for account A | B: no exchange type for account B");

    // Price B 0 gives edge 0; no USD/JPY at the order leaves the yen price as it is.
    job.order_price_b = 0;
    job.usdjpy_at_order = 0;
    job.tab_id = 99;  // a tab deleted meanwhile: the record is still written
    tolvek::net::run_local(tolvek::execute_pair_legs(job));
    rows = job.trade_db->recent_trades(10, 0);
    ASSERT_TRUE(rows && rows->size() == 2);
    for (const auto& row : *rows) {
        // Skips the first row, whose price B is 100, so the checks fall on the second one without
        // relying on the row order.
        if (row.order_price_b != 0) continue;
        EXPECT_EQ(row.order_edge_pct, 0.0);
        EXPECT_EQ(row.order_price_a_raw, 101);
    }
    EXPECT_EQ(job.state->lock()->tabs.at(0).status, t.status) << "the other tab is untouched";
}

TEST(PairExecution, ErrorClassesLowerCaseTheFailureText) {
    using tolvek::OrderResponse;
    // Builds a failed response that carries just the text, which is all the two classifiers look
    // at.
    const auto fail = [](const char* text) { return OrderResponse(std::unexpect, text); };
    EXPECT_TRUE(tolvek::is_reduce_only_error(fail("ReduceOnly Order is rejected")));
    // Matches because the text holds both "reduce" and "reducing"; the next case has one without
    // the other.
    EXPECT_TRUE(tolvek::is_reduce_only_error(fail("cannot reduce: position is REDUCING")));
    EXPECT_FALSE(tolvek::is_reduce_only_error(fail("position is reducing")))
        << "\"reducing\" alone holds no \"reduce\"";
    // The word "reduce" alone is not enough either; it takes "only" or "reducing" beside it.
    EXPECT_FALSE(tolvek::is_reduce_only_error(fail("reduce the size")));
    // A successful response is not an error, whatever words its body holds.
    EXPECT_FALSE(tolvek::is_reduce_only_error(OrderResponse(nlohmann::json{{"msg", "reduce only"}})));
    EXPECT_TRUE(tolvek::is_oi_cap_error(fail("Open Interest CAP exceeded")));
    // Names open interest without the word "cap", so it does not match.
    EXPECT_FALSE(tolvek::is_oi_cap_error(fail("open interest too high")));
    EXPECT_FALSE(tolvek::is_oi_cap_error(OrderResponse(nlohmann::json("open interest cap"))));
}

TEST_F(PairOrderTest, AForcedFetchFailureIsLoggedAndTheFlagStillClears) {
    tolvek::log::Capture capture;
    // Side A is refused with 401 while side B answers. The failure must not keep B from being
    // fetched.
    venue_a.on("GET", "/fapi/v2/account", Reply::json(R"({"code":-2015,"msg":"Invalid API-key"})", 401));
    venue_b.on("GET", std::string(tolvek::kBingxBalancePath),
               Reply::json(R"({"code":0,"data":[{"asset":"USDT","equity":"77","availableMargin":"70"}]})"));
    venue_b.on("GET", std::string(tolvek::kBingxPositionsPath), Reply::json(R"({"code":0,"data":[]})"));
    // An update time of 1 is far older than the last order, so both positions count as stale.
    const tolvek::PositionEntry a{"BTCUSDT", "long", "crossed", 0.1, 65000, 0, 0, 5, 0, 1};
    const tolvek::PositionEntry b{"BTC-USDT", "short", "crossed", 0.1, 65100, 0, 0, 5, 0, 1};
    edit([&](EngineState& s, TabState& t) {
        t.last_order_ms = kNow;
        // Two misses are already counted, so the next call is the third and starts the forced
        // fetch at once.
        t.pos_check_misses = 2;
        s.positions["acc_a"] = {a};
        s.positions["acc_b"] = {b};
    });
    place();
    ASSERT_TRUE(wait_until([&] { return !tab().pos_check_pending; }));
    EXPECT_EQ(capture.count("PosCheck強制REST fetchエラー: acc_a — "), 1u);
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "PosCheck強制REST fetch成功: acc_b"));
    auto g = engine.state->lock();
    EXPECT_EQ(g->positions["acc_a"], std::vector<tolvek::PositionEntry>{a}) << "a failed fetch writes nothing";
    // An empty answer from a fetch that succeeded means there are no positions, so the stored one
    // is removed. Balances differ: an empty list leaves them as they are.
    EXPECT_TRUE(g->positions["acc_b"].empty()) << "no open position empties the list";
    ASSERT_EQ(g->balances["acc_b"].size(), 1u);
    EXPECT_EQ(g->balances["acc_b"][0].available, 70);
}

TEST_F(PairOrderTest, AForcedFetchThatCannotStartClearsTheWait) {
    // Uses the same forced thread failure as the order test, this time for the thread that would
    // fetch the positions.
    tolvek::ScopedPairOrderSettings settings({tolvek::kPairOrderRequestTimeout, true});
    edit([&](EngineState& s, TabState& t) {
        t.last_order_ms = kNow;
        // One more stale call reaches three misses and tries to start the fetch.
        t.pos_check_misses = 2;
        s.positions["acc_a"] = {{"BTCUSDT", "long", "crossed", 0.1, 65000, 0, 0, 5, 0, 1}};
    });
    place();
    const TabState t = tab();
    // A flag left set would make later calls wait for a fetch that is not running.
    EXPECT_FALSE(t.pos_check_pending);
    EXPECT_FALSE(t.is_placing);
    EXPECT_EQ(t.status.rfind("発注中止: スレッド起動失敗 — ", 0), 0u) << t.status;
    EXPECT_TRUE(venue_a.requests().empty());
}

TEST_F(PairOrderTest, ATopOfBookCapShowsTheReducedSizeWhilePlacing) {
    // Open from the start, so it holds a leg just until the other one has arrived as well.
    Latch latch(2);
    venue_a.on("POST", kBinanceOrder, latch.answer(kBinanceOk));
    venue_b.on("POST", kBingxOrder, latch.answer(kBingxOk));
    // B sells into this bid. Its top size of 0.05 is smaller than the order's 0.1, so the pair is
    // reduced to 0.05.
    edit([](EngineState&, TabState& t) { t.book_b.best_bid_size = 0.05; });
    place();
    EXPECT_EQ(tab().status, "発注中... (サイズ 0.1 → 0.0500 に縮小)");
    ASSERT_TRUE(wait_until([&] { return !tab().is_placing && engine.trade_db->count_trades().value_or(0) == 1; }));
    EXPECT_EQ(tab().status, "発注完了 (size: 0.05)");
    // The limit comes from B's book, but leg A must shrink with it, or the pair would be left
    // unbalanced.
    EXPECT_NE(venue_a.requests().at(0).body.find("quantity=0.05&"), std::string::npos);
}

TEST_F(PairOrderTest, AnUnknownTabChangesNothing) {
    // A copy of the whole state, so a status, time stamp or flag written anywhere would show in
    // the comparison.
    const EngineState before = *engine.state->lock();
    // The state has one tab, with id 1, so 77 matches none.
    tolvek::place_pair_order(engine, 77, OrderDirection::a_long_b_short, 0, false, false, 0, false);
    EXPECT_EQ(*engine.state->lock(), before);
}

}  // namespace
