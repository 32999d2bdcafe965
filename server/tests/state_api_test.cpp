// The symbol-blocks, manual order, balancer, settings and order-type routes, through the route table.
#include "api/config_writeback.hpp"
#include "api/order_settings.hpp"
#include "api/settings.hpp"
#include "base/log.hpp"
#include "config/app_config.hpp"
#include "http/routes.hpp"
#include "net/http_client.hpp"
#include "server_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using testkit::Reply;
using tolvek::AppStateHandle;
using tolvek::EngineState;
using tolvek::ExchangeType;
using tolvek::TabState;
using tolvek::log::Level;
using json = nlohmann::json;

// Default headers of every send(). A test that wants the missing content type refused passes {}
// instead, and the JSON routes then answer 415 even for a body that would fit.
const tolvek::net::HttpHeaders kJson{{"content-type", "application/json"}};

// Requests go straight into the router's dispatch, with no socket between. The state is declared
// before the router because build_router takes it in the router's initialiser. gtest makes a new
// fixture object per test, so nothing set in one test's engine state reaches another.
struct StateApi : testing::Test {
    testkit::TempWorkDir work;
    tolvek::log::Capture logs;
    AppStateHandle state = tolvek::make_app_state();
    tolvek::Router router = tolvek::build_router(state);

    // gtest runs this before the fixture's members are destroyed, so HTTP transfers are shut down
    // while the state, and the fake venue of a derived fixture, still exist.
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    tolvek::net::HttpResponse send(std::string method, std::string target, std::string body = {},
                                   tolvek::net::HttpHeaders headers = kJson) {
        return server_test::dispatch(
            router, server_test::request(std::move(method), std::move(target), std::move(body), headers));
    }

    // The engine lock is held until fn returns. Keep fn to plain reads and writes: tab() and a
    // nested with_engine() take the same lock, and a request sent from inside would meet it in the
    // handlers.
    template <class Fn>
    void with_engine(Fn&& fn) {
        auto s = state->engine.state->lock();
        fn(*s);
    }

    // Returns a copy made under the lock, so the caller can compare it after the lock is gone. The
    // id has to exist: the result of find_tab is dereferenced without a check.
    TabState tab(std::uint64_t id) {
        auto s = state->engine.state->lock();
        return *s->find_tab(id);
    }
};

// ---- GET /api/symbol-blocks ----

TEST_F(StateApi, SymbolBlocksWithNothingKnownHasAllElevenMembers) {
    // An empty zone makes the answer fall back to "Asia/Tokyo", which is the last member of the
    // expected text.
    with_engine([](EngineState& s) { s.display_timezone.clear(); });
    const auto r = send("GET", "/api/symbol-blocks");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(server_test::header(r, "content-type"), "application/json");
    // The comparison is on the raw text and not on parsed JSON, so it also fixes the order of the
    // members and that empty tables appear as [] or {} instead of being left out.
    EXPECT_EQ(r.body,
              R"({"hyperliquid_oi_capped":[],"bybit_prelaunch":[],"bybit_price_limit":[],"binance_blocked":{},)"
              R"("binance_position_risk_control":{},"bitget_blocked":{},"kucoin_blocked":{},"pending_delistings":{},)"
              R"("binance_percent_price":[],"block_announced_delisting":true,"display_timezone":"Asia/Tokyo"})");
}

TEST_F(StateApi, SymbolBlocksCopiesEveryTableAsTheEngineHoldsIt) {
    with_engine([](EngineState& s) {
        s.hyperliquid_oi_capped = {"HYPE"};
        s.bybit_prelaunch = {"NEWUSDT"};
        s.bybit_price_limit = {"NEWUSDT", "OLDUSDT"};
        s.binance_blocked = {{"XUSDT", "SETTLING"}};
        s.binance_position_risk_control = {{"YUSDT", "LONG"}};
        s.bitget_blocked = {{"ZUSDT", "halt"}};
        s.kucoin_blocked = {{"WUSDTM", "Paused"}};
        s.binance_percent_price = {"QUSDT"};
        // Keyed by exchange, then by symbol. The values are the announcement id, title, url,
        // release time and delisting time; a missing delisting time has to come out as null, not
        // as 0 or as an absent member.
        s.pending_delistings["bybit_perp"]["NEWUSDT"] = {7, "Delist NEW", "https://x/1", 1700000000000, std::nullopt};
        s.pending_delistings["kucoin"]["WUSDTM"] = {-3, "Delist W", "", 1, 1800000000000};
        s.block_announced_delisting = false;
        // No such zone exists, yet it is expected back unchanged: this route replaces an empty
        // zone but does not check a given one.
        s.display_timezone = "Mars/Olympus";
    });
    const auto r = send("GET", "/api/symbol-blocks");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"hyperliquid_oi_capped":["HYPE"],"bybit_prelaunch":["NEWUSDT"],)"
                      R"("bybit_price_limit":["NEWUSDT","OLDUSDT"],"binance_blocked":{"XUSDT":"SETTLING"},)"
                      R"("binance_position_risk_control":{"YUSDT":"LONG"},"bitget_blocked":{"ZUSDT":"halt"},)"
                      R"("kucoin_blocked":{"WUSDTM":"Paused"},"pending_delistings":{)"
                      R"("bybit_perp":{"NEWUSDT":{"announcement_id":7,"title":"Delist NEW","url":"https://x/1",)"
                      R"("release_time_ms":1700000000000,"delisting_at_ms":null}},)"
                      R"("kucoin":{"WUSDTM":{"announcement_id":-3,"title":"Delist W","url":"","release_time_ms":1,)"
                      R"("delisting_at_ms":1800000000000}}},"binance_percent_price":["QUSDT"],)"
                      R"("block_announced_delisting":false,"display_timezone":"Mars/Olympus"})");
}

