#include "bingx/private_stream.hpp"

#include "base/log.hpp"
#include "bingx/frames.hpp"
#include "bingx_test_support.hpp"
#include "stream_test_support.hpp"
#include "testkit/pki.hpp"

#include <gtest/gtest.h>

namespace {

using bingx_test::BingxVenueTest;
using bingx_test::kKey;
using bingx_test::kNow;
using testkit::Reply;
using tolvek::AccountWsFlags;
using tolvek::BalanceEntry;
using tolvek::BingxPrivateOutcome;
using tolvek::PositionEntry;

constexpr std::uint64_t kNowMs = static_cast<std::uint64_t>(kNow);
const std::string kAccount = "acc1";
constexpr const char* kListenKey = "lk7secret";

// ---- Listen key ----

TEST(BingxListenKeyAnswer, TheTopLevelKeyWinsThenTheOneInData) {
    const std::vector<std::pair<const char*, std::expected<std::string, std::string>>> cases = {
        {R"({"listenKey":"top"})", "top"},
        {R"({"code":0,"data":{"listenKey":"inner"}})", "inner"},
        {R"({"listenKey":"top","data":{"listenKey":"inner"}})", "top"},
        {R"({"listenKey":12,"data":{"listenKey":"inner"}})", "inner"},
        {R"({"listenKey":null,"data":{"listenKey":"inner"}})", "inner"},
        {R"({"code":100413, "msg":"incorrect apiKey"})",
         std::unexpected(
             std::string(R"(BingX listenKey: cannot parse response: {"code":100413,"msg":"incorrect apiKey"})"))},
        {R"({"data":{"listenKey":5}})",
         std::unexpected(std::string(R"(BingX listenKey: cannot parse response: {"data":{"listenKey":5}})"))},
        {R"(["x"])", std::unexpected(std::string(R"(BingX listenKey: cannot parse response: ["x"])"))},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(tolvek::parse_bingx_listen_key(body), expected) << body;
    auto unreadable = tolvek::parse_bingx_listen_key("<html>");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("error decoding response body: ")) << unreadable.error();
}

TEST_F(BingxVenueTest, TheListenKeyComesFromAnUnsignedPostAndLeadsToThePrivateAddress) {
    venue.on("POST", std::string(tolvek::kBingxListenKeyPath), Reply::json(R"({"data":{"listenKey":"lk7secret"}})"));
    tolvek::log::Capture logs;
    auto key = run(tolvek::create_bingx_listen_key(kKey));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, kListenKey);

    const auto sent = venue.requests(tolvek::kBingxListenKeyPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].query, "");
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(sent[0].headers.get("X-BX-APIKEY"), "test-key");
    EXPECT_EQ(sent[0].headers.get("X-SOURCE-KEY"), "TOLVEK-CORE");

    tolvek::net::endpoints::ScopedOverride ws(tolvek::kBingxWsEndpoint, "wss://stream.example");
    EXPECT_EQ(tolvek::bingx_private_stream_url(*key), "wss://stream.example/swap-market?listenKey=lk7secret");
    EXPECT_FALSE(logs.contains(kListenKey));
}

TEST_F(BingxVenueTest, TheKeepAliveIsAPutWithTheKeyAndAnyAnswerCounts) {
    for (const Reply& reply :
         {Reply::json("{}"), Reply::json(R"({"code":100413,"msg":"expired"})", 401), Reply::text("gone", 404)}) {
        venue.on("PUT", std::string(tolvek::kBingxListenKeyPath), reply);
        auto extended = run(tolvek::extend_bingx_listen_key(kKey, kListenKey));
        EXPECT_TRUE(extended) << reply.body;
    }
    const auto sent = venue.requests(tolvek::kBingxListenKeyPath);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].query, "listenKey=lk7secret");
    EXPECT_EQ(sent[0].headers.get("X-BX-APIKEY"), "test-key");
    EXPECT_EQ(sent[0].headers.get("X-SOURCE-KEY"), "TOLVEK-CORE");
}

TEST_F(BingxVenueTest, FailedListenKeyRequestsNeverShowTheKey) {
    tolvek::net::endpoints::ScopedOverride closed(tolvek::kBingxRestEndpoint, "http://127.0.0.1:1");
    auto extended = run(tolvek::extend_bingx_listen_key(kKey, kListenKey));
    ASSERT_FALSE(extended);
    EXPECT_TRUE(extended.error().starts_with("error sending request for url (http://127.0.0.1:1/)"))
        << extended.error();
    EXPECT_EQ(extended.error().find(kListenKey), std::string::npos);

    auto created = run(tolvek::create_bingx_listen_key(kKey));
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with("error sending request for url")) << created.error();
}

