#include "okx/private_stream.hpp"

#include "base/log.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "okx/account.hpp"
#include "okx_test_support.hpp"
#include "state/account_state.hpp"
#include "stream/timing.hpp"
#include "stream_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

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

// ---- The stream task against a fake venue over TLS ----

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using PassResult = std::expected<void, std::string>;

constexpr const char* kPrivatePath = "/ws/v5/private";
constexpr const char* kInstrumentsPath = "/api/v5/public/instruments";
// The login of kKey / kPassphrase at the fixed clock's 1700000000 s, signed with kSecret.
const std::string kLoginFrame =
    R"({"args":[{"apiKey":"test-key","passphrase":"test-pass","sign":"0uAi5j594sWw9rkXI4knzlNhWDTrHUJBZExNMGGD2gs=",)"
    R"("timestamp":"1700000000"}],"op":"login"})";
const std::string kAccountSubscribe = R"({"args":[{"channel":"account"}],"op":"subscribe"})";
const std::string kPositionsSubscribe = R"({"args":[{"channel":"positions","instType":"SWAP"}],"op":"subscribe"})";
const std::string kLoginAccepted = R"({"event":"login","code":"0","msg":"","connId":"a4d3ae55"})";

std::string account_push(const std::string& details) {
    return R"({"arg":{"channel":"account","uid":"1"},"data":[{"uTime":"1","details":[)" + details + "]}]}";
}

std::string header(const testkit::RecordedRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (key == name) return value;
    return "<none>";
}

class OkxPrivateStream : public OkxVenueTest {
protected:
    OkxPrivateStream() {
        venue.on("GET", "/api/v5/account/config",
                 Reply::json(R"({"code":"0","data":[{"acctLv":"2","posMode":"long_short_mode"}]})"));
        venue.on_ws_text(kPrivatePath, [this](const std::string& text) {
            std::vector<std::string> replies;
            std::lock_guard lock(venue_mutex);
            if (text.find(R"("op":"login")") != std::string::npos && !login_answer.empty())
                replies.push_back(login_answer);
            if (text == "ping" && answer_pings) replies.push_back("pong");
            return replies;
        });
        auto g = state->lock();
        g->credentials.put_account(tolvek::AccountCredentials{kAccount, "okx", "OKX main", {}});
        generation = g->credentials.generation(kAccount);
    }

    void TearDown() override {
        stop.request_stop();
        if (job && job->done.valid()) {
            EXPECT_TRUE(job->finished());
        }
        OkxVenueTest::TearDown();
    }

    // Starts one pass; set login_answer and answer_pings before (under venue_mutex once a
    // connection may be open: the venue's thread reads them).
    void start(std::string extra_ca_pem) {
        tolvek::OkxStreamOptions options{std::move(extra_ca_pem)};
        job.emplace(tolvek::run_okx_private_stream(kAccount, kKey, kSecret, kPassphrase, state, generation,
                                                   stop.get_token(), std::move(options)));
    }
    void start() { start(venue.ca_pem()); }
    // Starts a pass and waits until it is subscribed.
    std::shared_ptr<testkit::FakeWsSession> subscribed() {
        start();
        auto session = venue.wait_ws(kPrivatePath);
        if (!session || !session->wait_for_texts(3)) return nullptr;
        if (!wait_until([&] { return logs.contains("OKX private WS: subscribed"); })) return nullptr;
        return session;
    }
    PassResult result() {
        if (!job->finished()) return std::unexpected(std::string("the pass did not end"));
        return job->done.get();
    }
    std::vector<PositionEntry> positions() { return state->lock()->positions[kAccount]; }
    std::vector<BalanceEntry> balances() { return state->lock()->balances[kAccount]; }

    tolvek::net::endpoints::ScopedOverride ws{"OKX_WS_PRIVATE", venue.ws_url()};
    tolvek::stream::ScopedTiming ping{tolvek::kOkxPingInterval, 300ms};
    tolvek::stream::ScopedTiming login_deadline{tolvek::stream::kLoginTimeout, 300ms};
    tolvek::log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state = std::make_shared<Shared<EngineState>>();
    std::uint64_t generation = 0;
    std::mutex venue_mutex;
    std::string login_answer = kLoginAccepted;  // empty: the venue never answers the login
    bool answer_pings = true;
    std::stop_source stop;
    std::optional<Job<PassResult>> job;
};

