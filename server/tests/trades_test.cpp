// GET /api/trades and GET /api/spread-history through the route table on a started engine with a
// real trades.db.
#include "api/trades.hpp"
#include "engine_app_fixture.hpp"

#include "base/clock.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {

using json = nlohmann::json;
using server_test::EngineApp;
using tolvek::TradeRecord;

// Rows go straight into the running engine's own trade database and come back through the HTTP
// route, so each test covers storage, query and JSON output together.
struct TradeLog : EngineApp {
    tolvek::TradeDb& db() { return *engine.trade_db; }
    // A failed insert is reported but does not stop the test; the id is then 0. The error text is
    // read only in that failure branch.
    std::int64_t insert(TradeRecord t) {
        auto id = db().insert_trade(t);
        EXPECT_TRUE(id) << id.error();
        return id.value_or(0);
    }
    // Yen amounts are fixed at 150 times the USDT ones, so the yen totals expected further down
    // follow directly: 30.0 gives 4500.0 and 3.5 gives 525.0.
    static TradeRecord trade(std::int64_t ts, double pnl_usdt = 0, double pnl_usdt_all = 0, bool pending = false) {
        TradeRecord t;
        t.timestamp_ms = ts;
        t.tab_name = "tab";
        t.exchange_a = "bybit";
        t.symbol_a = "ETHUSDT";
        t.direction = "a_buy_b_sell";
        t.pnl_usdt = pnl_usdt;
        t.pnl_jpy = pnl_usdt * 150;
        t.pnl_usdt_all = pnl_usdt_all;
        t.pnl_jpy_all = pnl_usdt_all * 150;
        t.pending = pending;
        return t;
    }
    // The status check is not fatal, so the body of a refused request still reaches the parser,
    // which throws if it is not JSON.
    json get(const std::string& target) {
        const auto r = send("GET", target);
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        return json::parse(r.body);
    }
};

TEST_F(TradeLog, AnEmptyTableAnswersZeroTotals) {
    const auto r = send("GET", "/api/trades");
    ASSERT_EQ(r.status, 200);
    // Comparing the raw text also pins the key order and the "0.0" form of the sums, which a
    // comparison of parsed JSON would not notice.
    EXPECT_EQ(r.body, R"({"total":0,"total_pnl_jpy":0.0,"total_pnl_usdt":0.0,"trades":[]})");
}

TEST_F(TradeLog, LimitAndOffsetAreClampedAndTotalCountsEveryRow) {
    for (int i = 0; i < 5; ++i) insert(trade(1000 + i));
    struct Case {
        std::string query;
        std::vector<std::int64_t> times;
    };
    // Rows come newest first. A limit below 1 is raised to 1 and a negative offset counts as 0.
    // With limit=2 and offset=1 the row 1004 is skipped, leaving 1003 and 1002. An offset past the
    // end gives an empty list, and an unknown parameter is ignored.
    for (const Case& c : std::vector<Case>{
             {"", {1004, 1003, 1002, 1001, 1000}},
             {"?limit=0", {1004}},
             {"?limit=1", {1004}},
             {"?limit=-3", {1004}},
             {"?limit=2&offset=1", {1003, 1002}},
             {"?offset=-5&limit=2", {1004, 1003}},
             {"?offset=9", {}},
             {"?limit=500000&other=x", {1004, 1003, 1002, 1001, 1000}},
         }) {
        const json body = get("/api/trades" + c.query);
        std::vector<std::int64_t> times;
        for (const json& t : body.at("trades")) times.push_back(t.at("timestamp_ms"));
        EXPECT_EQ(times, c.times) << c.query;
        // The total ignores paging: it stays 5 even when offset=9 returns no rows.
        EXPECT_EQ(body.at("total"), 5) << c.query;
    }
    // Five rows cannot show the upper bound, so the clamp is called directly: 500000 comes down to
    // 100000, while 100000 itself is still allowed.
    EXPECT_EQ(tolvek::trade_log_limit(500000), 100000);
    EXPECT_EQ(tolvek::trade_log_limit(100000), 100000);
    EXPECT_EQ(tolvek::trade_log_limit(2), 2);
}

