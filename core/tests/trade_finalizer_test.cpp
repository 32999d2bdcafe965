/*
 * Checks the pass that completes pending trades: it asks the exchange for missing fills, stores
 * them per leg, computes edge and profit, clears the pending flag and posts one message. The
 * fixture gives each test a SQLite file, a shared engine state, a fixed clock and a fake HTTP
 * venue that plays both Binance and the webhook. A typical test inserts a row, runs a pass, then
 * compares the stored row, the requests the venue recorded and the captured log lines. The look-up
 * test needs only an engine state, and the last tests run the repeating job on its own thread to
 * check its waits and its stop.
 */
#include "engine/orders/trade_finalizer.hpp"

#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "binance_test_support.hpp"
#include "bybit/rest.hpp"
#include "config/app_config.hpp"
#include "engine/orders/trade_notify.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "sqlite/sqlite.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <stop_token>
#include <thread>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using testkit::FakeVenue;
using testkit::RecordedRequest;
using testkit::Reply;
using Clock = std::chrono::steady_clock;

// The test clock stands at this value, so a row's age is exactly what pending_row was given and
// the age limit can be tested to the millisecond.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr const char* kTradesPath = "/fapi/v1/userTrades";
// AFailedMessageIsLoggedWithoutTheWebhookAddress searches the log for the last part of this path,
// so the two have to change together.
constexpr const char* kWebhookPath = "/api/webhooks/42/t0ken-secret";

// Builds a reply holding a single fill. Prices, sizes and fees are JSON strings, and the doubled
// braces are how fmt writes a literal brace.
std::string fill_json(std::string_view price, std::string_view qty, std::string_view fee) {
    return fmt::format(R"([{{"price":"{}","qty":"{}","commission":"{}","commissionAsset":"USDT"}}])", price, qty, fee);
}

// The label is copied from a.id and not from the parameter, which has already been moved from at
// that point.
AccountCredentials account(std::string id, std::string exchange, std::string key) {
    AccountCredentials a;
    a.id = std::move(id);
    a.exchange = std::move(exchange);
    a.label = a.id;
    a.fields = {{"api_key", std::move(key)}, {"secret_key", "secret"}};
    return a;
}

// Shared set-up for the pass and job tests. By default both legs of pending_row are filled at once
// and the webhook accepts the message, so a test changes only the part it is about.
class Finalizer : public ::testing::Test {
protected:
    void SetUp() override {
        // The C library picks up a changed TZ through tzset, and the tz member has set the
        // variable before SetUp runs.
        tzset();
        auto opened = TradeDb::open(work.path() / "trades.db");
        ASSERT_TRUE(opened) << opened.error();
        db = std::make_shared<TradeDb>(std::move(*opened));
        {
            // The inner block limits the guard's life, so the state is unlocked again before the
            // rest of the set-up runs.
            auto guard = state->lock();
            // The two accounts share an exchange but have different keys, so the key header of a
            // recorded query shows which account was used.
            guard->credentials.put_account(account("acc-a", "binance_perp", "key-a"));
            guard->credentials.put_account(account("acc-b", "binance_perp", "key-b"));
            // The expected yen amounts follow from this rate: 0.425 USDT * 150 = 63.75 JPY.
            guard->usdjpy_rate = 150;
            guard->usdtwd_rate = 32;
            guard->webhook_url = venue.url(kWebhookPath);
        }
        venue.on("POST", kWebhookPath, Reply::text("", 204));
        answer_fills({{"11", Reply::json(fill_json("100", "0.5", "0.025"))},
                      {"12", Reply::json(fill_json("101", "0.5", "0.05"))}});
    }
    void TearDown() override {
        // Ends the transfers while the venue, the state and the database still exist, since
        // members are destroyed only after TearDown has returned.
        net::shutdown_http_transfers();
        tzset();
    }

    // Answers fill queries by order id; an order not listed has no fills yet.
    void answer_fills(std::map<std::string, Reply> by_order) {
        // The handler owns the map, because it runs long after this call has returned. A query
        // without an orderId gets the empty list too. Tests call this again after SetUp to replace
        // the default answers.
        venue.on("GET", kTradesPath, [by_order = std::move(by_order)](const RecordedRequest& r) {
            const auto id = binance_test::param(r.query, "orderId");
            auto it = id ? by_order.find(*id) : by_order.end();
            return it == by_order.end() ? Reply::json("[]") : it->second;
        });
    }

