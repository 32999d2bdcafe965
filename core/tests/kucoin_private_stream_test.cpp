#include "kucoin/private_stream.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "kucoin_test_support.hpp"
#include "state/account_state.hpp"
#include "stream_test_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>

#include <gtest/gtest.h>

namespace {

using kucoin_test::contract_reply;
using kucoin_test::kNow;
using kucoin_test::KucoinVenueTest;
using testkit::Reply;
using tolvek::AccountWsFlags;
using tolvek::BalanceEntry;
using tolvek::EngineState;
using tolvek::PositionEntry;
using tolvek::Shared;
using tolvek::log::Level;

const std::string kAccount = "acc-1";
constexpr std::uint64_t kNowMs = kNow;

std::string position_frame(std::string_view data) {
    return fmt::format(R"({{"userId":"5cd3f1a7b7ebc19ae9558591","topic":"/contract/positionAll",)"
                       R"("subject":"position.change","data":{}}})",
                       data);
}

std::string wallet_frame(std::string_view data) {
    return fmt::format(R"({{"userId":"xbc453tg732eba53a88ggyt8c","topic":"/contractAccount/wallet",)"
                       R"("subject":"availableBalance.change","data":{}}})",
                       data);
}

PositionEntry entry(std::string symbol, std::string side, double size) {
    return PositionEntry{std::move(symbol), std::move(side), "isolated", size, 0, 0, 0, 0, 0, 1};
}

struct Fixture {
    Fixture() {
        auto g = state.lock();
        tolvek::live_positions(*g, kAccount) = {entry("XBTUSDTM", "long", 9), entry("ETHUSDTM", "short", 1),
                                                entry("XBTUSDTM", "short", 8)};
        tolvek::live_balances(*g, kAccount) = {BalanceEntry{"USDT", 50, 40, 3}};
    }
    std::vector<PositionEntry> positions() { return state.lock()->positions[kAccount]; }
    std::vector<BalanceEntry> balances() { return state.lock()->balances[kAccount]; }
    AccountWsFlags flags() { return state.lock()->from_ws[kAccount]; }

