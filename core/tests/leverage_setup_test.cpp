#include "engine/arms/leverage_setup.hpp"

#include "base/helpers.hpp"
#include "tab_tasks_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tab_tasks_test::account_tab;
using tab_tasks_test::kNow;
using tab_tasks_test::TabTaskTest;
using testkit::Reply;
using tolvek::log::Level;

constexpr const char* kBinancePath = "/fapi/v1/leverage";
constexpr const char* kBinancePmPath = "/papi/v1/um/leverage";
constexpr const char* kBybitPath = "/v5/position/set-leverage";
constexpr const char* kBitgetUtaPath = "/api/v3/account/set-leverage";
constexpr const char* kBingxLeveragePath = "/openApi/swap/v2/trade/leverage";
constexpr const char* kBingxMarginPath = "/openApi/swap/v2/trade/marginType";
constexpr const char* kSecret = "test-secret";

using LeverageSetup = TabTaskTest;

// The form body without its timestamp and signature.
std::string params_of(const std::string& body) {
    const auto ts = body.find("&timestamp=");
    return ts == std::string::npos ? body : body.substr(0, ts);
}

TEST_F(LeverageSetup, ABinanceTabSetsEachAccountAndSymbolOnceAndShowsEveryOutcome) {
    venue.on("POST", kBinancePath, [](const testkit::RecordedRequest& r) {
        if (params_of(r.body) == "symbol=ETHUSDT&leverage=5") return Reply::json(R"({"code":-4028,"msg":"x"})", 400);
        return Reply::json(R"({"leverage":5,"maxNotionalValue":"1000","symbol":"BTCUSDT"})");
    });
    venue.on("POST", kBinancePmPath, Reply::json(R"({"leverage":5,"maxNotionalValue":"1000","symbol":"SOLUSDT"})"));
    add_account("perp", "binance_perp");
    add_account("old", "binance");
    add_account("pm", "binance_pm");
    // Tab 1: both sides on one account and symbol. Tab 2: a refusal first, then a PM side.
    add_tab(account_tab(1, "perp", "BTCUSDT", "USDT-FUTURES", "perp", "BTCUSDT", "USDT-FUTURES"));
    add_tab(account_tab(2, "old", "ETHUSDT", "USDT-FUTURES", "pm", "SOLUSDT", "USDT-FUTURES"));
    // Tab 3: a "SPOT" side gets no call; "spot" in lower case is not skipped.
    add_tab(account_tab(3, "perp", "XRPUSDT", "SPOT", "perp", "ADAUSDT", "spot"));
    for (std::uint64_t id : {1, 2, 3}) spawn(id);
    ASSERT_TRUE(wait_jobs_done());

    std::vector<std::string> sent;
    for (const auto& r : venue.requests(kBinancePath)) {
        sent.push_back(params_of(r.body));
        EXPECT_EQ(r.headers.get("X-MBX-APIKEY"), "test-key");
        EXPECT_NE(r.body.find("&signature="), std::string::npos);
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"symbol=ADAUSDT&leverage=5", "symbol=BTCUSDT&leverage=5",
                                              "symbol=ETHUSDT&leverage=5"}));
    ASSERT_EQ(venue.requests(kBinancePmPath).size(), 1u);
    EXPECT_EQ(params_of(venue.requests(kBinancePmPath)[0].body), "symbol=SOLUSDT&leverage=5");

    auto one = tab_copy(1);
    EXPECT_EQ(one.status, "Binance Perp BTCUSDT: レバレッジを 5x に設定しました");
    EXPECT_EQ(one.status_history.size(), 1u);
    auto two = tab_copy(2);
    ASSERT_EQ(two.status_history.size(), 2u);
    EXPECT_EQ(two.status_history[0].text,
              "Binance Perp ETHUSDT: レバレッジ設定失敗 — Binance API error: code=-4028 msg=x");
    EXPECT_EQ(two.status_history[1].text, "Binance PM SOLUSDT: レバレッジを 5x に設定しました");
    EXPECT_TRUE(logs.contains(Level::info, "Binance leverage set: BTCUSDT -> 5x (tab 1)"));
    EXPECT_TRUE(
        logs.contains(Level::warn, "Failed to set leverage for ETHUSDT (tab 2): Binance API error: code=-4028 msg=x"));
    EXPECT_TRUE(logs.contains(Level::info, "BinancePM leverage set: SOLUSDT -> 5x (maxNotionalValue=1000)"));
    for (const auto& record : logs.records()) EXPECT_EQ(record.text.find(kSecret), std::string::npos);
}

