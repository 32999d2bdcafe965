// The tab endpoints through the router, the configuration write-back and the order-rules refresh,
// on an engine with a runtime of its own, a temp working folder and every venue at one fake.
#include "api/config_writeback.hpp"
#include "api/input_checks.hpp"
#include "api/min_order_refresh.hpp"
#include "api/tabs.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "engine/arms/leverage_setup.hpp"
#include "engine/tasks/funding_pollers.hpp"
#include "engine/tasks/streams.hpp"
#include "http/routes.hpp"
#include "loop/tab_loop.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "process_fixture.hpp"
#include "server_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using server_test::dispatch;
using server_test::request;
using tolvek::ExchangeType;
using tolvek::StreamChannelKey;
using tolvek::StreamCommand;
using tolvek::log::Level;
using tolvek::net::HttpHeaders;

// The venue tests use these paths twice, to set up the fake's reply and to read back the requests
// it recorded. Both uses must name the same string, otherwise a count of requests looks at a path
// that was not asked.
constexpr const char* kGrvtInstruments = "/full/v1/instruments";
constexpr const char* kBinanceExchangeInfo = "/fapi/v1/exchangeInfo";
constexpr const char* kBinanceLeverage = "/fapi/v1/leverage";
constexpr const char* kCoinwInstruments = "/v1/perpum/instruments";
constexpr const char* kCoinwTicker = "/v1/perpumPublic/ticker";

// Builds the instruments reply with a single entry under "result". The limits are passed as text
// because the fake sends them as JSON strings, so "0.1" must come out of the engine as 0.1.
json grvt_rules(const std::string& instrument, const char* min_size, const char* min_notional) {
    return json{{"result",
                 json::array({{{"instrument", instrument}, {"min_size", min_size}, {"min_notional", min_notional}}})}};
}

// Builds the exchange information for one symbol with two filters. The smallest quantity and the
// step are separate arguments, so a test can make them differ, such as a minimum of 0.01 with a
// step of 0.001. The notional sits in a filter of its own.
json binance_rules(const std::string& symbol, const char* min_qty, const char* step, const char* notional) {
    return json{
        {"symbols",
         json::array({{{"symbol", symbol},
                       {"filters", json::array({{{"filterType", "LOT_SIZE"}, {"minQty", min_qty}, {"stepSize", step}},
                                                {{"filterType", "MIN_NOTIONAL"}, {"notional", notional}}})}}})}};
}

// Waits for the condition the test expects to come true, up to a limit far above its usual time.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit = 10s) {
    // The deadline is taken from the steady clock, so a change of the system time neither shortens
    // nor lengthens the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The time is looked at after the condition has failed, so a condition that is already
        // true returns at once, and one that comes true during the last sleep still counts. The
        // result has to be asserted by the caller, since running out of time is reported only as
        // false.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The success envelope, with code 0 and the data beside it. A test that wants a refusal builds its
// own object with another code.
json coinw_ok(const json& data) {
    return json{{"code", 0}, {"data", data}, {"msg", ""}};
}

// The order of the members matters. They are built from top to bottom and destroyed from bottom to
// top, so the working folder, the fake venue and the overrides exist before the engine and outlive
// it, together with the router and the state that use them.
struct TabsApi : testing::Test {
    testkit::TempWorkDir work;
    testkit::FakeVenue venue;
    // Each override undoes itself when it is destroyed. Holding them by pointer lets the vector
    // grow without moving a live guard.
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    // The pause between two tries of a rules read is cut to 20 ms, so the tests of failing venues
    // do not wait for the normal delay.
    tolvek::stream::ScopedTiming retry{tolvek::kMinOrderRetryDelay, 20ms};
    tolvek::stream::ScopedTiming timeout{tolvek::kTabTaskRequestTimeout, 5000ms};
    // An hour between polls, here and for the history below, puts a second poll beyond the life of
    // any test. Several tests assert on the exact requests the venue saw, and a poll in between
    // would disturb them.
    tolvek::stream::ScopedTiming poll{tolvek::kFundingPollInterval, 3600000ms};
    tolvek::stream::ScopedTiming history_poll{tolvek::kFundingHistoryPollInterval, 3600000ms};
    // No value is given, so the result does not depend on whether the shell that runs the tests
    // has this variable set.
    testkit::ScopedEnv source_key{"TOLVEK_BINGX_SOURCE_KEY", std::nullopt};
    // Declared ahead of the engine so that it is destroyed after it, and lines written while the
    // engine goes away still have a place to go.
    tolvek::log::Capture logs;
    tolvek::Engine engine;
    // The receiving ends of the stream channels, by venue and by spot or not. No stream task reads
    // them here; stream_commands() empties them and counts what was sent.
    std::map<StreamChannelKey, tolvek::net::UnboundedReceiver<StreamCommand>> channels;
    tolvek::AppStateHandle state;
    tolvek::Router router;

    TabsApi() {
        // The record of failed rules reads is shared by the whole process. Without this, a failure
        // of the same symbol in an earlier test would still be inside its minute, and the warning
        // a later test expects would be held back.
        tolvek::rules_fetch_log().clear();
        // Every known endpoint is redirected, not just those a test has in mind, so a request a
        // test did not foresee ends at the fake, where it is recorded, instead of at a real venue.
        for (const auto& entry : tolvek::net::endpoints::entries()) {
            const bool ws = std::string_view(entry.default_url).starts_with("ws");
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(
                entry.name, ws ? venue.ws_url() : venue.http_url()));
        }
        // This has to come before the engine is copied into the state parts below, because a
        // runtime set on this member afterwards would not reach the copy the handlers use.
        engine.runtime = std::make_shared<tolvek::net::Runtime>(2);
        // A command channel for every stream, so that subscriptions are only recorded.
        for (std::size_t i = 0; i < ExchangeType::count; ++i)
            for (const bool spot : {false, true}) {
                // The index runs over the enum's values from 0 up to count, so a venue added to
                // the enum gets its two channels, spot and not spot, without a change here.
                const ExchangeType v{static_cast<ExchangeType::Value>(i)};
                auto [tx, rx] = tolvek::net::make_unbounded_channel<StreamCommand>();
                engine.stream_channels->lock()->emplace(StreamChannelKey{v, spot}, std::move(tx));
                // The receiver is filed under the same key as its sender, so a command sent for a
                // venue can be found again under that venue.
                channels.emplace(StreamChannelKey{v, spot}, std::move(rx));
            }
        tolvek::AppStateParts parts;
        // The engine is copied, but its state sits behind a shared pointer. What a test changes
        // through engine.state is therefore what the handlers see, and the other way round.
        parts.engine = engine;
        state = tolvek::make_app_state(std::move(parts));
        router = tolvek::build_router(state);
    }

    // This runs before any member is destroyed, also after a failed ASSERT in the test body. Tasks
    // started by a request may still use the engine and the fake venue, so they are stopped first,
    // within 10 seconds, and a task that does not end fails the test. The HTTP transfers are shut
    // down after the tasks that could be waiting for them.
    void TearDown() override {
        const auto left = tolvek::stop_engine_tasks(engine, 10000ms);
        EXPECT_TRUE(left.empty());
        tolvek::net::shutdown_http_transfers();
    }

    // Adds the content type that the JSON routes insist on. A request built without it is answered
    // with 415, which the test of bad bodies uses on purpose.
    static tolvek::net::ServerRequest json_request(std::string method, std::string path, std::string body) {
        return request(std::move(method), std::move(path), std::move(body),
                       HttpHeaders{{"Content-Type", "application/json"}});
    }
    // The default body is an empty JSON object, not an empty text, so a call without a body
    // argument reaches the handler with every field absent.
    tolvek::net::HttpResponse send(std::string method, std::string path, std::string body = "{}") {
        return dispatch(router, json_request(std::move(method), std::move(path), std::move(body)));
    }

    // Puts the account straight into the engine's credentials, past the API, so no configuration
    // file is written. The id is also used for the third field. The account must be there before a
    // request names it, because an unknown id is refused.
    void add_account(const std::string& id, const std::string& exchange) {
        engine.state->lock()->credentials.put_account(
            tolvek::AccountCredentials{id, exchange, id, {{"api_key", "test-key"}, {"secret_key", "test-secret"}}});
    }
    // Returns a copy taken under the lock, so a test can compare it with a later state while tasks
    // go on changing the tab. An unknown id gives a default-made tab instead of a failure, so a
    // check for empty values alone does not show that the tab exists.
    tolvek::TabState tab(std::uint64_t id) {
        auto guard = engine.state->lock();
        const tolvek::TabState* t = guard->find_tab(id);
        return t != nullptr ? *t : tolvek::TabState{};
    }
    // Runs the change with the state lock held, so it must not call tab() or another helper that
    // takes the same lock. The tab must exist, since the pointer is used without a check. The fake
    // venue's handlers call this too, to change a tab in the middle of a refresh.
    template <class F>
    void edit_tab(std::uint64_t id, F f) {
        auto guard = engine.state->lock();
        f(*guard->find_tab(id));
    }
    // Gives a copy of the tab's automation entry, or nothing if it has none. The first tab of a
    // new engine has none, so tests that read its entry push one in first.
    std::optional<tolvek::TabTradeConfig> entry(std::uint64_t id) {
        for (const auto& e : *state->trade_configs.lock())
            if (e.tab_id == id) return e;
        return std::nullopt;
    }
    // The name is relative, so this looks in the current folder, which the fixture has moved to a
    // temporary one. A false result is the tests' proof that no write-back has happened.
    static bool file_exists() { return fs::exists(std::string(tolvek::kConfigFileName)); }
    // Reads and parses the file again on each call, so it shows the latest write-back. Text that
    // is not valid JSON throws and fails the test.
    static json file() { return json::parse(testkit::read_file(std::string(tolvek::kConfigFileName))); }
    // Draining empties the channels, so each call counts the commands since the previous one. A
    // test can call it once and ignore the result to start from zero.
    std::size_t stream_commands() {
        std::size_t n = 0;
        for (auto& [key, rx] : channels) n += rx.drain().size();
        return n;
    }
    // Runs the refresh to its end before returning, so the tab, the log and the file can be
    // checked right after it, without waiting.
    void refresh(std::uint64_t id) { tolvek::net::run_local(tolvek::refresh_min_order(state, id)); }
};

