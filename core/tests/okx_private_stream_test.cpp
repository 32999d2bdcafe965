#include "okx/private_stream.hpp"

#include "base/log.hpp"
#include "okx/account.hpp"
#include "okx_test_support.hpp"
#include "state/account_state.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using nlohmann::json;
using okx_test::kKey;
using okx_test::kNow;
using okx_test::kPassphrase;
using okx_test::kSecret;
using okx_test::OkxVenueTest;
using testkit::Reply;
using tolvek::BalanceEntry;
using tolvek::EngineState;
using tolvek::PositionEntry;
using tolvek::Shared;

constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);
const std::string kAccount = "acct-1";

TEST(OkxLogin, SignsEpochSecondsAndBuildsTheLoginFrame) {
    auto sign = tolvek::okx_ws_login_sign_at(kSecret, 1'700'000'000);
    ASSERT_TRUE(sign) << sign.error();
    // Base64 HMAC-SHA256 under "test-secret" of "1700000000GET/users/self/verify".
    EXPECT_EQ(*sign, (tolvek::OkxLoginSignature{"1700000000", "0uAi5j594sWw9rkXI4knzlNhWDTrHUJBZExNMGGD2gs="}));
    auto empty_key = tolvek::okx_ws_login_sign_at("", 1'700'000'000);
    ASSERT_TRUE(empty_key);
    EXPECT_EQ(empty_key->sign, "2gEBJEXaMHT8MXj4fnr7nKfy01WxHKX1JUdqX8uWLJc=");

    testkit::TestClock clock(kNow + 999);
    auto now = tolvek::okx_ws_login_sign(kSecret);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->timestamp, "1700000000");
    clock.set(-1);
    EXPECT_EQ(tolvek::okx_ws_login_sign(kSecret)->timestamp, "0");

    EXPECT_EQ(
        tolvek::okx_login_frame(kKey, kPassphrase, *sign),
        R"({"args":[{"apiKey":"test-key","passphrase":"test-pass","sign":"0uAi5j594sWw9rkXI4knzlNhWDTrHUJBZExNMGGD2gs=",)"
        R"("timestamp":"1700000000"}],"op":"login"})");
    EXPECT_EQ(tolvek::okx_account_subscribe_frame(), R"({"args":[{"channel":"account"}],"op":"subscribe"})");
    EXPECT_EQ(tolvek::okx_positions_subscribe_frame(),
              R"({"args":[{"channel":"positions","instType":"SWAP"}],"op":"subscribe"})");
    EXPECT_EQ(tolvek::okx_private_ws_url(), "wss://ws.okx.com:8443/ws/v5/private");
}

TEST(OkxLogin, OnlyCodeZeroIsAnAcceptedLogin) {
    struct Case {
        const char* answer;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {R"({"event":"login","code":"0","msg":"","connId":"a4d3ae55"})", nullptr},
        {R"({"code":"60009","msg":"x"})", "OKX WS login failed: code=60009 msg=x"},
        {R"({"event":"error","msg":"Login failed."})", "OKX WS login failed: code= msg=Login failed."},
        {R"({"code":0})", "OKX WS login failed: code= msg="},
        {"pong", "OKX WS login failed: unexpected answer: pong"},
    };
    for (const auto& c : cases) {
        auto out = tolvek::check_okx_login_answer(c.answer);
        if (c.error == nullptr) {
            EXPECT_TRUE(out) << c.answer;
        } else {
            ASSERT_FALSE(out) << c.answer;
            EXPECT_EQ(out.error(), c.error);
        }
    }
}

TEST(OkxAccountConfig, TheLogLineNamesTheLevel) {
    struct Case {
        const char* answer;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {R"({"code":"0","data":[{"acctLv":"2","posMode":"net_mode","uid":"1"}]})",
         "OKX account config: acctLv=2 (Single-currency margin) posMode=net_mode"},
        {R"({"code":"0","data":[{"acctLv":"1","posMode":"long_short_mode"}]})",
         "OKX account config: acctLv=1 (Simple) posMode=long_short_mode"},
        {R"({"code":"0","data":[{"acctLv":"3"}]})", "OKX account config: acctLv=3 (Multi-currency margin) posMode=?"},
        {R"({"code":"0","data":[{"acctLv":"4","posMode":"net_mode"}]})",
         "OKX account config: acctLv=4 (Portfolio margin) posMode=net_mode"},
        {R"({"code":"0","data":[{"acctLv":9,"posMode":"net_mode"}]})",
         "OKX account config: acctLv=? (Unknown) posMode=net_mode"},
        {R"({"code":"0","data":[]})", std::nullopt},
        {R"({"code":"0"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tolvek::okx_account_config_line(json::parse(c.answer)), c.line) << c.answer;
}

class OkxPrivateRestTest : public OkxVenueTest {
protected:
    tolvek::log::Capture logs;
};

TEST_F(OkxPrivateRestTest, TheConfigurationReadIsSignedAndLoggedEitherWay) {
    venue.on_sequence("GET", "/api/v5/account/config",
                      {Reply::json(R"({"code":"0","data":[{"acctLv":"2","posMode":"net_mode"}]})"),
                       Reply::json(R"({"code":"50111","msg":"Invalid OK-ACCESS-KEY"})")});
    run(tolvek::log_okx_account_config(client, kKey, kSecret, kPassphrase));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info,
                              "OKX account config: acctLv=2 (Single-currency margin) posMode=net_mode"));
    run(tolvek::log_okx_account_config(client, kKey, kSecret, kPassphrase));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn,
                              "OKX account config fetch failed: OKX API error: code=50111 msg=Invalid OK-ACCESS-KEY"));
    const auto sent = venue.requests("/api/v5/account/config");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/api/v5/account/config");
    EXPECT_EQ(okx_test::signed_header_names(sent[0].headers), okx_test::kSignedHeaderOrder);
}