TEST_F(LeverageSetup, BybitShowsTheLeverageReallySet) {
    venue.on_sequence("POST", kBybitPath,
                      {Reply::json(R"({"retCode":10001,"retMsg":"leverage exceeds maxLeverage [3]"})"),
                       Reply::json(R"({"retCode":0,"retMsg":"OK"})")});
    add_account("by", "bybit");
    add_tab(account_tab(1, "by", "BTCUSDT", "USDT-FUTURES", "", "BTCUSDT", "USDT-FUTURES"));
    spawn(1);
    ASSERT_TRUE(wait_history(1, "Bybit BTCUSDT: レバレッジを 3x に設定しました"));
    EXPECT_TRUE(logs.contains(Level::info, "Bybit leverage set: BTCUSDT -> 3x (tab 1)"));
    EXPECT_EQ(venue.requests(kBybitPath).size(), 2u);
}

TEST_F(LeverageSetup, BitgetUtaSendsEachProductTypeAsItsCategory) {
    venue.on("POST", kBitgetUtaPath, [](const testkit::RecordedRequest& r) {
        if (r.body.find("USDC-FUTURES") != std::string::npos)
            return Reply::json(R"({"code":"40001","msg":"nope","data":null})");
        return Reply::json(R"({"code":"00000","msg":"success","data":null})");
    });
    add_account("bg", "bitget_uta", {{"api_key", "k"}, {"secret_key", kSecret}, {"passphrase", "p"}});
    add_tab(account_tab(5, "bg", "BTCUSDT", "USDT-FUTURES", "bg", "BTCUSDT", "USDC-FUTURES"));
    spawn(5);
    ASSERT_TRUE(wait_jobs_done());
    const auto sent = venue.requests(kBitgetUtaPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"category":"USDT-FUTURES","leverage":"5","symbol":"BTCUSDT"})");
    EXPECT_EQ(sent[1].body, R"({"category":"USDC-FUTURES","leverage":"5","symbol":"BTCUSDT"})");
    const auto tab = tab_copy(5);
    ASSERT_EQ(tab.status_history.size(), 2u);
    EXPECT_EQ(tab.status_history[0].text, "Bitget UTA BTCUSDT: レバレッジを 5x に設定しました");
    EXPECT_TRUE(tab.status_history[1].text.starts_with("Bitget UTA BTCUSDT: レバレッジ設定失敗 — "))
        << tab.status_history[1].text;
    EXPECT_TRUE(logs.contains(Level::info, "Bitget UTA leverage set: USDT-FUTURES BTCUSDT -> 5x (tab 5)"));
    EXPECT_TRUE(logs.contains(Level::warn, "Failed to set Bitget UTA leverage for USDC-FUTURES BTCUSDT (tab 5): "));
}

TEST_F(LeverageSetup, ASilentVenueFailsEveryJobsTargetAfterTheTimeOut) {
    tolvek::stream::ScopedTiming short_timeout{tolvek::kTabTaskRequestTimeout, 200ms};
    // Each answer comes only after 5 s: a job on the default time-out (10 s) instead of the
    // shortened one would get it and fail otherwise than by the time-out.
    Reply late = Reply::json("{}");
    late.delay = 5s;
    for (const char* path : {kBinancePath, kBybitPath, kBitgetUtaPath, "/api/v5/account/set-leverage",
                             "/api/v2/changeCrossUserLeverage", "/info"})
        venue.on("POST", path, late);
    const std::map<std::string, std::string> fields = {
        {"api_key", "k"}, {"secret_key", kSecret}, {"passphrase", "p"}, {"private_key", "0x" + std::string(64, '1')}};
    const std::vector<std::pair<std::string, std::string>> venues = {{"binance_perp", "Binance Perp BTCUSDT"},
                                                                     {"bybit", "Bybit BTCUSDT"},
                                                                     {"bitget_uta", "Bitget UTA BTCUSDT"},
                                                                     {"okx", "OKX BTCUSDT"},
                                                                     {"kucoin", "KuCoin BTCUSDT"},
                                                                     {"hyperliquid", "Hyperliquid BTCUSDT"}};
    std::uint64_t id = 1;
    for (const auto& [exchange, prefix] : venues) {
        add_account(exchange, exchange, fields);
        add_tab(account_tab(id, exchange, "BTCUSDT", "USDT-FUTURES", "", "", ""));
        ++id;
    }
    for (std::uint64_t tab = 1; tab < id; ++tab) spawn(tab);
    ASSERT_TRUE(wait_jobs_done(testkit::kEventWait));
    for (std::uint64_t tab = 1; tab < id; ++tab) {
        const std::string status = tab_copy(tab).status;
        EXPECT_TRUE(status.starts_with(venues[tab - 1].second + ": レバレッジ設定失敗 — ")) << status;
        // Ended by the time-out, not by another failure.
        EXPECT_NE(status.find("timed out"), std::string::npos) << status;
    }
}