TEST_F(TabsApi, AnEmptyBodyMakesAnAccountlessProTabWithoutMarketDataOrRefresh) {
    auto r = send("POST", "/api/tabs");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"tab_id":2})");  // a new engine holds tab 1
    const tolvek::TabState t = tab(2);
    EXPECT_EQ(t.token, "NEW");
    EXPECT_EQ(t.page, "pro");
    EXPECT_EQ(t.symbol_a, "");
    EXPECT_EQ(t.exchange_type_a, "");
    EXPECT_EQ(t.product_type_a, "USDT-FUTURES");
    EXPECT_EQ(t.product_type_b, "USDT-FUTURES");
    EXPECT_EQ(t.size1, 0.0);
    EXPECT_EQ(t.threshold2, 0.3);
    EXPECT_EQ(t.generation, 0u);
    // The entry holds the tab id, the largest position value and the delta multiplier. A pro tab
    // starts with 400 and 3, and the file below must show the same numbers as the texts "400" and
    // "3", without decimals.
    EXPECT_EQ(entry(2), (tolvek::TabTradeConfig{2, 400.0, 3.0}));
    // No subscription, no request and no rules line: a tab without symbols and accounts has
    // nothing to ask a venue for.
    EXPECT_EQ(stream_commands(), 0u);
    EXPECT_TRUE(venue.requests().empty());
    EXPECT_FALSE(logs.contains("Min order info"));

    const json f = file();
    // The size has to be asserted before the second element is read, because indexing a const JSON
    // array past its end is undefined. The two tabs are the engine's own and the new one.
    ASSERT_EQ(f["tabs"].size(), 2u);
    const json& written = f["tabs"][1];
    EXPECT_EQ(written["name"], "NEW");
    EXPECT_EQ(written["token"], "NEW");
    EXPECT_EQ(written["max_position_value"], "400");
    EXPECT_EQ(written["delta_limit_multiplier"], "3");
    EXPECT_EQ(written["size1"], "0");
    EXPECT_EQ(written["threshold1"], "0.3");
    EXPECT_EQ(written["page"], "pro");
    // Tab 1 has no automation entry: empty limits, balancer off.
    EXPECT_EQ(f["tabs"][0]["max_position_value"], "");
    EXPECT_EQ(f["tabs"][0]["auto_balancer_enabled"], false);
    // The flat fields at the top level are written empty. The values live in the tabs array, also
    // for the first tab.
    EXPECT_EQ(f["token"], "");
    EXPECT_EQ(f["size1"], "");
}

TEST_F(TabsApi, TheSameSymbolsAndAccountsAsAnotherTabAreADuplicate) {
    // The accounts have to exist first, or the requests below would be refused with 400 before the
    // check for duplicates could be seen.
    for (const char* id : {"a1", "a2", "b1"}) add_account(id, "bybit");
    const std::string eth =
        R"({"name":"ETH","symbol_a":"ETH_USDT_Perp","symbol_b":"ETHUSDT","account_id_a":"a1","account_id_b":"b1"})";
    EXPECT_EQ(send("POST", "/api/tabs", eth).status, 201);
    // The name differs from the first request while both symbols and both accounts are the same,
    // so the name plays no part in the comparison. The message gives the name of the tab that is
    // already there, ETH, not the X that was asked for.
    auto dup = send("POST", "/api/tabs",
                    R"({"name":"X","symbol_a":"ETH_USDT_Perp","symbol_b":"ETHUSDT",)"
                    R"("account_id_a":"a1","account_id_b":"b1"})");
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(dup.body, R"({"error":"duplicate","message":"ETH のタブは既に存在します"})");
    EXPECT_EQ(server_test::header(dup, "content-type"), "application/json");
    // Another account on one side is another pair; without accounts no check is made.
    EXPECT_EQ(send("POST", "/api/tabs",
                   R"({"symbol_a":"ETH_USDT_Perp","symbol_b":"ETHUSDT","account_id_a":"a2",)"
                   R"("account_id_b":"b1"})")
                  .status,
              201);
    // Without accounts the same pair of symbols is accepted twice in a row.
    const std::string bare = R"({"symbol_a":"ETH_USDT_Perp","symbol_b":"ETHUSDT"})";
    EXPECT_EQ(send("POST", "/api/tabs", bare).status, 201);
    EXPECT_EQ(send("POST", "/api/tabs", bare).status, 201);
    // The engine's first tab, the ETH tab, the one with account a2 and the two without accounts
    // make five. The refused duplicate added none.
    EXPECT_EQ(engine.state->lock()->tabs.size(), 5u);
}

TEST_F(TabsApi, IdsAreNeverReusedAndADeleteOfAnUnknownTabWritesNothing) {
    const auto unknown = send("DELETE", "/api/tabs/999", "");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"tab not found"})");
    // Nothing has been written at this point, so a write by the refused delete would show as a
    // file that exists.
    EXPECT_FALSE(file_exists());

    EXPECT_EQ(send("POST", "/api/tabs").body, R"({"tab_id":2})");
    EXPECT_EQ(send("POST", "/api/tabs").body, R"({"tab_id":3})");
    auto gone = send("DELETE", "/api/tabs/3", "");
    EXPECT_EQ(gone.status, 204);
    EXPECT_EQ(gone.body, "");
    EXPECT_FALSE(entry(3).has_value());
    // Tab 3 is gone and tab 2 is the highest left, yet the next id is 4. An id taken from the
    // highest tab or from the number of tabs would be 3 again, and an old link or request for the
    // deleted tab would then reach a new one.
    EXPECT_EQ(send("POST", "/api/tabs").body, R"({"tab_id":4})");
    EXPECT_EQ(file()["tabs"].size(), 3u);

    // The engine's first tab can be deleted like the others, and no tab has to remain. The file
    // then holds an empty array rather than no tabs key at all.
    for (const char* id : {"1", "2", "4"}) send("DELETE", std::string("/api/tabs/") + id, "");
    EXPECT_EQ(file()["tabs"], json::array());
    EXPECT_TRUE(state->trade_configs.lock()->empty());
}

TEST_F(TabsApi, ATradePageTabTakesTheTradeDefaultsInYen) {
    engine.state->lock()->usdjpy_rate = 150.0;
    EXPECT_EQ(send("POST", "/api/tabs", R"({"page":"trade"})").status, 201);
    // The default order size of 5000 yen is turned into dollars with the current rate: 5000 / 150
    // is 33.33. The largest position value of 50000 is stored below as it is, without a division.
    EXPECT_DOUBLE_EQ(tab(2).size1, 5000.0 / 150.0);
    EXPECT_EQ(tab(2).size2, tab(2).size1);
    EXPECT_EQ(tab(2).threshold1, 0.3);
    EXPECT_EQ(tab(2).page, "trade");
    EXPECT_EQ(entry(2), (tolvek::TabTradeConfig{2, 50000.0, 3.0}));
    // The text carries enough digits for reading it back to give exactly the same double, so sizes
    // do not drift over a save and a load.
    EXPECT_EQ(file()["tabs"][1]["size1"], "33.333333333333336");
    EXPECT_EQ(file()["tabs"][1]["max_position_value"], "50000");

    // A rate of 0 means that none is known. The size must then be 0, since a division would give
    // infinity and that would end up in the tab and the file.
    engine.state->lock()->usdjpy_rate = 0.0;
    EXPECT_EQ(send("POST", "/api/tabs", R"({"page":"trade"})").body, R"({"tab_id":3})");
    EXPECT_EQ(tab(3).size1, 0.0);
}

TEST_F(TabsApi, ProductTypesComeFromTheAccountsVenueAndSpotRestartsTheMarketData) {
    add_account("spot", "binance_spot");
    add_account("bybit", "bybit");
    // One side spot and one side futures. The spot side changes the subscription a tab would
    // otherwise have, which is why this tab restarts its market data while one with plain futures
    // does not.
    EXPECT_EQ(send("POST", "/api/tabs", R"({"account_id_a":"spot","account_id_b":"bybit"})").status, 201);
    EXPECT_EQ(tab(2).product_type_a, "SPOT");
    EXPECT_EQ(tab(2).exchange_type_a, "binance_spot");
    EXPECT_EQ(tab(2).product_type_b, "USDT-FUTURES");
    EXPECT_EQ(tab(2).exchange_type_b, "bybit");
    EXPECT_EQ(tab(2).generation, 1u);  // one restart

    // The request's exchange is stored, but the product type still follows the account.
    EXPECT_EQ(send("POST", "/api/tabs", R"({"account_id_a":"spot","exchange_a":"okx"})").status, 201);
    EXPECT_EQ(tab(3).exchange_type_a, "okx");
    EXPECT_EQ(tab(3).product_type_a, "SPOT");
    EXPECT_EQ(tab(3).exchange_type_b, "");
    // Side B has no account and no exchange in the request, so it falls back to USDT futures and
    // an empty exchange.
    EXPECT_EQ(tab(3).product_type_b, "USDT-FUTURES");

    // Coin futures need no second subscription.
    EXPECT_EQ(send("POST", "/api/tabs", R"({"product_type_a":"COIN-FUTURES"})").status, 201);
    EXPECT_EQ(tab(4).product_type_a, "COIN-FUTURES");
    EXPECT_EQ(tab(4).generation, 0u);
}

