#include "hyperliquid/private_stream.hpp"

#include "base/log.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "engine/tasks/streams.hpp"
#include "net/endpoints.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

using stream_test::make_state;
using tolvek::AccountWsFlags;
using tolvek::BalanceEntry;
using tolvek::EngineState;
using tolvek::PositionEntry;

constexpr std::int64_t kNow = 1'700'000'555'000;
constexpr std::uint64_t kStamp = static_cast<std::uint64_t>(kNow);
const std::string kAccount = "hl-main";
const std::string kAddress = "0x5e9ee1089755c3435139848e47e6635505d5a13a";

// What the account held before the message.
const std::vector<BalanceEntry> kStoredBalances = {
    {"XYZ_SPOT", 3, 2, -12}, {"USDC", 1, 1, 0}, {"PURR_SPOT", 10, 10, 0}};
const std::vector<PositionEntry> kStoredPositions = {
    {"BTC", "long", "crossed", 0.1, 90000, 5, 0, 5, 70000, 1},
    {"ETH", "short", "isolated", 2, 3000, -1, 0, 3, 3500, 1},
};

std::shared_ptr<tolvek::Shared<EngineState>> stored_state() {
    auto state = make_state({});
    auto g = state->lock();
    g->balances[kAccount] = kStoredBalances;
    g->positions[kAccount] = kStoredPositions;
    return state;
}

AccountWsFlags flags(tolvek::Shared<EngineState>& state) {
    auto g = state.lock();
    auto it = g->from_ws.find(kAccount);
    return it == g->from_ws.end() ? AccountWsFlags{} : it->second;
}

const char* kSummary = R"("marginSummary":{"accountValue":"100","totalNtlPos":"0","totalRawUsd":"90"})";
const char* kSpot = R"("spotState":{"balances":[{"coin":"PURR","total":"7"},{"coin":"USDC","total":"50","hold":"5"},)"
                    R"({"coin":"USDC","total":"999"}]})";

struct WebDataCase {
    std::string name;
    std::string data;
    std::vector<BalanceEntry> balances;
    std::vector<PositionEntry> positions;
    AccountWsFlags flags;
};

class HyperliquidWebData : public testing::TestWithParam<WebDataCase> {};

TEST_P(HyperliquidWebData, WritesTheUsdcLineAndThePositions) {
    const auto& c = GetParam();
    testkit::TestClock clock(kNow);
    auto state = stored_state();
    tolvek::apply_hyperliquid_web_data(*state, kAccount, c.data);
    EXPECT_EQ(flags(*state), c.flags) << "bal " << c.flags.bal_from_ws << " pos " << c.flags.pos_from_ws;
    auto g = state->lock();
    EXPECT_EQ(g->balances[kAccount], c.balances);
    EXPECT_EQ(g->positions[kAccount], c.positions);
}

std::vector<BalanceEntry> with_usdc(BalanceEntry usdc) {
    auto list = kStoredBalances;
    list[1] = std::move(usdc);
    return list;
}

const PositionEntry kShortTwo{"SOL", "short", "crossed", 2, 150, -3, -1.5, 0, 0, kStamp};