TEST_F(LeverageSetup, TheSweepsSetEveryAccountAndSymbolOfAllTabsOnceWithoutStatus) {
    tolvek::stream::ScopedTiming delay{tolvek::kLeverageSweepDelay, 80ms};
    venue.on("POST", kBinancePath, Reply::json(R"({"leverage":5,"maxNotionalValue":"1","symbol":"X"})"));
    venue.on("POST", kBybitPath, [](const testkit::RecordedRequest& r) {
        if (r.body.find("ETHUSDT") != std::string::npos) return Reply::json(R"({"retCode":10001,"retMsg":"bad"})");
        return Reply::json(R"({"retCode":0,"retMsg":"OK"})");
    });
    add_account("perp", "binance_perp");
    add_account("by", "bybit");
    add_tab(account_tab(1, "perp", "BTCUSDT", "USDT-FUTURES", "by", "BTCUSDT", "USDT-FUTURES"));
    add_tab(account_tab(2, "perp", "BTCUSDT", "USDT-FUTURES", "by", "ETHUSDT", "USDT-FUTURES"));
    add_tab(account_tab(3, "perp", "SOLUSDT", "SPOT", "perp", "XRPUSDT", "USDT-FUTURES"));
    const auto before = engine.state->lock()->tabs;

    const auto started = std::chrono::steady_clock::now();
    tolvek::start_leverage_sweeps(engine);
    ASSERT_TRUE(venue.wait_for_requests(4));
    ASSERT_TRUE(wait_jobs_done());
    const auto first = venue.requests().front().arrived;
    EXPECT_GE(first - started, 70ms);

    std::vector<std::string> binance;
    for (const auto& r : venue.requests(kBinancePath)) binance.push_back(params_of(r.body));
    EXPECT_EQ(binance, (std::vector<std::string>{"symbol=BTCUSDT&leverage=5", "symbol=XRPUSDT&leverage=5"}));
    std::vector<std::string> bybit;
    for (const auto& r : venue.requests(kBybitPath)) bybit.push_back(r.body);
    EXPECT_EQ(bybit, (std::vector<std::string>{
                         R"({"buyLeverage":"5","category":"linear","sellLeverage":"5","symbol":"BTCUSDT"})",
                         R"({"buyLeverage":"5","category":"linear","sellLeverage":"5","symbol":"ETHUSDT"})"}));
    EXPECT_EQ(engine.state->lock()->tabs, before);
    EXPECT_TRUE(logs.contains(Level::warn,
                              "Failed to set Bybit leverage for ETHUSDT: Bybit set-leverage failed: retCode=10001 "
                              "retMsg=bad"));
    EXPECT_FALSE(logs.contains("(tab "));
    EXPECT_FALSE(logs.contains("Failed to set leverage for"));
}

TEST_F(LeverageSetup, ASweepWithoutMatchingSidesCallsNothing) {
    tolvek::stream::ScopedTiming delay{tolvek::kLeverageSweepDelay, 10ms};
    add_account("okx", "okx");
    add_tab(account_tab(1, "okx", "BTC-USDT-SWAP", "USDT-FUTURES", "", "BTCUSDT", "USDT-FUTURES"));
    tolvek::start_leverage_sweeps(engine);
    ASSERT_TRUE(wait_jobs_done());
    EXPECT_TRUE(venue.requests().empty());
}

