#include "okx/leverage.hpp"

#include "base/log.hpp"
#include "net/runtime.hpp"
#include "okx_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using okx_test::kKey;
using okx_test::kPassphrase;
using okx_test::kSecret;
using okx_test::OkxVenueTest;
using testkit::Reply;
using tolvek::AccountCredentials;
using tolvek::EngineState;
using tolvek::OkxLeverageEntry;
using tolvek::TabState;

constexpr const char* kPath = "/api/v5/account/set-leverage";
constexpr const char* kOk =
    R"({"code":"0","msg":"","data":[{"instId":"BTC-USDT-SWAP","lever":"5","mgnMode":"cross"}]})";

TEST(OkxLeverageBody, ThreeTextsInKeyOrder) {
    EXPECT_EQ(tolvek::build_okx_leverage_body("BTC-USDT-SWAP", 5, "cross").dump(),
              R"({"instId":"BTC-USDT-SWAP","lever":"5","mgnMode":"cross"})");
    EXPECT_EQ(tolvek::build_okx_leverage_body("ETH-USDT-SWAP", 125, "isolated").dump(),
              R"({"instId":"ETH-USDT-SWAP","lever":"125","mgnMode":"isolated"})");
}

EngineState accounts() {
    EngineState state;
    state.credentials.put_account(
        AccountCredentials{"okx1", "okx", "main", {{"api_key", "k1"}, {"secret_key", "s1"}, {"passphrase", "p1"}}});
    state.credentials.put_account(
        AccountCredentials{"okx2", "okx", "second", {{"api_key", "k2"}, {"secret_key", "s2"}}});
    state.credentials.put_account(AccountCredentials{"bybit1", "bybit", "bybit", {{"api_key", "kb"}}});
    return state;
}

TabState tab_of(std::string account_a, std::string symbol_a, std::string account_b, std::string symbol_b) {
    TabState tab;
    tab.id = 7;
    tab.account_id_a = std::move(account_a);
    tab.symbol_a = std::move(symbol_a);
    tab.account_id_b = std::move(account_b);
    tab.symbol_b = std::move(symbol_b);
    return tab;
}

TEST(OkxLeverageEntries, OneEntryPerOkxSwapSideAndAccountSymbolPair) {
    const EngineState state = accounts();
    const OkxLeverageEntry btc1{"BTC-USDT-SWAP", "k1", "s1", "p1"};
    const OkxLeverageEntry eth1{"ETH-USDT-SWAP", "k1", "s1", "p1"};
    const OkxLeverageEntry btc2{"BTC-USDT-SWAP", "k2", "s2", ""};
    struct Case {
        const char* name;
        TabState tab;
        std::vector<OkxLeverageEntry> expected;
    };
    std::vector<Case> cases = {
        {"same account and symbol on both sides", tab_of("okx1", "BTC-USDT-SWAP", "okx1", "BTC-USDT-SWAP"), {btc1}},
        {"two symbols, side A first", tab_of("okx1", "ETH-USDT-SWAP", "okx1", "BTC-USDT-SWAP"), {eth1, btc1}},
        {"one symbol on two accounts", tab_of("okx2", "BTC-USDT-SWAP", "okx1", "BTC-USDT-SWAP"), {btc2, btc1}},
        {"other venue and unknown account", tab_of("bybit1", "BTCUSDT", "gone", "BTC-USDT-SWAP"), {}},
        {"no account or no symbol", tab_of("", "BTC-USDT-SWAP", "okx1", ""), {}},
    };
    TabState spot = tab_of("okx1", "BTC-USDT", "okx1", "BTC-USDT-SWAP");
    spot.product_type_a = "SPOT";
    cases.push_back({"spot side", spot, {btc1}});
    for (const auto& c : cases) EXPECT_EQ(tolvek::okx_leverage_entries(state, c.tab), c.expected) << c.name;
}

class OkxLeverageTest : public OkxVenueTest {
protected:
    std::shared_ptr<tolvek::Shared<EngineState>> state = std::make_shared<tolvek::Shared<EngineState>>();
    tolvek::log::Capture logs;

    OkxLeverageTest() {
        TabState tab;
        tab.id = 7;
        state->lock()->tabs = {tab};
    }
    void run_job(std::vector<OkxLeverageEntry> entries, std::uint64_t tab_id = 7) {
        run(tolvek::okx_leverage_setup_job(std::move(entries), client, state, tab_id));
    }
    std::vector<std::string> history() {
        std::vector<std::string> texts;
        for (const auto& e : state->lock()->tabs.at(0).status_history) texts.push_back(e.text);
        return texts;
    }
};

