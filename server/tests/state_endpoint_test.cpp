// GET /api/state and the /ws/state feed on a server wired as the start-up wires it: the router and
// the feed on loopback, browsers played by WebSocket clients, the tab loop's passes driven here and
// the clock the snapshot text's age is read from held still unless a test moves it.
#include "api/state_feed.hpp"
#include "http/routes.hpp"
#include "loop/state_records.hpp"
#include "loop/state_snapshot.hpp"
#include "loop/tab_loop.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "process_fixture.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace net = tolvek::net;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tolvek::EngineState;

struct ServedState : testing::Test {
    testkit::TempHome home;  // the UI password lives under it: the feed's upgrade meets the access gate
    testkit::TempWorkDir work;
    tolvek::AppStateHandle state = tolvek::make_app_state();
    net::Runtime runtime{2};
    std::shared_ptr<tolvek::Router> router = std::make_shared<tolvek::Router>(tolvek::build_router(state));
    net::HttpServer server{runtime.context(), net::HttpServerOptions{}};
    std::uint16_t port = 0;
    // The snapshot text's clock, in milliseconds; read on the server's threads.
    std::atomic<std::int64_t> clock_ms{3'600'000};

    void SetUp() override {
        server_test::seed_password_file(home.path());
        state->state_text.steady_now = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load()));
        };
        server.set_handler([r = router](net::ServerRequest req) { return r->dispatch(std::move(req)); });
        server.set_ws_handler(tolvek::state_feed_handler(state), tolvek::state_feed_filter(state));
        auto bound = server.start();
        ASSERT_TRUE(bound) << bound.error();
        port = *bound;
    }
    void TearDown() override {
        server.stop();
        runtime.stop();
        net::shutdown_http_transfers();
    }

    std::string http_url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    }
    std::string ws_url(std::string_view path) const {
        return "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
    }
    net::HttpResponse get(std::string_view path, net::HttpHeaders headers = {}) {
        auto res = net::HttpClient().send_blocking(net::HttpRequest::get(http_url(path), std::move(headers)));
        EXPECT_TRUE(res) << (res ? "" : res.error());
        return res ? *res : net::HttpResponse{};
    }
    net::HttpResponse send(net::HttpRequest request) {
        auto res = net::HttpClient().send_blocking(std::move(request));
        EXPECT_TRUE(res) << (res ? "" : res.error());
        return res ? *res : net::HttpResponse{};
    }
    json get_state_json() {
        const auto r = get("/api/state");
        EXPECT_EQ(r.status, 200);
        return r.status == 200 ? json::parse(r.body) : json();
    }
    std::uint64_t text_builds() {
        std::lock_guard hold(state->state_text.lock);
        return state->state_text.builds;
    }
    std::string snapshot_now() { return tolvek::full_state_to_json(tolvek::build_full_state(*state)); }

    template <class Fn>
    void with_engine(Fn&& fn) {
        auto s = state->engine.state->lock();
        fn(*s);
    }
};

// ---- GET /api/state ----

TEST_F(ServedState, AnEmptyStateHasEmptyListsAndEveryOtherMember) {
    with_engine([](EngineState& s) { s.tabs.clear(); });
    const auto r = get("/api/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    EXPECT_EQ(r.body, snapshot_now());
    const json body = json::parse(r.body);
    EXPECT_EQ(body["tabs"], json::array());
    EXPECT_EQ(body["accounts"], json::array());
    EXPECT_EQ(body["circuit_breakers"], json::array());
    EXPECT_EQ(body.size(), 9u);
}

TEST_F(ServedState, TheAnswerIsTheSnapshotTextByteForByte) {
    with_engine([](EngineState& s) {
        tolvek::TabState& t = s.tabs.front();
        t.funding_a.rate = std::numeric_limits<double>::quiet_NaN();
        t.funding_a.interval_hours = 8;
        for (int i = 0; i < 50; ++i) t.book_a.depth_bids.push_back({100.0 - i * 0.5, 1.0 + i});
        t.book_a.best_bid_price = 100;
        t.book_a.best_ask_price = 50;
        t.book_a.open_interest_usdt = 1000;
        t.book_a.oi_from_ws = true;
        t.book_a.mark_price = 99.5;
        s.kucoin_depth_display_count = 5;  // the page's count never cuts the arrays
        s.circuit_breakers["bybit"].is_open = true;
    });
    const auto r = get("/api/state");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, snapshot_now());
    const json body = json::parse(r.body);
    const json& tab = body["tabs"][0];
    EXPECT_TRUE(tab["funding_a"]["rate"].is_null());
    EXPECT_EQ(tab["funding_a"]["interval_hours"], 8);
    EXPECT_EQ(tab["book_a"]["depth_bids"].size(), 50u);
    EXPECT_EQ(tab["book_a"]["depth_bids"][49], json::array({75.5, 50.0}));
    EXPECT_EQ(tab["book_a"]["open_interest_qty"], 20.0);
    EXPECT_EQ(body["circuit_breakers"].size(), 1u);
    // Within the book, the open-interest flag comes before the mark price.
    const auto book = r.body.find("\"book_a\":");
    const auto oi_flag = r.body.find("\"oi_from_ws\":true", book);
    const auto mark = r.body.find("\"mark_price\":99.5", book);
    ASSERT_NE(oi_flag, std::string::npos);
    ASSERT_NE(mark, std::string::npos);
    EXPECT_LT(oi_flag, mark);
    EXPECT_NE(r.body.find("\"rate\":null"), std::string::npos);
}