INSTANTIATE_TEST_SUITE_P(
    Messages, HyperliquidWebData,
    testing::Values(
        WebDataCase{"NestedClearinghouseState",
                    fmt::format(R"({{"clearinghouseState":{{{},"assetPositions":[]}},{}}})", kSummary, kSpot),
                    with_usdc({"USDC", 150, 150, 10}),
                    {},
                    {true, true}},
        WebDataCase{"ClearinghouseStateAtTheTopLevelReadsAlike",
                    fmt::format(R"({{{},"assetPositions":[],{}}})", kSummary, kSpot),
                    with_usdc({"USDC", 150, 150, 10}),
                    {},
                    {true, true}},
        WebDataCase{"NestedStateWinsOverTopLevelMembers",
                    fmt::format(R"({{"marginSummary":{{"accountValue":"5000"}},"clearinghouseState":{{{}}},{}}})",
                                kSummary, kSpot),
                    with_usdc({"USDC", 150, 150, 10}),
                    kStoredPositions,
                    {true, false}},
        WebDataCase{"PerpetualValueAloneMakesTheLine",
                    fmt::format(R"({{"clearinghouseState":{{{}}}}})", kSummary),
                    with_usdc({"USDC", 100, 100, 10}),
                    kStoredPositions,
                    {true, false}},
        WebDataCase{"NoValueLeavesTheBalances",
                    R"({"clearinghouseState":{"marginSummary":{"accountValue":"0","totalRawUsd":"0"}}})",
                    kStoredBalances,
                    kStoredPositions,
                    {false, false}},
        WebDataCase{"NoSummaryNoBalance",
                    fmt::format(R"({{"clearinghouseState":{{}},{}}})", kSpot),
                    kStoredBalances,
                    kStoredPositions,
                    {false, false}},
        WebDataCase{"SummaryThatIsNotAnObjectIsNoSummary",
                    fmt::format(R"({{"clearinghouseState":{{"marginSummary":null,"assetPositions":[]}},{}}})", kSpot),
                    kStoredBalances,
                    kStoredPositions,
                    {false, false}},
        WebDataCase{"NonZeroPositionsReplaceTheList",
                    R"({"clearinghouseState":{"assetPositions":[
                        {"type":"oneWay","position":{"coin":"SOL","szi":"-2","entryPx":"150","unrealizedPnl":"-3",
                          "cumFunding":{"sinceOpen":"1.5"},"liquidationPx":null}},
                        {"type":"oneWay","position":{"coin":"DOGE","szi":"0"}}]}})",
                    kStoredBalances,
                    {kShortTwo},
                    {false, true}},
        WebDataCase{"LeverageKinds",
                    R"({"assetPositions":[
                        {"position":{"coin":"A","szi":"1","leverage":{"type":"isolated","value":3}}},
                        {"position":{"coin":"B","szi":"1","leverage":{"value":"5"}}},
                        {"position":{"coin":"C","szi":"1","leverage":{"type":"cross","value":"x"}}},
                        {"position":{"coin":"D","szi":"1e-13"}},
                        {"position":{"coin":"E","szi":2}},
                        "junk"]})",
                    kStoredBalances,
                    {{"A", "long", "isolated", 1, 0, 0, -0.0, 3, 0, kStamp},
                     {"B", "long", "crossed", 1, 0, 0, -0.0, 5, 0, kStamp},
                     {"C", "long", "crossed", 1, 0, 0, -0.0, 0, 0, kStamp}},
                    {false, true}},
        WebDataCase{"EmptyListWithoutSummaryKeepsThePositions",
                    R"({"clearinghouseState":{"assetPositions":[]}})",
                    kStoredBalances,
                    kStoredPositions,
                    {false, false}},
        WebDataCase{"PositionsThatAreNotAListChangeNothing",
                    R"({"clearinghouseState":{"assetPositions":{"position":{"coin":"X","szi":"1"}}}})",
                    kStoredBalances,
                    kStoredPositions,
                    {false, false}},
        WebDataCase{"NullData", "null", kStoredBalances, kStoredPositions, {false, false}},
        WebDataCase{"NotJson",
                    R"({"clearinghouseState":{"assetPositions":[)",
                    kStoredBalances,
                    kStoredPositions,
                    {false, false}}),
    [](const testing::TestParamInfo<WebDataCase>& info) { return info.param.name; });