    // A bought and B sold, 0.5 BTC each on Binance USD-M, both legs pending, recorded `age_ms` ago.
    static TradeRecord pending_row(std::int64_t age_ms = 1000) {
        TradeRecord t;
        t.timestamp_ms = kNow - age_ms;
        t.tab_name = "BTC";
        t.symbol_a = "BTCUSDT";
        t.symbol_b = "BTCUSDT";
        t.exchange_a = "binance_perp";
        t.exchange_b = "binance_perp";
        t.product_type_a = "USDT-FUTURES";
        t.product_type_b = "USDT-FUTURES";
        t.direction = "a_buy_b_sell";
        t.order_size = 0.5;
        t.order_price_a = 100;
        t.order_price_b = 101;
        t.order_price_a_raw = 100;
        t.order_price_b_raw = 101;
        // Buying at 100 and selling at 101 gives (1 - 100/101) * 100 = 0.990099, shown as 0.9901%
        // in the log.
        t.order_edge_pct = (1 - 100.0 / 101.0) * 100;
        t.result_a = "OK";
        t.result_b = "OK";
        t.pending = true;
        t.pending_a = true;
        t.pending_b = true;
        t.order_id_a = "11";
        t.order_id_b = "12";
        t.account_id_a = "acc-a";
        t.account_id_b = "acc-b";
        return t;
    }
    // Leg A already stored (0.5 at 100, fee 0.025 USDT).
    static TradeRecord with_fill_a(TradeRecord t) {
        t.pending_a = false;
        t.fill_size_a = 0.5;
        t.fill_price_a = 100;
        t.fee_a = 0.025;
        t.fee_currency_a = "USDT";
        return t;
    }

    // EXPECT is used because ASSERT needs a function returning void. After a failed insert the
    // test goes on with id 0.
    std::int64_t insert(const TradeRecord& t) {
        auto id = db->insert_trade(t);
        EXPECT_TRUE(id) << id.error();
        return id.value_or(0);
    }
    // Reads the row back from the database, so tests see what was stored and not what a pass held
    // in memory. It looks among the 100 latest trades; a missing id fails the test and yields a
    // default record.
    TradeRecord row(std::int64_t id) {
        auto rows = db->recent_trades(100, 0);
        EXPECT_TRUE(rows) << rows.error();
        for (TradeRecord& t : rows.value_or(std::vector<TradeRecord>{}))
            if (t.id == id) return t;
        ADD_FAILURE() << "no trade " << id;
        return {};
    }
    // Runs one pass to its end on the test's behalf, so rows, requests and log lines can be
    // checked as soon as it returns.
    void pass() { net::run_local(finalize_pending_trades(state, db)); }

    // Lists the order ids in the order the queries were recorded, which shows both which legs were
    // asked and which came first. A query without an orderId makes value() throw and so fails the
    // test.
    std::vector<std::string> fill_order_ids() const {
        std::vector<std::string> ids;
        for (const auto& r : venue.requests(kTradesPath))
            ids.push_back(binance_test::param(r.query, "orderId").value());
        return ids;
    }
    std::vector<std::string> posts() const {
        std::vector<std::string> texts;
        for (const auto& r : venue.requests(kWebhookPath))
            texts.push_back(nlohmann::json::parse(r.body).at("content").get<std::string>());
        return texts;
    }
    // Opens a second connection to the same file to run SQL such as triggers or a table drop. A
    // failed ASSERT here only leaves this helper; the calling test continues.
    void exec_sql(const std::string& sql) {
        auto other = sqlite::Database::open((work.path() / "trades.db").string());
        ASSERT_TRUE(other) << other.error();
        auto done = other->exec(sql);
        ASSERT_TRUE(done) << done.error();
    }