    testkit::TestClock clock{kNow};
    Shared<EngineState> state;
    tolvek::KucoinPrivateHandler handler;
    tolvek::log::Capture capture;
};

TEST(KucoinPrivateHandler, APositionChangeReplacesTheFirstEntryOfItsSymbolInPlace) {
    Fixture f;
    const auto need = f.handler.handle_text(
        position_frame(R"({"realisedGrossPnl":0,"symbol":"XBTUSDTM","crossMode":true,"liquidationPrice":1000000.0,)"
                       R"("currentQty":3,"multiplier":0.01,"avgEntryPrice":35000.5,"unrealisedPnl":-1.5,)"
                       R"("realisedPnl":0.25,"realLeverage":4.95,"currentTimestamp":1558506060394})"),
        kAccount, f.state);
    EXPECT_FALSE(need);
    const std::vector<PositionEntry> expected = {
        {"XBTUSDTM", "long", "crossed", 0.03, 35000.5, -1.5, 0.25, 4.95, 1000000.0, kNowMs},
        entry("ETHUSDTM", "short", 1),
        entry("XBTUSDTM", "short", 8)};
    EXPECT_EQ(f.positions(), expected);
    EXPECT_TRUE(f.flags().pos_from_ws);
    EXPECT_FALSE(f.flags().bal_from_ws);
    EXPECT_TRUE(f.capture.contains(Level::info, "KuCoin private WS position change (account acc-1)"));
    EXPECT_EQ(f.handler.cached_multipliers(), 0u);  // a multiplier from the message is not cached

    f.handler.handle_text(position_frame(R"({"symbol":"SOLUSDTM","currentQty":-3,"multiplier":0.01,)"
                                         R"("crossMode":"true","avgEntryPrice":"20"})"),
                          kAccount, f.state);
    EXPECT_EQ(f.positions().back(), (PositionEntry{"SOLUSDTM", "short", "isolated", 0.03, 0, 0, 0, 0, 0, kNowMs}));
}

TEST(KucoinPrivateHandler, AClosedPositionRemovesItsSymbolWithoutAMultiplier) {
    for (const char* qty : {"0", R"("3")", "1e-13"}) {
        Fixture f;
        const auto need = f.handler.handle_text(
            position_frame(fmt::format(R"({{"symbol":"XBTUSDTM","currentQty":{}}})", qty)), kAccount, f.state);
        EXPECT_FALSE(need) << qty;
        EXPECT_EQ(f.positions(), (std::vector<PositionEntry>{entry("ETHUSDTM", "short", 1)})) << qty;
        EXPECT_TRUE(f.flags().pos_from_ws) << qty;
        EXPECT_TRUE(f.capture.contains("KuCoin private WS position change (account acc-1)")) << qty;
    }
}

TEST(KucoinPrivateHandler, AMissingMultiplierIsAskedForOncePerSymbolAndConnection) {
    Fixture f;
    const std::string change = position_frame(R"({"symbol":"ADAUSDTM","currentQty":5})");
    auto need = f.handler.handle_text(change, kAccount, f.state);
    ASSERT_EQ(need, "ADAUSDTM");
    EXPECT_EQ(f.positions().size(), 3u);  // nothing written while it waits
    EXPECT_FALSE(f.flags().pos_from_ws);
    f.handler.resolve_pending(10, kAccount, f.state);
    EXPECT_EQ(f.positions().back(), (PositionEntry{"ADAUSDTM", "long", "isolated", 50, 0, 0, 0, 0, 0, kNowMs}));
    EXPECT_EQ(f.handler.cached_multipliers(), 1u);

    EXPECT_FALSE(f.handler.handle_text(position_frame(R"({"symbol":"ADAUSDTM","currentQty":-2})"), kAccount, f.state));
    EXPECT_EQ(f.positions().back().size, 20);
    EXPECT_EQ(f.positions().size(), 4u);

    f.handler.reset_connection();
    EXPECT_EQ(f.handler.cached_multipliers(), 0u);
    EXPECT_EQ(f.handler.handle_text(change, kAccount, f.state), "ADAUSDTM");

    // A failed read skips the change with a warning and caches nothing.
    f.handler.drop_pending(kAccount, "KuCoin: multiplier unknown for ADAUSDTM: x");
    EXPECT_TRUE(f.capture.contains(
        Level::warn,
        "KuCoin private WS: position change skipped (account acc-1): KuCoin: multiplier unknown for ADAUSDTM: x"));
    EXPECT_EQ(f.positions().back().size, 20);
    EXPECT_EQ(f.handler.cached_multipliers(), 0u);
    // Nothing waits any more: a resolve without a waiting change writes nothing.
    f.handler.resolve_pending(1, kAccount, f.state);
    EXPECT_EQ(f.positions().back().size, 20);
}

struct BalanceCase {
    const char* name;
    std::string data;
    std::vector<BalanceEntry> expected;
};

TEST(KucoinPrivateHandler, ABalanceChangeUpdatesItsCurrencyAndKeepsTheUnrealisedProfit) {
    const std::vector<BalanceCase> cases = {
        {"text and number",
         R"({"availableBalance":"100.5","holdBalance":20,"currency":"USDT","timestamp":1})",
         {{"USDT", 120.5, 100.5, 3}}},
        {"currency absent", R"({"availableBalance":5,"holdBalance":"1"})", {{"USDT", 6, 5, 3}}},
        {"another currency",
         R"({"availableBalance":1,"holdBalance":0,"currency":"XBT"})",
         {{"USDT", 50, 40, 3}, {"XBT", 1, 1, 0}}},
        {"all zero", R"({"availableBalance":0,"holdBalance":0,"currency":"USDT"})", {{"USDT", 0, 0, 3}}},
        {"unreadable text", R"({"availableBalance":"abc","holdBalance":2})", {{"USDT", 2, 0, 3}}},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_FALSE(f.handler.handle_text(wallet_frame(c.data), kAccount, f.state));
        EXPECT_EQ(f.balances(), c.expected) << c.name;
        EXPECT_TRUE(f.flags().bal_from_ws) << c.name;
        EXPECT_FALSE(f.flags().pos_from_ws) << c.name;
        EXPECT_TRUE(f.capture.contains(Level::info, "KuCoin private WS balance change (account acc-1)")) << c.name;
    }
}

TEST(KucoinPrivateHandler, OtherMessagesChangeAndLogNothing) {
    const std::vector<std::string> frames = {
        R"({"id":"hQvf8jkno","type":"welcome"})",
        R"({"id":"1","type":"ack"})",
        R"({"id":"3","type":"pong","timestamp":1})",
        R"({"topic":"/contract/positionAll","subject":"position.settlement","data":{"symbol":"XBTUSDTM","currentQty":0}})",
        R"({"topic":"/contractAccount/wallet","subject":"orderMargin.change","data":{"availableBalance":1}})",
        R"({"topic":"/contract/position:XBTUSDTM","subject":"position.change","data":{"currentQty":0}})",
        R"({"topic":"/contract/positionAll","subject":"position.change","data":{"symbol":"XBTUSDTM")",
    };
    for (const auto& text : frames) {
        Fixture f;
        const auto positions = f.positions();
        const auto balances = f.balances();
        EXPECT_FALSE(f.handler.handle_text(text, kAccount, f.state)) << text;
        EXPECT_EQ(f.positions(), positions) << text;
        EXPECT_EQ(f.balances(), balances) << text;
        EXPECT_EQ(f.flags(), AccountWsFlags{}) << text;
        EXPECT_TRUE(f.capture.records().empty()) << text;
    }
}

using KucoinPrivateFrameTest = KucoinVenueTest;

TEST_F(KucoinPrivateFrameTest, TheContractIsReadOnceAndAFailedReadSkipsTheChange) {
    Shared<EngineState> state;
    tolvek::KucoinPrivateHandler handler;
    tolvek::log::Capture capture;
    venue.on("GET", "/api/v1/contracts/XBTUSDTM", contract_reply({{"multiplier", 0.001}}));
    const std::string first = position_frame(R"({"symbol":"XBTUSDTM","currentQty":3})");
    const std::string second = position_frame(R"({"symbol":"XBTUSDTM","currentQty":4})");

    run(tolvek::apply_kucoin_private_frame(client, handler, first, kAccount, state));
    run(tolvek::apply_kucoin_private_frame(client, handler, second, kAccount, state));
    EXPECT_EQ(venue.requests("/api/v1/contracts/XBTUSDTM").size(), 1u);
    EXPECT_EQ(state.lock()->positions[kAccount],
              (std::vector<PositionEntry>{{"XBTUSDTM", "long", "isolated", 0.004, 0, 0, 0, 0, 0, kNowMs}}));

    // A new connection reads it again; an answer without a multiplier leaves the position as it was.
    handler.reset_connection();
    venue.on("GET", "/api/v1/contracts/XBTUSDTM", contract_reply({{"tickSize", 1}}));
    run(tolvek::apply_kucoin_private_frame(client, handler, first, kAccount, state));
    EXPECT_EQ(venue.requests("/api/v1/contracts/XBTUSDTM").size(), 2u);
    EXPECT_EQ(state.lock()->positions[kAccount].at(0).size, 0.004);
    EXPECT_TRUE(capture.contains(Level::warn,
                                 "KuCoin private WS: position change skipped (account acc-1): KuCoin: multiplier "
                                 "unknown for XBTUSDTM: the contract answer carries no usable multiplier"));
    EXPECT_EQ(handler.cached_multipliers(), 0u);
}

}  // namespace