// ---- POST /api/tabs/{tab_id}/order ----

struct OrderRoute : StateApi {
    // Gives the first tab, which the tests address as id 1, one account per side: side A trades on
    // grvt and side B on bybit. The breaker tests rely on this mapping from side to exchange.
    void SetUp() override {
        with_engine([](EngineState& s) {
            TabState& t = s.tabs.front();
            t.account_id_a = "acc_a";
            t.account_id_b = "acc_b";
            s.credentials.accounts["acc_a"] = {"acc_a", "grvt", "A", {}};
            s.credentials.accounts["acc_b"] = {"acc_b", "bybit", "B", {}};
        });
    }
    // Breakers opened here stay open for the rest of the test, so two calls leave both exchanges'
    // breakers open.
    void open_breaker(const std::string& exchange) {
        with_engine([&](EngineState& s) { s.circuit_breakers[exchange].is_open = true; });
    }
};

TEST_F(OrderRoute, TheDirectionIsMatchedExactly) {
    // Wrong case, a leading blank, a trailing blank, half a name and nothing at all. Directions
    // are not trimmed or lower-cased, unlike the order types further down.
    for (const char* direction : {"A_LONG_B_SHORT", " a_long_b_short", "a_long_b_short ", "long", ""}) {
        const auto r = send("POST", "/api/tabs/1/order", json{{"direction", direction}}.dump());
        EXPECT_EQ(r.status, 400) << direction;
        EXPECT_EQ(r.body, R"({"error":"invalid direction"})") << direction;
    }
    EXPECT_EQ(tab(1).status, tolvek::kIdleStatus);  // nothing reached the pipeline
}

TEST_F(OrderRoute, AnOpenBreakerOfEitherSideRefusesSideAFirst) {
    open_breaker("bybit");
    // Only side B's breaker is open at this point, so the answer shows that side B is screened too
    // and not just side A.
    auto r = send("POST", "/api/tabs/1/order", R"({"direction":"a_short_b_long"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"サーキットブレーカー発動中: bybit"})");
    // Now both breakers are open and the answer names grvt alone, so side A is looked at first.
    // The request below also sets close_only, which does not get it past the screen.
    open_breaker("grvt");
    r = send("POST", "/api/tabs/1/order", R"({"direction":"a_long_b_short","close_only":true})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"サーキットブレーカー発動中: grvt"})");
    EXPECT_EQ(tab(1).status, tolvek::kIdleStatus);  // the breaker screen leaves the status alone
}

TEST_F(OrderRoute, AcceptedRequestsReachThePipelineWhateverItDecides) {
    // The breaker of an exchange that no side trades on does not matter; neither do missing accounts.
    open_breaker("okx");
    // With no accounts left neither side can be traced to an exchange, and the request is still
    // accepted.
    with_engine([](EngineState& s) { s.credentials.accounts.clear(); });
    auto r = send("POST", "/api/tabs/1/order", R"({"direction":"a_short_b_long"})");
    EXPECT_EQ(r.status, 200);
    // "order_placed" means the request was handed to the pipeline. The tab's status, checked next,
    // is where the pipeline's own refusal shows.
    EXPECT_EQ(r.body, R"({"status":"order_placed"})");
    EXPECT_NE(tab(1).status, tolvek::kIdleStatus);  // the pipeline's own verdict (no market data yet)

    // An id no tab has never reaches the pipeline.
    r = send("POST", "/api/tabs/999/order", R"({"direction":"a_long_b_short","max_pos_value":5.5})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"tab not found"})");
}