TEST_F(TradeLog, QueriesThatAreNotTwoIntegersAreRefused) {
    // Text, a fraction and a repeated key are each refused, unlike a mere out-of-range integer,
    // which is clamped.
    for (const char* q : {"?limit=abc", "?offset=1.5", "?limit=1&limit=2"}) {
        const auto r = send("GET", std::string("/api/trades") + q);
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
}

TEST_F(TradeLog, SumsLeaveOutPendingRowsAndFollowTheProfitMode) {
    insert(trade(1, 1.5, 10.0));
    insert(trade(2, 2.0, 20.0));
    // The pending amounts are large so that a leak would show: the sums would be 103.5 or 1030
    // instead of 3.5 or 30.
    insert(trade(3, 100.0, 1000.0, /*pending=*/true));
    struct Case {
        const char* config;
        double usdt;
        double jpy;
    };
    // The mode is matched with its letter case: "ALL" gives the same sums as "hedged". A config
    // without the key behaves as "all".
    for (const Case& c :
         {Case{R"({"pnl_calc_mode":"all"})", 30.0, 4500.0}, Case{R"({"pnl_calc_mode":"hedged"})", 3.5, 525.0},
          Case{R"({"pnl_calc_mode":"ALL"})", 3.5, 525.0}, Case{"{}", 30.0, 4500.0}}) {
        // The file is rewritten between requests to the same engine, so the sums must follow the
        // new setting without a restart.
        testkit::write_file(work.path() / "tolvek_config.json", c.config);
        const json body = get("/api/trades");
        // Pending rows are left out of the sums only; they are still counted and listed.
        EXPECT_EQ(body.at("total"), 3) << c.config;
        EXPECT_DOUBLE_EQ(body.at("total_pnl_usdt"), c.usdt) << c.config;
        EXPECT_DOUBLE_EQ(body.at("total_pnl_jpy"), c.jpy) << c.config;
        EXPECT_EQ(body.at("trades").size(), 3u);
    }
}

TEST_F(TradeLog, RowsCarryEveryStoredFieldAndTheToken) {
    TradeRecord t = trade(1'700'000'000'123, 0.25, 0.5, true);
    t.id = 99;  // ignored by the insert
    t.symbol_b = "ETH-USDT-SWAP";
    t.exchange_b = "okx";
    t.product_type_a = "USDT-FUTURES";
    t.order_size = 0.1;
    // JSON has no infinity, so this value must come out as null.
    t.fill_edge_pct = std::numeric_limits<double>::infinity();
    t.fee_currency_a = "USDT";
    t.is_auto = true;
    t.error = "leg B \"failed\"";
    t.pending_b = true;
    t.order_id_a = "ORDER-A";
    t.account_id_b = "ACCOUNT-B";
    const std::int64_t id = insert(t);
    TradeRecord unknown = trade(1);
    // The symbol is still ETHUSDT, but with this exchange name no token is taken from it and the
    // tab name is used instead.
    unknown.exchange_a = "nowhere";
    unknown.tab_name = "My tab";
    insert(unknown);

    const auto r = send("GET", "/api/trades");
    ASSERT_EQ(r.status, 200);
    // Order and account ids are stored but must not be sent. Searching the raw body catches them
    // under whatever key they might appear.
    EXPECT_EQ(r.body.find("ORDER-A"), std::string::npos);
    EXPECT_EQ(r.body.find("ACCOUNT-B"), std::string::npos);
    const auto rows = json::parse(r.body).at("trades");
    ASSERT_EQ(rows.size(), 2u);
    const json& row = rows[0];
    // An exact count makes a field added to or dropped from the answer fail here, even if no other
    // line checks it.
    EXPECT_EQ(row.size(), 38u);
    EXPECT_EQ(row.at("id"), id);
    EXPECT_EQ(row.at("timestamp_ms"), 1'700'000'000'123);
    EXPECT_EQ(row.at("token"), "ETH");
    EXPECT_EQ(row.at("fill_edge_pct"), nullptr);
    EXPECT_EQ(row.at("order_size"), 0.1);
    EXPECT_EQ(row.at("is_auto"), true);
    EXPECT_EQ(row.at("pending"), true);
    EXPECT_EQ(row.at("pending_a"), false);
    EXPECT_EQ(row.at("pending_b"), true);
    EXPECT_EQ(row.at("error"), "leg B \"failed\"");
    EXPECT_EQ(row.at("exchange_b"), "okx");
    EXPECT_EQ(row.at("pnl_usdt_all"), 0.5);
    EXPECT_EQ(rows[1].at("token"), "My tab");

    // Keys in ascending byte order, as written.
    const auto ordered = nlohmann::ordered_json::parse(r.body);
    // The ordered parser keeps keys as they were written. The plain json type sorts them itself,
    // so the check would pass for any order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered.at("trades")[0].items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << testing::PrintToString(keys);
}

// No engine is started here, so the state has no database. Both routes must answer 503 instead of
// reaching for it, each with its own message.
TEST(TradeLogWithoutDatabase, Answers503) {
    testkit::TempWorkDir work;
    auto state = tolvek::make_app_state();
    const tolvek::Router router = tolvek::build_router(state);
    const auto trades = server_test::dispatch(router, server_test::request("GET", "/api/trades"));
    EXPECT_EQ(trades.status, 503);
    EXPECT_EQ(trades.body, R"({"error":"TradeDb not available"})");
    const auto spread = server_test::dispatch(router, server_test::request("GET", "/api/spread-history"));
    EXPECT_EQ(spread.status, 503);
    EXPECT_EQ(spread.body, R"({"error":"DB not available"})");
    // The query is read first.
    EXPECT_EQ(server_test::dispatch(router, server_test::request("GET", "/api/trades?limit=x")).status, 400);
}

// ---- spread history ----

struct SpreadHistory : TradeLog {
    // The test clock is set to this time and windows are measured back from it, so samples can sit
    // exactly on a boundary.
    static constexpr std::int64_t kNow = 1'750'000'000'000;
    testkit::TestClock clock{kNow};

    // The fatal check leaves only this helper; the calling test carries on after a failed insert.
    void sample(std::string_view exchange_a, std::string_view symbol_a, std::int64_t ts, std::optional<double> mark) {
        auto ok = db().insert_spread_sample(exchange_a, "USDT-FUTURES", "bybit", "USDT-FUTURES", symbol_a, "BTCUSDT",
                                            ts, 0.25, -0.125, 10.0, 20.0, mark);
        ASSERT_TRUE(ok) << ok.error();
    }
    // Times keep the order of the answer, so comparing the lists also checks that points come
    // oldest first.
    std::vector<std::int64_t> times(const std::string& query) {
        const json points = get("/api/spread-history?" + query);
        EXPECT_TRUE(points.is_array());
        std::vector<std::int64_t> out;
        for (const json& p : points) out.push_back(p.at("timestamp_ms"));
        return out;
    }
};

TEST_F(SpreadHistory, KeysMatchInAnyLetterCaseWithinTheWindow) {
    sample("okx", "BTC-USDT-SWAP", kNow - 3'000'000, 0.5);
    sample("okx", "BTC-USDT-SWAP", kNow - 60'000, std::nullopt);
    sample("okx", "BTC-USDT-SWAP", kNow, 0.75);
    sample("okx", "ETH-USDT-SWAP", kNow, 0.75);
    sample("okx", "BTC-USDT-SWAP", kNow - 4'000'000, 0.5);  // beyond the default hour
    const std::string key =
        "exchange_a=OKX&product_type_a=usdt-futures&exchange_b=Bybit&product_type_b=USDT-FUTURES"
        "&symbol_a=btc-usdt-swap&symbol_b=btcusdt";
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(times(key), (V{kNow - 3'000'000, kNow - 60'000, kNow}));
    // Negative, non-numeric and empty minutes all fall back to the default hour, as if the
    // parameter were absent.
    EXPECT_EQ(times(key + "&minutes=-5"), times(key));
    EXPECT_EQ(times(key + "&minutes=abc"), times(key));
    EXPECT_EQ(times(key + "&minutes="), times(key));
    // Zero is a real value, not a fallback. The start of the window is inclusive, so the sample
    // taken at this very moment remains.
    EXPECT_EQ(times(key + "&minutes=0"), (V{kNow}));
    EXPECT_EQ(times(key + "&minutes=1"), (V{kNow - 60'000, kNow}));
    // This many minutes in milliseconds would overflow 64 bits, so the window opens fully and even
    // the sample beyond the hour is returned.
    EXPECT_EQ(times(key + "&minutes=99999999999999999"), (V{kNow - 4'000'000, kNow - 3'000'000, kNow - 60'000, kNow}));
    EXPECT_EQ(times("exchange_a=okx"), V{});  // missing keys compare as empty texts

    const auto r = send("GET", "/api/spread-history?" + key + "&minutes=2");
    EXPECT_EQ(r.body, R"([{"edge1":0.25,"edge2":-0.125,"edge_mark":null,"oi_a":10.0,"oi_b":20.0,)"
                      R"("timestamp_ms":1749999940000},{"edge1":0.25,"edge2":-0.125,"edge_mark":0.75,)"
                      R"("oi_a":10.0,"oi_b":20.0,"timestamp_ms":1750000000000}])");
}

TEST(SpreadHistoryWindow, StaysInsideTheSignedRange) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(tolvek::spread_history_since(1000, std::nullopt), 1000 - 3'600'000);
    // This is the largest unsigned 64-bit number. It is accepted as a huge window, not treated as
    // unreadable, which would have given the default hour.
    EXPECT_EQ(tolvek::spread_history_since(1000, "18446744073709551615"), kMin);
    // The quotient is 153722867280912. Times 60000 that is 9223372036854720000, which still fits;
    // one minute more passes the maximum of 9223372036854775807, so the start drops to the
    // minimum.
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max() / 60'000;  // minutes
    EXPECT_EQ(tolvek::spread_history_since(0, std::to_string(kLargest)), -kLargest * 60'000);
    EXPECT_EQ(tolvek::spread_history_since(0, std::to_string(kLargest + 1)), kMin);
}

}  // namespace