// ---- BingX ----

struct BingxJobs : TabTaskTest {
    testkit::TestClock clock{kNow};
};

std::string signed_tail(const std::string& unsigned_query) {
    return unsigned_query + "&signature=" + *tolvek::hmac_sha256_hex(kSecret, unsigned_query);
}

TEST_F(BingxJobs, LeverageIsASignedQueryWithoutBodyAndIsolatedMarginIsWarnedInTheStatus) {
    venue.on("POST", kBingxLeveragePath, Reply::json(R"({"code":0,"msg":"","data":{"leverage":5}})"));
    venue.on("GET", kBingxMarginPath, Reply::json(R"({"code":0,"msg":"","data":{"marginType":"ISOLATED"}})"));
    add_account("bx", "bingx");
    add_tab(account_tab(1, "bx", "BTCUSDT", "USDT-FUTURES", "bx", "BTCUSDT", "USDT-FUTURES"));
    spawn(1);
    ASSERT_TRUE(wait_jobs_done());

    const auto posts = venue.requests(kBingxLeveragePath);
    ASSERT_EQ(posts.size(), 1u);  // both sides share account and symbol
    EXPECT_EQ(posts[0].query,
              signed_tail("leverage=5&recvWindow=5000&side=BOTH&symbol=BTC-USDT&timestamp=" + std::to_string(kNow)));
    EXPECT_TRUE(posts[0].body.empty());
    EXPECT_EQ(posts[0].headers.get("X-BX-APIKEY"), "test-key");
    const auto gets = venue.requests(kBingxMarginPath);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].query, signed_tail("recvWindow=5000&symbol=BTC-USDT&timestamp=" + std::to_string(kNow)));
    EXPECT_EQ(gets[0].headers.get("X-BX-APIKEY"), "test-key");
    EXPECT_TRUE(gets[0].headers.get("X-SOURCE-KEY").has_value());

    EXPECT_TRUE(wait_history(1, "BingX BTCUSDT: レバレッジを 5x に設定しました"));
    EXPECT_TRUE(wait_history(1,
                             "⚠ BingX A側 BTCUSDT は ISOLATED（分離マージン）です。Cross（クロスマージン）に切替推奨"
                             "（清算価格が近づく原因）"));
    EXPECT_TRUE(logs.contains(Level::info, R"(BingX leverage set: BTCUSDT -> 5x (resp.data={"leverage":5}))"));
    EXPECT_TRUE(logs.contains(Level::info, "BingX leverage set: BTCUSDT -> 5x (tab 1)"));
    EXPECT_TRUE(logs.contains(Level::warn, "BingX margin mode check: A側 BTCUSDT -> ISOLATED (tab 1) 推奨: CROSSED"));
    for (const auto& record : logs.records()) EXPECT_EQ(record.text.find(kSecret), std::string::npos);
}

TEST_F(BingxJobs, RefusalsAndOtherModesStayWithTheirTarget) {
    venue.on("POST", kBingxLeveragePath, Reply::json(R"({"code":109400,"msg":"x"})"));
    venue.on("GET", kBingxMarginPath, [](const testkit::RecordedRequest& r) {
        if (r.query.find("ETH-USDT") != std::string::npos) return Reply::json(R"({"code":0,"data":{}})");
        return Reply::json(R"({"code":0,"data":{"marginType":"isolated"}})");
    });
    add_account("bx1", "bingx");
    add_account("bx2", "bingx");
    add_tab(account_tab(1, "bx1", "BTCUSDT", "USDT-FUTURES", "bx2", "ETHUSDT", "USDT-FUTURES"));
    tolvek::set_status(*engine.state->lock()->find_tab(1), "前");
    spawn(1);
    ASSERT_TRUE(wait_jobs_done());

    const auto posts = venue.requests(kBingxLeveragePath);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[0].query.find("symbol=BTC-USDT"), std::string::npos);
    EXPECT_NE(posts[1].query.find("symbol=ETH-USDT"), std::string::npos);
    const auto tab = tab_copy(1);
    std::vector<std::string> texts;
    for (const auto& e : tab.status_history) texts.push_back(e.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "前", "BingX BTCUSDT: レバレッジ設定失敗 — BingX /openApi/swap/v2/trade/leverage: code=109400 msg=x",
                  "BingX ETHUSDT: レバレッジ設定失敗 — BingX /openApi/swap/v2/trade/leverage: code=109400 msg=x"}));
    EXPECT_TRUE(logs.contains(Level::warn,
                              "Failed to set BingX leverage for BTCUSDT (tab 1): BingX "
                              "/openApi/swap/v2/trade/leverage: code=109400 msg=x"));
    EXPECT_TRUE(logs.contains(Level::info, "BingX margin mode check: A側 BTCUSDT -> isolated (tab 1) OK"));
    EXPECT_TRUE(logs.contains(Level::warn,
                              "BingX margin mode check failed for ETHUSDT (tab 1): BingX trade/marginType: missing "
                              "marginType"));
}