    // Members are destroyed in reverse order, so the fixture lets go of the database before the
    // directory that holds its file goes away.
    testkit::TempWorkDir work;
    testkit::ScopedEnv tz{"TZ", "UTC"};
    testkit::TestClock clock{kNow};
    FakeVenue venue;
    // Sends the USD-M queries to the fake venue for as long as the fixture lives.
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.http_url()};
    // Every query and message of a pass may take the long event wait: one that is answered at
    // once is never given up on a loaded machine. The tests of the time-out set their own.
    ScopedTradeFinalizerTimings timings{{20ms, 20ms, kTradeForceFinalizeAge, testkit::kEventWait}};
    EngineStateHandle state = std::make_shared<Shared<EngineState>>();
    std::shared_ptr<TradeDb> db;
};

// Looks for the exact text and returns records.size() when there is none. A caller therefore has
// to compare the result with the size before using it as an index.
std::size_t index_of(const std::vector<log::Record>& records, std::string_view text) {
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].text == text) return i;
    return records.size();
}

// Gross profit is 0.5 * (101 - 100) = 0.5 and the fees are 0.025 + 0.05 = 0.075, which leaves
// 0.425 USDT. Both legs filled the same size, so the hedged pair and the whole-fill pair are equal
// here.
TEST_F(Finalizer, OnePassCollectsBothLegsFinalizesAndAnnounces) {
    const std::int64_t id = insert(pending_row());
    // The expected log texts below name trade 1, so the id has to be that.
    ASSERT_EQ(id, 1);
    log::Capture capture;
    pass();

    const auto records = capture.records();
    const std::size_t fill_a = index_of(records, "Fill A updated for trade 1: price=100 size=0.5 fee=0.025 USDT");
    const std::size_t fill_b = index_of(records, "Fill B updated for trade 1: price=101 size=0.5 fee=0.05 USDT");
    const std::size_t done = index_of(records, "Trade 1 finalized: edge=0.9901% pnl_usdt=0.4250 pnl_jpy=64");
    // A text that was not found has index records.size(). With done below the size and fill_a <
    // fill_b < done, all three lines are known to exist and to be in order.
    ASSERT_LT(done, records.size());
    EXPECT_LT(fill_a, fill_b);
    EXPECT_LT(fill_b, done);
    EXPECT_EQ(records[fill_a].level, log::Level::info);
    EXPECT_EQ(records[done].level, log::Level::info);
    EXPECT_EQ(records[done].target, "tolvek_core::engine");

    const TradeRecord t = row(id);
    EXPECT_FALSE(t.pending);
    EXPECT_FALSE(t.pending_a);
    EXPECT_FALSE(t.pending_b);
    EXPECT_EQ(t.fill_size_a, 0.5);
    EXPECT_EQ(t.fill_price_a, 100);
    EXPECT_EQ(t.fee_a, 0.025);
    EXPECT_EQ(t.fee_currency_a, "USDT");
    EXPECT_EQ(t.fill_price_b, 101);
    EXPECT_EQ(t.fee_b, 0.05);
    EXPECT_NEAR(t.fill_edge_pct, (1 - 100.0 / 101.0) * 100, 1e-9);
    EXPECT_NEAR(t.pnl_usdt, 0.425, 1e-9);
    EXPECT_NEAR(t.pnl_jpy, 63.75, 1e-7);
    EXPECT_NEAR(t.pnl_usdt_all, 0.425, 1e-9);
    EXPECT_NEAR(t.pnl_jpy_all, 63.75, 1e-7);

    // Each leg asked with its own account's key, A before B.
    const auto asked = venue.requests(kTradesPath);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(binance_test::param(asked[0].query, "orderId"), "11");
    EXPECT_EQ(asked[0].headers.get("X-MBX-APIKEY"), "key-a");
    EXPECT_EQ(binance_test::param(asked[1].query, "orderId"), "12");
    EXPECT_EQ(asked[1].headers.get("X-MBX-APIKEY"), "key-b");

    // One message, built from the finalized row with the whole-fill pair (the default mode).
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], format_trade_notification(t, t.pnl_usdt_all, t.pnl_jpy_all, 150, 32));

    // Nothing is pending any more: the next pass asks and sends nothing.
    pass();
    // Two fill queries and one message from the first pass; the second pass added nothing.
    EXPECT_EQ(venue.requests().size(), 3u);
}