TEST(HyperliquidWebData, UsdcLineIsAppendedWhenTheAccountHasNone) {
    auto state = make_state({});
    state->lock()->balances[kAccount] = {{"PURR_SPOT", 10, 10, 0}};
    tolvek::apply_hyperliquid_web_data(*state, kAccount, fmt::format(R"({{"clearinghouseState":{{{}}}}})", kSummary));
    tolvek::apply_hyperliquid_web_data(*state, "other", fmt::format(R"({{"clearinghouseState":{{{}}}}})", kSummary));
    auto g = state->lock();
    EXPECT_EQ(g->balances[kAccount], (std::vector<BalanceEntry>{{"PURR_SPOT", 10, 10, 0}, {"USDC", 100, 100, 10}}));
    EXPECT_EQ(g->balances["other"], (std::vector<BalanceEntry>{{"USDC", 100, 100, 10}}));
}

// ---- The frame reader ----

TEST(HyperliquidPrivateFrames, SubscribeFrameCarriesTheAddressAsStored) {
    EXPECT_EQ(tolvek::hyperliquid_web_data_subscribe_frame("0xAbC"),
              R"({"method":"subscribe","subscription":{"type":"webData2","user":"0xAbC"}})");
    EXPECT_EQ(tolvek::hyperliquid_web_data_subscribe_frame(" 0xAbC "),
              R"({"method":"subscribe","subscription":{"type":"webData2","user":" 0xAbC "}})");
    EXPECT_EQ(tolvek::hyperliquid_web_data_subscribe_frame(""),
              R"({"method":"subscribe","subscription":{"type":"webData2","user":""}})");
}

TEST(HyperliquidPrivateFrames, OnlyWebData2MessagesWithDataAreHandedOver) {
    struct Case {
        std::string frame;
        bool handed_over;
    };
    const std::vector<Case> cases = {
        {R"({"channel":"webData2","data":null})", true},
        {R"({"channel":"webData2","data":5})", true},
        {R"({"data":{},"channel":"webData2"})", true},
        {R"({"channel":"webData2"})", false},
        {R"({"channel":"pong"})", false},
        {R"({"channel":"subscriptionResponse","data":{"method":"subscribe","subscription":{"type":"webData2"}}})",
         false},
        {R"({"channel":["webData2"],"data":{}})", false},
        {R"({"data":{}})", false},
        {"Websocket connection established.", false},
        {"", false},
    };
    auto state = stored_state();
    tolvek::HyperliquidPrivateHandler handler;
    for (const auto& c : cases) EXPECT_EQ(handler.handle_text(c.frame, kAccount, *state), c.handed_over) << c.frame;
    auto g = state->lock();
    EXPECT_EQ(g->balances[kAccount], kStoredBalances);
    EXPECT_EQ(g->positions[kAccount], kStoredPositions);
    EXPECT_TRUE(g->from_ws.empty());
}

// A message as the venue sends it, with the market data the handler passes over.
std::string web_data_frame(std::string_view clearinghouse, std::string_view padding = "") {
    return fmt::format(
        R"({{"channel":"webData2","data":{{"clearinghouseState":{},"leadingVaults":[],"totalVaultEquity":"0.0",)"
        R"("openOrders":[{{"coin":"BTC","side":"B","limitPx":"90000.0","sz":"0.1","oid":1}}],)"
        R"("agentAddress":"0x1111111111111111111111111111111111111111","agentValidUntil":1700100000000,)"
        R"("cumLedger":"100.0","meta":{{"universe":[{{"szDecimals":5,"name":"BTC","maxLeverage":40}}]}},)"
        R"("assetCtxs":[{{"funding":"0.0000125","openInterest":"2000","markPx":"97000"}}],"serverTime":1700000555000,)"
        R"("isVault":false,"user":"{}","twapStates":[],{},"pad":"{}"}}}})",
        clearinghouse, kAddress, kSpot, padding);
}