TEST_F(TabsApi, BodiesThatDoNotFitAreRefusedBeforeAnythingChanges) {
    // The fragment is searched for in the answer. An empty one is found in any text, so for those
    // cases the status alone is checked.
    struct Case {
        tolvek::net::ServerRequest req;
        int status;
        std::string fragment;
    };
    std::vector<Case> cases;
    // These cases separate three kinds of refusal: 415 for a missing JSON content type, 400 for
    // text that is not JSON or a path that is no number, and 422 for valid JSON of the wrong
    // shape. A key given twice belongs to the last kind, so neither of the two values is quietly
    // chosen.
    cases.push_back(
        {request("POST", "/api/tabs", "{}"), 415, "Expected request with `Content-Type: application/json`"});
    cases.push_back({json_request("POST", "/api/tabs", "{"), 400, "Failed to parse the request body as JSON"});
    cases.push_back({json_request("POST", "/api/tabs", "5"), 422, "expected struct AddTabReq"});
    cases.push_back({json_request("POST", "/api/tabs", R"({"name":null})"), 422, "name: invalid type: null"});
    cases.push_back({json_request("POST", "/api/tabs", R"({"page":["trade"]})"), 422, "page: invalid type"});
    cases.push_back({json_request("POST", "/api/tabs", R"({"name":"a","name":"b"})"), 422, "duplicate field `name`"});
    cases.push_back(
        {json_request("PUT", "/api/tabs/1/config", R"({"token":"a","token":"b"})"), 422, "duplicate field `token`"});
    cases.push_back(
        {json_request("PUT", "/api/tabs/1/config", R"({"order_size1":"5"})"), 422, "order_size1: invalid type"});
    cases.push_back({json_request("PUT", "/api/tabs/1/config", "\"x\""), 422, "expected struct TabConfigReq"});
    // The body is fine here, so the 400 can come only from the "x" where the tab id should be.
    cases.push_back({json_request("PUT", "/api/tabs/x/config", "{}"), 400, ""});
    cases.push_back({request("PUT", "/api/tabs/1/memo", R"({"memo":"m"})"), 415, ""});
    cases.push_back({json_request("PUT", "/api/tabs/1/memo", "{\"memo\":"), 400, ""});
    for (auto& c : cases) {
        // The body is copied for the failure messages before the request is moved into the router.
        // The loop variable is not const for the same reason, and each case can be sent once.
        const std::string body = c.req.body;
        auto r = dispatch(router, std::move(c.req));
        EXPECT_EQ(r.status, c.status) << body;
        EXPECT_NE(r.body.find(c.fragment), std::string::npos) << body << " -> " << r.body;
    }
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(engine.state->lock()->tabs.size(), 1u);
    // The whole tab is compared with a freshly made default one, so a field that a refused body
    // changed halfway would show up.
    EXPECT_EQ(tab(1), tolvek::EngineState::default_tabs().front());
}