TEST_F(OkxPrivateStream, ReadsTheConfigurationLogsInSubscribesPingsAndEndsWithSuccessOnClose) {
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    start();
    auto s = venue.wait_ws(kPrivatePath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    EXPECT_EQ(s->texts(), (std::vector<std::string>{kLoginFrame, kAccountSubscribe, kPositionsSubscribe}));
    EXPECT_EQ(s->upgrade().target, kPrivatePath);

    const auto config = venue.requests("/api/v5/account/config");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_LT(config[0].arrived, s->upgrade().arrived);  // read before the connect
    EXPECT_EQ(okx_test::signed_header_names(config[0].headers), okx_test::kSignedHeaderOrder);
    EXPECT_EQ(header(config[0], "OK-ACCESS-KEY"), kKey);
    EXPECT_EQ(header(config[0], "OK-ACCESS-PASSPHRASE"), kPassphrase);
    EXPECT_EQ(header(config[0], "OK-ACCESS-TIMESTAMP"), okx_test::kTimestamp);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info,
                              "OKX account config: acctLv=2 (Single-currency margin) posMode=long_short_mode"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "OKX private WS login response: " + kLoginAccepted));
    EXPECT_TRUE(wait_until([&] {
        return logs.contains(tolvek::log::Level::info,
                             "OKX private WS: subscribed to account + positions (account acct-1)");
    }));

    ASSERT_TRUE(s->wait_for_texts(4, 2s));
    EXPECT_EQ(s->texts()[3], "ping");
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);

    s->close();
    const PassResult ended = result();
    EXPECT_TRUE(ended) << ended.error();
    EXPECT_EQ(logs.count("OKX private WS closed"), 1u);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "OKX private WS closed"));
}

TEST_F(OkxPrivateStream, AccountAndPositionPushesFromTheSocketAreWritten) {
    tolvek::okx_ct_val_cache::store("BTC-USDT-SWAP", 0.01);
    auto s = subscribed();
    ASSERT_TRUE(s);
    s->send_text(account_push(R"({"ccy":"USDT","eq":"100","availBal":"90","upl":"1"})"));
    s->send_text(account_push(R"({"ccy":"BTC","eq":"2","availBal":"2","upl":"0"})"));
    const std::vector<BalanceEntry> merged = {{"USDT", 100, 90, 1}, {"BTC", 2, 2, 0}};
    EXPECT_TRUE(wait_until([&] { return balances() == merged; }));

    s->send_text(positions_push(net_row("BTC-USDT-SWAP", "-3")));
    EXPECT_TRUE(wait_until([&] { return positions() == std::vector{position("BTC-USDT-SWAP", "short", 0.03)}; }));
    s->send_text(positions_push(net_row("BTC-USDT-SWAP", "0")));
    EXPECT_TRUE(wait_until([&] { return positions().empty(); }));

    s->send_text(positions_push(net_row("BTC-USDT-SWAP", "-3")));
    s->send_text(positions_push(net_row("BTC-USDT-SWAP", "4")));  // a flip from short to long
    EXPECT_TRUE(wait_until([&] { return positions() == std::vector{position("BTC-USDT-SWAP", "long", 0.04)}; }));
    EXPECT_EQ(state->lock()->from_ws[kAccount], (tolvek::AccountWsFlags{true, true}));
    EXPECT_TRUE(venue.requests(kInstrumentsPath).empty());
}

TEST_F(OkxPrivateStream, AnUncachedInstrumentIsFetchedOnceWhileTheFramesBehindItWaitInOrder) {
    Reply sol = Reply::json(R"({"code":"0","data":[{"ctVal":"0.5","lotSz":"1"}]})");
    sol.delay = 200ms;
    venue.on("GET", kInstrumentsPath, sol);
    auto s = subscribed();
    ASSERT_TRUE(s);
    // Three frames at once: the first waits for SOL's contract value, the other two behind it.
    s->send_raw(testkit::encode_ws_text_frames({positions_push(net_row("SOL-USDT-SWAP", "-5")),
                                                positions_push(net_row("SOL-USDT-SWAP", "-6")),
                                                account_push(R"({"ccy":"USDT","eq":"7"})")}));
    ASSERT_TRUE(wait_until([&] { return !balances().empty(); }));
    // Applied in order: the later row (6 contracts of 0.5) is the one that stays.
    EXPECT_EQ(positions(), std::vector{position("SOL-USDT-SWAP", "short", 3.0)});
    const auto asked = venue.requests(kInstrumentsPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].query.find("instId=SOL-USDT-SWAP"), std::string::npos) << asked[0].query;
    EXPECT_EQ(tolvek::okx_ct_val_cache::lookup("SOL-USDT-SWAP"), 0.5);
    EXPECT_FALSE(logs.contains("position not updated"));
}