TEST_F(OkxPrivateRestTest, ContractValuesAreFetchedOneAfterTheOtherAndFailuresKept) {
    venue.on("GET", "/api/v5/public/instruments", [](const testkit::RecordedRequest& r) {
        if (r.query.find("BTC-USDT-SWAP") != std::string::npos)
            return Reply::json(R"({"code":"0","data":[{"ctVal":"0.01","lotSz":"1"}]})");
        return Reply::json(R"({"code":"51001","msg":"Instrument ID does not exist"})");
    });
    tolvek::okx_ct_val_cache::store("ETH-USDT-SWAP", 0.1);
    auto results = run(tolvek::fetch_okx_ct_vals(client, {"BTC-USDT-SWAP", "BAD-USDT-SWAP", "ETH-USDT-SWAP"}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].first, "BTC-USDT-SWAP");
    EXPECT_EQ(results[0].second, 0.01);
    EXPECT_EQ(results[1].second, std::unexpected(std::string("OKX instruments error: Instrument ID does not exist")));
    EXPECT_EQ(results[2].second, 0.1);
    EXPECT_EQ(venue.requests("/api/v5/public/instruments").size(), 2u);
    EXPECT_EQ(tolvek::okx_ct_val_cache::lookup("BTC-USDT-SWAP"), 0.01);
}

// ---- Handler ----

class OkxPrivatePush : public testing::Test {
protected:
    OkxPrivatePush() {
        tolvek::okx_ct_val_cache::clear();
        tolvek::okx_ct_val_cache::store("BTC-USDT-SWAP", 0.01);
        tolvek::okx_ct_val_cache::store("ETH-USDT-SWAP", 0.1);
    }
    ~OkxPrivatePush() override { tolvek::okx_ct_val_cache::clear(); }

    std::vector<std::string> push(const std::string& frame) { return handler.handle_text(frame, kAccount, state); }
    std::vector<PositionEntry> positions() { return state.lock()->positions[kAccount]; }
    std::vector<BalanceEntry> balances() { return state.lock()->balances[kAccount]; }
    tolvek::AccountWsFlags flags() { return state.lock()->from_ws[kAccount]; }