// ---- The private stream against a fake venue ----

namespace private_stream {

using namespace std::chrono_literals;
using nlohmann::json;
using stream_test::Job;
using stream_test::wait_until;

constexpr const char* kWsPath = "/endpoint";
constexpr const char* kBulletPath = "/api/v1/bullet-private";
constexpr const char* kXbtContract = "/api/v1/contracts/XBTUSDTM";
using StreamResult = std::expected<void, std::string>;

std::string bullet_reply(const std::string& endpoint) {
    return kucoin_test::ok_reply(
        json{{"token", "private+SECRET"}, {"instanceServers", json::array({json{{"endpoint", endpoint}}})}});
}

std::string header(const testkit::RecordedRequest& request, std::string_view name) {
    return std::string(request.headers.get(name).value_or("<none>"));
}

class KucoinPrivateStream : public testing::Test {
protected:
    KucoinPrivateStream() {
        venue.on("POST", kBulletPath, Reply::json(bullet_reply(venue.ws_url() + kWsPath)));
        venue.on("GET", kXbtContract, contract_reply({{"multiplier", 0.01}}));
        venue.on_ws_connect(kWsPath, [] { return std::vector<std::string>{R"({"id":"w","type":"welcome"})"}; });
        venue.on_ws_text(kWsPath, [this](const std::string& text) {
            const auto frame = json::parse(text, nullptr, false);
            if (answer_pings && frame.is_object() && frame.value("type", "") == "ping")
                return std::vector<std::string>{R"({"id":"1","type":"pong"})"};
            return std::vector<std::string>{};
        });
        auto g = state->lock();
        g->credentials.put_account(tolvek::AccountCredentials{kAccount, "kucoin_perp", "KuCoin main", {}});
        generation = g->credentials.generation(kAccount);
    }
    ~KucoinPrivateStream() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
        tolvek::net::shutdown_http_transfers();
    }