TEST_F(OkxPrivateStream, AFailedInstrumentRequestLeavesThatInstrumentAsItWasAndAsksAgainNextTime) {
    venue.on("GET", kInstrumentsPath, Reply::json(R"({"code":"51001","msg":"Instrument ID does not exist"})"));
    tolvek::okx_ct_val_cache::store("BTC-USDT-SWAP", 0.01);
    {
        auto g = state->lock();
        tolvek::live_positions(*g, kAccount).push_back(position("SOL-USDT-SWAP", "short", 9));
    }
    auto s = subscribed();
    ASSERT_TRUE(s);
    s->send_text(positions_push(net_row("SOL-USDT-SWAP", "-5") + "," + net_row("BTC-USDT-SWAP", "-3")));
    const std::string warning =
        "OKX ctVal fetch failed for SOL-USDT-SWAP: OKX instruments error: Instrument ID does not exist "
        "(position not updated)";
    ASSERT_TRUE(wait_until([&] { return logs.contains(tolvek::log::Level::warn, warning); }));
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{position("SOL-USDT-SWAP", "short", 9),
                                                       position("BTC-USDT-SWAP", "short", 0.03)}));
    s->send_text(positions_push(net_row("SOL-USDT-SWAP", "-5")));
    EXPECT_TRUE(wait_until([&] { return logs.count(warning) == 2; }));
    EXPECT_EQ(venue.requests(kInstrumentsPath).size(), 2u);
    EXPECT_EQ(positions()[0], position("SOL-USDT-SWAP", "short", 9));
}

TEST_F(OkxPrivateStream, TooManyFramesBehindAHeldPushCompleteItFromTheCache) {
    venue.on("GET", kInstrumentsPath, Reply::no_answer());
    auto s = subscribed();
    ASSERT_TRUE(s);
    std::vector<std::string> frames = {positions_push(net_row("SOL-USDT-SWAP", "-5"))};
    for (std::size_t i = 1; i <= tolvek::kOkxMaxWaitingFrames + 1; ++i)
        frames.push_back(account_push(fmt::format(R"({{"ccy":"USDT","eq":"{}"}})", i)));
    s->send_raw(testkit::encode_ws_text_frames(frames));
    const auto last = static_cast<double>(tolvek::kOkxMaxWaitingFrames + 1);
    ASSERT_TRUE(wait_until([&] { return !balances().empty() && balances()[0].equity == last; }));
    EXPECT_EQ(balances().size(), 1u);
    EXPECT_TRUE(positions().empty());
    EXPECT_EQ(logs.count("OKX ctVal fetch failed for SOL-USDT-SWAP: contract value not fetched (position not updated)"),
              1u);
}

TEST_F(OkxPrivateStream, AHeldPushOfAReplacedAccountWritesNothingAndEndsThePass) {
    Reply sol = Reply::json(R"({"code":"0","data":[{"ctVal":"0.5","lotSz":"1"}]})");
    sol.delay = 300ms;
    venue.on("GET", kInstrumentsPath, sol);
    auto s = subscribed();
    ASSERT_TRUE(s);
    s->send_text(positions_push(net_row("SOL-USDT-SWAP", "-5")));
    ASSERT_TRUE(wait_until([&] { return venue.requests(kInstrumentsPath).size() == 1; }));
    state->lock()->credentials.put_account(tolvek::AccountCredentials{kAccount, "okx", "OKX main", {}});
    EXPECT_TRUE(job->finished());
    EXPECT_TRUE(s->wait_closed());
    EXPECT_TRUE(positions().empty());
    EXPECT_FALSE(state->lock()->from_ws[kAccount].pos_from_ws);
}

TEST_F(OkxPrivateStream, ALoginThatIsNotAcceptedEndsThePassBeforeAnySubscription) {
    struct Case {
        std::string name;
        std::string answer;  // empty: none
        bool close = false;  // the venue closes instead of answering
        std::string error;
    };
    const std::vector<Case> cases = {
        {"refused", R"({"event":"error","code":"60009","msg":"x"})", false, "OKX WS login failed: code=60009 msg=x"},
        {"no code", R"({"event":"error","msg":"Login failed."})", false,
         "OKX WS login failed: code= msg=Login failed."},
        {"not JSON", "hello", false, "OKX WS login failed: unexpected answer: hello"},
        {"never answered", "", false, "OKX WS login failed: no answer within 300ms"},
        {"closed first", "", true, "OKX WS login failed: connection closed"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        {
            std::lock_guard lock(venue_mutex);
            login_answer = c.answer;
        }
        logs.clear();
        const auto started = std::chrono::steady_clock::now();
        start();
        auto s = venue.wait_ws(kPrivatePath, i);
        ASSERT_TRUE(s && s->wait_for_texts(1)) << c.name;
        if (c.close) s->close();
        const PassResult ended = result();
        ASSERT_FALSE(ended) << c.name;
        EXPECT_EQ(ended.error(), c.error) << c.name;
        EXPECT_EQ(s->texts(), std::vector<std::string>{kLoginFrame}) << c.name;
        EXPECT_FALSE(logs.contains("subscribed")) << c.name;
        if (!c.answer.empty()) {
            EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "OKX private WS login response: " + c.answer))
                << c.name;
        }
        if (c.name == "never answered") {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 280ms);
        }
    }
    EXPECT_TRUE(balances().empty());
    EXPECT_TRUE(positions().empty());
}