TEST_F(OrderRoute, BodiesThatDoNotFitAreRefusedBeforeTheHandler) {
    auto r = send("POST", "/api/tabs/1/order", R"({"max_pos_value":1})");
    EXPECT_EQ(r.status, 422);
    EXPECT_NE(r.body.find("missing field `direction`"), std::string::npos) << r.body;
    r = send("POST", "/api/tabs/1/order", R"({"direction":"a_long_b_short","close_only":"yes"})");
    EXPECT_EQ(r.status, 422);
    // The body is valid here and the headers are empty, so the missing content type is the sole
    // reason for the 415.
    r = send("POST", "/api/tabs/1/order", R"({"direction":"a_long_b_short"})", {});
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(tab(1).status, tolvek::kIdleStatus);
}

// ---- POST /api/tabs/{tab_id}/balance ----

const std::string kBlocked =
    "@everyone ⚠️ バランサー阻止（タブ: T）: 許容ズレ幅超過: |20.0000 - 5.0000| = 15.0000 > "
    "12.0000。"
    "DeltaLim超過のためバランサーを停止しました。";

// Adds a fake Discord with two webhook paths, so a test can tell which of them got the message,
// and sets up legs that lie 15 coins apart.
struct BalanceRoute : StateApi {
    testkit::FakeVenue discord;

    void SetUp() override {
        discord.on("POST", "/err", Reply::text("", 204));
        discord.on("POST", "/main", Reply::text("", 204));
        // Side A spot on BitoPro holding 20, side B a perpetual holding 5; sizes 100 and 200 at a
        // mid of 50: one order is 4 coins, the allowance 3 x 4 = 12.
        with_engine([](EngineState& s) {
            TabState& t = s.tabs.front();
            t.token = "T";
            t.account_id_a = "pa";
            t.account_id_b = "pb";
            t.symbol_a = "BTC_TWD";
            t.product_type_a = "SPOT";
            t.symbol_b = "BTCUSDT";
            t.size1 = 100;
            t.size2 = 200;
            // The mid is (49 + 51) / 2 = 50. The sizes are then 100 / 50 = 2 and 200 / 50 = 4
            // coins, and it is the 4 that the allowance is built on.
            t.book_a.best_bid_price = 49;
            t.book_a.best_ask_price = 51;
            // Applying the rate would show in the result: a mid of 50 / 32 = 1.5625 would make the
            // order 200 / 1.5625 = 128 coins and the allowance 384, and a gap of 15 would no
            // longer block.
            s.usdtwd_rate = 32;  // the book is in USD terms already: not applied
            s.credentials.accounts["pa"] = {"pa", "bitopro", "A", {}};
            s.credentials.accounts["pb"] = {"pb", "bybit", "B", {}};
            s.balances["pa"] = {{"btc", 20, 20, 0}};
            // The short counts by its size: the expected gap is |20 - 5| = 15. Taken as -5 it
            // would be 25 and the text would differ.
            s.positions["pb"] = {{"BTCUSDT", "short", "crossed", 5}};
        });
    }
    // Appends an entry and replaces none, so a test that sets the multiplier twice has to clear
    // trade_configs in between.
    void set_multiplier(double m) {
        state->trade_configs.lock()->push_back({.tab_id = 1, .delta_limit_multiplier = m});
    }
};

TEST_F(BalanceRoute, LegsTooFarApartBlockTheBalancerEverywhereWithOneText) {
    // The allowance becomes 3 x 4 = 12 coins, and the gap of 15 exceeds it.
    set_multiplier(3);
    with_engine([&](EngineState& s) {
        s.webhook_url = discord.url("/main");
        s.error_webhook_url = discord.url("/err");
    });
    const auto r = send("POST", "/api/tabs/1/balance");
    EXPECT_EQ(r.status, 400);
    // The same text is expected in four places: the answer, the tab's status, the warning in the
    // log and the webhook's content.
    EXPECT_EQ(json::parse(r.body), (json{{"error", kBlocked}}));
    EXPECT_EQ(tab(1).status, kBlocked);
    EXPECT_TRUE(logs.contains(Level::warn, kBlocked));
    // An ASSERT because the next line indexes the first request; with an empty list the test must
    // stop here.
    ASSERT_EQ(discord.requests("/err").size(), 1u);
    EXPECT_EQ(json::parse(discord.requests("/err")[0].body), (json{{"content", kBlocked}}));
    // The error webhook takes the message alone; the main one is used when no error address is
    // set.
    EXPECT_TRUE(discord.requests("/main").empty());

    // Without an error webhook the main one gets it.
    with_engine([](EngineState& s) { s.error_webhook_url.clear(); });
    // The tab already carries the blocking text from the first request. The second one is checked
    // and reported again all the same.
    EXPECT_EQ(send("POST", "/api/tabs/1/balance").status, 400);
    EXPECT_EQ(discord.requests("/main").size(), 1u);
}