    void start() {
        tolvek::KucoinStreamOptions options{venue.ca_pem()};
        job.emplace(tolvek::run_kucoin_private_stream(kAccount, kucoin_test::kKey, kucoin_test::kSecret,
                                                      kucoin_test::kPassphrase, state, generation, stop.get_token(),
                                                      std::move(options)));
    }
    // The index-th connection, once its two subscribes arrived.
    std::shared_ptr<testkit::FakeWsSession> subscribed(std::size_t index = 0) {
        auto session = venue.wait_ws(kWsPath, index);
        if (!session || !session->wait_for_texts(2)) return nullptr;
        return session;
    }
    std::vector<PositionEntry> positions() { return state->lock()->positions[kAccount]; }
    std::vector<BalanceEntry> balances() { return state->lock()->balances[kAccount]; }

    stream_test::ShortTimings timings{100ms};
    tolvek::stream::ScopedTiming ping{tolvek::kKucoinPingInterval, 300ms};
    tolvek::stream::ScopedTiming token_retry{tolvek::kKucoinTokenRetryDelay, 300ms};
    testkit::TestClock clock{kNow};
    testkit::FakeVenue venue{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride rest{"KUCOIN_FUTURES_REST", venue.http_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state = std::make_shared<Shared<EngineState>>();
    std::uint64_t generation = 0;
    bool answer_pings = true;
    std::stop_source stop;
    std::optional<Job<StreamResult>> job;
};

TEST_F(KucoinPrivateStream, ASignedTokenThenBothTopicsThenPingsCarryingTheNextId) {
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto subscribed_at = std::chrono::steady_clock::now();
    start();
    auto s = subscribed();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->texts()[0],
              R"({"id":1,"privateChannel":true,"response":false,"topic":"/contract/positionAll","type":"subscribe"})");
    EXPECT_EQ(
        s->texts()[1],
        R"({"id":2,"privateChannel":true,"response":false,"topic":"/contractAccount/wallet","type":"subscribe"})");
    EXPECT_TRUE(logs.contains(Level::info, "KuCoin private WS: connected (account acc-1)"));

    const auto bullets = venue.requests(kBulletPath);
    ASSERT_EQ(bullets.size(), 1u);
    EXPECT_EQ(bullets[0].method, "POST");
    EXPECT_EQ(bullets[0].body, "{}");
    EXPECT_EQ(header(bullets[0], "KC-API-KEY"), kucoin_test::kKey);
    EXPECT_EQ(header(bullets[0], "KC-API-TIMESTAMP"), "1700000000000");
    EXPECT_EQ(header(bullets[0], "KC-API-PASSPHRASE"), kucoin_test::kSignedPassphrase);
    auto sign = tolvek::hmac_sha256_base64(kucoin_test::kSecret, "1700000000000POST/api/v1/bullet-private{}");
    ASSERT_TRUE(sign);
    EXPECT_EQ(header(bullets[0], "KC-API-SIGN"), *sign);
    const std::string query = s->upgrade().query;
    EXPECT_NE(query.find("token=private%2BSECRET&connectId="), std::string::npos) << query;

    ASSERT_TRUE(s->wait_for_texts(3, 2s));
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed_at, 250ms);
    EXPECT_EQ(s->texts()[2], R"({"id":3,"type":"ping"})");
    for (const auto& record : logs.records()) EXPECT_EQ(record.text.find("SECRET"), std::string::npos) << record.text;
}