TEST_F(TabsApi, EveryRouteOfAnUnknownTabIsNotFoundAndChangesNothing) {
    // An entry for the tab that exists gives the comparison at the end something to lose. If a
    // handler changed the wrong entry or added one for an unknown id, the lists would differ.
    state->trade_configs.lock()->push_back(tolvek::TabTradeConfig{1, 400.0, 3.0});
    // Making and deleting a tab leaves an id that was valid once, and it writes the file whose
    // text is kept for the comparison.
    ASSERT_EQ(send("POST", "/api/tabs").body, R"({"tab_id":2})");
    ASSERT_EQ(send("DELETE", "/api/tabs/2", "").status, 204);
    const std::string file_before = testkit::read_file(std::string(tolvek::kConfigFileName));
    const tolvek::TabState tab_before = tab(1);
    const auto entries_before = *state->trade_configs.lock();
    // Called for its side effect: it empties the channels, so the count at the end covers the
    // refused requests alone.
    stream_commands();
    struct Route {
        const char* method;
        const char* suffix;
        const char* body;
    };
    const Route routes[] = {
        {"POST", "/order", R"({"direction":"a_long_b_short","max_pos_value":100})"},
        {"POST", "/balance", ""},
        {"PUT", "/config", R"({"name":"X","auto_trade1_enabled":true,"token":"ETH"})"},
        {"PUT", "/memo", R"({"memo":"x"})"},
        {"DELETE", "", ""},
    };
    // 2 was deleted, 3 was never handed out, 0 is no tab id.
    for (const char* id : {"2", "3", "0"}) {
        // The bodies are ones the routes would take for a tab that exists, including an order and
        // a switch, so the missing tab is what causes the 404.
        for (const Route& route : routes) {
            const std::string path = std::string("/api/tabs/") + id + route.suffix;
            const auto r = send(route.method, path, route.body);
            EXPECT_EQ(r.status, 404) << route.method << " " << path;
            EXPECT_EQ(r.body, R"({"error":"tab not found"})") << route.method << " " << path;
        }
    }
    EXPECT_EQ(testkit::read_file(std::string(tolvek::kConfigFileName)), file_before);
    EXPECT_EQ(tab(1), tab_before);
    EXPECT_EQ(engine.state->lock()->tabs.size(), 1u);
    EXPECT_EQ(*state->trade_configs.lock(), entries_before);
    EXPECT_EQ(stream_commands(), 0u);
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(TabsApi, RefusedRequestInputIsNamedAndLeavesTheFileAsItWas) {
    add_account("acc", "bybit");
    // A first setting is accepted, so that a file exists and holds a known webhook. Every refusal
    // below must leave this text byte for byte the same.
    ASSERT_EQ(send("PUT", "/api/config/settings", R"({"webhook_url":"https://discord.example/keep"})").status, 200);
    const std::string file_before = testkit::read_file(std::string(tolvek::kConfigFileName));
    const tolvek::TabState tab_before = tab(1);
    // The error is compared as a prefix, so a case can give just the field's name when the rest of
    // the message is not its concern.
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        std::string error;
    };
    // One character over the limit of 100. The memo below is likewise one over its own limit,
    // while the next test sends both at exactly their limit.
    const std::string long_name(101, 'n');
    const std::string long_memo(tolvek::kMaxMemoChars + 1, 'm');
    const std::vector<Case> cases{
        {"POST", "/api/tabs", R"({"exchange_a":"nasdaq"})", "exchange_a: unknown exchange id"},
        {"POST", "/api/tabs", R"({"exchange_b":"BYBIT"})", "exchange_b: unknown exchange id"},
        {"POST", "/api/tabs", R"({"product_type_a":"PERP"})",
         "product_type_a: must be one of USDT-FUTURES, USDC-FUTURES, COIN-FUTURES, SPOT"},
        {"POST", "/api/tabs", R"({"page":"home"})", R"(page: must be "pro" or "trade")"},
        {"POST", "/api/tabs", R"({"page":""})", R"(page: must be "pro" or "trade")"},
        {"POST", "/api/tabs", R"({"account_id_b":"ghost"})", "account_id_b: no such account"},
        {"POST", "/api/tabs", R"({"symbol_a":"../../etc/passwd"})", R"(symbol_a: must not hold "..")"},
        {"POST", "/api/tabs", R"({"symbol_b":"A/B?c=1#"})", "symbol_b: only letters, digits and -_/.: are allowed"},
        {"POST", "/api/tabs", R"({"symbol_a":"..BTC"})", R"(symbol_a: must not hold "..")"},
        {"POST", "/api/tabs", R"({"symbol_a":"BTC USDT"})", "symbol_a: only letters, digits and -_/.: are allowed"},
        {"POST", "/api/tabs", R"({"name":")" + long_name + "\"}", "name: longer than 100 characters"},
        {"POST", "/api/tabs", R"({"name":"a\u0007b"})", "name: holds a control character"},
        {"PUT", "/api/tabs/1/config", R"({"name":"a\u0085b"})", "name: holds a control character"},
        {"PUT", "/api/tabs/1/config", R"({"name":"a\nb"})", "name: holds a control character"},
        {"PUT", "/api/tabs/1/config", R"({"token":"../x"})", R"(token: must not hold "..")"},
        {"PUT", "/api/tabs/1/config", R"({"token":"eth?x=1"})", "token: only letters, digits and -_/.: are allowed"},
        {"PUT", "/api/tabs/1/config", R"({"symbol_b":"X..Y"})", R"(symbol_b: must not hold "..")"},
        {"PUT", "/api/tabs/1/config", R"({"account_id_a":"ghost"})", "account_id_a: no such account"},
        {"PUT", "/api/tabs/1/config", R"({"product_type_b":""})",
         "product_type_b: must be one of USDT-FUTURES, USDC-FUTURES, COIN-FUTURES, SPOT"},
        {"PUT", "/api/tabs/1/config", R"({"order_size1":-0.5})", "order_size1: must be a finite number of 0 or more"},
        {"PUT", "/api/tabs/1/config", R"({"order_size2":-1})", "order_size2: must be a finite number of 0 or more"},
        {"PUT", "/api/tabs/1/config", R"({"max_pos_value":-100})",
         "max_pos_value: must be a finite number of 0 or more"},
        {"PUT", "/api/tabs/1/config", R"({"delta_limit_multiplier":-3})",
         "delta_limit_multiplier: must be a finite number of 0 or more"},
        {"PUT", "/api/tabs/1/config", R"({"order_size1":1e-400})", "order_size1: the number does not fit"},
        {"PUT", "/api/tabs/1/config", R"({"auto_trade1_threshold":123456789012345678901234567890})",
         "auto_trade1_threshold: the number does not fit"},
        {"PUT", "/api/tabs/1/config", R"({"reverse_stop2_threshold":0.123456789012345678})",
         "reverse_stop2_threshold: the number does not fit"},
        {"PUT", "/api/tabs/1/config", R"({"max_pos_value":4.9e-324})", "max_pos_value: the number does not fit"},
        {"PUT", "/api/tabs/1/memo", R"({"memo":")" + long_memo + "\"}", "memo: longer than 10000 characters"},
        {"PUT", "/api/config/settings", R"j({"webhook_url":"javascript:alert(1)"})j", "webhook_url: "},
        {"PUT", "/api/config/settings", R"({"error_webhook_url":"file:///etc/passwd"})",
         "error_webhook_url: unsupported URL scheme: file"},
        {"PUT", "/api/config/settings", R"({"webhook_url":"http://169.254.169.254/latest"})",
         "webhook_url: http is accepted for loopback hosts only"},
        {"PUT", "/api/config/webhook", R"({"url":"ftp://h/x"})", "url: unsupported URL scheme: ftp"},
        {"PUT", "/api/config/settings", R"({"display_timezone":"Mars/Olympus"})",
         "display_timezone: unknown time zone"},
        {"PUT", "/api/config/settings", R"({"kucoin_depth_display_count":0})",
         "kucoin_depth_display_count: must be from 1 to 50"},
        {"PUT", "/api/config/settings", R"({"kucoin_depth_display_count":51})",
         "kucoin_depth_display_count: must be from 1 to 50"},
        {"PUT", "/api/config/settings", R"({"trade_defaults":{"size_jpy":-1}})",
         "trade_defaults.size_jpy: must be a finite number of 0 or more"},
        {"PUT", "/api/config/settings", R"({"trade_defaults":{"threshold":1e-999}})",
         "trade_defaults.threshold: the number does not fit"},
    };
    for (const Case& c : cases) {
        const auto r = send(c.method, c.path, c.body);
        // The body is cut to 120 characters, so a failure on the memo of more than 10000
        // characters still prints a readable line.
        const std::string shown = std::string(c.method) + " " + c.path + " " + c.body.substr(0, 120);
        EXPECT_EQ(r.status, 400) << shown;
        EXPECT_EQ(server_test::header(r, "content-type"), "application/json") << shown;
        // Parsing without exceptions turns an answer that is no JSON into a discarded value. The
        // assertion on the object then shows the raw text, and it has to come before value(),
        // which throws on anything but an object.
        const json answer = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << shown << " -> " << r.body;
        EXPECT_TRUE(answer.value("error", "").starts_with(c.error)) << shown << " -> " << r.body;
    }
    // The checks after the loop cover all the cases together: the file, the tab, the number of
    // tabs, the webhook set at the start and the stream commands.
    EXPECT_EQ(testkit::read_file(std::string(tolvek::kConfigFileName)), file_before);
    EXPECT_EQ(tab(1), tab_before);
    EXPECT_EQ(engine.state->lock()->tabs.size(), 1u);
    EXPECT_EQ(engine.state->lock()->webhook_url, "https://discord.example/keep");
    EXPECT_EQ(stream_commands(), 0u);
}

TEST_F(TabsApi, InputAtTheEdgesOfWhatIsAllowedIsTaken) {
    add_account("acc", "bybit");
    struct Case {
        const char* method;
        const char* path;
        std::string body;
    };
    // The character takes three bytes in UTF-8, so the name is 100 characters and 300 bytes long.
    // It is accepted only if the limit counts characters.
    std::string name;
    for (int i = 0; i < 100; ++i) name += "名";
    // The cases run in order on the same engine, so what a later one sets replaces what an earlier
    // one did. Thresholds may be negative, as -0.25 is here, while sizes stop at 0. Large numbers
    // such as 1e300 are taken too, because a double can hold them.
    const std::vector<Case> cases{
        {"POST", "/api/tabs", R"({"name":")" + name + R"(","account_id_a":"","exchange_b":"binance","page":"trade"})"},
        {"POST", "/api/tabs", R"({"account_id_a":"acc","product_type_b":"SPOT","symbol_a":"BTC-USDT-SWAP"})"},
        {"PUT", "/api/tabs/1/config", R"({"symbol_a":"BTC/USDT:USDT","symbol_b":"1000PEPE_USDT.P"})"},
        {"PUT", "/api/tabs/1/config",
         R"({"order_size1":33.333333333333336,"order_size2":0,"max_pos_value":-0,"auto_trade1_threshold":-0.25,)"
         R"("reverse_stop1_threshold":1e300,"delta_limit_multiplier":100000000000000000000})"},
        {"PUT", "/api/tabs/1/memo", R"({"memo":")" + std::string(tolvek::kMaxMemoChars, 'm') + "\"}"},
        {"PUT", "/api/config/settings",
         R"({"webhook_url":"","error_webhook_url":"https://discord.com/api/webhooks/1/x","display_timezone":" ",)"
         R"("kucoin_depth_display_count":50})"},
        {"PUT", "/api/config/settings", R"({"display_timezone":"America/New_York"})"},
    };
    for (const Case& c : cases) {
        const auto r = send(c.method, c.path, c.body);
        // Creating answers 201 and changing answers 200, so anything below 300 counts as taken.
        EXPECT_LT(r.status, 300) << c.method << " " << c.path << " " << c.body.substr(0, 120) << " -> " << r.body;
    }
    // The name of a new tab is stored as its token. It must come back whole, not cut at a byte
    // limit.
    EXPECT_EQ(tab(2).token, name);
    EXPECT_EQ(tab(1).symbol_a, "BTC/USDT:USDT");
    EXPECT_EQ(tab(1).size1, 33.333333333333336);
    EXPECT_EQ(tab(1).threshold1, -0.25);
    EXPECT_EQ(tab(1).memo.size(), tolvek::kMaxMemoChars);
    // The blank zone sent before this one was accepted as well; the later value is the one that
    // stays.
    EXPECT_EQ(engine.state->lock()->display_timezone, "America/New_York");
    EXPECT_EQ(engine.state->lock()->kucoin_depth_display_count, 50u);
}

TEST_F(TabsApi, NullInTheConfigBodyLeavesASettingAndZeroIsWrittenAsZero) {
    // The entry is needed because max_pos_value is kept there and not in the tab, and the first
    // tab starts without one.
    state->trade_configs.lock()->push_back(tolvek::TabTradeConfig{1, 400.0, 3.0});
    // Three cases in one body: null leaves the name as it was, 0 is a real value that replaces
    // 400, and the threshold that is not mentioned keeps its 0.3. A check that took 0 for "not
    // given" would leave 400 in place.
    EXPECT_EQ(send("PUT", "/api/tabs/1/config", R"({"name":null,"max_pos_value":0,"order_size1":12.5})").status, 200);
    EXPECT_EQ(tab(1).token, "BTC");
    EXPECT_EQ(tab(1).size1, 12.5);
    EXPECT_EQ(entry(1)->max_pos_value, 0.0);
    EXPECT_EQ(file()["tabs"][0]["max_position_value"], "0");
    EXPECT_EQ(file()["tabs"][0]["size1"], "12.5");
    EXPECT_EQ(file()["tabs"][0]["threshold1"], "0.3");
}

TEST_F(TabsApi, TheMemoIsAnyJsonsMemoTextAndAnUnknownTabWritesNothing) {
    auto missing = send("PUT", "/api/tabs/5/memo", R"({"memo":"x"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"tab not found"})");
    EXPECT_FALSE(file_exists());

    // This body is read more loosely than the configuration's. A memo that is not a text, a
    // missing memo and a body that is no object all give an empty memo with status 200. When the
    // key comes twice the last one wins, so "a" followed by null ends as empty, where the
    // configuration route would answer 422.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"memo":"買い増し"})", "買い増し"},
        {R"({"memo":12})", ""},
        {R"({"other":"x","memo":"m"})", "m"},
        {R"({"memo":"a","memo":null})", ""},
        {"5", ""},
        {R"(["memo"])", ""},
    };
    for (const auto& [body, want] : cases) {
        // Each case starts from a known memo. An expected empty text then proves that the old one
        // was replaced, not that it had been empty already.
        edit_tab(1, [](tolvek::TabState& t) { t.memo = "before"; });
        auto r = send("PUT", "/api/tabs/1/memo", body);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(tab(1).memo, want) << body;
        EXPECT_EQ(file()["tabs"][0]["memo"], want) << body;
    }
}