// One text serves every answer while nothing changed: a change marked (a pass, a request that
// may change the state) or the text's age reaching one pause of the loop gives a new one.
TEST_F(ServedState, OneTextServesTheAnswersUntilAChangeOrItsAgeEndsIt) {
    with_engine([](EngineState& s) { s.usdjpy_rate = 150.0; });
    const auto first = get("/api/state");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(get("/api/state").body, first.body);
    EXPECT_EQ(text_builds(), 1u);

    // A write straight into the engine state, as a stream's frame makes, waits for the text's age.
    with_engine([](EngineState& s) { s.usdjpy_rate = 151.0; });
    clock_ms += tolvek::kStateTextMaxAge.count() - 1;
    EXPECT_EQ(get_state_json()["usdjpy_rate"], 150.0);
    EXPECT_EQ(text_builds(), 1u);
    clock_ms += 1;
    EXPECT_EQ(get_state_json()["usdjpy_rate"], 151.0);
    EXPECT_EQ(get("/api/state").body, snapshot_now());
    EXPECT_EQ(text_builds(), 2u);

    // A marked change is seen at once, with the clock standing still.
    with_engine([](EngineState& s) { s.usdjpy_rate = 152.0; });
    tolvek::mark_state_changed(*state);
    EXPECT_EQ(get_state_json()["usdjpy_rate"], 152.0);
    EXPECT_EQ(text_builds(), 3u);

    // So is whatever came before a tab-loop pass; with nobody on the feed the pass builds no text.
    with_engine([](EngineState& s) { s.usdjpy_rate = 153.0; });
    tolvek::TabLoop loop(state);
    loop.run_pass();
    EXPECT_EQ(text_builds(), 3u);
    EXPECT_EQ(get_state_json()["usdjpy_rate"], 153.0);
    EXPECT_EQ(get("/api/state").body, snapshot_now());
    EXPECT_EQ(text_builds(), 4u);

    // A caller whose clock reading is older than the last build (it waited for the build) takes it.
    clock_ms -= 50;
    EXPECT_EQ(get_state_json()["usdjpy_rate"], 153.0);
    EXPECT_EQ(text_builds(), 4u);
}