TEST(HyperliquidPrivateHandler, WritesTheAccountFromAFullMessage) {
    testkit::TestClock clock(kNow);
    auto state = stored_state();
    tolvek::HyperliquidPrivateHandler handler;
    const std::string frame = web_data_frame(fmt::format(
        R"({{{},"assetPositions":[{{"type":"oneWay","position":{{"coin":"SOL","szi":"-2","entryPx":"150",)"
        R"("unrealizedPnl":"-3","cumFunding":{{"allTime":"4","sinceOpen":"1.5"}},"liquidationPx":null}}}}]}})",
        kSummary));
    ASSERT_TRUE(handler.handle_text(frame, kAccount, *state));
    auto g = state->lock();
    EXPECT_EQ(g->balances[kAccount], with_usdc({"USDC", 150, 150, 10}));
    EXPECT_EQ(g->positions[kAccount], std::vector<PositionEntry>{kShortTwo});
    EXPECT_EQ(g->from_ws[kAccount], (AccountWsFlags{true, true}));
}

TEST(HyperliquidPrivateHandler, EmptyListBesideASummaryClosesEveryPositionAndWarnsOnce) {
    tolvek::log::Capture capture;
    auto state = stored_state();
    tolvek::HyperliquidPrivateHandler handler;
    const std::string frame =
        web_data_frame(fmt::format(R"({{{}, "assetPositions": [ ]}})", kSummary), std::string(1500, 'p'));
    ASSERT_TRUE(handler.handle_text(frame, kAccount, *state));
    EXPECT_TRUE(state->lock()->positions[kAccount].empty());
    EXPECT_EQ(flags(*state), (AccountWsFlags{true, true}));
    ASSERT_TRUE(handler.handle_text(frame, kAccount, *state));  // nothing left to clear: no second line

    std::vector<std::string> warnings;
    for (const auto& r : capture.records())
        if (r.level == tolvek::log::Level::warn) warnings.push_back(r.text);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string line_start =
        "Hyperliquid: empty assetPositions for hl-main (clearing 2 stored positions) | webData2 raw head: ";
    ASSERT_TRUE(warnings[0].starts_with(line_start)) << warnings[0];
    const std::string head = warnings[0].substr(line_start.size());
    // The data as compact JSON with sorted keys, without the account's address, cut to 1000 characters.
    const std::string start =
        R"({"agentAddress":"0x<address>","agentValidUntil":1700100000000,"assetCtxs":[{"funding":"0.0000125",)"
        R"("markPx":"97000","openInterest":"2000"}],"clearinghouseState":{"assetPositions":[],"marginSummary":)"
        R"({"accountValue":"100","totalNtlPos":"0","totalRawUsd":"90"}},"cumLedger":"100.0","isVault":false,)"
        R"("leadingVaults":[],"meta":{"universe":[{"maxLeverage":40,"name":"BTC","szDecimals":5}]},"openOrders":)"
        R"([{"coin":"BTC","limitPx":"90000.0","oid":1,"side":"B","sz":"0.1"}],"pad":")";
    ASSERT_EQ(head.size(), 1000u);
    EXPECT_EQ(head, start + std::string(1000 - start.size(), 'p'));
    for (const auto& r : capture.records()) EXPECT_EQ(r.text.find("5e9ee108"), std::string::npos) << r.text;
}