TEST_F(BalanceRoute, WithNoWebhookNothingIsPostedAndTheAnswerStands) {
    set_multiplier(3);
    // Replaces the 204 of SetUp with a failure. It plays no part until the webhook address is set
    // further down.
    discord.on("POST", "/main", Reply::text("down", 500));
    const auto r = send("POST", "/api/tabs/1/balance");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], kBlocked);
    // Called without a path this covers both webhooks: no address is configured, so neither may
    // have been hit.
    EXPECT_TRUE(discord.requests().empty());
    // A webhook that fails changes nothing either.
    with_engine([&](EngineState& s) { s.webhook_url = discord.url("/main"); });
    EXPECT_EQ(json::parse(send("POST", "/api/tabs/1/balance").body)["error"], kBlocked);
    // One request although it was answered with 500: the failed post is not tried again.
    EXPECT_EQ(discord.requests("/main").size(), 1u);
}

TEST_F(BalanceRoute, WithoutAnAllowanceTheBalancerRuns) {
    // A fetch error of side A makes the balancer stop at once with its own text, starting nothing.
    with_engine([](EngineState& s) { s.fetch_errors["pa"] = {1, "timeout"}; });
    struct Case {
        const char* name;
        std::optional<double> multiplier;  // none: no trade_configs entry
    };
    // Without an entry, or with a multiplier of 0, no allowance is applied and the gap of 15
    // passes. A multiplier of 4 allows 4 x 4 = 16 coins, which 15 stays within.
    for (const Case& c : {Case{"no entry", std::nullopt}, Case{"multiplier 0", 0.0}, Case{"wide enough", 4.0}}) {
        state->trade_configs.lock()->clear();
        if (c.multiplier) set_multiplier(*c.multiplier);
        const auto r = send("POST", "/api/tabs/1/balance");
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.body, R"({"status":"balancer_started"})") << c.name;
        // The route answers the same whatever the balancer does, so this status, written from side
        // A's fetch error, is the proof that it ran.
        EXPECT_EQ(tab(1).status, "バランサー停止: A側取得エラー (timeout)") << c.name;
    }
    EXPECT_EQ(send("POST", "/api/tabs/77/balance").body, R"({"error":"tab not found"})");
    EXPECT_FALSE(logs.contains(Level::warn, "バランサー阻止"));
}

// ---- GET /api/config/settings ----

TEST_F(StateApi, SettingsAreServedWithTheCountInRangeAndAZone) {
    with_engine([](EngineState& s) {
        s.webhook_url = "https://discord.example/w";
        // The display count is served within 1 to 50, so 0 comes out as 1 and, below, 51 as 50.
        s.kucoin_depth_display_count = 0;
        s.display_timezone.clear();
        s.single_side_abort_count = 7;
    });
    auto r = send("GET", "/api/config/settings");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(server_test::header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"webhook_url":"https://discord.example/w","error_webhook_url":"",)"
                      R"("restore_auto_on_restart":false,"block_announced_delisting":true,)"
                      R"("kucoin_depth_display_count":1,"display_timezone":"Asia/Tokyo",)"
                      R"("trade_defaults":{"size_jpy":5000.0,"threshold":0.3,"max_pv_jpy":50000.0,"delta_lim":3.0},)"
                      R"("single_side_abort_count":7})");
    with_engine([](EngineState& s) { s.kucoin_depth_display_count = 51; });
    EXPECT_EQ(json::parse(send("GET", "/api/config/settings").body)["kucoin_depth_display_count"], 50);
    with_engine([](EngineState& s) {
        EXPECT_EQ(s.display_timezone, "");  // served, not stored
        EXPECT_EQ(s.kucoin_depth_display_count, 51u);
    });
}