// A change made through the API is in the very next answer, though the text was built just before
// and its clock stands still.
TEST_F(ServedState, AChangeMadeThroughTheApiIsInTheNextAnswer) {
    tolvek::TabTradeConfig config;
    config.tab_id = 1;
    *state->trade_configs.lock() = {config};
    struct Case {
        std::string what;
        net::HttpRequest request;
        std::function<void(const json&)> check;
    };
    const std::vector<Case> cases{
        {"settings",
         net::HttpRequest::put_json(http_url("/api/config/settings"), R"({"kucoin_depth_display_count":7})"),
         [](const json& s) { EXPECT_EQ(s["kucoin_depth_display_count"], 7); }},
        // (A webhook address changes nothing the snapshot shows: it stays out of it.)
        {"restart switch",
         net::HttpRequest::put_json(http_url("/api/config/settings"), R"({"restore_auto_on_restart":true})"),
         [](const json& s) { EXPECT_EQ(s["restore_auto_on_restart"], true); }},
        {"tab settings",
         net::HttpRequest::put_json(http_url("/api/tabs/1/config"), R"({"order_size1":123.5,"max_pos_value":777})"),
         [](const json& s) {
             EXPECT_EQ(s["tabs"][0]["order_size1"], 123.5);
             EXPECT_EQ(s["tabs"][0]["max_pos_value"], 777.0);  // kept in trade_configs, not in the tab
         }},
        {"memo", net::HttpRequest::put_json(http_url("/api/tabs/1/memo"), R"({"memo":"watch the spread"})"),
         [](const json& s) { EXPECT_EQ(s["tabs"][0]["memo"], "watch the spread"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = get("/api/state");
        ASSERT_EQ(before.status, 200);
        const auto builds = text_builds();
        ASSERT_EQ(get("/api/state").body, before.body);
        ASSERT_EQ(text_builds(), builds) << "the second answer must come from the same text";
        const auto changed = send(c.request);
        ASSERT_EQ(changed.status, 200) << changed.body;
        const auto after = get("/api/state");
        ASSERT_EQ(after.status, 200);
        EXPECT_NE(after.body, before.body);
        c.check(json::parse(after.body));
        EXPECT_EQ(after.body, snapshot_now());
    }
}

// ---- /ws/state ----

using Browser = std::shared_ptr<net::WsConnection>;

// The next text frame, or a description of what came instead.
net::awaitable<std::string> next_text(const Browser& b) {
    auto frame = co_await b->next();
    if (!frame) co_return "<error " + frame.error() + ">";
    if (!*frame) co_return "<end>";
    if ((*frame)->type != net::WsFrameType::Text)
        co_return "<" + std::string(net::frame_type_name((*frame)->type)) + ">";
    co_return std::move((*frame)->data);
}

// Until the broadcast has the count of receivers (a feed subscribes after its first frame is out).
net::awaitable<bool> receivers_reach(tolvek::AppState& state, std::size_t n) {
    for (int i = 0; i < 5000; ++i) {
        if (state.state_tx.receiver_count() == n) co_return true;
        co_await net::sleep_for(1ms);
    }
    co_return false;
}

TEST_F(ServedState, EveryFeedGetsTheSnapshotAtOnceThenOneFramePerPass) {
    tolvek::TabLoop loop(state);
    net::run_local([&]() -> net::awaitable<void> {
        const std::string at_connect = snapshot_now();
        auto one = co_await net::ws_connect(ws_url("/ws/state"));
        EXPECT_TRUE(one) << (one ? "" : one.error().message);
        if (!one) co_return;
        EXPECT_EQ(co_await next_text(*one), at_connect);
        EXPECT_TRUE(co_await receivers_reach(*state, 1));
        auto two = co_await net::ws_connect(ws_url("/ws/state"));
        EXPECT_TRUE(two);
        if (!two) co_return;
        EXPECT_EQ(co_await next_text(*two), at_connect);
        EXPECT_TRUE(co_await receivers_reach(*state, 2));

        // One frame per pass, identical on both feeds.
        for (int pass = 1; pass <= 2; ++pass) {
            with_engine([&](EngineState& s) { s.usdjpy_rate = 150.0 + pass; });
            loop.run_pass();
            const std::string expected = snapshot_now();
            EXPECT_NE(expected, at_connect);
            EXPECT_EQ(co_await next_text(*one), expected) << pass;
            EXPECT_EQ(co_await next_text(*two), expected) << pass;
        }

        // Text from a browser is dropped and its feed goes on.
        auto said = co_await (*one)->send_text("{\"subscribe\":\"everything\"}");
        EXPECT_TRUE(said);
        said = co_await (*one)->send_text("not json");
        EXPECT_TRUE(said);
        with_engine([](EngineState& s) { s.usdjpy_rate = 160.0; });
        loop.run_pass();
        const std::string after_text = snapshot_now();
        EXPECT_EQ(co_await next_text(*one), after_text);
        EXPECT_EQ(co_await next_text(*two), after_text);

        // A close ends only that browser's feed.
        auto closed = co_await (*one)->close();
        EXPECT_TRUE(closed);
        EXPECT_EQ(co_await next_text(*one), "<end>");  // the server answered the close, sending nothing more
        EXPECT_TRUE(co_await receivers_reach(*state, 1));
        with_engine([](EngineState& s) { s.usdjpy_rate = 170.0; });
        loop.run_pass();
        EXPECT_EQ(co_await next_text(*two), snapshot_now());

        // With the last feed gone the loop builds nothing.
        closed = co_await (*two)->close();
        EXPECT_TRUE(closed);
        EXPECT_EQ(co_await next_text(*two), "<end>");
        EXPECT_TRUE(co_await receivers_reach(*state, 0));
        const auto built = loop.snapshots_built();
        loop.run_pass();
        loop.run_pass();
        EXPECT_EQ(loop.snapshots_built(), built);
    }());
}

TEST_F(ServedState, OnlyAnUpgradeOfTheFeedPathStartsAFeed) {
    const auto plain = get("/ws/state");
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
    EXPECT_EQ(state->state_tx.receiver_count(), 0u);
    for (const char* path : {"/ws/state/", "/ws/other", "/api/state"}) {
        auto refused = net::run_local(net::ws_connect(ws_url(path)));
        ASSERT_FALSE(refused) << path;
        EXPECT_NE(refused.error().message.find("404"), std::string::npos) << refused.error().message;
    }
    // A query does not change the path.
    const bool accepted = net::run_local([&]() -> net::awaitable<bool> {
        auto c = co_await net::ws_connect(ws_url("/ws/state?from=page"));
        if (!c) co_return false;
        auto first = co_await next_text(*c);
        co_return first.starts_with("{\"tabs\":");
    }());
    EXPECT_TRUE(accepted);
}

// The upgrade never reaches the router, so the feed's filter runs the access gate and the Origin
// check itself: a foreign page cannot open the feed, the page's own origin can.
TEST_F(ServedState, TheFeedUpgradeMeetsTheOriginCheckAndTheGate) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const auto connect_with = [&](net::HttpHeaders headers) {
        net::WsConnectOptions options;
        options.headers = std::move(headers);
        return net::run_local(net::ws_connect(ws_url("/ws/state"), std::move(options)));
    };
    for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:1"}) {
        auto refused = connect_with(net::HttpHeaders{{"Origin", origin}});
        ASSERT_FALSE(refused) << origin;
        EXPECT_NE(refused.error().message.find("403"), std::string::npos) << refused.error().message;
    }
    // Under a host name that is not this machine's, the loopback peer needs a session like any other.
    auto rebound = connect_with(net::HttpHeaders{{"Host", "rebind.example"}});
    ASSERT_FALSE(rebound);
    EXPECT_NE(rebound.error().message.find("401"), std::string::npos) << rebound.error().message;
    EXPECT_EQ(state->state_tx.receiver_count(), 0u);

    const bool accepted = net::run_local([&]() -> net::awaitable<bool> {
        net::WsConnectOptions options;
        options.headers = net::HttpHeaders{{"Origin", own}};
        auto c = co_await net::ws_connect(ws_url("/ws/state"), std::move(options));
        if (!c) co_return false;
        auto first = co_await next_text(*c);
        co_return first.starts_with("{\"tabs\":");
    }());
    EXPECT_TRUE(accepted);
}

// The snapshot carries neither the webhook addresses (whoever holds one posts to the channel; the
// settings routes show them to the settings pages) nor an account's keys, over GET and the feed
// alike.
TEST_F(ServedState, TheSnapshotCarriesNoWebhookAndNoAccountSecret) {
    with_engine([](EngineState& s) {
        s.webhook_url = "https://discord.example/api/webhooks/1/main";
        s.error_webhook_url = "https://discord.example/api/webhooks/2/errors";
        tolvek::AccountCredentials account;
        account.id = "acc1";
        account.exchange = "bybit";
        account.label = "main";
        account.fields["api_key"] = "KEY-visible-nowhere";
        account.fields["secret_key"] = "SECRET-visible-nowhere";
        s.credentials.accounts["acc1"] = account;
    });
    const auto r = get("/api/state");
    ASSERT_EQ(r.status, 200);
    const std::string frame = net::run_local([&]() -> net::awaitable<std::string> {
        auto c = co_await net::ws_connect(ws_url("/ws/state"));
        if (!c) co_return "<no connection>";
        co_return co_await next_text(*c);
    }());
    for (const std::string& text : {r.body, frame}) {
        const json body = json::parse(text);
        EXPECT_FALSE(body.contains("webhook_url"));
        EXPECT_FALSE(body.contains("error_webhook_url"));
        EXPECT_EQ(text.find("discord.example"), std::string::npos);
        EXPECT_EQ(text.find("visible-nowhere"), std::string::npos);
        EXPECT_NE(text.find("\"acc1\""), std::string::npos);
    }
}

}  // namespace