TEST_F(KucoinPrivateStream, TheMultiplierIsReadOncePerSymbolAndConnectionAndLaterFramesWaitForIt) {
    Reply slow = contract_reply({{"multiplier", 0.01}});
    slow.delay = 200ms;
    venue.on("GET", kXbtContract, slow);
    start();
    auto s = subscribed();
    ASSERT_TRUE(s);
    s->send_text(position_frame(R"({"symbol":"XBTUSDTM","currentQty":3})"));
    s->send_text(wallet_frame(R"({"availableBalance":"100.5","holdBalance":20,"currency":"USDT"})"));
    ASSERT_TRUE(wait_until([&] { return !balances().empty(); }));
    // The balance frame came behind the position change: by the time it was written, so was the change.
    EXPECT_EQ(positions(), (std::vector<PositionEntry>{{"XBTUSDTM", "long", "isolated", 0.03, 0, 0, 0, 0, 0, kNowMs}}));
    EXPECT_EQ(balances(), (std::vector<BalanceEntry>{{"USDT", 120.5, 100.5, 0}}));

    s->send_text(position_frame(R"({"symbol":"XBTUSDTM","currentQty":-4})"));
    ASSERT_TRUE(wait_until([&] { return !positions().empty() && positions()[0].side == "short"; }));
    EXPECT_DOUBLE_EQ(positions()[0].size, 0.04);
    EXPECT_EQ(venue.requests(kXbtContract).size(), 1u);

    // A new connection has an empty cache: the next change reads the contract again.
    s->drop();
    auto second = subscribed(1);
    ASSERT_TRUE(second);
    EXPECT_TRUE(logs.contains(Level::warn, "KuCoin private WS: reconnecting in 3s..."));
    EXPECT_EQ(venue.requests(kBulletPath).size(), 2u);
    EXPECT_EQ(json::parse(second->texts()[0])["id"], 1);
    EXPECT_EQ(json::parse(second->texts()[1])["id"], 2);
    second->send_text(position_frame(R"({"symbol":"XBTUSDTM","currentQty":5})"));
    ASSERT_TRUE(wait_until([&] { return !positions().empty() && positions()[0].side == "long"; }));
    EXPECT_EQ(venue.requests(kXbtContract).size(), 2u);
    // A closed position needs no multiplier.
    second->send_text(position_frame(R"({"symbol":"XBTUSDTM","currentQty":0})"));
    ASSERT_TRUE(wait_until([&] { return positions().empty(); }));
    EXPECT_TRUE(state->lock()->from_ws[kAccount].pos_from_ws);
    EXPECT_EQ(venue.requests(kXbtContract).size(), 2u);
}

TEST_F(KucoinPrivateStream, ARemovedOrReplacedAccountEndsTheTaskWhileTokenRequestsFail) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        venue.clear_requests();
        venue.on("POST", kBulletPath, Reply::json(R"({"code":"400003","msg":"KC-API-KEY not exists"})"));
        {
            auto g = state->lock();
            g->credentials.put_account(tolvek::AccountCredentials{kAccount, "kucoin_perp", "KuCoin main", {}});
            generation = g->credentials.generation(kAccount);
        }
        start();
        ASSERT_TRUE(venue.wait_for_requests(2));  // asked again after the retry wait
        EXPECT_TRUE(logs.contains(Level::error,
                                  "KuCoin private WS token error: KuCoin API error: code=400003 "
                                  "msg=KC-API-KEY not exists"));
        {
            auto g = state->lock();
            if (replace)
                g->credentials.put_account(tolvek::AccountCredentials{kAccount, "kucoin_perp", "KuCoin main", {}});
            else
                g->credentials.remove_account(kAccount);
        }
        // A task that missed the change would ask for tokens for ever, never ending.
        ASSERT_TRUE(job->finished());
        const StreamResult result = job->done.get();
        EXPECT_TRUE(result) << result.error();
        const std::size_t asked = venue.requests(kBulletPath).size();
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(venue.requests(kBulletPath).size(), asked);
        EXPECT_FALSE(logs.contains("reconnecting"));
        job.reset();
    }
}