TEST(ApplySettings, EachGivenMemberChangesItsSetting) {
    EngineState s;
    s.webhook_url = "https://keep";
    s.error_webhook_url = "https://err";
    s.trade_defaults = {1, 2, 3, 4};
    // An empty request has no member set, which must leave each setting as it was, the trade
    // defaults included.
    tolvek::apply_settings(s, {});
    EXPECT_EQ(s.webhook_url, "https://keep");
    EXPECT_EQ(s.trade_defaults, (tolvek::TradeDefaults{1, 2, 3, 4}));

    tolvek::SettingsReq req;
    // An empty text is a given value and clears the address. webhook_url is left unset in the same
    // request and keeps its own.
    req.error_webhook_url = "";
    req.restore_auto_on_restart = true;
    req.block_announced_delisting = false;
    req.kucoin_depth_display_count = 0;
    // A blank, an ideographic space (U+3000) and a tab. All three are trimmed, the rest is empty,
    // and the zone falls back to "Asia/Tokyo".
    req.display_timezone = " \u3000\t";
    // Trade defaults are replaced as a whole. The three members not named take the type's own
    // defaults, 0.3, 50000 and 3, and not the 2, 3 and 4 held before.
    req.trade_defaults = tolvek::TradeDefaults{.size_jpy = 10000};
    // Zero is stored as it is here, whereas a display count of 0 is raised to 1.
    req.single_side_abort_count = 0;
    tolvek::apply_settings(s, req);
    EXPECT_EQ(s.webhook_url, "https://keep");
    EXPECT_EQ(s.error_webhook_url, "");
    EXPECT_TRUE(s.restore_auto_on_restart);
    EXPECT_FALSE(s.block_announced_delisting);
    EXPECT_EQ(s.kucoin_depth_display_count, 1u);
    EXPECT_EQ(s.display_timezone, "Asia/Tokyo");
    EXPECT_EQ(s.trade_defaults, (tolvek::TradeDefaults{10000, 0.3, 50000, 3}));
    EXPECT_EQ(s.single_side_abort_count, 0u);

    // Starts from an unset request again; otherwise the members given above would be applied a
    // second time.
    req = {};
    req.kucoin_depth_display_count = 51;
    req.display_timezone = "  Europe/Paris ";
    // Above the largest signed 32-bit value, 2147483647, but within the unsigned one, 4294967295.
    // It must arrive whole, with no upper limit applied.
    req.single_side_abort_count = 4000000000u;
    tolvek::apply_settings(s, req);
    EXPECT_EQ(s.kucoin_depth_display_count, 50u);
    EXPECT_EQ(s.display_timezone, "Europe/Paris");
    EXPECT_EQ(s.single_side_abort_count, 4000000000u);
}

// ---- PUT /api/config/settings and /api/config/webhook ----

json config_file() {
    // Parsed afresh on each call, so each check sees the file as the latest PUT left it.
    return json::parse(testkit::read_file(std::string(tolvek::kConfigFileName)));
}