TEST_F(OkxPrivateStream, ConnectFailuresAndSilenceEndThePassWithTheirText) {
    testkit::FakeVenue wrong_host{testkit::FakeVenueOptions{.tls = true, .cert_names = {"other.example"}}};
    {
        tolvek::net::endpoints::ScopedOverride to{"OKX_WS_PRIVATE", "wss://[::1]:" + std::to_string(venue.port())};
        start();
        const PassResult ended = result();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error(), "no IPv4 address found for ::1");
    }
    {
        tolvek::net::endpoints::ScopedOverride to{"OKX_WS_PRIVATE", wrong_host.ws_url()};
        start(venue.ca_pem() + wrong_host.ca_pem());  // the REST venue stays trusted
        const PassResult ended = result();
        ASSERT_FALSE(ended);
        EXPECT_NE(ended.error().find("TLS"), std::string::npos) << ended.error();
        EXPECT_TRUE(wrong_host.ws_sessions(kPrivatePath).empty());
    }
    EXPECT_TRUE(venue.ws_sessions(kPrivatePath).empty());
    // The configuration was read before each connect.
    EXPECT_EQ(venue.requests("/api/v5/account/config").size(), 2u);

    {
        std::lock_guard lock(venue_mutex);
        answer_pings = false;  // a venue that goes quiet after the subscriptions
    }
    // Stamped before the pass starts (subscribed() starts it), so before its silence clock: the
    // bound below holds however late this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    auto s = subscribed();
    ASSERT_TRUE(s);
    const PassResult ended = result();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "OKX private WS: no frame for 900ms");
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 850ms);
}

TEST(OkxPrivateDispatch, TheOkxRowGivesKeySecretAndPassphraseInOrder) {
    testkit::TestClock clock(kNow);
    testkit::FakeVenue venue;  // plain: the dispatcher adds no CA
    tolvek::net::endpoints::ScopedOverride rest{"OKX_REST", venue.http_url()};
    tolvek::net::endpoints::ScopedOverride ws{"OKX_WS_PRIVATE", venue.ws_url()};
    venue.on("GET", "/api/v5/account/config", Reply::json(R"({"code":"0","data":[]})"));
    venue.on_ws_text(kPrivatePath, [](const std::string& text) {
        return text.find(R"("op":"login")") != std::string::npos ? std::vector<std::string>{kLoginAccepted}
                                                                 : std::vector<std::string>{};
    });
    auto state = std::make_shared<Shared<EngineState>>();
    const tolvek::AccountCredentials account{
        kAccount, "okx", "OKX main", {{"passphrase", "pass-2"}, {"secret_key", "secret-2"}, {"api_key", "key-2"}}};
    state->lock()->credentials.put_account(account);
    const std::uint64_t generation = state->lock()->credentials.generation(kAccount);
    std::stop_source stop;
    Job<PassResult> job(tolvek::run_private_account_stream(kAccount, state, account, std::nullopt,
                                                           tolvek::ExchangeType::Okx, generation, stop.get_token()));
    auto s = venue.wait_ws(kPrivatePath);
    ASSERT_TRUE(s && s->wait_for_texts(3));
    auto signature = tolvek::okx_ws_login_sign_at("secret-2", 1'700'000'000);
    ASSERT_TRUE(signature);
    EXPECT_EQ(s->texts()[0], tolvek::okx_login_frame("key-2", "pass-2", *signature));
    const auto config = venue.requests("/api/v5/account/config");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(header(config[0], "OK-ACCESS-KEY"), "key-2");
    EXPECT_EQ(header(config[0], "OK-ACCESS-PASSPHRASE"), "pass-2");
    stop.request_stop();
    ASSERT_TRUE(job.finished());
    const PassResult ended = job.done.get();
    EXPECT_TRUE(ended) << ended.error();
    tolvek::net::shutdown_http_transfers();
}

}  // namespace