TEST_F(TabsApi, SwitchesReachTheTabAndItsEntryWithoutARestart) {
    state->trade_configs.lock()->push_back(tolvek::TabTradeConfig{1, 400.0, 3.0});
    // The clock is held at a fixed time, so the time stamped on the tab can be compared exactly.
    testkit::TestClock clock(1'700'000'000'000);
    EXPECT_EQ(send("PUT", "/api/tabs/1/config", R"({"auto_trade1_enabled":true,"delta_limit_multiplier":2.5})").status,
              200);
    // The switch is stored in two places, the tab and its automation entry, and both have to agree
    // after the request. The multiplier is read back from the entry.
    EXPECT_TRUE(tab(1).auto_trade1_enabled);
    EXPECT_TRUE(entry(1)->auto_trade1_enabled);
    EXPECT_EQ(entry(1)->delta_limit_multiplier, 2.5);
    EXPECT_FALSE(tab(1).auto_trade2_enabled);
    // An unchanged generation and no stream command show that the market data was left running.
    // Only a change of what is subscribed may restart it.
    EXPECT_EQ(tab(1).generation, 0u);
    EXPECT_EQ(stream_commands(), 0u);
    EXPECT_EQ(file()["tabs"][0]["auto_trade1_enabled"], true);
    EXPECT_EQ(file()["tabs"][0]["delta_limit_multiplier"], "2.5");

    // The balancer switch starts the one-minute wait from now unless the tab traded.
    EXPECT_EQ(send("PUT", "/api/tabs/1/config", R"({"reset_last_trade":true,"auto_balancer_enabled":true})").status,
              200);
    // The reset and the switch come in one request and the time stamped is now, not 0. The
    // balancer's wait therefore starts with the request that turned it on.
    EXPECT_EQ(tab(1).last_trade_ms, 1'700'000'000'000u);
    EXPECT_TRUE(entry(1)->auto_balancer_enabled);
    clock.advance(5000);
    send("PUT", "/api/tabs/1/config", R"({"auto_balancer_enabled":true})");
    // Five seconds later the same switch is sent without a reset. A second stamp would have moved
    // the time to 1'700'000'005'000; a tab that already has a time keeps it.
    EXPECT_EQ(tab(1).last_trade_ms, 1'700'000'000'000u);

    // An unknown tab is not found and gets no entry.
    EXPECT_EQ(send("PUT", "/api/tabs/77/config", R"({"auto_trade2_enabled":true})").status, 404);
    EXPECT_FALSE(entry(77).has_value());
}

TEST_F(TabsApi, AnAccountChangeResetsTheSidesProductTypeAndRestartsOnce) {
    add_account("spot", "binance_spot");
    EXPECT_EQ(send("PUT", "/api/tabs/1/config", R"({"account_id_a":"spot"})").status, 200);
    EXPECT_EQ(tab(1).product_type_a, "SPOT");
    EXPECT_EQ(tab(1).exchange_type_a, "binance_spot");
    EXPECT_EQ(tab(1).generation, 1u);

    // The account stays the same and a product type is given with it. The explicit type wins over
    // the SPOT that the account's venue would give, and the change counts as one more restart.
    EXPECT_EQ(send("PUT", "/api/tabs/1/config", R"({"account_id_a":"spot","product_type_a":"USDT-FUTURES"})").status,
              200);
    EXPECT_EQ(tab(1).product_type_a, "USDT-FUTURES");
    EXPECT_EQ(tab(1).generation, 2u);

    // An unknown account is refused; no account at all: "USDT-FUTURES" and the exchange left as it was.
    const auto unknown = send("PUT", "/api/tabs/1/config", R"({"account_id_a":"nobody"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, R"({"error":"account_id_a: no such account"})");
    // The refusal comes before any change, so the earlier account and the generation of 2 are
    // still there.
    EXPECT_EQ(tab(1).account_id_a, "spot");
    EXPECT_EQ(tab(1).generation, 2u);
    EXPECT_EQ(send("PUT", "/api/tabs/1/config", R"({"account_id_a":""})").status, 200);
    EXPECT_EQ(tab(1).account_id_a, "");
    EXPECT_EQ(tab(1).exchange_type_a, "binance_spot");
    EXPECT_EQ(tab(1).product_type_a, "USDT-FUTURES");
}

TEST_F(TabsApi, ATokenWinsOverSymbolsAndOneSymbolKeepsTheOtherSide) {
    // Without venues the symbols follow the two templates; no request goes out.
    EXPECT_EQ(send("PUT", "/api/tabs/1/config", R"({"token":" eth ","symbol_a":"X"})").status, 200);
    // The token is trimmed and put in upper case, and both symbols are then built from it. The "X"
    // sent for side A in the same body is ignored.
    EXPECT_EQ(tab(1).symbol_a, "ETH_USDT_Perp");
    EXPECT_EQ(tab(1).symbol_b, "ETHUSDT");
    EXPECT_EQ(tab(1).status, "銘柄変更完了");
    // One symbol alone changes one side, and the name changes the token text without building new
    // symbols. Were the name treated like a token, side A would become a SOL symbol here.
    EXPECT_EQ(send("PUT", "/api/tabs/1/config", R"({"symbol_b":"SOLUSDT","name":"SOL"})").status, 200);
    EXPECT_EQ(tab(1).symbol_a, "ETH_USDT_Perp");
    EXPECT_EQ(tab(1).symbol_b, "SOLUSDT");
    EXPECT_EQ(tab(1).token, "SOL");
    // Each of the two requests restarted the market data once, however many fields it carried.
    EXPECT_EQ(tab(1).generation, 2u);
    EXPECT_TRUE(venue.requests().empty());
    // Each change refreshed the rules with the defaults and wrote the sizes.
    EXPECT_EQ(logs.count("Min order info: A=(qty=0.01, notional=0, step=0.01) B=(qty=0.01, notional=0, step=0.01) "
                         "effective=0.01"),
              2u);
    // No price is known and the default rules have a notional of 0, so the size is the fallback of
    // 6 on both sides, and the file shows it as the text "6".
    EXPECT_EQ(tab(1).size1, 6.0);
    EXPECT_EQ(file()["tabs"][0]["symbol_b"], "SOLUSDT");
    EXPECT_EQ(file()["tabs"][0]["size2"], "6");
}

// The trading page's token field: the answer comes after the refresh, with the sizes set.
TEST_F(TabsApi, ATokenOnAProTabAnswersAfterTheRefreshAndSetsBinanceLeverage) {
    add_account("grvt", "grvt");
    add_account("usdm", "binance_perp");
    edit_tab(1, [](tolvek::TabState& t) {
        t.account_id_a = "grvt";
        t.account_id_b = "usdm";
    });
    // The books fill while the rules are being read (the streams are stand-ins here).
    venue.on("POST", kGrvtInstruments, [this](const testkit::RecordedRequest&) {
        // The handler takes the state lock while the refresh waits for this very reply. The
        // refresh must therefore not hold the lock across a request, or the two would wait for
        // each other.
        edit_tab(1, [](tolvek::TabState& t) {
            t.book_a.best_bid_price = 99.5;
            t.book_a.best_ask_price = 100.5;
        });
        return testkit::Reply::json(grvt_rules("ETH_USDT_Perp", "0.1", "5").dump());
    });
    venue.on("GET", kBinanceExchangeInfo, [this](const testkit::RecordedRequest&) {
        edit_tab(1, [](tolvek::TabState& t) {
            t.book_b.best_bid_price = 100.0;
            t.book_b.best_ask_price = 101.0;
        });
        return testkit::Reply::json(binance_rules("ETHUSDT", "0.1", "0.1", "5").dump());
    });
    venue.on("POST", kBinanceLeverage,
             testkit::Reply::json(R"({"symbol":"ETHUSDT","leverage":5,"maxNotionalValue":"1000000"})"));

    // The handler is driven to its end on a runtime of its own, apart from the engine's, where the
    // background tasks run. When block_on returns, the refresh is done as well.
    tolvek::net::Runtime server(2);
    auto r = tolvek::net::block_on(server.context(),
                                   router.dispatch(json_request("PUT", "/api/tabs/1/config", R"({"token":" eth "})")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    const tolvek::TabState t = tab(1);
    EXPECT_EQ(t.symbol_a, "ETH_USDT_Perp");
    EXPECT_EQ(t.symbol_b, "ETHUSDT");
    // Side A needs 0.1 at a mid of 100, which is 10 USDT, and side B needs 0.1 at 100.5, which is
    // 10.05. The larger one is rounded up to 11 and one is added, which gives 12 for both sides.
    // The notional of 5 lies below both and does not matter.
    EXPECT_EQ(t.size1, 12.0);
    EXPECT_EQ(t.size2, 12.0);
    EXPECT_EQ(t.min_notional_b, 5.0);
    EXPECT_TRUE(t.symbol_a_valid);
    EXPECT_TRUE(logs.contains(Level::info,
                              "Min order info: A=(qty=0.1, notional=5, step=0.1) B=(qty=0.1, "
                              "notional=5, step=0.1) effective=0.1"));
    EXPECT_EQ(file()["tabs"][0]["size1"], "12");
    EXPECT_EQ(file()["tabs"][0]["symbol_a"], "ETH_USDT_Perp");

    // The set-up task beside the tab's own leverage job: two requests, both for ETHUSDT at 5x.
    ASSERT_TRUE(wait_until([&] { return venue.requests(kBinanceLeverage).size() >= 2; }));
    for (const auto& req : venue.requests(kBinanceLeverage)) {
        EXPECT_NE(req.body.find("symbol=ETHUSDT"), std::string::npos) << req.body;
        EXPECT_NE(req.body.find("leverage=5"), std::string::npos) << req.body;
    }
    // The log line follows the venue's reply, so it can come later than the recorded request. That
    // is why it gets a wait of its own.
    EXPECT_TRUE(
        wait_until([&] { return logs.count("Binance leverage set: ETHUSDT -> 5x (maxNotionalValue=1000000)") >= 2; }));
}

TEST_F(TabsApi, ASideWhoseRulesCannotBeReadKeepsThemAndIsMarkedInvalid) {
    // Side A gets rules of its own that differ from the defaults, so it can be told apart whether
    // a failed read kept them or fell back to 0.01. Side B has no symbol and needs no request.
    edit_tab(1, [](tolvek::TabState& t) {
        t.exchange_type_a = "grvt";
        t.symbol_a = "ETH_USDT_Perp";
        t.symbol_b = "";
        t.min_order_qty_a = 0.5;
        t.min_notional_a = 2.0;
        t.qty_step_a = 0.5;
    });
    venue.on("POST", kGrvtInstruments, testkit::Reply::text("busy", 500));
    refresh(1);
    // The first attempt failed and was repeated once after the short delay. Then the refresh gives
    // up.
    EXPECT_EQ(venue.requests(kGrvtInstruments).size(), 2u);
    EXPECT_TRUE(logs.contains(Level::warn, "Min order fetch failed A (ETH_USDT_Perp): "));
    EXPECT_FALSE(logs.contains("Min order fetch failed B"));
    EXPECT_TRUE(logs.contains(Level::info,
                              "Min order info: A=(qty=0.5, notional=2, step=0.5 [kept]) B=(qty=0.01, "
                              "notional=0, step=0.01) effective=0.5"));
    const tolvek::TabState t = tab(1);
    // The order rules and the mark are separate: the symbol is marked as not valid although its
    // old rules stay in use for the sizes.
    EXPECT_FALSE(t.symbol_a_valid);
    EXPECT_TRUE(t.symbol_b_valid);
    EXPECT_EQ(t.min_order_qty_a, 0.5);
    EXPECT_EQ(t.min_order_qty_b, 0.01);  // an empty symbol has the default rules
    EXPECT_EQ(t.size1, 3.0);             // the kept 2 USDT floor of side A, plus one, rounded up
    EXPECT_EQ(file()["tabs"][0]["size1"], "3");
    // The venue answered: the symbol was checked.
    EXPECT_FALSE(t.symbol_a_unreachable);
    EXPECT_FALSE(t.symbol_b_unreachable);
}

TEST_F(TabsApi, ASideWhoseVenueCannotBeReachedIsMarkedUncheckedAndAnAnswerClearsTheMark) {
    // The port of a fake that has already gone away. Nothing listens there any more, so a
    // connection is refused at once and the test need not wait for a timeout.
    std::uint16_t closed_port;
    {
        testkit::FakeVenue gone;
        closed_port = gone.port();
    }
    edit_tab(1, [](tolvek::TabState& t) {
        t.exchange_type_a = "grvt";
        t.symbol_a = "ETH_USDT_Perp";
        t.symbol_b = "";
    });
    {
        // This override lies on top of the fixture's and ends with the block. The second refresh
        // then goes to the fixture's venue again.
        tolvek::net::endpoints::ScopedOverride unreachable("GRVT_MARKET_REST",
                                                           "http://127.0.0.1:" + std::to_string(closed_port));
        refresh(1);
    }
    tolvek::TabState t = tab(1);
    // The symbol is not valid in both halves of this test. What tells "could not ask" from "asked
    // and not listed" is the second mark, which must go back to false once the venue has answered.
    EXPECT_FALSE(t.symbol_a_valid);
    EXPECT_TRUE(t.symbol_a_unreachable);
    EXPECT_TRUE(t.symbol_b_valid);
    EXPECT_FALSE(t.symbol_b_unreachable);  // no symbol: nothing to ask

    // The venue is back and does not list the symbol: now it is known not to exist.
    venue.on("POST", kGrvtInstruments, testkit::Reply::json(R"({"result":[]})"));
    refresh(1);
    t = tab(1);
    EXPECT_FALSE(t.symbol_a_valid);
    EXPECT_FALSE(t.symbol_a_unreachable);
    // Two failed refreshes of one symbol in a row: one line, not one per try.
    EXPECT_EQ(logs.count("Min order fetch failed A (ETH_USDT_Perp)"), 1u);
}

TEST(RulesFetchLog, ASymbolsFailuresInARowAreToldFirstThenOnceAMinuteThenAtTheirEnd) {
    testkit::TestClock clock(1'000'000);
    tolvek::log::Capture logs;
    tolvek::RulesFetchLog log;
    // A minute of retries of one symbol every second, and one failure of another symbol.
    for (int i = 0; i < 61; ++i) {
        log.failed(ExchangeType::Bybit, "ETHUSDT", "Min order fetch failed A (ETHUSDT): refused");
        clock.advance(1'000);
    }
    // The same symbol at another venue has a count of its own, so this failure is told at once as
    // a first one.
    log.failed(ExchangeType::Okx, "ETHUSDT", "Min order fetch failed B (ETHUSDT): refused");
    // The end of the run is told with its length of 61. The second success finds no run to close
    // and adds no line.
    log.succeeded(ExchangeType::Bybit, "ETHUSDT");
    log.succeeded(ExchangeType::Bybit, "ETHUSDT");
    log.succeeded(ExchangeType::Bybit, "SOLUSDT");  // never failed: nothing to tell
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) lines.push_back(std::string(r.text));
    // The whole list is compared, so a line too many fails the test just like a missing one.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Min order fetch failed A (ETHUSDT): refused",
                         "Min order fetch failed A (ETHUSDT): refused (61 failures in a row)",
                         "Min order fetch failed B (ETHUSDT): refused",
                         "bybit rules of ETHUSDT recovered after 61 failures",
                     }));
}