TEST_F(StateApi, APutChangesWhatItNamesAndRewritesTheFile) {
    auto r = send("PUT", "/api/config/settings", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    ASSERT_TRUE(std::filesystem::exists(tolvek::kConfigFileName));  // written back though nothing changed
    EXPECT_EQ(config_file()["webhook_url"], "");

    r = send("PUT", "/api/config/settings",
             R"({"webhook_url":"https://discord.example/a","error_webhook_url":"https://discord.example/e",)"
             R"("kucoin_depth_display_count":1,"display_timezone":"  ","single_side_abort_count":9,)"
             R"("trade_defaults":{"size_jpy":10000},"restore_auto_on_restart":true,"unknown":1})");
    EXPECT_EQ(r.status, 200);
    // Values are read back both through GET, which shows the engine's state, and from the file,
    // which shows what a restart would find.
    json got = json::parse(send("GET", "/api/config/settings").body);
    EXPECT_EQ(got["webhook_url"], "https://discord.example/a");
    EXPECT_EQ(got["kucoin_depth_display_count"], 1);
    EXPECT_EQ(got["display_timezone"], "Asia/Tokyo");
    EXPECT_EQ(got["trade_defaults"],
              (json{{"size_jpy", 10000.0}, {"threshold", 0.3}, {"max_pv_jpy", 50000.0}, {"delta_lim", 3.0}}));
    EXPECT_EQ(got["restore_auto_on_restart"], true);
    EXPECT_EQ(config_file()["error_webhook_url"], "https://discord.example/e");
    EXPECT_EQ(config_file()["single_side_abort_count"], 9);

    // null keeps a value, the empty text clears it.
    send("PUT", "/api/config/settings",
         R"({"webhook_url":null,"error_webhook_url":"","kucoin_depth_display_count":50})");
    got = json::parse(send("GET", "/api/config/settings").body);
    EXPECT_EQ(got["webhook_url"], "https://discord.example/a");
    EXPECT_EQ(got["error_webhook_url"], "");
    EXPECT_EQ(got["kucoin_depth_display_count"], 50);

    // This route takes just the address and requires it. An empty one clears the setting, as it
    // does through the settings route.
    r = send("PUT", "/api/config/webhook", R"({"url":""})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(json::parse(send("GET", "/api/config/settings").body)["webhook_url"], "");
    EXPECT_EQ(config_file()["webhook_url"], "");
}

TEST_F(StateApi, SettingsBodiesThatDoNotFitChangeNothing) {
    // A value other than the default, so that a refused body which had changed the count, such as
    // the first case, would be noticed at the end.
    with_engine([](EngineState& s) { s.single_side_abort_count = 3; });
    struct Case {
        const char* target;
        const char* body;
        int status;
        const char* detail;
    };
    // Text that is not JSON is answered with 400; JSON of the wrong shape gets 422 with a detail
    // that names the field or the expected type.
    const Case cases[] = {
        {"/api/config/settings", R"({"single_side_abort_count":-1})", 422, "expected u32"},
        {"/api/config/settings", R"({"kucoin_depth_display_count":2.5})", 422, "expected u32"},
        {"/api/config/settings", "true", 422, "expected struct SettingsReq"},
        {"/api/config/settings", R"({"restore_auto_on_restart":"yes"})", 422, "expected a boolean"},
        {"/api/config/settings", R"({"webhook_url":"a","webhook_url":"b"})", 422, "duplicate field `webhook_url`"},
        {"/api/config/settings", "{", 400, "Failed to parse the request body as JSON"},
        {"/api/config/webhook", "{}", 422, "missing field `url`"},
        {"/api/config/webhook", "[]", 422, "struct WebhookReq"},
    };
    for (const Case& c : cases) {
        const auto r = send("PUT", c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_NE(r.body.find(c.detail), std::string::npos) << c.body << " -> " << r.body;
    }
    EXPECT_EQ(send("PUT", "/api/config/settings", "{}", {}).status, 415);
    with_engine([](EngineState& s) {
        EXPECT_EQ(s.single_side_abort_count, 3u);
        EXPECT_EQ(s.webhook_url, "");
    });
    // The file is written after a body has been accepted. Even "{}" would have created it, so its
    // absence shows that no request got that far.
    EXPECT_FALSE(std::filesystem::exists(tolvek::kConfigFileName));
}

using server_test::UnwritableFolder;

TEST_F(StateApi, AFailedSaveStillAnswers200AndTheValuesHold) {
    {
        UnwritableFolder gone;
        EXPECT_EQ(send("PUT", "/api/config/settings", R"({"display_timezone":"Europe/Paris"})").status, 200);
        EXPECT_EQ(send("PUT", "/api/config/webhook", R"({"url":"https://discord.example/n"})").status, 200);
    }
    // Read after the block has ended: the values were taken into the engine's state although
    // neither save succeeded.
    const json got = json::parse(send("GET", "/api/config/settings").body);
    EXPECT_EQ(got["display_timezone"], "Europe/Paris");
    EXPECT_EQ(got["webhook_url"], "https://discord.example/n");
    std::size_t lines = 0;
    for (const auto& rec : logs.records())
        if (rec.level == Level::error && rec.text.find("cannot write tolvek_config.json") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 2u);  // one line with its reason per PUT
}

// ---- order types ----

TEST(OrderSettingKeys, KeysAreCheckedAgainstTheVenuesOffer) {
    struct Case {
        const char* key;
        std::optional<std::string> canonical;  // none: refused
        bool limit_ioc;
    };
    // The first column is the key as given, the second the form it is stored under: "binance" and
    // "kucoin" are aliases of their _perp names. The match is exact in case and takes one colon,
    // and the product type must be one the venue offers, so COIN-FUTURES passes for bitget and
    // fails for bybit.
    const Case cases[] = {
        {"bybit:SPOT", "bybit:SPOT", true},
        {"bybit:USDC-FUTURES", "bybit:USDC-FUTURES", true},
        {"binance:USDT-FUTURES", "binance_perp:USDT-FUTURES", true},
        {"kucoin:USDT-FUTURES", "kucoin_perp:USDT-FUTURES", true},
        {"okx:USDT-FUTURES", "okx:USDT-FUTURES", false},
        {"bitget:COIN-FUTURES", "bitget:COIN-FUTURES", false},
        {"bitget_uta:SPOT", "bitget_uta:SPOT", false},
        {"hyperliquid:SPOT", "hyperliquid:SPOT", true},
        {"binance_pm:SPOT", "binance_pm:SPOT", true},
        {"binance_japan:SPOT", "binance_japan:SPOT", true},
        {"bitbank:SPOT", "bitbank:SPOT", false},
        {"bitopro:SPOT", "bitopro:SPOT", false},
        {"grvt:USDT-FUTURES", "grvt:USDT-FUTURES", false},
        {"coinw:USDT-FUTURES", "coinw:USDT-FUTURES", false},
        {"bingx:USDT-FUTURES", "bingx:USDT-FUTURES", false},
        {"bybit/SPOT", std::nullopt, false},
        {"bybit", std::nullopt, false},
        {"bybit:spot", std::nullopt, false},
        {"bybit:COIN-FUTURES", std::nullopt, false},
        {"bybit:SPOT:x", std::nullopt, false},
        {"Bybit:SPOT", std::nullopt, false},
        {":SPOT", std::nullopt, false},
        {"binance_spot:USDT-FUTURES", std::nullopt, false},
        {"okx:SPOT", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto parsed = tolvek::parse_order_setting_key(c.key);
        ASSERT_EQ(parsed.has_value(), c.canonical.has_value()) << c.key;
        // A refused key has no venue or product type to check any further.
        if (!parsed) continue;
        EXPECT_EQ(parsed->canonical(), *c.canonical) << c.key;
        EXPECT_EQ(tolvek::limit_ioc_supported(parsed->venue, parsed->product_type), c.limit_ioc) << c.key;
    }
    // Asked directly with a pair the key parser refuses: the function gives false by itself and
    // does not rely on a parse before it.
    EXPECT_FALSE(tolvek::limit_ioc_supported(ExchangeType::Bybit, "COIN-FUTURES"));
}

TEST(OrderSettingValues, TrimmedAndLowerCased) {
    EXPECT_EQ(tolvek::normalize_order_type(" LIMIT_IOC "), "limit_ioc");
    EXPECT_EQ(tolvek::normalize_order_type("\u3000Market"), "market");
    EXPECT_EQ(tolvek::normalize_order_type("fast"), std::nullopt);
    // Only the ends are trimmed; a blank inside is not taken for the underscore.
    EXPECT_EQ(tolvek::normalize_order_type("limit ioc"), std::nullopt);
}

TEST_F(StateApi, OrderSettingsListOnlyTheValidStoredEntries) {
    EXPECT_EQ(send("GET", "/api/config/order-settings").body, "{}");
    tolvek::AppConfig config;
    // Filled in directly and saved, past the checks of the PUT route, as a file edited by hand
    // could look.
    config.order_settings = {
        {"bybit:SPOT", " LIMIT_IOC"},       // normalised
        {"okx:USDT-FUTURES", "limit_ioc"},  // not supported there
        {"okx:USDT-FUTURES ", "market"},    // key does not parse
        {"bybit:USDT-FUTURES", "fast"},     // not an order type
        {"binance:USDT-FUTURES", "limit_ioc"}, {"bingx:USDT-FUTURES", "Market"},
    };
    ASSERT_TRUE(tolvek::save_config(config));
    const auto r = send("GET", "/api/config/order-settings");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(server_test::header(r, "content-type"), "application/json");
    // Three of the six entries survive, sorted by key. Values are normalised but keys are served
    // as stored, so "binance" stays and does not become "binance_perp".
    EXPECT_EQ(r.body, R"({"binance:USDT-FUTURES":"limit_ioc","bingx:USDT-FUTURES":"market","bybit:SPOT":"limit_ioc"})");
    EXPECT_EQ(tolvek::load_config().order_settings.size(), 6u);  // the file is not rewritten
}

TEST_F(StateApi, OrderTypePutsAreCheckedAndStoredUnderTheCanonicalKey) {
    struct Case {
        const char* key;
        const char* value;
        int status;
        const char* answer;
    };
    // Also expected where the value is bad as well, as with "bybit/SPOT" and "fast": the key is
    // checked before the value.
    const char* bad_key = R"({"error":"invalid key format or unsupported exchange/product_type"})";
    const Case cases[] = {
        {"bybit:SPOT", " LIMIT_IOC ", 200, R"({"status":"saved"})"},
        {"binance:USDT-FUTURES", "limit_ioc", 200, R"({"status":"saved"})"},
        {"okx:USDT-FUTURES", "limit_ioc", 400,
         R"({"error":"limit_ioc is not supported for this exchange/product_type"})"},
        {"okx:USDT-FUTURES", "market", 200, R"({"status":"saved"})"},
        {"bybit/SPOT", "fast", 400, bad_key},
        {"bybit", "limit_ioc", 400, bad_key},
        {"bybit:spot", "limit_ioc", 400, bad_key},
        {"bybit:COIN-FUTURES", "fast", 400, bad_key},
        {"bybit:USDT-FUTURES", "fast", 400, R"({"error":"value must be 'market' or 'limit_ioc'"})"},
    };
    // The cases build on one file, so the listing afterwards holds what all of them left. The
    // accepted "market" for okx adds no entry, because market is stored as the absence of one.
    for (const Case& c : cases) {
        const auto r = send("PUT", "/api/config/order-settings", json{{"key", c.key}, {"value", c.value}}.dump());
        EXPECT_EQ(r.status, c.status) << c.key << " " << c.value;
        EXPECT_EQ(r.body, c.answer) << c.key << " " << c.value;
    }
    EXPECT_EQ(send("GET", "/api/config/order-settings").body,
              R"({"binance_perp:USDT-FUTURES":"limit_ioc","bybit:SPOT":"limit_ioc"})");
    // What the order paths read for those venues.
    EXPECT_EQ(
        tolvek::load_config().order_settings,
        (std::map<std::string, std::string>{{"binance_perp:USDT-FUTURES", "limit_ioc"}, {"bybit:SPOT", "limit_ioc"}}));

    // "market" removes the canonical entry and one stored under the alias by hand.
    tolvek::AppConfig config = tolvek::load_config();
    // Now the file holds the same venue under the alias and under the canonical key. Removing just
    // one of them would leave limit_ioc in force under the other.
    config.order_settings["binance:USDT-FUTURES"] = "limit_ioc";
    ASSERT_TRUE(tolvek::save_config(config));
    EXPECT_EQ(send("PUT", "/api/config/order-settings", R"({"key":"binance:USDT-FUTURES","value":"Market"})").status,
              200);
    EXPECT_EQ(send("GET", "/api/config/order-settings").body, R"({"bybit:SPOT":"limit_ioc"})");
    EXPECT_EQ(tolvek::load_config().order_settings.size(), 1u);

    const auto missing = send("PUT", "/api/config/order-settings", R"({"key":"bybit:SPOT"})");
    EXPECT_EQ(missing.status, 422);
    EXPECT_NE(missing.body.find("missing field `value`"), std::string::npos) << missing.body;
}

TEST_F(StateApi, AnOrderTypeThatCannotBeSavedIsAFailure) {
    {
        UnwritableFolder gone;
        const auto r = send("PUT", "/api/config/order-settings", R"({"key":"bybit:SPOT","value":"limit_ioc"})");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"error":"設定ファイルの保存に失敗しました"})");
    }
    // Order types live in the file alone, so a failed save loses the change and has to be answered
    // as a failure. The settings routes can answer 200 because the engine keeps their values.
    EXPECT_EQ(send("GET", "/api/config/order-settings").body, "{}");
    EXPECT_TRUE(logs.contains(Level::error, "Order settings save failed: cannot write tolvek_config.json"));
}

TEST_F(StateApi, OrderTypeChangesAndWriteBacksLoseNeitherChange) {
    const char* keys[] = {
        "bybit:SPOT",         "bybit:USDT-FUTURES", "bybit:USDC-FUTURES",       "binance_perp:USDT-FUTURES",
        "binance_spot:SPOT",  "hyperliquid:SPOT",   "hyperliquid:USDT-FUTURES", "kucoin_perp:USDT-FUTURES",
        "binance_japan:SPOT", "binance_pm:SPOT",    "binance_pm:USDT-FUTURES"};
    // Both sides change the one config file, the thread through the tabs and the PUTs through the
    // order types. If either wrote back a copy read before the other's save, a change would be
    // lost.
    std::thread write_backs([&] {
        for (int i = 0; i < 40; ++i) {
            with_engine([&](EngineState& s) { s.tabs.front().memo = "memo " + std::to_string(i); });
            (void)tolvek::persist_config(*state);
        }
    });
    // The keys are distinct and already canonical, so eleven PUTs must give eleven entries. The
    // check in the loop is an EXPECT: a fatal one would return with the thread still joinable, and
    // its destructor would end the process.
    for (const char* key : keys)
        EXPECT_EQ(send("PUT", "/api/config/order-settings", json{{"key", key}, {"value", "limit_ioc"}}.dump()).status,
                  200);
    // The file is read after both writers have finished, so what it holds is final.
    write_backs.join();
    const tolvek::AppConfig file = tolvek::load_config();
    EXPECT_EQ(file.order_settings.size(), std::size(keys));
    ASSERT_EQ(file.tabs.size(), 1u);
    // The last of the 40 rounds, i = 39. An older memo would mean that a PUT had put back tabs it
    // read earlier.
    EXPECT_EQ(file.tabs[0].memo, "memo 39");
}

// ---- GET /ws/state without an upgrade ----

TEST_F(StateApi, APlainRequestForTheFeedIsRefused) {
    struct Case {
        tolvek::net::HttpHeaders headers;
        int status;
        const char* text;
    };
    // Connection is checked first, then Upgrade, both without regard to case, and Connection may
    // be a list that contains the word. The last case passes both checks and gets 426, because a
    // request dispatched directly has no connection to hand over.
    const Case cases[] = {
        {{}, 400, "Connection header did not include 'upgrade'"},
        {{{"connection", "keep-alive"}, {"upgrade", "websocket"}}, 400, "Connection header did not include 'upgrade'"},
        {{{"connection", "keep-alive, Upgrade"}, {"upgrade", "h2c"}},
         400,
         "`Upgrade` header did not include 'websocket'"},
        {{{"connection", "upgrade"}, {"upgrade", "WebSocket"}},
         426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
    };
    for (const Case& c : cases) {
        const auto r = send("GET", "/ws/state", {}, c.headers);
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.body, c.text);
        EXPECT_EQ(server_test::header(r, "content-type"), "text/plain; charset=utf-8");
    }
    // No refused request may leave a subscription to the broadcast behind.
    EXPECT_EQ(state->state_tx.receiver_count(), 0u);
}

}  // namespace