    testkit::TestClock clock{kNow};
    Shared<EngineState> state;
    tolvek::OkxPrivateHandler handler;
    tolvek::log::Capture logs;
};

std::string positions_push(const std::string& rows) {
    return R"({"arg":{"channel":"positions","instType":"SWAP","uid":"1"},"data":[)" + rows + "]}";
}

std::string net_row(const char* inst, const char* pos) {
    return fmt::format(R"({{"instId":"{}","posSide":"net","pos":"{}","avgPx":"100","upl":"1","lever":"5",)"
                       R"("liqPx":"50","realizedPnl":"0.5","mgnMode":"cross","uTime":"1"}})",
                       inst, pos);
}

PositionEntry position(std::string symbol, std::string side, double size) {
    return PositionEntry{std::move(symbol), std::move(side), "crossed", size, 100, 1, 0.5, 5, 50, kNowMs};
}

TEST_F(OkxPrivatePush, AccountPushesMergeByCurrency) {
    {
        auto g = state.lock();
        tolvek::live_balances(*g, kAccount) = {{"USDT", 1, 1, 0}, {"BTC", 2, 2, 0}};
    }
    EXPECT_TRUE(
        push(R"({"arg":{"channel":"account","uid":"1"},"data":[{"details":[)"
             R"({"ccy":"USDT","eq":"500.5","availBal":"400","upl":"-3","cashBal":"1"},)"
             R"({"ccy":"ETH","eq":"0","availBal":"0","upl":"0"},{"eq":"7"}]},{"details":[{"ccy":"XRP","eq":"1"}]}]})")
            .empty());
    const std::vector<BalanceEntry> expected = {
        {"USDT", 500.5, 400, -3}, {"BTC", 2, 2, 0}, {"ETH", 0, 0, 0}, {"", 7, 0, 0}};
    EXPECT_EQ(balances(), expected);
    EXPECT_TRUE(flags().bal_from_ws);
    EXPECT_FALSE(flags().pos_from_ws);
}

TEST_F(OkxPrivatePush, EmptyDataOnlySetsTheFlagsAndOtherShapesChangeNothing) {
    for (const char* ignored : {R"({"arg":{"channel":"account"},"data":{}})", R"({"event":"login","code":"0"})",
                                R"({"arg":{"channel":"orders"},"data":[{"instId":"X"}]})", "pong", "not json",
                                R"({"event":"subscribe","arg":{"channel":"positions","instType":"SWAP"}})"}) {
        push(ignored);
        EXPECT_EQ(state.lock()->from_ws.count(kAccount), 0u) << ignored;
    }
    push(R"({"arg":{"channel":"account"},"data":[]})");
    push(positions_push(""));
    EXPECT_EQ(flags(), (tolvek::AccountWsFlags{true, true}));
    EXPECT_TRUE(balances().empty());
    EXPECT_TRUE(positions().empty());
}

TEST_F(OkxPrivatePush, NetPositionsCloseAndFlipAsOneEntryPerSymbol) {
    EXPECT_TRUE(push(positions_push(net_row("BTC-USDT-SWAP", "-3") + "," + net_row("ETH-USDT-SWAP", "2"))).empty());
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{position("BTC-USDT-SWAP", "short", 0.03),
                                                       position("ETH-USDT-SWAP", "long", 0.2)}));
    EXPECT_TRUE(flags().pos_from_ws);

    // A flip from short to long leaves one long entry; the other instrument stays.
    clock.advance(1);
    push(positions_push(net_row("BTC-USDT-SWAP", "4")));
    auto flipped = position("BTC-USDT-SWAP", "long", 0.04);
    flipped.updated_ms = kNowMs + 1;
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{flipped, position("ETH-USDT-SWAP", "long", 0.2)}));

    // A close leaves no entry of the symbol, whichever side it had.
    push(positions_push(net_row("BTC-USDT-SWAP", "0")));
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{position("ETH-USDT-SWAP", "long", 0.2)}));
}