TEST_F(OkxLeverageTest, SetLeverageSendsTheSignedBodyAndLogsWhatItSet) {
    venue.on("POST", kPath, Reply::json(kOk));
    auto out = run(tolvek::set_okx_leverage(client, kKey, kSecret, kPassphrase, "BTC-USDT-SWAP", 5, "cross"));
    ASSERT_TRUE(out) << out.error();
    const auto sent = venue.requests(kPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"instId":"BTC-USDT-SWAP","lever":"5","mgnMode":"cross"})");
    EXPECT_EQ(sent[0].headers.get("OK-ACCESS-KEY"), kKey);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "OKX set leverage: BTC-USDT-SWAP cross → 5x"));
}

TEST_F(OkxLeverageTest, OneRequestPerEntryAndEachOutcomeInTheStatus) {
    venue.on_sequence("POST", kPath,
                      {Reply::json(kOk), Reply::json(R"({"code":"1","msg":"All operations failed","data":[)"
                                                     R"({"sCode":"51000","sMsg":"Parameter lever error"}]})")});
    run_job({{"BTC-USDT-SWAP", "k1", "s1", "p1"}, {"ETH-USDT-SWAP", "k2", "s2", ""}});

    const auto sent = venue.requests(kPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"instId":"BTC-USDT-SWAP","lever":"5","mgnMode":"cross"})");
    EXPECT_EQ(sent[1].body, R"({"instId":"ETH-USDT-SWAP","lever":"5","mgnMode":"cross"})");
    EXPECT_EQ(sent[1].headers.get("OK-ACCESS-KEY"), "k2");
    EXPECT_EQ(sent[1].headers.get("OK-ACCESS-PASSPHRASE"), "");

    const std::string refused =
        "OKX ETH-USDT-SWAP: レバレッジ設定失敗 — OKX API error: code=1 msg=All operations failed [detail: "
        "sCode=51000 sMsg=Parameter lever error]";
    EXPECT_EQ(state->lock()->tabs.at(0).status, refused);
    EXPECT_EQ(history(),
              (std::vector<std::string>{"OKX BTC-USDT-SWAP: レバレッジを 5x (cross) に設定しました", refused}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "OKX leverage set: BTC-USDT-SWAP -> 5x cross (tab 7)"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn,
                              "Failed to set OKX leverage for ETH-USDT-SWAP (tab 7): OKX API error: code=1 msg=All "
                              "operations failed [detail: sCode=51000 sMsg=Parameter lever error]"));
    for (const auto& record : logs.records()) EXPECT_EQ(record.text.find("s2"), std::string::npos) << record.text;
}

TEST_F(OkxLeverageTest, AnErrorStatusIsNoSuccessAndAGoneTabGetsNoStatus) {
    venue.on("POST", kPath, Reply::json(R"({"code":"0","msg":""})", 401));
    run_job({{"BTC-USDT-SWAP", "k1", "s1", "p1"}}, 99);
    EXPECT_EQ(venue.requests(kPath).size(), 1u);
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(logs.contains(
        tolvek::log::Level::warn,
        R"(Failed to set OKX leverage for BTC-USDT-SWAP (tab 99): OKX API error (401 Unauthorized): {"code":"0","msg":""})"));
}

TEST(OkxLeverageSetup, TheBlockingFormRunsTheJobWithItsOwnClientOnTheGivenRuntime) {
    testkit::FakeVenue venue;  // plain HTTP: the job's own client trusts the system store only
    tolvek::net::endpoints::ScopedOverride base("OKX_REST", venue.http_url());
    venue.on("POST", kPath, Reply::json(kOk));
    auto state = std::make_shared<tolvek::Shared<EngineState>>();
    TabState tab;
    tab.id = 3;
    state->lock()->tabs = {tab};
    auto runtime = std::make_shared<tolvek::net::Runtime>(1);
    tolvek::run_okx_leverage_setup({{"BTC-USDT-SWAP", "k1", "s1", "p1"}}, runtime, state, 3);
    runtime->stop();
    EXPECT_EQ(state->lock()->tabs.at(0).status, "OKX BTC-USDT-SWAP: レバレッジを 5x (cross) に設定しました");
    EXPECT_EQ(venue.requests(kPath).size(), 1u);
    tolvek::net::shutdown_http_transfers();
}

}  // namespace