TEST_F(BingxJobs, AMarginEnvelopeErrorIsLoggedWithItsOperationAndSpotSidesGetNoJob) {
    venue.on("GET", kBingxMarginPath, Reply::json(R"({"code":100001,"msg":"sig"})"));
    venue.on("POST", kBingxLeveragePath, Reply::json(R"({"code":0,"data":null})"));
    add_account("bx", "bingx");
    add_tab(account_tab(1, "bx", "BTC-USDT", "USDT-FUTURES", "bx", "ETHUSDT", "SPOT"));
    spawn(1);
    ASSERT_TRUE(wait_jobs_done());
    ASSERT_EQ(venue.requests(kBingxLeveragePath).size(), 1u);
    EXPECT_NE(venue.requests(kBingxLeveragePath)[0].query.find("symbol=BTC-USDT&"), std::string::npos);
    EXPECT_TRUE(logs.contains(Level::info, "BingX leverage set: BTC-USDT -> 5x (resp.data=null)"));
    EXPECT_TRUE(logs.contains(
        Level::warn,
        "BingX margin mode check failed for BTC-USDT (tab 1): BingX trade/marginType: code=100001 msg=sig"));
    EXPECT_EQ(tab_copy(1).status, "BingX BTC-USDT: レバレッジを 5x に設定しました");
}

}  // namespace

namespace {

TEST_F(LeverageSetup, OkxKucoinAndHyperliquidSidesStartTheirVenuesJobs) {
    venue.on("POST", "/api/v5/account/set-leverage", Reply::json(R"({"code":"0","msg":"","data":[]})"));
    venue.on("POST", "/api/v2/changeCrossUserLeverage", Reply::json(R"({"code":"200000","data":true})"));
    venue.on("POST", "/info", Reply::json(R"({"universe":[]})"));
    add_account("ok", "okx", {{"api_key", "k"}, {"secret_key", kSecret}, {"passphrase", "p"}});
    add_account("kc", "kucoin_perp", {{"api_key", "k"}, {"secret_key", kSecret}, {"passphrase", "p"}});
    add_account("hl", "hyperliquid", {{"private_key", "0x" + std::string(64, '1')}});
    add_tab(account_tab(1, "ok", "BTC-USDT-SWAP", "USDT-FUTURES", "kc", "XBTUSDTM", "USDT-FUTURES"));
    add_tab(account_tab(2, "hl", "BTC", "USDT-FUTURES", "hl", "ETH", "SPOT"));
    spawn(1);
    spawn(2);
    ASSERT_TRUE(wait_jobs_done());

    EXPECT_TRUE(wait_history(1, "OKX BTC-USDT-SWAP: レバレッジを 5x (cross) に設定しました"));
    EXPECT_TRUE(wait_history(1, "KuCoin XBTUSDTM: レバレッジを 5x (cross) に設定しました"));
    EXPECT_TRUE(wait_history(2, "Hyperliquid BTC: レバレッジ設定失敗 — Hyperliquid: BTC not found in universe"));
    EXPECT_EQ(tab_copy(2).status_history.size(), 1u);  // the spot side has no job
    EXPECT_EQ(venue.requests("/api/v5/account/set-leverage").size(), 1u);
    EXPECT_EQ(venue.requests("/api/v2/changeCrossUserLeverage").size(), 1u);
}

}  // namespace