TEST(RulesFetchLog, FollowsABoundedNumberOfSymbolsDroppingThoseThatWorkFirst) {
    tolvek::log::Capture logs;
    tolvek::RulesFetchLog log;
    const std::size_t cap = tolvek::RulesFetchLog::kMaxSources;
    // Fills the log up to its bound with symbols that are all failing. Each is a source of its own
    // because the name differs.
    for (std::size_t i = 0; i < cap; ++i) log.failed(ExchangeType::Bybit, "S" + std::to_string(i), "failed");
    EXPECT_EQ(log.sources(), cap);
    log.succeeded(ExchangeType::Bybit, "S0");
    log.failed(ExchangeType::Bybit, "NEW", "failed");
    EXPECT_EQ(log.sources(), cap);  // S0 made room
    // Still failing: S1's run goes on, its next failure inside the minute is not told again.
    const std::size_t before = logs.records().size();
    log.failed(ExchangeType::Bybit, "S1", "failed");
    EXPECT_EQ(logs.records().size(), before);
    // Full of failing symbols: one more starts the set over, never past the bound.
    log.failed(ExchangeType::Okx, "MORE", "failed");
    // Nothing in the set works, so there is no entry to drop first. It is emptied and MORE is the
    // single one left, which means the counts of the others are forgotten.
    EXPECT_EQ(log.sources(), 1u);
}

TEST_F(TabsApi, ARefreshForSymbolsTheTabNoLongerHasWritesNothing) {
    edit_tab(1, [](tolvek::TabState& t) {
        t.exchange_type_a = "grvt";
        t.symbol_a = "ETH_USDT_Perp";
    });
    venue.on("POST", kGrvtInstruments, [this](const testkit::RecordedRequest&) {
        // The symbol changes while the venue is answering for the old one. The reply is valid, but
        // it belongs to ETH while the tab now wants SOL, so writing it would give the tab the
        // rules of another symbol.
        edit_tab(1, [](tolvek::TabState& t) { t.symbol_a = "SOL_USDT_Perp"; });
        return testkit::Reply::json(grvt_rules("ETH_USDT_Perp", "0.1", "5").dump());
    });
    refresh(1);
    EXPECT_TRUE(logs.contains(Level::info,
                              "Min order fetch: stale (tab=1, current=(SOL_USDT_Perp/BTCUSDT, "
                              "USDT-FUTURES/USDT-FUTURES) fetched=(ETH_USDT_Perp/BTCUSDT, "
                              "USDT-FUTURES/USDT-FUTURES)) → discard"));
    // Both are still at their starting value of 0. The reply had offered 0.1, so any part of it
    // that got through would be visible.
    EXPECT_EQ(tab(1).min_order_qty_a, 0.0);
    EXPECT_EQ(tab(1).size1, 0.0);
    EXPECT_FALSE(file_exists());

    // A tab removed meanwhile: nothing either, not even a line.
    logs.clear();
    venue.on("POST", kGrvtInstruments, [this](const testkit::RecordedRequest&) {
        engine.state->lock()->tabs.clear();
        // The reply fits the symbol the tab had when the refresh began, so the missing tab is the
        // only thing left that can stop the write.
        return testkit::Reply::json(grvt_rules("SOL_USDT_Perp", "0.1", "5").dump());
    });
    refresh(1);
    // The log was cleared before this refresh, so the stale line of the first half cannot be found
    // here.
    EXPECT_FALSE(logs.contains("stale"));
    EXPECT_FALSE(file_exists());
}