// ---- Private frames ----

struct BingxPrivateFrames : testing::Test {
    BingxPrivateOutcome text(const std::string& frame) { return handler.handle_text(frame, kAccount, *state); }
    std::vector<BalanceEntry> balances() { return state->lock()->balances[kAccount]; }
    std::vector<PositionEntry> positions() { return state->lock()->positions[kAccount]; }
    std::optional<AccountWsFlags> flags() {
        auto guard = state->lock();
        auto it = guard->from_ws.find(kAccount);
        if (it == guard->from_ws.end()) return std::nullopt;
        return it->second;
    }

    testkit::TestClock clock{kNow};
    tolvek::EngineStateHandle state = stream_test::make_state({});
    tolvek::BingxPrivateHandler handler;
    tolvek::log::Capture logs;
};

std::string account_update(std::string update) {
    return R"({"e":"ACCOUNT_UPDATE","E":1700000000000,"T":1700000000000,"a":)" + update + "}";
}

TEST_F(BingxPrivateFrames, BalancesOverwriteByAssetWithoutUnrealizedAndOnlyTheirFlagIsSet) {
    state->lock()->balances[kAccount] = {{"USDT", 1, 2, 3}, {"VST", 4, 5, 6}};
    EXPECT_EQ(text(account_update(R"({"m":"DEPOSIT","B":[
        {"a":"USDT","wb":"1000.5","cw":"990","bc":"0"},
        {"a":"BTC","wb":"0.1"},
        {"a":"","wb":"7"},
        {"wb":"8"},
        "not an object"]})")),
              BingxPrivateOutcome{});
    EXPECT_EQ(balances(), (std::vector<BalanceEntry>{{"USDT", 1000.5, 990, 0}, {"VST", 4, 5, 6}, {"BTC", 0.1, 0, 0}}));
    EXPECT_EQ(flags(), (AccountWsFlags{true, false}));
    EXPECT_TRUE(positions().empty());
    EXPECT_TRUE(
        logs.contains(tolvek::log::Level::info, "BingX private WS ACCOUNT_UPDATE (account acc1) reason=DEPOSIT"));
}

TEST_F(BingxPrivateFrames, PositionsMergeBySymbolAndSideAndClosedOnesLeave) {
    state->lock()->positions[kAccount] = {
        {"BTC-USDT", "long", "isolated", 1, 60000, 5, 9, 10, 50000, 1},
        {"BTC-USDT", "short", "crossed", 2, 61000, 0, 0, 3, 70000, 1},
        {"ETH-USDT", "long", "crossed", 1, 3000, 0, 0, 5, 2000, 1},
        {"ETH-USDT", "short", "crossed", 1, 3100, 0, 0, 5, 4000, 1},
        {"SOL-USDT", "long", "crossed", 4, 100, 0, 0, 2, 50, 1},
        {"SOL-USDT", "short", "crossed", 4, 101, 0, 0, 2, 150, 1},
    };
    text(account_update(R"({"m":"ORDER","P":[
        {"s":"BTC-USDT","pa":"1.5","ps":"LONG","ep":"0","up":"12.5","mt":"cross"},
        {"s":"ETH-USDT","pa":"0","ps":"BOTH","ep":"0","up":"0","mt":"isolated"},
        {"s":"SOL-USDT","pa":"0.0","ps":"SHORT","ep":"0","up":"0"},
        {"s":"XRP-USDT","pa":"-20","ps":"SHORT","ep":"0.5","up":"-1"},
        {"s":"ADA-USDT","pa":"7","ps":"BOTH","ep":"1","up":"0"},
        {"s":"","pa":"1","ps":"LONG","ep":"1"},
        {"pa":"1","ps":"LONG","ep":"1"}]})"));
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{
                               // ep 0 keeps entry price, leverage and liquidation price; realized goes to 0.
                               {"BTC-USDT", "long", "crossed", 1.5, 60000, 12.5, 0, 10, 50000, kNowMs},
                               {"BTC-USDT", "short", "crossed", 2, 61000, 0, 0, 3, 70000, 1},
                               // ETH: "BOTH" with no amount closes both sides; SOL: only the named side.
                               {"SOL-USDT", "long", "crossed", 4, 100, 0, 0, 2, 50, 1},
                               // A new short: the absolute amount, and "isolated" when mt is absent.
                               {"XRP-USDT", "short", "isolated", 20, 0.5, -1, 0, 0, 0, kNowMs},
                           }));
    EXPECT_EQ(flags(), (AccountWsFlags{false, true}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "BingX private WS ACCOUNT_UPDATE (account acc1) reason=ORDER"));
}