TEST(HyperliquidPrivateHandler, EmptyListOfAnAccountWithoutPositionsIsQuiet) {
    tolvek::log::Capture capture;
    auto state = make_state({});
    tolvek::HyperliquidPrivateHandler handler;
    ASSERT_TRUE(
        handler.handle_text(web_data_frame(fmt::format(R"({{{},"assetPositions":[]}})", kSummary)), kAccount, *state));
    EXPECT_TRUE(state->lock()->positions[kAccount].empty());
    EXPECT_EQ(flags(*state), (AccountWsFlags{true, true}));
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace

// ---- The private stream task against a fake venue ----

namespace {

using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using PassResult = std::expected<void, std::string>;

const std::string kWsPath = "/ws";
const std::string kPing = R"({"method":"ping"})";
// The address as the user stored it, mixed case: sent exactly so, never logged.
const std::string kStoredAddress = "0xAbC";
const std::string kSubscribeFrame = R"({"method":"subscribe","subscription":{"type":"webData2","user":"0xAbC"}})";

struct HyperliquidPrivateStream : testing::Test {
    stream_test::ShortTimings timings{100ms};
    tolvek::stream::ScopedTiming ping{tolvek::kHyperliquidPingInterval, 300ms};
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride ws{"HYPERLIQUID_WS", venue.ws_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<tolvek::Shared<EngineState>> state = stored_state();
    std::uint64_t generation = 0;
    std::atomic<bool> answer_pings{true};
    std::stop_source stop;
    std::optional<Job<PassResult>> job;

    HyperliquidPrivateStream() {
        venue.on_ws_connect(kWsPath, [] { return std::vector<std::string>{"Websocket connection established."}; });
        venue.on_ws_text(kWsPath, [this](const std::string& text) {
            std::vector<std::string> replies;
            if (text == kPing && answer_pings) replies.push_back(R"({"channel":"pong"})");
            if (text == kSubscribeFrame)
                replies.push_back(R"({"channel":"subscriptionResponse","data":{"method":"subscribe"}})");
            return replies;
        });
        auto g = state->lock();
        g->credentials.put_account(
            tolvek::AccountCredentials{kAccount, "hyperliquid", "HL main", {{"wallet_address", kStoredAddress}}});
        generation = g->credentials.generation(kAccount);
    }
    ~HyperliquidPrivateStream() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
    }

    void start() {
        tolvek::HyperliquidStreamOptions options{venue.ca_pem()};
        job.emplace(tolvek::run_hyperliquid_private_stream(kAccount, kStoredAddress, state, generation,
                                                           stop.get_token(), std::move(options)));
    }
    PassResult result() {
        EXPECT_TRUE(job->finished());
        PassResult r = job->done.get();
        job.reset();
        return r;
    }
};

TEST_F(HyperliquidPrivateStream, SubscribesTheStoredAddressPingsAndWritesTheAccount) {
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    start();
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(1));
    EXPECT_EQ(s->texts()[0], kSubscribeFrame);
    EXPECT_EQ(s->upgrade().target, kWsPath);
    ASSERT_TRUE(wait_until([&] { return logs.contains("Hyperliquid private WS: subscribed webData2 for hl-main"); }));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Hyperliquid private WS: subscribed webData2 for hl-main"));

    ASSERT_TRUE(s->wait_for_texts(2, 2s));
    EXPECT_EQ(s->texts()[1], kPing);
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);

    // Data null is handed over and changes nothing here; a full message writes the account.
    s->send_text(R"({"channel":"webData2","data":null})");
    s->send_text(web_data_frame(fmt::format(R"({{{},"assetPositions":[]}})", kSummary)));
    ASSERT_TRUE(wait_until([&] { return state->lock()->positions[kAccount].empty(); }));
    {
        auto g = state->lock();
        EXPECT_EQ(g->balances[kAccount], with_usdc({"USDC", 150, 150, 10}));
        EXPECT_EQ(g->from_ws[kAccount], (AccountWsFlags{true, true}));
    }
    // The venue's close ends the pass with success.
    s->close();
    const PassResult ended = result();
    EXPECT_TRUE(ended) << ended.error();
    // The warning about the emptied list came, and no line names the address.
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "Hyperliquid: empty assetPositions for hl-main (clearing 2"));
    EXPECT_FALSE(logs.contains(kStoredAddress));
    EXPECT_FALSE(logs.contains(kAddress));
}