TEST_F(Finalizer, TheConfiguredModeChoosesTheProfitPairOfTheMessage) {
    // B filled 0.6: hedged over 0.5 gives 0.425, the whole fills 60.6 - 50 - 0.085 = 10.515.
    answer_fills(
        {{"11", Reply::json(fill_json("100", "0.5", "0.025"))}, {"12", Reply::json(fill_json("101", "0.6", "0.06"))}});
    // The case without a file has to come first, because the later ones leave their file in place
    // for the next round. The last case shows that the mode is case-sensitive: an unknown spelling
    // gives the whole-fill figure.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "【損益】 10.515000 USD"},
        {R"({"pnl_calc_mode":"all"})", "【損益】 10.515000 USD"},
        {R"({"pnl_calc_mode":"hedged"})", "【損益】 0.425000 USD"},
        {R"({"pnl_calc_mode":"HEDGED"})", "【損益】 10.515000 USD"},
    };
    for (const auto& [file, shown] : cases) {
        if (file) testkit::write_file(work.path() / std::string(kConfigFileName), *file);
        // Without this, posts() would also return the messages of the earlier rounds.
        venue.clear_requests();
        log::Capture capture;
        const std::int64_t id = insert(pending_row());
        pass();
        const auto sent = posts();
        ASSERT_EQ(sent.size(), 1u) << file.value_or("no file");
        EXPECT_NE(sent[0].find(shown), std::string::npos) << sent[0];
        // The log line always shows the hedged pair.
        EXPECT_TRUE(capture.contains(fmt::format("Trade {} finalized: edge=0.9901% pnl_usdt=0.4250 pnl_jpy=64", id)));
    }
}