TEST_F(BingxPrivateFrames, AnUpdateWithoutListsChangesNoListAndNoFlag) {
    state->lock()->from_ws[kAccount] = AccountWsFlags{true, true};
    text(account_update(R"({"B":{"a":"USDT"},"P":"none","m":7})"));
    EXPECT_EQ(flags(), (AccountWsFlags{true, true}));  // never cleared
    EXPECT_TRUE(balances().empty());
    EXPECT_TRUE(positions().empty());
    EXPECT_TRUE(logs.contains("BingX private WS ACCOUNT_UPDATE (account acc1) reason=?"));
}

TEST_F(BingxPrivateFrames, OrderAndConfigEventsAreLoggedAndChangeNothing) {
    const auto before = *state->lock();
    text(R"({"e":"ORDER_TRADE_UPDATE","o":{"s":"BTC-USDT","X":"FILLED","x":"TRADE","q":"1"}})");
    text(R"({"e":"ORDER_TRADE_UPDATE","o":{"s":"BTC-USDT","X":5}})");
    text(R"({"e":"ACCOUNT_CONFIG_UPDATE","ac":{"s":"BTC-USDT","l":20,"S":10,"mt":"isolated"}})");
    text(R"({"e":"ACCOUNT_CONFIG_UPDATE","ac":{"l":"20","S":1.5}})");
    text(R"({"e":"SOMETHING_NEW","a":{"B":[{"a":"USDT","wb":"1"}]}})");
    text(R"([{"e":"ACCOUNT_UPDATE"}])");
    EXPECT_EQ(*state->lock(), before);
    EXPECT_TRUE(
        logs.contains(tolvek::log::Level::info,
                      "BingX private WS ORDER_TRADE_UPDATE (account acc1) symbol=BTC-USDT status=FILLED exec=TRADE"));
    EXPECT_TRUE(logs.contains("BingX private WS ORDER_TRADE_UPDATE (account acc1) symbol=BTC-USDT status=? exec=?"));
    EXPECT_TRUE(logs.contains(
        tolvek::log::Level::info,
        "BingX private WS ACCOUNT_CONFIG_UPDATE (account acc1) symbol=BTC-USDT long_lev=20 short_lev=10"));
    EXPECT_TRUE(logs.contains("BingX private WS ACCOUNT_CONFIG_UPDATE (account acc1) symbol=? long_lev=0 short_lev=0"));
    EXPECT_EQ(logs.records().size(), 4u);
}

TEST_F(BingxPrivateFrames, PingsGetPongAndTheExpiryIsReportedWithTheGzipLineOnlyForGzip) {
    EXPECT_EQ(text("PING"), (BingxPrivateOutcome{"Pong", false}));
    EXPECT_EQ(handler.handle_binary(testkit::gzip("Ping"), kAccount, *state), (BingxPrivateOutcome{"Pong", false}));
    EXPECT_EQ(text("ping "), BingxPrivateOutcome{});

    const std::string expired = R"({"e":"listenKeyExpired","E":1700000000000,"listenKey":"lk7secret"})";
    EXPECT_EQ(text(expired), (BingxPrivateOutcome{std::nullopt, true}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "BingX private WS listenKeyExpired (account acc1)"));
    EXPECT_FALSE(logs.contains("reconnecting"));

    logs.clear();
    EXPECT_EQ(handler.handle_binary(testkit::gzip(expired), kAccount, *state),
              (BingxPrivateOutcome{std::nullopt, true}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "BingX private WS listenKeyExpired (account acc1)"));
    EXPECT_TRUE(
        logs.contains(tolvek::log::Level::warn, "BingX private WS: listenKey expired, reconnecting (account acc1)"));
    EXPECT_FALSE(logs.contains(kListenKey));
}

TEST_F(BingxPrivateFrames, GzipFramesCarryEventsAndBadOnesAreDroppedWithAWarning) {
    handler.handle_binary(testkit::gzip(account_update(R"({"m":"X","B":[{"a":"USDT","wb":"5","cw":"4"}]})")), kAccount,
                          *state);
    EXPECT_EQ(balances(), (std::vector<BalanceEntry>{{"USDT", 5, 4, 0}}));
    EXPECT_EQ(handler.handle_binary("\x1f\x8b garbage", kAccount, *state), BingxPrivateOutcome{});
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "BingX private WS gzip decode failed: BingX gzip decode: "));
}

}  // namespace