TEST_F(KucoinPrivateStream, ConnectFailuresAndSilenceReconnectWithAFreshToken) {
    venue.on_sequence(
        "POST", kBulletPath,
        {Reply::json(bullet_reply("wss://127.0.0.1:1/endpoint")), Reply::json(bullet_reply(venue.ws_url() + kWsPath))});
    answer_pings = false;  // a venue that stops answering
    // Stamped before the stream starts, so before any timer of it: the bounds below hold however late
    // this thread sees the frames.
    const auto connected_at = std::chrono::steady_clock::now();
    start();
    auto s = subscribed();
    ASSERT_TRUE(s);
    EXPECT_TRUE(logs.contains(Level::error, "KuCoin private WS connect error: "));
    EXPECT_FALSE(logs.contains("reconnecting"));  // a failed connect has its own line only
    EXPECT_EQ(venue.requests(kBulletPath).size(), 2u);

    auto second = subscribed(1);  // three ping intervals without a frame
    ASSERT_TRUE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - connected_at, 800ms);
    // The second short connection in a row: the backoff's second step.
    EXPECT_TRUE(logs.contains(Level::warn, "KuCoin private WS: reconnecting in 6s..."));
    EXPECT_EQ(venue.requests(kBulletPath).size(), 3u);
    for (const auto& record : logs.records()) EXPECT_EQ(record.text.find("SECRET"), std::string::npos) << record.text;
}

TEST(KucoinPrivateDispatch, TheKucoinRowReadsItsThreeFieldsAndRunsThisStream) {
    stream_test::ShortTimings timings{100ms};
    testkit::TestClock clock(kNow);
    testkit::FakeVenue venue;  // plain: the dispatcher adds no CA
    tolvek::net::endpoints::ScopedOverride rest{"KUCOIN_FUTURES_REST", venue.http_url()};
    venue.on("POST", kBulletPath, Reply::json(bullet_reply(venue.ws_url() + kWsPath)));
    EXPECT_EQ(tolvek::private_stream_kind(tolvek::ExchangeType::KucoinPerp), tolvek::PrivateStreamKind::Kucoin);
    auto state = std::make_shared<Shared<EngineState>>();
    const tolvek::AccountCredentials account{
        kAccount,
        "kucoin_perp",
        "KuCoin main",
        {{"passphrase", "pass-2"}, {"secret_key", "secret-2"}, {"api_key", "key-2"}}};
    state->lock()->credentials.put_account(account);
    const std::uint64_t generation = state->lock()->credentials.generation(kAccount);
    std::stop_source stop;
    Job<StreamResult> job(tolvek::run_private_account_stream(
        kAccount, state, account, std::nullopt, tolvek::ExchangeType::KucoinPerp, generation, stop.get_token()));
    auto s = venue.wait_ws(kWsPath);
    ASSERT_TRUE(s && s->wait_for_texts(2));
    const auto bullets = venue.requests(kBulletPath);
    ASSERT_EQ(bullets.size(), 1u);
    EXPECT_EQ(header(bullets[0], "KC-API-KEY"), "key-2");
    auto passphrase = tolvek::hmac_sha256_base64("secret-2", "pass-2");
    ASSERT_TRUE(passphrase);
    EXPECT_EQ(header(bullets[0], "KC-API-PASSPHRASE"), *passphrase);
    // Removing the account ends the task once the connection ends.
    state->lock()->credentials.remove_account(kAccount);
    s->close();
    ASSERT_TRUE(job.finished());
    const StreamResult ended = job.done.get();
    EXPECT_TRUE(ended) << ended.error();
    EXPECT_EQ(venue.requests(kBulletPath).size(), 1u);
    tolvek::net::shutdown_http_transfers();
}

}  // namespace private_stream