TEST_F(OkxPrivatePush, HedgeModeRowsKeepTheirSide) {
    push(positions_push(R"({"instId":"BTC-USDT-SWAP","posSide":"long","pos":"2","mgnMode":"isolated"},)"
                        R"({"instId":"BTC-USDT-SWAP","posSide":"short","pos":"1"})"));
    ASSERT_EQ(positions().size(), 2u);
    EXPECT_EQ(positions()[0].margin_mode, "isolated");
    EXPECT_DOUBLE_EQ(positions()[0].size, 0.02);
    EXPECT_EQ(positions()[1].side, "short");
    EXPECT_EQ(positions()[1].margin_mode, "crossed");
    push(positions_push(R"({"instId":"BTC-USDT-SWAP","posSide":"long","pos":"0"})"));
    ASSERT_EQ(positions().size(), 1u);
    EXPECT_EQ(positions()[0].side, "short");
}

TEST_F(OkxPrivatePush, AMissingContractValueHoldsThePushUntilTheTaskFetchedIt) {
    push(positions_push(net_row("ETH-USDT-SWAP", "1")));
    const auto before = positions();
    // SOL twice, BTC cached, a closed row of XRP needs no value.
    const auto missing =
        push(positions_push(net_row("SOL-USDT-SWAP", "-5") + "," + net_row("BTC-USDT-SWAP", "1") + "," +
                            net_row("SOL-USDT-SWAP", "-6") + "," + net_row("XRP-USDT-SWAP", "0")));
    EXPECT_EQ(missing, (std::vector<std::string>{"SOL-USDT-SWAP"}));
    EXPECT_TRUE(handler.pending());
    EXPECT_EQ(positions(), before);  // nothing written yet

    handler.complete_pending(kAccount, state, {{"SOL-USDT-SWAP", 1.0 / 8}});
    EXPECT_FALSE(handler.pending());
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{position("ETH-USDT-SWAP", "long", 0.1),
                                                       position("SOL-USDT-SWAP", "short", 0.75),
                                                       position("BTC-USDT-SWAP", "long", 0.01)}));
}

TEST_F(OkxPrivatePush, NoContractValueLeavesThatInstrumentAsItWasAndAppliesTheRest) {
    push(positions_push(net_row("ETH-USDT-SWAP", "1")));
    {
        auto g = state.lock();
        tolvek::live_positions(*g, kAccount).push_back(position("SOL-USDT-SWAP", "short", 9));
    }
    const auto missing = push(positions_push(net_row("SOL-USDT-SWAP", "-5") + "," + net_row("ETH-USDT-SWAP", "0")));
    ASSERT_EQ(missing, (std::vector<std::string>{"SOL-USDT-SWAP"}));
    handler.complete_pending(kAccount, state, {{"SOL-USDT-SWAP", std::unexpected(std::string("timed out"))}});
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{position("SOL-USDT-SWAP", "short", 9)}));
    EXPECT_EQ(logs.count("OKX ctVal fetch failed for SOL-USDT-SWAP: timed out (position not updated)"), 1u);
    EXPECT_FALSE(tolvek::okx_ct_val_cache::lookup("SOL-USDT-SWAP"));
}

TEST_F(OkxPrivatePush, AHeldPushIsCompletedFromTheCacheBeforeTheNextFrame) {
    ASSERT_EQ(push(positions_push(net_row("SOL-USDT-SWAP", "2") + "," + net_row("BTC-USDT-SWAP", "3"))),
              (std::vector<std::string>{"SOL-USDT-SWAP"}));
    // The task stored SOL's value itself, then a frame came before complete_pending.
    tolvek::okx_ct_val_cache::store("SOL-USDT-SWAP", 1);
    push(R"({"arg":{"channel":"account"},"data":[]})");
    EXPECT_FALSE(handler.pending());
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{position("SOL-USDT-SWAP", "long", 2),
                                                       position("BTC-USDT-SWAP", "long", 0.03)}));
}

}  // namespace