TEST_F(Finalizer, ATradeOlderThanTheLimitIsFinalizedWithWhatItHolds) {
    // One millisecond over the limit of 300 seconds. The log line shows whole seconds, hence 300s.
    const std::int64_t id = insert(with_fill_a(pending_row(300'001)));
    log::Capture capture;
    pass();
    EXPECT_TRUE(capture.contains(log::Level::warn, "Trade 1 pending for 300s, force-finalizing with available data"));
    EXPECT_TRUE(venue.requests().empty());  // no fill query, no message

    const TradeRecord t = row(id);
    EXPECT_FALSE(t.pending);
    // The leg's flag is cleared although no fill for it ever came, so later passes leave the trade
    // alone.
    EXPECT_FALSE(t.pending_b);
    EXPECT_EQ(t.fill_edge_pct, 0);  // no B price
    EXPECT_EQ(t.pnl_usdt, 0);       // nothing matched
    // Only the bought leg counts: -(0.5 * 100) - 0.025 = -50.025.
    EXPECT_NEAR(t.pnl_usdt_all, -50.025, 1e-9);
    EXPECT_NEAR(t.pnl_jpy_all, -50.025 * 150, 1e-7);
}

// The age limit is exclusive: 300,000 ms still takes the normal path, while the test above shows
// 300,001 ms being forced.
TEST_F(Finalizer, OnlyTheLegStillPendingIsAskedAndTheTradeEndsInThatPass) {
    // Exactly at the limit, and recorded "in the future": both handled normally.
    for (std::int64_t age : {std::int64_t{300'000}, std::int64_t{-5'000}}) {
        venue.clear_requests();
        const std::int64_t id = insert(with_fill_a(pending_row(age)));
        pass();
        // Leg A's fill is already stored, so order 11 must not be queried again.
        EXPECT_EQ(fill_order_ids(), std::vector<std::string>{"12"}) << age;
        const TradeRecord t = row(id);
        EXPECT_FALSE(t.pending) << age;
        EXPECT_NEAR(t.pnl_usdt, 0.425, 1e-9) << age;
        EXPECT_EQ(posts().size(), 1u) << age;
    }
}

TEST_F(Finalizer, NothingFilledYetWritesNothingAndIsAskedAgain) {
    answer_fills({});
    const TradeRecord inserted = pending_row();
    const std::int64_t id = insert(inserted);
    log::Capture capture;
    pass();
    EXPECT_TRUE(capture.contains(log::Level::debug,
                                 "Fill A empty for trade 1 (oid=11, ex=binance_perp, pt=USDT-FUTURES), will retry"));
    EXPECT_TRUE(capture.contains(log::Level::debug,
                                 "Fill B empty for trade 1 (oid=12, ex=binance_perp, pt=USDT-FUTURES), will retry"));
    // The id is the one field the insert adds. Comparing whole records then proves that the pass
    // changed no column, including those this test does not name.
    TradeRecord expected = inserted;
    expected.id = id;
    EXPECT_EQ(row(id), expected);

    pass();
    EXPECT_EQ(fill_order_ids(), (std::vector<std::string>{"11", "12", "11", "12"}));
    EXPECT_EQ(row(id), expected);
    EXPECT_TRUE(posts().empty());
}

TEST_F(Finalizer, ARefusedFinalizeIsRetriedAndAnnouncedOnce) {
    // The row in refuse_finalize works as a switch: while it exists, an update that sets pending
    // to 0 is aborted. Updates that store a leg's fill still go through, so the legs complete and
    // only the last step fails.
    exec_sql(R"(CREATE TABLE refuse_finalize (x INTEGER);
                INSERT INTO refuse_finalize VALUES (1);
                CREATE TRIGGER refuse_finalize_trigger BEFORE UPDATE OF pending ON trades
                WHEN NEW.pending = 0 AND EXISTS (SELECT 1 FROM refuse_finalize)
                BEGIN SELECT RAISE(ABORT, 'finalize refused'); END;)");
    const std::int64_t id = insert(pending_row());
    log::Capture capture;
    pass();
    EXPECT_TRUE(capture.contains(log::Level::warn, "Failed to finalize trade 1: "));
    EXPECT_TRUE(capture.contains("finalize refused"));
    EXPECT_FALSE(capture.contains("Trade 1 finalized"));
    EXPECT_TRUE(row(id).pending);
    // The fill was stored before the finalize failed and is kept, which is why the next pass can
    // finish without asking the exchange.
    EXPECT_FALSE(row(id).pending_a);
    EXPECT_TRUE(posts().empty());

    // Removes the switch row, so the trigger's condition no longer holds and the next pass can
    // finalize.
    exec_sql("DELETE FROM refuse_finalize;");
    pass();
    EXPECT_FALSE(row(id).pending);
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(fill_order_ids().size(), 2u);  // the legs were not asked again

    pass();
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(Finalizer, ARefusedFillUpdateKeepsTheLegPending) {
    // Fires only for statements that set pending_a, so leg B's update is not affected. The pass
    // has to carry on to B after A's failure and still leave the trade pending.
    exec_sql(R"(CREATE TRIGGER refuse_fill BEFORE UPDATE OF pending_a ON trades
                BEGIN SELECT RAISE(ABORT, 'fill refused'); END;)");
    const std::int64_t id = insert(pending_row());
    log::Capture capture;
    pass();
    EXPECT_TRUE(capture.contains(log::Level::warn, "Failed to update fill A for trade 1: "));
    EXPECT_TRUE(capture.contains("Fill B updated for trade 1"));
    EXPECT_TRUE(row(id).pending_a);
    EXPECT_TRUE(row(id).pending);
    EXPECT_TRUE(posts().empty());
}

TEST_F(Finalizer, AFillQueryThatNeverEndsTimesOutAndTheNextTradeIsHandled) {
    // Order 11 belongs to the first trade's leg A and is never answered. The other orders are
    // answered at once, so anything held up beyond the time-out is due to that one query.
    answer_fills({{"11", Reply::no_answer()},
                  {"12", Reply::json(fill_json("101", "0.5", "0.05"))},
                  {"21", Reply::json(fill_json("100", "0.5", "0.025"))},
                  {"22", Reply::json(fill_json("101", "0.5", "0.05"))}});
    const std::int64_t first = insert(pending_row());
    TradeRecord second_row = pending_row();
    // The second trade needs order ids of its own, because the venue chooses its answer by order
    // id.
    second_row.order_id_a = "21";
    second_row.order_id_b = "22";
    const std::int64_t second = insert(second_row);

    // Without the pass's own 400 ms time-out the query would wait for the client's hour.
    ScopedTradeFinalizerTimings short_queries{{20ms, 20ms, kTradeForceFinalizeAge, 400ms}};
    const net::ScopedHttpDefaultTimeouts defaults({10s, 1h});
    log::Capture capture;
    // The time-out is the pass's one for every query, so on a loaded machine an answered query
    // may run out of it too and its leg waits for the next pass: passes repeat until the second
    // trade is finalized and the first one's B leg is in. Every pass has to end by itself.
    const auto settled = [&] { return !row(second).pending && !row(first).pending_b; };
    const auto until = Clock::now() + testkit::kEventWait;
    int passes = 0;
    do {
        const auto started = Clock::now();
        // The pass runs on another thread so that this one can stop waiting for it if the time-out
        // does not work.
        auto passing = std::async(std::launch::async, [this] { pass(); });
        const bool ended = passing.wait_for(testkit::kEventWait) == std::future_status::ready;
        // A stuck pass has to be ended before leaving the test: both get() and the destructor of a
        // std::async future wait for the thread.
        if (!ended) net::shutdown_http_transfers();
        passing.get();
        ASSERT_TRUE(ended) << "the fill query did not time out";
        // Order 11 stays pending and is asked in each pass, so no pass can be shorter than one
        // full time-out.
        EXPECT_GE(Clock::now() - started, 400ms);
        ++passes;
    } while (!settled() && Clock::now() < until);
    ASSERT_TRUE(settled()) << "after " << passes << " passes";
    EXPECT_TRUE(capture.contains(log::Level::warn, "Pending fill A retry failed for trade 1: "));
    EXPECT_TRUE(capture.contains("timed out"));
    EXPECT_TRUE(row(first).pending_a);
    EXPECT_FALSE(row(first).pending_b);
    EXPECT_TRUE(row(first).pending);
    EXPECT_FALSE(row(second).pending);
    // Only the second trade was finalized, so only that one is announced, however many passes it
    // took.
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(Finalizer, PassesWithoutWorkOrWithoutAWebhook) {
    // An empty list: not a single connection.
    pass();
    // Counts connections and not requests, so even a connection opened without a request would
    // fail the test.
    EXPECT_EQ(venue.connections(), 0u);

    // No webhook: finalized and logged, the configuration is not even read, nothing is sent.
    testkit::write_file(work.path() / std::string(kConfigFileName), "{ not json");
    state->lock()->webhook_url.clear();
    const std::int64_t id = insert(pending_row());
    log::Capture capture;
    pass();
    EXPECT_FALSE(row(id).pending);
    EXPECT_TRUE(capture.contains("Trade 1 finalized"));
    EXPECT_FALSE(capture.contains("[config]"));
    EXPECT_TRUE(posts().empty());
}

TEST_F(Finalizer, AFailedMessageIsLoggedWithoutTheWebhookAddress) {
    // Replaces the 204 answer from SetUp with a refusal. The reply's text ends up in the log line.
    venue.on("POST", kWebhookPath, Reply::text("nope", 404));
    const std::int64_t id = insert(pending_row());
    log::Capture capture;
    pass();
    EXPECT_TRUE(capture.contains(log::Level::warn, "Discord webhook error: Discord webhook failed: nope"));
    // A failed message does not undo the finalize: the row is already stored as done.
    EXPECT_FALSE(row(id).pending);
    EXPECT_EQ(posts().size(), 1u);  // no retry
    // Checks each record at each level, not just the warning, because the address must not appear
    // anywhere in the log.
    for (const auto& r : capture.records()) EXPECT_EQ(r.text.find("t0ken-secret"), std::string::npos) << r.text;
}

// Leg B is the only open leg in these cases and cannot be queried, so the pass has to skip it
// without a request, a log line or a change to the row.
TEST_F(Finalizer, LegsThatCannotBeAskedWaitSilently) {
    struct Case {
        std::string what;
        std::string exchange_b;
        std::string account_id_b;
        std::string order_id_b;
    };
    // Each case breaks one step of the look-up: the order id, the exchange id, then the account.
    // In the last one neither the id "gone" nor any account of the exchange "okx" is in the store.
    const std::vector<Case> cases = {
        {"empty order id", "binance_perp", "acc-b", ""},
        {"no venue of that id", "binance_usdm", "acc-b", "12"},
        {"no account of that exchange", "okx", "gone", "12"},
    };
    for (const Case& c : cases) {
        TradeRecord t = with_fill_a(pending_row());
        t.exchange_b = c.exchange_b;
        t.account_id_b = c.account_id_b;
        t.order_id_b = c.order_id_b;
        const std::int64_t id = insert(t);
        log::Capture capture;
        pass();
        EXPECT_TRUE(venue.requests().empty()) << c.what;
        EXPECT_TRUE(capture.records().empty()) << c.what;
        EXPECT_TRUE(row(id).pending_b) << c.what;
        EXPECT_TRUE(row(id).pending) << c.what;
        // Left pending, this row would be picked up again by the passes of the following cases.
        ASSERT_TRUE(db->finalize_trade(id, 0, 0, 0, 0, 0));  // out of the way of the next case
    }
}

// Leg B normally uses key-b, so seeing key-a shows that the fallback took the first account of the
// exchange and not the row's usual one.
TEST_F(Finalizer, ALegWithoutItsAccountUsesAnAccountOfTheSameExchange) {
    for (std::string account_id : {"", "removed-account"}) {
        venue.clear_requests();
        TradeRecord t = with_fill_a(pending_row());
        t.account_id_b = account_id;
        const std::int64_t id = insert(t);
        pass();
        const auto asked = venue.requests(kTradesPath);
        ASSERT_EQ(asked.size(), 1u) << account_id;
        EXPECT_EQ(asked[0].headers.get("X-MBX-APIKEY"), "key-a");  // the first binance_perp account
        EXPECT_FALSE(row(id).pending) << account_id;
    }
}

TEST_F(Finalizer, AFailedFillQueryKeepsItsLegPending) {
    net::endpoints::ScopedOverride bybit{kBybitRestEndpoint, venue.http_url()};
    // The failure is carried by retCode in the JSON body, and the message expected below is built
    // from that code and retMsg.
    venue.on("GET", "/v5/execution/list", Reply::json(R"({"retCode":10001,"retMsg":"params error"})"));
    state->lock()->credentials.put_account(account("acc-y", "bybit", "key-y"));
    TradeRecord t = with_fill_a(pending_row());
    t.exchange_b = "bybit";
    t.account_id_b = "acc-y";
    const std::int64_t id = insert(t);
    log::Capture capture;
    pass();
    EXPECT_TRUE(capture.contains(
        log::Level::warn,
        "Pending fill B retry failed for trade 1: Bybit API error: retCode=10001 retMsg=params error"));
    EXPECT_TRUE(row(id).pending_b);
}

TEST_F(Finalizer, AnUnreadablePendingListEndsThePass) {
    insert(pending_row());
    // With the table gone the list of pending trades cannot be read. The pass must log that and
    // return before it contacts the exchange.
    exec_sql("DROP TABLE trades;");
    log::Capture capture;
    pass();
    EXPECT_TRUE(capture.contains(log::Level::warn, "Failed to get pending trades: "));
    EXPECT_EQ(venue.connections(), 0u);
}

// ---- account and session look-up ----

TEST(FinalizerLookups, AccountAndGrvtSessionRules) {
    EngineState s;
    // g2 is added before g1 on purpose: the fallback below still returns g1, so the order is the
    // table's and not that of insertion.
    s.credentials.put_account(account("g2", "grvt", "k"));
    s.credentials.put_account(account("g1", "grvt", "k"));
    s.credentials.put_account(account("b1", "bybit", "k"));
    s.grvt_sessions = {{"g1", "session-1"}, {"g2", "session-2"}};

    // The exchange argument matters only when the id is not found: this call names bybit and still
    // gets the grvt account.
    EXPECT_EQ(find_account_credentials(s, "g2", "bybit").value().id, "g2");  // an id the store holds wins
    EXPECT_EQ(find_account_credentials(s, "", "bybit").value().id, "b1");
    EXPECT_EQ(find_account_credentials(s, "gone", "grvt").value().id, "g1");  // first in table order
    EXPECT_EQ(find_account_credentials(s, "gone", "okx"), std::nullopt);
    EXPECT_EQ(find_account_credentials(s, "", ""), std::nullopt);

    EXPECT_EQ(find_grvt_session(s, "g2", "grvt"), "session-2");
    EXPECT_EQ(find_grvt_session(s, "", "grvt"), "session-1");
    EXPECT_EQ(find_grvt_session(s, "gone", "grvt"), "");  // no fallback for a named account
    EXPECT_EQ(find_grvt_session(s, "g2", "bybit"), "");
    // With no id the session of the first grvt account, g1, is used. Once that is erased the
    // result is empty, although g2 still has a session.
    s.grvt_sessions.erase("g1");
    EXPECT_EQ(find_grvt_session(s, "", "grvt"), "");
}

// ---- the job ----

// Joins the job's thread; false when it did not end within the long event wait after the stop (the
// thread is then left to the runtime's stop).
bool joined_after_stop(std::thread& job) {
    auto joined = std::async(std::launch::async, [&] { job.join(); });
    return joined.wait_for(testkit::kEventWait) == std::future_status::ready;
}

TEST_F(Finalizer, TheJobWaitsFirstRepeatsAfterEachPassAndStopsAtOnce) {
    ScopedTradeFinalizerTimings slow{{150ms, 100ms, kTradeForceFinalizeAge, 400ms}};
    answer_fills({});  // nothing filled: every pass asks both legs again
    insert(pending_row());
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    const auto started = Clock::now();
    std::thread job([&] { run_trade_finalizer(runtime, state, db, stop.get_token()); });
    // A pass with both legs open sends two queries, so four requests mean that two passes have
    // asked.
    const bool two_passes = venue.wait_for_requests(4);
    stop.request_stop();
    EXPECT_TRUE(joined_after_stop(job));
    runtime->stop();

    // Checked after the job and the runtime have stopped, so that a failure does not skip the
    // stop. It also guards the indexes up to 2 used below.
    ASSERT_TRUE(two_passes);
    const auto requests = venue.requests(kTradesPath);
    // The start time was taken before the thread was created, so the first query cannot come
    // sooner than the initial wait.
    EXPECT_GE(requests[0].arrived - started, 150ms);
    // Request 1 is leg B of the first pass and request 2 is leg A of the second, so the gap
    // between them contains the wait between passes.
    EXPECT_GE(requests[2].arrived - requests[1].arrived, 100ms);
}

TEST_F(Finalizer, TheStopEndsTheWaitBetweenPasses) {
    // An hour between passes: once the first pass asked both legs, only the stop ends the job.
    ScopedTradeFinalizerTimings waits{{10ms, 1h, kTradeForceFinalizeAge, 400ms}};
    answer_fills({});
    insert(pending_row());
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::thread job([&] { run_trade_finalizer(runtime, state, db, stop.get_token()); });
    ASSERT_TRUE(venue.wait_for_requests(2));
    stop.request_stop();
    EXPECT_TRUE(joined_after_stop(job));
    runtime->stop();
    // Still the first pass's two queries: the stop ended the wait without starting another pass.
    EXPECT_EQ(venue.requests(kTradesPath).size(), 2u);
}

TEST_F(Finalizer, AStopEndsTheJobInTheMiddleOfAQueryAndNothingIsWrittenAfter) {
    // An hour for the query: only the stop ends the job within the wait.
    ScopedTradeFinalizerTimings waits{{10ms, 10ms, kTradeForceFinalizeAge, 1h}};
    // Leg A's query hangs, so the stop arrives while the pass is in the middle of it and before
    // leg B has been asked.
    answer_fills({{"11", Reply::no_answer()}});
    const std::int64_t id = insert(pending_row());
    auto runtime = std::make_shared<net::Runtime>(2);
    std::stop_source stop;
    std::thread job([&] { run_trade_finalizer(runtime, state, db, stop.get_token()); });
    ASSERT_TRUE(venue.wait_for_requests(1));
    stop.request_stop();
    EXPECT_TRUE(joined_after_stop(job));

    // The abandoned pass sees its query fail and stops without asking or writing more. The pass
    // holds the database until it ends: once the test's handle is the only one left, the pass is
    // over and everything it would have asked or written has happened.
    answer_fills({});
    // Makes the hanging query fail, which lets the abandoned pass run to its end. The answers were
    // reset just before, so a further query would be answered and would show up in the count
    // below.
    net::shutdown_http_transfers();
    const auto until = Clock::now() + testkit::kEventWait;
    while (db.use_count() > 1 && Clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(db.use_count(), 1) << "the abandoned pass did not end";
    runtime->stop();
    // The single query is leg A's. Leg B was never asked, although the pass resumed after its
    // query had failed.
    EXPECT_EQ(venue.requests(kTradesPath).size(), 1u);
    EXPECT_TRUE(row(id).pending);
    EXPECT_TRUE(row(id).pending_a);
}

}  // namespace