TEST_F(HyperliquidPrivateStream, HowAPassEnds) {
    struct Case {
        std::string name;
        std::function<void(testkit::FakeWsSession&, HyperliquidPrivateStream&)> end;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"venue close", [](testkit::FakeWsSession& s, HyperliquidPrivateStream&) { s.close(); }, ""},
        {"broken connection", [](testkit::FakeWsSession& s, HyperliquidPrivateStream&) { s.drop(); }, ""},
        {"stop", [](testkit::FakeWsSession&, HyperliquidPrivateStream& t) { t.stop.request_stop(); }, ""},
        // No pong and nothing else for three ping intervals (0.9 s here).
        {"silence", [](testkit::FakeWsSession&, HyperliquidPrivateStream& t) { t.answer_pings = false; },
         "Hyperliquid private WS: no frame for 0s"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        answer_pings = true;
        stop = std::stop_source();
        start();
        auto s = venue.wait_ws(kWsPath, i);
        ASSERT_TRUE(s && s->wait_for_texts(1));
        ASSERT_TRUE(wait_until([&] { return logs.count("subscribed webData2 for hl-main") == i + 1; }));
        cases[i].end(*s, *this);
        const PassResult ended = result();
        if (cases[i].error.empty()) {
            EXPECT_TRUE(ended) << ended.error();
        } else {
            EXPECT_EQ(ended, std::unexpected(cases[i].error));
        }
    }
    EXPECT_FALSE(logs.contains("read error"));
}

TEST_F(HyperliquidPrivateStream, AConnectFailureIsThePassError) {
    venue.refuse_ws(kWsPath, testkit::Reply::text("no", 403));
    start();
    const PassResult ended = result();
    ASSERT_FALSE(ended);
    EXPECT_FALSE(ended.error().empty());
    EXPECT_EQ(ended.error().find(kStoredAddress), std::string::npos);
}

TEST_F(HyperliquidPrivateStream, AReplacedAccountEndsThePassWithoutWriting) {
    start();
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(1));
    // New credentials saved: the generation moves on.
    state->lock()->credentials.put_account(
        tolvek::AccountCredentials{kAccount, "hyperliquid", "HL main", {{"wallet_address", "0xDEF"}}});
    s->send_text(web_data_frame(fmt::format(R"({{{},"assetPositions":[]}})", kSummary)));
    const PassResult ended = result();
    EXPECT_TRUE(ended) << ended.error();
    auto g = state->lock();
    EXPECT_EQ(g->balances[kAccount], kStoredBalances);
    EXPECT_EQ(g->positions[kAccount], kStoredPositions);
    EXPECT_TRUE(g->from_ws.empty());
}

TEST(HyperliquidPrivateAccountLoop, TheAccountThreadConnectsAgainAfterTheVenueClosed) {
    stream_test::ShortTimings timings{200ms};
    tolvek::stream::ScopedTiming ping{tolvek::kHyperliquidPingInterval, 10s};
    testkit::FakeVenue venue;  // plain: the dispatcher adds no CA
    tolvek::net::endpoints::ScopedOverride ws{"HYPERLIQUID_WS", venue.ws_url()};
    tolvek::log::Capture logs;
    auto state = make_state({});
    const tolvek::AccountCredentials account{kAccount, "hyperliquid", "HL main", {{"wallet_address", kStoredAddress}}};
    state->lock()->credentials.put_account(account);
    const std::uint64_t generation = state->lock()->credentials.generation(kAccount);
    std::stop_source stop;
    Job<void> loop(tolvek::run_account_private_stream_loop(kAccount, account, tolvek::ExchangeType::Hyperliquid, state,
                                                           generation, stop.get_token()));
    auto first = venue.wait_ws(kWsPath);
    ASSERT_TRUE(first && first->wait_for_texts(1));
    EXPECT_EQ(first->texts()[0], kSubscribeFrame);
    const auto closed_at = std::chrono::steady_clock::now();
    first->close();
    auto second = venue.wait_ws(kWsPath, 1);
    ASSERT_TRUE(second && second->wait_for_texts(1));
    EXPECT_GE(second->upgrade().arrived - closed_at, 150ms);
    EXPECT_EQ(second->texts()[0], kSubscribeFrame);
    EXPECT_FALSE(logs.contains("private WS error"));
    stop.request_stop();
    EXPECT_TRUE(loop.finished());
}

}  // namespace