TEST_F(TabsApi, OrderSizesSitJustAboveTheLargerSmallestOrder) {
    // The prices are the mids of the two books, usdjpy is the rate, size_jpy the default order
    // size in yen, and want the size expected on both sides.
    struct Case {
        const char* page;
        double mid_a, mid_b, usdjpy, size_jpy, want;
    };
    // Without venues both sides have the default rules (0.01, 0, 0.01).
    const Case cases[] = {
        {"pro", 0, 0, 150, 900, 6},        // no value known: 6
        {"pro", 100, 200, 150, 900, 3},    // 0.01 at 200 is 2 USDT: 3
        {"trade", 100, 200, 150, 900, 6},  // 900 JPY at 150 is more than 100 JPY plus 3
        {"trade", 100, 200, 150, 300, 4},  // 100 JPY at 150 plus 3, rounded up
        {"trade", 100, 200, 0, 900, 3},    // no rate: no yen floor
    };
    // One tab is used for all cases, so each sets everything the size depends on. In the fourth,
    // 300 yen at 150 is 2 USDT, while 100 yen is 0.67 and plus 3 makes 3.67, which rounds up to 4.
    // In the third, 900 yen is 6 USDT and is the larger.
    for (const Case& c : cases) {
        edit_tab(1, [&](tolvek::TabState& t) {
            t.page = c.page;
            // With bid and ask equal the mid is exactly the given number. A 0 on both stands for a
            // book that has not arrived.
            t.book_a.best_bid_price = t.book_a.best_ask_price = c.mid_a;
            t.book_b.best_bid_price = t.book_b.best_ask_price = c.mid_b;
        });
        {
            auto guard = engine.state->lock();
            guard->usdjpy_rate = c.usdjpy;
            guard->trade_defaults.size_jpy = c.size_jpy;
        }
        refresh(1);
        EXPECT_EQ(tab(1).size1, c.want) << c.page << " " << c.mid_b << " " << c.size_jpy;
        EXPECT_EQ(tab(1).size2, c.want);
    }
}

// A tab pointed at a symbol before its books arrive: the refresh sizes from the smallest
// quantities alone (6 USDT against a smallest order worth some 650 USDT at the price), so its
// sizes are made again once both books have a mid, on the next loop pass, once. A hedge on the
// tab can then be closed with a close-only order: both legs go out.
TEST_F(TabsApi, SizesSetBeforeTheBooksArriveAreMadeAgainFromTheirMidsAndACloseOnlyOrderGoesOut) {
    add_account("usdm", "binance_perp");
    add_account("bingx", "bingx");
    edit_tab(1, [](tolvek::TabState& t) {
        t.account_id_a = "usdm";
        t.account_id_b = "bingx";
    });
    // The smallest quantity of 0.01 is ten steps, and it is far larger than the 0.0001 of side B.
    // The size worked out further down is therefore ruled by side A.
    venue.on("GET", kBinanceExchangeInfo, testkit::Reply::json(binance_rules("BTCUSDT", "0.01", "0.001", "5").dump()));
    venue.on("GET", "/openApi/swap/v2/quote/contracts",
             testkit::Reply::json(
                 R"({"code":0,"data":[{"quantityPrecision":4,"tradeMinQuantity":0.0001,"tradeMinUSDT":2}]})"));
    venue.on("POST", "/fapi/v1/order", testkit::Reply::json(R"({"orderId":12345,"status":"NEW"})"));
    venue.on("POST", "/openApi/swap/v2/trade/order",
             testkit::Reply::json(R"({"code":0,"msg":"","data":{"order":{"orderID":"1735950529123"}}})"));

    tolvek::net::Runtime server(2);
    auto put = tolvek::net::block_on(server.context(),
                                     router.dispatch(json_request("PUT", "/api/tabs/1/config", R"({"token":"btc"})")));
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_EQ(tab(1).symbol_a, "BTCUSDT");
    ASSERT_EQ(tab(1).symbol_b, "BTC-USDT");
    EXPECT_EQ(tab(1).size1, 6.0);  // no price yet: the 5 USDT notional alone

    // The loop is driven by hand, one pass at a time, so the test decides what the books hold at
    // each pass and need not wait.
    tolvek::TabLoop loop{state};
    loop.run_pass();  // still no books: nothing to compute from
    EXPECT_EQ(tab(1).size1, 6.0);

    const std::uint64_t now = tolvek::now_ms();
    // Both prices, both sizes and a current time are filled in, so the same helper serves for
    // working out sizes and for placing an order. The time is taken once and shared by the books
    // and the positions.
    const auto book = [now](double bid, double ask) {
        tolvek::LegBook b;
        b.best_bid_price = bid;
        b.best_ask_price = ask;
        b.best_bid_size = 1.0;
        b.best_ask_size = 1.0;
        b.updated_ms = now;
        return b;
    };
    // One mid is not enough. Sizes made from A alone could be too small for B, and since they are
    // made again just once, the pass has to wait for both.
    edit_tab(1, [&](tolvek::TabState& t) { t.book_a = book(64990.0, 65000.0); });
    loop.run_pass();  // one side only
    EXPECT_EQ(tab(1).size1, 6.0);
    edit_tab(1, [&](tolvek::TabState& t) { t.book_b = book(65100.0, 65110.0); });
    loop.run_pass();
    // 0.01 BTC at A's mid of 64995 is 649.95 USDT: the next whole number above it plus one.
    tolvek::TabState t = tab(1);
    // Each side's own quantity is valued at its own mid: A gives 649.95 and B, 0.0001 at 65105,
    // about 6.51. The larger rounds up to 650, and one more makes 651.
    EXPECT_EQ(t.size1, 651.0);
    EXPECT_EQ(t.size2, 651.0);
    // The size has to cover the smallest order at the ask as well, not just at the mid: 0.01 at
    // 65000 is 650, which is within 651.
    EXPECT_GE(t.size1, t.min_order_qty_a * t.book_a.best_ask_price);
    EXPECT_EQ(file()["tabs"][0]["size1"], "651");
    EXPECT_TRUE(logs.contains(Level::info, "Min order sizes of tab 1 from the books' mid prices: size1=651 size2=651"));

    // Once: later prices and a size typed by hand stay as they are.
    edit_tab(1, [&](tolvek::TabState& t) {
        // The price is doubled so that a second calculation could not go unseen. It would give
        // 0.01 at 129995, so 1301, and it would also overwrite the 700 set by hand.
        t.book_a = book(129990.0, 130000.0);
        t.size2 = 700.0;
    });
    loop.run_pass();
    EXPECT_EQ(tab(1).size1, 651.0);
    EXPECT_EQ(tab(1).size2, 700.0);

    // The hedge: A long, B short, 0.01 BTC each. Closing it sells on A and buys on B.
    {
        auto guard = engine.state->lock();
        tolvek::PositionEntry long_a{"BTCUSDT", "long", "crossed", 0.01};
        long_a.updated_ms = now;
        tolvek::PositionEntry short_b{"BTC-USDT", "short", "crossed", 0.01};
        short_b.updated_ms = now;
        // Positions are filed by account id, the same ids the tab's two sides name, and their
        // symbols are written the way each venue writes them.
        guard->positions["usdm"] = {long_a};
        guard->positions["bingx"] = {short_b};
        tolvek::TabState& placed = *guard->find_tab(1);
        // The books go back to the earlier prices, since side A was doubled above and the two legs
        // would otherwise be far apart.
        placed.book_a = book(64990.0, 65000.0);
        placed.book_b = book(65100.0, 65110.0);
    }
    // The direction is the opposite of the hedge, which is long on A and short on B, so the order
    // reduces both positions.
    const auto order = tolvek::net::block_on(
        server.context(), router.dispatch(json_request("POST", "/api/tabs/1/order",
                                                       R"({"direction":"a_short_b_long","close_only":true})")));
    ASSERT_EQ(order.status, 200) << order.body;
    // The answer can come before the legs have gone out, so the requests are waited for. Both must
    // be there before their first element is read below.
    ASSERT_TRUE(wait_until([&] {
        return !venue.requests("/fapi/v1/order").empty() && !venue.requests("/openApi/swap/v2/trade/order").empty();
    })) << tab(1).status;
    // The status is final only when placing has ended. Read earlier, it could still change to an
    // abort after the check.
    ASSERT_TRUE(wait_until([&] { return !tab(1).is_placing; }));
    EXPECT_FALSE(tab(1).status.starts_with("発注中止")) << tab(1).status;
    // The two venues take their parameters in different places. The first is read from the
    // request's body, the second further down from the query.
    const std::string a = venue.requests("/fapi/v1/order").at(0).body;
    EXPECT_EQ(testkit::query_param(a, "side"), "SELL") << a;
    EXPECT_EQ(testkit::query_param(a, "quantity"), "0.01") << a;
    const std::string b = venue.requests("/openApi/swap/v2/trade/order").at(0).query;
    EXPECT_EQ(testkit::query_param(b, "side"), "BUY") << b;
    EXPECT_EQ(testkit::query_param(b, "quantity"), "0.01") << b;
}

TEST_F(TabsApi, TheStartUpFetchAsksOncePerSideAndSetsNoSizes) {
    add_account("usdm", "binance_perp");
    edit_tab(1, [](tolvek::TabState& t) {
        t.exchange_type_a = "grvt";  // not consulted: side A has no account
        t.symbol_a = "ETH_USDT_Perp";
        t.account_id_b = "usdm";
        t.symbol_b = "ETHUSDT";
        // The mark and the size below it are set to values the fetch could easily change, so the
        // checks afterwards show that it leaves them alone.
        t.symbol_a_valid = false;
        t.size1 = 7.0;
    });
    venue.on("GET", kBinanceExchangeInfo,
             testkit::Reply::json(binance_rules("ETHUSDT", "0.001", "0.001", "20").dump()));
    // The records are copied out under the lock, and the lock is gone before the fetch starts.
    // Each record remembers the symbols of that moment, which the last part of this test relies
    // on.
    auto records = tolvek::startup_min_order_records(*engine.state->lock());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].venue_a, std::nullopt);
    EXPECT_EQ(records[0].venue_b, ExchangeType::BinancePerp);
    tolvek::net::run_local(tolvek::startup_min_order_fetch(engine, records[0]));
    tolvek::TabState t = tab(1);
    // Side A has no venue to ask, so it takes the default rules of 0.01. Side B gets the numbers
    // from the reply.
    EXPECT_EQ(t.min_order_qty_a, 0.01);
    EXPECT_EQ(t.qty_step_a, 0.01);
    EXPECT_EQ(t.min_order_qty_b, 0.001);
    EXPECT_EQ(t.min_notional_b, 20.0);
    EXPECT_FALSE(t.symbol_a_valid);
    EXPECT_EQ(t.size1, 7.0);
    EXPECT_TRUE(venue.requests(kGrvtInstruments).empty());
    EXPECT_FALSE(file_exists());

    // A failing side: one attempt, its line, its rules untouched.
    venue.on("GET", kBinanceExchangeInfo, testkit::Reply::text("down", 503));
    venue.clear_requests();
    tolvek::net::run_local(tolvek::startup_min_order_fetch(engine, records[0]));
    // One request, where a refresh would have tried twice. The earlier requests were cleared so
    // that this count covers the failing fetch alone.
    EXPECT_EQ(venue.requests(kBinanceExchangeInfo).size(), 1u);
    EXPECT_TRUE(logs.contains(Level::warn, "Startup min order fetch failed B (ETHUSDT): "));
    EXPECT_EQ(tab(1).min_notional_b, 20.0);

    // Symbols changed since the record: the stale line and no write.
    edit_tab(1, [](tolvek::TabState& t) { t.symbol_b = "SOLUSDT"; });
    // The same record is used a third time. It still names ETHUSDT while the tab now has SOLUSDT,
    // so its result no longer belongs to the tab.
    tolvek::net::run_local(tolvek::startup_min_order_fetch(engine, records[0]));
    EXPECT_TRUE(logs.contains(Level::info, "Startup min order fetch: stale (tab=1, current=(ETH_USDT_Perp/SOLUSDT, "));
}

TEST_F(TabsApi, ACoinwSideRefreshesTheLotCacheAndAFailureThereChangesNothingElse) {
    // A clock that stands still makes the cache entry stored further down exactly as old as the
    // moment it is read, so it cannot expire during the test.
    testkit::TestClock clock(1'700'000'000'000);
    edit_tab(1, [](tolvek::TabState& t) {
        t.exchange_type_a = "coinw";
        t.symbol_a = "BTC";
        t.symbol_b = "";
    });
    // The smallest order is given in lots: 1 lot of 0.001 BTC makes 0.001 BTC. At the fair price
    // of 50000 that is 50 USDT, and the size is one more, 51.
    const json instrument = json::array({{{"name", "BTC"}, {"oneLotSize", 0.001}, {"minSize", 1}}});
    // The rules' read succeeds, the lot read after it fails.
    venue.on_sequence("GET", kCoinwInstruments,
                      {testkit::Reply::json(coinw_ok(instrument).dump()),
                       testkit::Reply::json(json{{"code", 500}, {"msg", "busy"}}.dump())});
    venue.on("GET", kCoinwTicker, testkit::Reply::json(coinw_ok(json::array({{{"fair_price", 50000}}})).dump()));
    refresh(1);
    // The same path is read twice in one refresh, first for the rules and then for the lot cache.
    // The order of the sequence above relies on that.
    EXPECT_EQ(venue.requests(kCoinwInstruments).size(), 2u);
    // The failed second read leaves the cache empty instead of storing a made-up lot, and the
    // rules from the first read are still applied to the tab.
    EXPECT_TRUE(engine.state->lock()->coinw_lot_sizes.empty());
    tolvek::TabState t = tab(1);
    EXPECT_TRUE(t.symbol_a_valid);
    EXPECT_EQ(t.min_order_qty_a, 0.001);
    EXPECT_EQ(t.min_notional_a, 50.0);
    EXPECT_EQ(t.size1, 51.0);

    // A fresh cache entry: only the rules' read goes out.
    engine.state->lock()->coinw_lot_sizes["BTC"] = tolvek::CoinwContractInfo{0.001, 1, clock.now()};
    venue.on("GET", kCoinwInstruments, testkit::Reply::json(coinw_ok(instrument).dump()));
    venue.clear_requests();
    refresh(1);
    EXPECT_EQ(venue.requests(kCoinwInstruments).size(), 1u);
}

TEST_F(TabsApi, TheWriteBackKeepsTheSectionsItDoesNotOwn) {
    // The starting file mixes three kinds of content: flat fields of the older layout, sections
    // the write-back has to carry over, and a webhook that the engine's own value must replace.
    testkit::write_file(std::string(tolvek::kConfigFileName),
                        R"({"tabs":[],"token":"ETH","grvt_symbol":"ETH_USDT_Perp","size1":"3",)"
                        R"("order_settings":{"bybit:USDT-FUTURES":"limit_ioc"},"pnl_calc_mode":"hedged",)"
                        R"("webhook_url":"https://old"})");
    {
        auto guard = engine.state->lock();
        guard->webhook_url = "https://live";
        guard->display_timezone = "Europe/Berlin";
        guard->single_side_abort_count = 7;
    }
    state->edge_monitor_settings->lock()->enabled = true;
    // The file is read, the parts held in memory are replaced and the rest is written back. The
    // checks below follow that split: order_settings and pnl_calc_mode come from the file, the
    // webhook and the time zone from the engine.
    ASSERT_TRUE(tolvek::persist_config(*state).has_value());
    const json f = file();
    EXPECT_EQ(f["order_settings"], (json{{"bybit:USDT-FUTURES", "limit_ioc"}}));
    EXPECT_EQ(f["pnl_calc_mode"], "hedged");
    EXPECT_EQ(f["webhook_url"], "https://live");
    EXPECT_EQ(f["display_timezone"], "Europe/Berlin");
    EXPECT_EQ(f["single_side_abort_count"], 7);
    EXPECT_EQ(f["edge_monitor"]["enabled"], true);
    EXPECT_EQ(f["token"], "");
    EXPECT_EQ(f["grvt_symbol"], "");
    EXPECT_EQ(f["size1"], "");
    EXPECT_EQ(f["tabs"].size(), 1u);  // the engine's tab, not the older flat pair
    EXPECT_EQ(f["tabs"][0]["name"], "BTC");

    // Order settings edited by hand between two write-backs survive.
    json edited = f;
    edited["order_settings"]["okx:SPOT"] = "limit_ioc";
    testkit::write_file(std::string(tolvek::kConfigFileName), edited.dump());
    ASSERT_TRUE(tolvek::persist_config(*state).has_value());
    EXPECT_EQ(file()["order_settings"].size(), 2u);
    // The file may be read and written by its owner and by nobody else. The mask leaves the nine
    // ordinary permission bits, so the comparison fails if a single one is added or missing.
    EXPECT_EQ(fs::status(std::string(tolvek::kConfigFileName)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TabsApi, AWriteBackThatCannotSaveIsLoggedAndReturned) {
    // The process steps into a folder and removes it. A file with a relative name cannot be
    // created there, even by a user whom file permissions would not stop.
    fs::create_directory("gone");
    fs::current_path("gone");
    fs::remove(fs::current_path());
    auto saved = tolvek::persist_config(*state);
    auto memo = send("PUT", "/api/tabs/1/memo", R"({"memo":"x"})");
    // Both attempts have been made, so the process returns to the fixture's folder before the
    // first ASSERT. A failure would otherwise leave the test early and strand what follows in a
    // folder that no longer exists.
    fs::current_path(work.path());
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().find("cannot write tolvek_config.json"), std::string::npos) << saved.error();
    EXPECT_TRUE(logs.contains(Level::error, "Configuration write-back failed: " + saved.error()));
    EXPECT_EQ(memo.status, 200);  // the change stands; only the file is behind
    EXPECT_EQ(tab(1).memo, "x");
    // One line comes from the direct call and one from the memo request, so a failure inside a
    // route is logged just the same although its answer is 200.
    EXPECT_EQ(logs.count("Configuration write-back failed"), 2u);
}

using TabsProcess = server_test::ServerProcess;

// The same creation as in the first test, but sent over HTTP to a server in a process of its own.
// It covers what the router tests step over, such as the listening socket and the file in the
// server's folder.
TEST_F(TabsProcess, AnEmptyTabIsCreatedAndWrittenBack) {
    start();
    // The wait for the server is asserted, because a request sent to one that is not up would fail
    // with a less telling message.
    ASSERT_TRUE(serving());
    tolvek::net::HttpRequest r(tolvek::net::HttpMethod::Post, url("/api/tabs"),
                               HttpHeaders{{"Content-Type", "application/json"}}, std::string("{}"), 5000ms);
    auto answer = tolvek::net::HttpClient().send_blocking(r);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, R"({"tab_id":2})");
    // The path is built from the folder the server works in, since the test process has another
    // current folder and the bare file name would not find the file.
    const json f = json::parse(testkit::read_file(work / std::string(tolvek::kConfigFileName)));
    ASSERT_EQ(f["tabs"].size(), 2u);
    EXPECT_EQ(f["tabs"][1]["name"], "NEW");
    EXPECT_EQ(f["tabs"][1]["max_position_value"], "400");
    EXPECT_EQ(f["tabs"][1]["delta_limit_multiplier"], "3");
    EXPECT_EQ(f["token"], "");
    EXPECT_EQ(f["size1"], "");
    EXPECT_EQ(fs::status(work / std::string(tolvek::kConfigFileName)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
