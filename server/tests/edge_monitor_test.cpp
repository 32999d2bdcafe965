// The edge monitor against stand-in venues: the deposit and spot checks, trigger selection, whole
// cycles (boards, re-verification, Discord posts, the alert file) and the task's stop.
#include "edge_monitor/checks.hpp"
#include "edge_monitor/monitor.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::RecordedRequest;
using testkit::Reply;
using tolvek::AlertMetric;
using tolvek::AlertOp;
using tolvek::AlertRule;
using tolvek::DepositWithdrawStatus;
using tolvek::ExchangeType;
using tolvek::net::run_local;
using E = ExchangeType;
using SteadyClock = std::chrono::steady_clock;

// Milliseconds since the epoch. Tests derive other times from it: kNow + 3'600'000 is an hour
// ahead, and the alert file's timestamp is expected as kNow / 1000, so 1700000000.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Works out the HMAC-SHA256 directly with OpenSSL, so that the signature sent by the monitor is
// compared with a value computed apart from the monitor's code. HMAC sets n to 32, the digest
// length, which gives 64 lower-case hex digits; the rest of the larger buffer is never read.
std::string hex_hmac(std::string_view key, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), out, &n);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

// One stand-in for every venue host the monitor reads.
struct Venues : testing::Test {
    testkit::FakeVenue venue;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    tolvek::net::HttpClient client;
    tolvek::log::Capture logs;
    Venues() {
        for (const char* name :
             {"BITGET_REST", "BYBIT_REST", "BINANCE_USDM_REST", "BINANCE_SPOT_REST", "HYPERLIQUID_API",
              "KUCOIN_FUTURES_REST", "KUCOIN_SPOT_REST", "OKX_REST", "COINW_REST", "BINGX_REST"})
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue.http_url()));
    }
    // Runs the coroutine to its result, so that a test reads like a plain call. The store is
    // copied into a new shared pointer for each call; by default it holds no account.
    DepositWithdrawStatus deposit(ExchangeType v, std::string coin, const tolvek::CredentialStore& store = {}) {
        return run_local(tolvek::fetch_deposit_withdraw_status(client, v, std::move(coin),
                                                               std::make_shared<tolvek::CredentialStore>(store)));
    }
    bool spot(ExchangeType v, std::string coin) {
        return run_local(tolvek::fetch_spot_prices(client, v, std::move(coin)));
    }
};

// The second account is a decoy: its id sorts before "a1" and its exchange name also begins with
// "bybit", yet requests must carry the key of "a1". It also has a complete key pair, so a test
// with an empty key or secret in "a1" shows that the check does not fall back to it.
tolvek::CredentialStore bybit_store(std::string key, std::string secret) {
    tolvek::CredentialStore store;
    store.put_account({"a1", "bybit", "main", {{"api_key", std::move(key)}, {"secret_key", std::move(secret)}}});
    store.put_account({"a0", "bybit_spot", "other", {{"api_key", "k"}, {"secret_key", "s"}}});
    return store;
}

TEST_F(Venues, BybitDepositCheckIsSignedWithTheFirstBybitAccount) {
    // The chains are folded with "one open chain is enough", and a flag counts when it is the
    // string "1". Withdrawals are open through the first chain. Its deposit flag is a number and
    // the second chain's is "0", so deposits come out as false.
    venue.on("GET", "/v5/asset/coin/query-info", Reply::json(R"({"retCode":0,"result":{"rows":[{"chains":[
        {"chainDeposit":1,"chainWithdraw":"1"},{"chainDeposit":"0","chainWithdraw":"0"}]}]}})"));
    const auto status = deposit(E::Bybit, "BTC", bybit_store("KEY1", "SECRET1"));
    EXPECT_EQ(status, (DepositWithdrawStatus{"Bybit", "BTC", false, true}));  // the number 1 does not count
    const auto sent = venue.requests("/v5/asset/coin/query-info");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "coin=BTC");
    // Collected in the order in which they were sent, so the comparison below fixes the order of
    // the headers as well as their presence.
    std::vector<std::string> names;
    for (const auto& [name, value] : sent[0].headers)
        if (name.starts_with("X-BAPI")) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"X-BAPI-API-KEY", "X-BAPI-SIGN", "X-BAPI-SIGN-TYPE", "X-BAPI-TIMESTAMP",
                                               "X-BAPI-RECV-WINDOW"}));
    // The code under test picks the timestamp, so it is read back from the request and put into
    // the text for the expected signature.
    const std::string ts(*sent[0].headers.get("X-BAPI-TIMESTAMP"));
    EXPECT_EQ(*sent[0].headers.get("X-BAPI-API-KEY"), "KEY1");
    // The signed text is timestamp, key, receive window and query joined without separators. The
    // query has to be the very text that was sent, so a change in how it is built must reach both
    // places.
    EXPECT_EQ(*sent[0].headers.get("X-BAPI-SIGN"), hex_hmac("SECRET1", ts + "KEY1" + "5000" + "coin=BTC"));
    EXPECT_EQ(*sent[0].headers.get("X-BAPI-SIGN-TYPE"), "2");
    EXPECT_EQ(*sent[0].headers.get("X-BAPI-RECV-WINDOW"), "5000");

    // The reply has an HTTP error status and a JSON body, and the logged reason comes from the
    // body's retCode and retMsg. Both flags stay unset, which means unknown and differs from
    // false, meaning closed.
    venue.on("GET", "/v5/asset/coin/query-info", Reply::json(R"({"retCode":10001,"retMsg":"bad coin"})", 403));
    EXPECT_EQ(deposit(E::Bybit, "BTC", bybit_store("KEY1", "SECRET1")),
              (DepositWithdrawStatus{"Bybit", "BTC", std::nullopt, std::nullopt}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn,
                              "[edge-monitor] Deposit status check failed for BTC on Bybit: Bybit API error: "
                              "retCode=10001 retMsg=bad coin"));

    venue.clear_requests();
    // No account, no key and no secret each end in an unknown status before any request is made.
    for (const auto& store : {tolvek::CredentialStore{}, bybit_store("", "SECRET1"), bybit_store("KEY1", "")})
        EXPECT_EQ(deposit(E::Bybit, "BTC", store), (DepositWithdrawStatus{"Bybit", "BTC", std::nullopt, std::nullopt}));
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(Venues, BitgetAndKucoinDepositChecksFoldTheirChains) {
    // The first text in the expected status differs by outcome: an answer that could be read gives
    // a short name such as "Bitget" or "KuCoin", a failed check gives "Bitget UTA" or "KuCoin
    // Classic Perp". The warned field tells whether a failure line must be logged.
    struct Case {
        const char* what;
        ExchangeType v;
        const char* path;
        const char* answer;
        DepositWithdrawStatus status;
        bool warned;
    };
    // The two venues read flags in opposite ways. Bitget counts the string "true", so in the first
    // case the boolean withdrawable gives false, while the chains of both data entries are folded
    // together. KuCoin counts the boolean, so there the string gives false. An empty chain list is
    // a valid answer: unknown, with no warning.
    const std::vector<Case> cases = {
        {"one rechargeable chain among others",
         E::BitgetUta,
         "/api/v2/spot/public/coins",
         R"({"code":"00000","data":[{"chains":[{"rechargeable":"false","withdrawable":"false"}]},
             {"chains":[{"rechargeable":"true","withdrawable":true}]}]})",
         {"Bitget", "BTC", true, false},
         false},
        {"no chain at all",
         E::BitgetUta,
         "/api/v2/spot/public/coins",
         R"({"code":"00000","data":[]})",
         {"Bitget", "BTC", std::nullopt, std::nullopt},
         false},
        {"code as the number 0",
         E::BitgetUta,
         "/api/v2/spot/public/coins",
         R"({"code":0,"data":[]})",
         {"Bitget UTA", "BTC", std::nullopt, std::nullopt},
         true},
        {"only the boolean true counts",
         E::KucoinPerp,
         "/api/v3/currencies/BTC",
         R"({"code":"200000","data":{"chains":[{"isDepositEnabled":"true","isWithdrawEnabled":true}]}})",
         {"KuCoin", "BTC", false, true},
         false},
        {"a refused currency",
         E::KucoinPerp,
         "/api/v3/currencies/BTC",
         R"({"code":"900003","msg":"no such"})",
         {"KuCoin Classic Perp", "BTC", std::nullopt, std::nullopt},
         true},
    };
    for (const Case& c : cases) {
        // Without this, a warning left by an earlier case would still be found for a case that
        // must not warn.
        logs.clear();
        venue.on("GET", c.path, Reply::json(c.answer));
        EXPECT_EQ(deposit(c.v, "BTC"), c.status) << c.what;
        EXPECT_EQ(logs.contains(tolvek::log::Level::warn, "[edge-monitor] Deposit status check failed for BTC on "),
                  c.warned)
            << c.what;
    }
    // The records are cleared at the start of each turn, so those of the last case, the refused
    // KuCoin currency, are still here.
    EXPECT_TRUE(
        logs.contains("[edge-monitor] Deposit status check failed for BTC on KucoinPerp: "
                      "KuCoin currency info failed: no such"));
    EXPECT_EQ(venue.requests("/api/v2/spot/public/coins").back().query, "coin=BTC");
}

TEST_F(Venues, SpotChecksAskTheUpperCasedSymbolAndSomeVenuesNotAtAll) {
    // What counts as listed differs by venue. A non-empty list is enough for Bybit, and for OKX
    // even one empty object in data. Bitget's empty array and KuCoin's null mean not listed. On
    // Hyperliquid the coin is looked up by name among the tokens, and the entry without a name
    // must not end the search.
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[{"symbol":"BTCUSDT"}]}})"));
    venue.on("GET", "/api/v3/ticker/price", Reply::json(R"({"symbol":"BTCUSDT","price":"100"})"));
    venue.on("GET", "/api/v2/spot/market/tickers", Reply::json(R"({"code":"00000","data":[]})"));
    venue.on("GET", "/api/v5/market/ticker", Reply::json(R"({"code":"0","data":[{}]})"));
    venue.on("GET", "/api/v1/market/orderbook/level1", Reply::json(R"({"code":"200000","data":null})"));
    venue.on("POST", "/info", Reply::json(R"({"tokens":[{"name":"USDC"},{"index":1},{"name":"BTC"}]})"));
    struct Case {
        ExchangeType v;
        bool listed;
        const char* path;
        const char* query;
    };
    // Every call passes "btc", so the queries show both the upper-casing and the symbol form:
    // joined for Bybit, Binance and Bitget, with a hyphen for OKX and KuCoin. Hyperliquid has an
    // empty query because its question is in the POST body.
    for (const Case& c : {Case{E::Bybit, true, "/v5/market/tickers", "category=spot&symbol=BTCUSDT"},
                          Case{E::BinancePerp, true, "/api/v3/ticker/price", "symbol=BTCUSDT"},
                          Case{E::BitgetUta, false, "/api/v2/spot/market/tickers", "symbol=BTCUSDT"},
                          Case{E::Okx, true, "/api/v5/market/ticker", "instId=BTC-USDT"},
                          Case{E::KucoinPerp, false, "/api/v1/market/orderbook/level1", "symbol=BTC-USDT"},
                          Case{E::Hyperliquid, true, "/info", ""}}) {
        // Clearing first makes the count of one below refer to this check's own request.
        venue.clear_requests();
        EXPECT_EQ(spot(c.v, "btc"), c.listed) << c.v.as_str();
        const auto sent = venue.requests(c.path);
        ASSERT_EQ(sent.size(), 1u) << c.v.as_str();
        EXPECT_EQ(sent[0].query, c.query);
    }
    // Hyperliquid is the last case, so its request has not been cleared yet. Comparing parsed JSON
    // leaves spacing out of the check.
    EXPECT_EQ(nlohmann::json::parse(venue.requests("/info").at(0).body),
              nlohmann::json::parse(R"({"type":"spotMeta"})"));

    venue.clear_requests();
    EXPECT_FALSE(spot(E::CoinW, "BTC"));
    EXPECT_FALSE(spot(E::BingX, "BTC"));
    EXPECT_EQ(deposit(E::CoinW, "BTC"), (DepositWithdrawStatus{"CoinW", "BTC", std::nullopt, std::nullopt}));
    EXPECT_EQ(deposit(E::BingX, "BTC"), (DepositWithdrawStatus{"BingX", "BTC", std::nullopt, std::nullopt}));
    EXPECT_EQ(deposit(E::BinancePerp, "BTC"), (DepositWithdrawStatus{"Binance", "BTC", std::nullopt, std::nullopt}));
    EXPECT_TRUE(venue.requests().empty());

    // A venue that cannot be read answers false, silently.
    venue.on("GET", "/v5/market/tickers", Reply::text("<html>", 502));
    logs.clear();
    EXPECT_FALSE(spot(E::Bybit, "BTC"));
    // This differs from the deposit check, which logs a warning when a venue cannot be read.
    EXPECT_TRUE(logs.records().empty());
}

// ---- Trigger selection ----

AlertRule rule(std::string id, AlertMetric metric, AlertOp op, double value, bool enabled = true) {
    AlertRule r;
    r.id = id;
    r.name = "rule " + id;
    r.enabled = enabled;
    // With a single condition, the rule matches exactly when that comparison holds.
    r.conditions = {{metric, op, value}};
    return r;
}

// Fills in the edges from the prices. Edge1 buys on A at the ask and sells on B at the bid; edge2
// is the other direction. For 100/101 on both sides, edge1 is (1 - 101/100) * 100 = -1 and edge2
// is (100/101 - 1) * 100, about -0.99.
tolvek::FrCompareRow priced_row(std::string token, double bid_a, double ask_a, double bid_b, double ask_b) {
    tolvek::FrCompareRow row;
    row.underlying = std::move(token);
    row.symbol_a = row.underlying + "USDT";
    row.symbol_b = row.underlying + "USDT";
    row.bid_a = bid_a;
    row.ask_a = ask_a;
    row.bid_b = bid_b;
    row.ask_b = ask_b;
    row.edge1 = (1 - ask_a / bid_b) * 100;
    row.edge2 = (bid_a / ask_b - 1) * 100;
    return row;
}

TEST(EdgeTriggerSelection, SkipsUnpricedFlatAndMutedRowsAndTakesTheFirstMatchingRule) {
    tolvek::EdgeMonitorSnapshot snapshot;
    snapshot.muted_tokens = {"doge"};
    // A threshold of -100 lies far below the edges of the priced rows, so all three rules would
    // match by value. The disabled rule stands first to show that it is passed over, and the next
    // one wins by its place in the list.
    snapshot.alert_rules = {rule("off", AlertMetric::edge1, AlertOp::gt, -100, false),
                            rule("first", AlertMetric::edge1, AlertOp::gt, -100),
                            rule("second", AlertMetric::edge2, AlertOp::gt, -100)};
    struct Case {
        const char* what;
        ExchangeType a;
        ExchangeType b;
        tolvek::FrCompareRow row;
        bool kept;
    };
    // Each dropped row would match an enabled rule if its filter were missing. With a zero bid on
    // B, edge1 is minus infinity and fails the first rule, but edge2 is still about -0.99 and
    // would satisfy the second. The DOGE row has an edge1 of -10, so muting alone drops it,
    // whatever the letter case.
    const std::vector<Case> cases = {
        {"priced", E::Bybit, E::Okx, priced_row("BTC", 100, 101, 100, 101), true},
        {"a zero price", E::Bybit, E::Okx, priced_row("BTC", 100, 101, 0, 101), false},
        {"DOGE is muted by doge", E::Bybit, E::Okx, priced_row("DOGE", 1, 1.1, 1, 1.1), false},
        {"Hyperliquid A with bid = ask", E::Hyperliquid, E::Okx, priced_row("BTC", 100, 100, 100, 101), false},
        {"Hyperliquid B with bid = ask", E::Bybit, E::Hyperliquid, priced_row("BTC", 100, 101, 100, 100), false},
        {"bid = ask elsewhere is kept", E::Bybit, E::Okx, priced_row("BTC", 100, 100, 100, 100), true},
    };
    for (const Case& c : cases) {
        // A fresh memory for each case: several rows share the token and the venues, and a trigger
        // noted by one case must not hold back the next.
        tolvek::NotifyStates states;
        std::vector<tolvek::TriggeredEntry> out;
        tolvek::select_edge_triggers({c.row}, c.a, c.b, snapshot, states, SteadyClock::now(), out);
        ASSERT_EQ(out.size(), c.kept ? 1u : 0u) << c.what;
        if (c.kept) {
            EXPECT_EQ(out[0].trigger.reason, "first");
            EXPECT_EQ(out[0].trigger.rule_name, "rule first");
            // The flag is set because the rule compares an edge. In a whole cycle, such entries
            // are read again before they are sent, while the others go out at once.
            EXPECT_TRUE(out[0].trigger.has_edge_condition);
        }
    }

    // The second rule's memory of the row is re-armed when the first fires.
    tolvek::NotifyStates states;
    const auto t = SteadyClock::now();
    // The key is token, venue A, venue B and rule id; the value is the time of the last trigger
    // and the re-armed flag. The entry starts as just sent and not re-armed, so a true flag
    // afterwards can only come from the call.
    states[{"BTC", "bybit", "okx", "second"}] = {t, false};
    std::vector<tolvek::TriggeredEntry> out;
    tolvek::select_edge_triggers({priced_row("BTC", 100, 101, 100, 101)}, E::Bybit, E::Okx, snapshot, states, t, out);
    EXPECT_TRUE((states[{"BTC", "bybit", "okx", "second"}].rearmed));
}

// ---- Whole cycles ----

// The monitor's monotonic clock under the test's control: every wait is recorded and passes at
// once, moving the clock on by its length.
struct FakeMonitorClock {
    // Guards now and sleeps, since the Discord handler reads the clock while a cycle is under way.
    // The tests look at sleeps directly, but after the cycle has returned.
    std::mutex mutex;
    SteadyClock::time_point now = SteadyClock::time_point{} + 1000h;
    std::vector<SteadyClock::duration> sleeps;

    SteadyClock::time_point read() {
        std::lock_guard lock(mutex);
        return now;
    }
    void set(SteadyClock::time_point t) {
        std::lock_guard lock(mutex);
        now = t;
    }
    // A static function, so that everything the coroutine needs, the self pointer included, is
    // copied into its frame. A coroutine lambda would instead refer to captures that may be gone
    // by the time it runs.
    static boost::asio::awaitable<bool> sleep(FakeMonitorClock* self, SteadyClock::duration d, std::stop_token stop) {
        {
            // The inner block releases the lock before the coroutine finishes, so the code that
            // was waiting can read the clock at once.
            std::lock_guard lock(self->mutex);
            self->sleeps.push_back(d);
            self->now += d;
        }
        // False tells the caller that a stop was requested. The wait has been recorded and the
        // clock moved on in either case.
        co_return !stop.stop_requested();
    }
    tolvek::EdgeMonitorClock clock() {
        tolvek::EdgeMonitorClock c;
        // Both functions hold this pointer, so the fake must outlive every clock made from it.
        c.now = [this] { return read(); };
        c.sleep = [this](SteadyClock::duration d, std::stop_token stop) { return sleep(this, d, std::move(stop)); };
        return c;
    }
};

struct Cycles : Venues {
    testkit::TestClock wall{kNow};
    testkit::TempDir dir;
    // Declared after dir, whose path it needs, and therefore undone before the folder goes. While
    // it lives, the monitor writes its alert file there.
    tolvek::ScopedEdgeAlertFile alert_file{dir / "edge-alerts.json"};
    testkit::FakeVenue discord;
    FakeMonitorClock monotonic;
    tolvek::NotifyStates states;
    tolvek::EdgeMonitorSnapshot snapshot;
    std::vector<SteadyClock::time_point> post_times;

    Cycles() {
        // The path ends in a recognisable token, which a later test looks for in the logs.
        snapshot.webhook_url = discord.url("/api/webhooks/1/secret-token");
        discord.on("POST", "/api/webhooks/1/secret-token", [this](const RecordedRequest&) {
            // Times are taken from the fake clock, so the gap between two posts is the wait the
            // cycle asked for, not the time the test took.
            post_times.push_back(monotonic.read());
            return Reply::text("", 204);
        });
    }
    // Bybit and Binance Perp boards listing the tokens with their prices (bid, ask on Bybit, then
    // on Binance), Bybit paying 0.0001 and Binance 0 at the same settlement an hour ahead.
    struct Quote {
        const char* token;
        double bybit_bid, bybit_ask, binance_bid, binance_ask;
    };
    // Builds the replies that Bybit and Binance Perp need for their boards. The other venues get
    // no route here, so this pair is the one that can produce rows. The funding difference is
    // (0.0001 - 0) * 100 = 0.01 percent for each token.
    void serve_boards(const std::vector<Quote>& quotes) {
        std::string bybit, premium, book;
        for (const Quote& q : quotes) {
            // The three lists grow together, so whether the Bybit text is still empty settles the
            // comma for all of them.
            const char* sep = bybit.empty() ? "" : ",";
            bybit += fmt::format(
                R"({}{{"symbol":"{}USDT","fundingRate":"0.0001","nextFundingTime":"{}","bid1Price":"{}","ask1Price":"{}"}})",
                sep, q.token, kNow + 3'600'000, q.bybit_bid, q.bybit_ask);
            premium += fmt::format(R"({}{{"symbol":"{}USDT","lastFundingRate":"0","nextFundingTime":{}}})", sep,
                                   q.token, kNow + 3'600'000);
            book += fmt::format(R"({}{{"symbol":"{}USDT","bidPrice":"{}","askPrice":"{}"}})", sep, q.token,
                                q.binance_bid, q.binance_ask);
        }
        venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[)" + bybit + "]}}"));
        venue.on("GET", "/v5/market/instruments-info", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
        venue.on("GET", "/fapi/v1/premiumIndex", Reply::json("[" + premium + "]"));
        venue.on("GET", "/fapi/v1/fundingInfo", Reply::json("[]"));
        venue.on("GET", "/fapi/v1/ticker/bookTicker", Reply::json("[" + book + "]"));
    }
    // The snapshot and states belong to the fixture, so repeated calls behave like successive
    // cycles of one monitor and remember what was sent. The default token never requests a stop.
    void run_cycle(std::stop_token stop = {}) {
        run_local(tolvek::run_edge_monitor_cycle(snapshot, client, std::make_shared<tolvek::CredentialStore>(), states,
                                                 stop, monotonic.clock()));
    }
    std::string alert_text() const { return testkit::read_file(dir / "edge-alerts.json"); }
    std::size_t posts() const { return discord.requests().size(); }
};

TEST_F(Cycles, WithoutAnEnabledRuleNothingIsAskedAndTheAlertFileStays) {
    // This text is not JSON, so any write by the cycle would show.
    testkit::write_file(dir / "edge-alerts.json", "previous");
    snapshot.alert_rules = {rule("r", AlertMetric::edge1, AlertOp::gt, -100, false)};
    run_cycle();
    EXPECT_TRUE(logs.contains("[edge-monitor] No enabled rules; skipping cycle"));
    EXPECT_TRUE(venue.requests().empty());
    EXPECT_EQ(alert_text(), "previous");
}

TEST_F(Cycles, EveryBoardIsAskedForBeforeTheFirstAnswer) {
    // One request that builds each venue's perpetual board.
    const std::vector<std::pair<std::string, std::string>> first_requests = {
        {"GET", "/v5/market/tickers"},       {"GET", "/api/v2/mix/market/current-fund-rate"},
        {"GET", "/api/v1/contracts/active"}, {"POST", "/info"},
        {"GET", "/fapi/v1/premiumIndex"},    {"GET", "/api/v5/market/tickers"},
        {"GET", "/v1/perpum/instruments"},   {"GET", "/openApi/swap/v2/quote/premiumIndex"},
    };
    std::atomic<bool> give_up{false};
    // -1 stands for "nothing answered yet" and cannot be confused with a count, which runs from 0
    // to 8.
    std::atomic<int> asked_at_first_answer{-1};
    // Counts the venues that have been asked, not the requests: a venue adds 1 however many
    // requests it received.
    const auto asked = [&] {
        int n = 0;
        for (const auto& [method, path] : first_requests) n += venue.requests(path).empty() ? 0 : 1;
        return n;
    };
    for (const auto& [method, path] : first_requests) {
        Reply held = Reply::json("{}");
        // No reply is released until all eight venues have been asked. Boards fetched one after
        // another would stop at the first, which is why give_up exists as a second way out.
        held.hold_until = [&] { return give_up.load() || asked() == 8; };
        held.on_answer = [&] {
            // The exchange succeeds only while the value is still -1, so the count at the first
            // answer stays and later answers leave it alone. The local variable is set anew each
            // time because a failed exchange overwrites it.
            int expected = -1;
            asked_at_first_answer.compare_exchange_strong(expected, asked());
        };
        venue.on(method, path, held);
    }
    // The rule is here only to be enabled, since without one the cycle would ask for no board.
    snapshot.alert_rules = {rule("r", AlertMetric::edge1, AlertOp::gt, 0)};
    // Started before the cycle because run_cycle does not return while the replies are held.
    std::thread watchdog([&] {
        // Only ends a run that would otherwise hang: the boards were not all asked for at once.
        const auto end = SteadyClock::now() + 20s;
        while (asked() < 8 && SteadyClock::now() < end) std::this_thread::sleep_for(5ms);
        give_up = true;
    });
    run_cycle();
    watchdog.join();
    // If the watchdog had to release the replies, fewer than eight venues were asked at the first
    // answer, so the test fails here instead of hanging.
    EXPECT_EQ(asked_at_first_answer.load(), 8);
    // Each board was built once for the seven pairs it belongs to.
    EXPECT_EQ(venue.requests("/fapi/v1/premiumIndex").size(), 1u);
    EXPECT_EQ(venue.requests("/v1/perpum/instruments").size(), 1u);
    // The reply "{}" is not a usable board for any venue, so every pair fails: eight venues make 8
    // * 7 / 2 = 28 pairs.
    EXPECT_EQ(logs.count("[edge-monitor] Failed to fetch FR for "), 28u);
}

TEST_F(Cycles, AFundingTriggerIsSentOnceAnHourUnlessACycleWithoutItRearmsIt) {
    serve_boards({{"BTC", 100, 100.5, 100, 100.5}});
    // The difference served is 0.01 percent, above 0.005. The rule has no edge condition, so the
    // entry counts as instant and skips the second reading.
    snapshot.alert_rules = {rule("fr", AlertMetric::fr_diff_pct, AlertOp::gt, 0.005)};
    const auto t0 = monotonic.read();
    run_cycle();
    EXPECT_EQ(posts(), 1u);
    EXPECT_TRUE(logs.contains("[edge-monitor] Found 1 entries triggered (reverify=0, instant=1)"));
    EXPECT_TRUE(logs.contains("[edge-monitor] Sending notification for BTC by rule 'rule fr' (Bybit vs Binance Perp)"));
    EXPECT_EQ(monotonic.sleeps, (std::vector<SteadyClock::duration>{500ms}));  // no re-verification wait

    // Exactly an hour after the trigger is still too early. The hour runs from t0, before the
    // first cycle's 500 ms pause, so one more millisecond is enough below.
    monotonic.set(t0 + 3600s);
    logs.clear();
    run_cycle();
    EXPECT_EQ(posts(), 1u);
    EXPECT_TRUE(logs.contains("[edge-monitor] No trigger detected"));

    monotonic.set(t0 + 3600s + 1ms);
    run_cycle();
    EXPECT_EQ(posts(), 2u);

    run_cycle();
    EXPECT_EQ(posts(), 2u);
    const auto saved = snapshot.alert_rules;
    // The id stays "fr" because the memory is kept by rule id. A difference of 0.01 is not above
    // 1.0, so this cycle does not match and re-arms the entry; the next matching cycle then posts
    // although the hour is not over.
    snapshot.alert_rules = {rule("fr", AlertMetric::fr_diff_pct, AlertOp::gt, 1.0)};  // not firing this time
    run_cycle();
    snapshot.alert_rules = saved;
    run_cycle();
    EXPECT_EQ(posts(), 3u);
}

TEST_F(Cycles, PostsAreHalfASecondApartAndAFailedOneDoesNotStopTheNext) {
    serve_boards({{"BTC", 100, 100.5, 100, 100.5}, {"ETH", 10, 10.05, 10, 10.05}});
    discord.on("POST", "/api/webhooks/1/secret-token", [this](const RecordedRequest&) {
        // The time is added before the size is tested, so a size of 1 means this is the first
        // post, the one that gets the 429.
        post_times.push_back(monotonic.read());
        return post_times.size() == 1 ? Reply::text("slow down", 429) : Reply::text("", 204);
    });
    snapshot.alert_rules = {rule("fr", AlertMetric::fr_diff_pct, AlertOp::gt, 0.005)};
    run_cycle();
    ASSERT_EQ(post_times.size(), 2u);
    EXPECT_GE(post_times[1] - post_times[0], 500ms);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::error,
                              "[edge-monitor] Discord notification failed: Discord webhook failed: 429 Too Many "
                              "Requests - slow down"));
    // Whoever has the webhook's address can post to it, so the failure message must not carry its
    // path.
    EXPECT_FALSE(logs.contains("secret-token"));
    const auto body = nlohmann::json::parse(discord.requests()[0].body);
    EXPECT_TRUE(body["content"].get<std::string>().starts_with("@everyone\n```\n"));
    EXPECT_EQ(body.size(), 1u);

    // The alert file: one compact line, keys in byte order, Binance Perp written as Binance PM.
    const std::string text = alert_text();
    const auto parsed = nlohmann::json::parse(text);
    // A parsed object keeps its keys sorted, and dump() without arguments writes no spaces or line
    // breaks. Equality therefore proves both the key order and the compact form.
    EXPECT_EQ(text, parsed.dump());
    EXPECT_EQ(parsed["timestamp"], kNow / 1000);
    // Both entries are listed although the first post failed: the file records what triggered, not
    // what was delivered.
    ASSERT_EQ(parsed["alerts"].size(), 2u);
    const auto& first = parsed["alerts"][0];
    EXPECT_EQ(first["symbol"], "BTC");
    EXPECT_EQ(first["exchange_a"], "Bybit");
    EXPECT_EQ(first["exchange_a_id"], "bybit");
    EXPECT_EQ(first["exchange_b"], "Binance PM");
    EXPECT_EQ(first["exchange_b_id"], "binance_pm");
    EXPECT_EQ(first["reason"], "fr");
    EXPECT_EQ(first["rule_name"], "rule fr");
    EXPECT_EQ(first["has_edge_condition"], false);
    EXPECT_DOUBLE_EQ(first["fr_diff_pct"].get<double>(), 0.01);
    // Buying on Bybit at 100.5 and selling on Binance at 100 gives -0.5. The value is written to
    // the file even though the rule does not look at it.
    EXPECT_DOUBLE_EQ(first["edge1"].get<double>(), (1 - 100.5 / 100) * 100);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "edge-alerts.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Cycles, WithoutAWebhookTheEntryIsStillBuiltRecordedAndListed) {
    serve_boards({{"BTC", 100, 100.5, 100, 100.5}});
    venue.on("GET", "/api/v3/ticker/price", Reply::json(R"({"price":"100"})"));
    // An empty address means that no webhook is set. The cycle then logs the trigger instead of
    // posting it, but does the rest of the work.
    snapshot.webhook_url.clear();
    snapshot.alert_rules = {rule("fr", AlertMetric::fr_diff_pct, AlertOp::gt, 0.005)};
    run_cycle();
    EXPECT_TRUE(
        logs.contains("[edge-monitor] Triggered BTC by rule 'rule fr' (Bybit vs Binance Perp) — webhook未設定"));
    EXPECT_EQ(venue.requests("/api/v3/ticker/price").size(), 1u);  // the message's spot check of Binance
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(nlohmann::json::parse(alert_text())["alerts"].size(), 1u);
    // The trigger is remembered without a post too, so the same entry is held back by the hourly
    // limit in the next cycle.
    EXPECT_EQ(states.size(), 1u);
    EXPECT_EQ(monotonic.sleeps, (std::vector<SteadyClock::duration>{500ms}));
}

TEST_F(Cycles, AnEdgeTriggerIsReadAgainAndDroppedWhenFreshPricesFailTheRule) {
    // Provides the funding and instrument replies. The two price routes are replaced below with
    // handlers that tell a board read from a single-ticker read.
    serve_boards({{"BTC", 100, 100.5, 102, 102.5}});
    // The single-ticker reads find the edge gone.
    venue.on("GET", "/fapi/v1/ticker/bookTicker", [](const RecordedRequest& r) {
        // A board read has no query and sees a bid of 102, so edge1 is (1 - 100.5/102) * 100,
        // about 1.47, above the limit of 1.0. The single read gets 100 against an ask of 100.1 on
        // Bybit, so edge1 falls to -0.10.
        if (r.query.empty()) return Reply::json(R"([{"symbol":"BTCUSDT","bidPrice":"102","askPrice":"102.5"}])");
        return Reply::json(R"({"bidPrice":"100","askPrice":"100.1"})");
    });
    venue.on("GET", "/v5/market/tickers", [](const RecordedRequest& r) {
        const bool single = r.query.find("symbol=") != std::string::npos;
        return Reply::json(fmt::format(
            R"({{"retCode":0,"result":{{"list":[{{"symbol":"BTCUSDT","fundingRate":"0.0001","bid1Price":"{}","ask1Price":"{}"}}]}}}})",
            single ? "100" : "100", single ? "100.1" : "100.5"));
    });
    testkit::write_file(dir / "edge-alerts.json", "previous");
    snapshot.alert_rules = {rule("edge", AlertMetric::edge1, AlertOp::gt, 1.0)};
    run_cycle();
    EXPECT_TRUE(logs.contains("[edge-monitor] Found 1 entries triggered (reverify=1, instant=0)"));
    EXPECT_TRUE(logs.contains(
        "[edge-monitor] Reverify rejected: BTC (BybitvsBinance Perp) rule=rule edge edge1=-0.10% edge2=-0.10%"));
    EXPECT_TRUE(logs.contains("[edge-monitor] Reverify rejected all candidates"));
    // The wait before the second reading is there, and no 500 ms pause follows because nothing was
    // left to send.
    EXPECT_EQ(monotonic.sleeps, (std::vector<SteadyClock::duration>{5s}));
    // One read for the board and one for the single ticker.
    EXPECT_EQ(venue.requests("/fapi/v1/ticker/bookTicker").size(), 2u);
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(alert_text(), "previous");
}

TEST_F(Cycles, AnEdgeTriggerOnOkxCannotBeReadAgain) {
    // The same reply serves the board and the single-ticker read, so Bybit's side can be verified
    // and the entry fails on OKX alone. On the boards edge1 is about 1.47, enough to trigger.
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[
        {"symbol":"BTCUSDT","fundingRate":"0.0001","bid1Price":"100","ask1Price":"100.5"}]}})"));
    venue.on("GET", "/v5/market/instruments-info", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    venue.on("GET", "/api/v5/public/instruments", Reply::json(R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP"}]})"));
    venue.on("GET", "/api/v5/market/tickers",
             Reply::json(R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP","bidPx":"102","askPx":"102.5"}]})"));
    venue.on("GET", "/api/v5/public/funding-rate", Reply::json(R"({"code":"0","data":[{"fundingRate":"0.0003"}]})"));
    snapshot.alert_rules = {rule("edge", AlertMetric::edge1, AlertOp::gt, 1.0)};
    run_cycle();
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn,
                              "[edge-monitor] Reverify skipped (API error): BTC (BybitvsOKX) OKX:single ticker is not "
                              "supported for OKX in edge reverify"));
    EXPECT_EQ(logs.count("Reverify skipped"), 1u);  // Bybit answered
    EXPECT_EQ(posts(), 0u);
    EXPECT_TRUE(logs.contains("[edge-monitor] Reverify rejected all candidates"));
}

// Two cycles can write the alert file at nearly the same time (a monitor switched off and on
// again finishes its last cycle while the new one writes its first): the list of the later cycle
// stays, whichever write comes last.
TEST(EdgeAlertFile, AListOlderThanTheOneWrittenNeverReplacesIt) {
    testkit::TempDir dir;
    const std::filesystem::path path = dir / "edge-alerts.json";
    const tolvek::ScopedEdgeAlertFile alert_file{path};
    const auto timestamp = [&] { return nlohmann::json::parse(testkit::read_file(path)).at("timestamp"); };
    struct Step {
        std::uint64_t now_ms;
        std::uint64_t stays;  // the file's timestamp afterwards, in seconds
    };
    // The times are milliseconds and the file holds whole seconds: 5'000'000 gives 5000, and so
    // does 5'000'999, cut down. The steps 4'000'000 and 1'000 are older than what was written, so
    // the file keeps 5000 and 6000.
    for (const Step& step : {Step{5'000'000, 5000}, Step{4'000'000, 5000}, Step{5'000'000, 5000}, Step{5'000'999, 5000},
                             Step{6'000'000, 6000}, Step{1'000, 6000}}) {
        // A list that is too old to be written still counts as success, so callers must not take
        // true to mean that their list is in the file.
        ASSERT_TRUE(tolvek::write_edge_alert_file({}, step.now_ms)) << step.now_ms;
        EXPECT_EQ(timestamp(), step.stays) << step.now_ms;
    }
    // A file at another place keeps an order of its own.
    testkit::TempDir other_dir;
    {
        // The time 2'000 is far older than the 6'000'000 written at the first path, yet it is
        // accepted here. When this override ends, the outer path applies again, which the writers
        // below depend on.
        const tolvek::ScopedEdgeAlertFile other{other_dir / "edge-alerts.json"};
        ASSERT_TRUE(tolvek::write_edge_alert_file({}, 2'000));
        EXPECT_EQ(nlohmann::json::parse(testkit::read_file(other_dir / "edge-alerts.json")).at("timestamp"), 2);
    }

    // Writers at once, in any order: the newest list is what stays.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The writers wait for the flag, so their writes start close together.
    for (std::uint64_t i = 1; i <= 8; ++i)
        writers.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            EXPECT_TRUE(tolvek::write_edge_alert_file({}, 7'000'000 + i * 1000));
        });
    go = true;
    for (auto& w : writers) w.join();
    // The times run from 7'001'000 to 7'008'000, so the newest list has the timestamp 7008,
    // whichever thread finished last.
    EXPECT_EQ(timestamp(), 7008);
}

TEST(EdgeMonitorTask, AStopEndsTheTaskAtItsWaitAndTheHandleTellsIt) {
    // An empty home folder, which is why the task reports 0 credential accounts below.
    testkit::TempHome home;
    tolvek::log::Capture logs;
    boost::asio::io_context context;
    // Keeps run() from returning while the context has nothing to do yet, before the task is
    // spawned.
    auto work = boost::asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    auto settings = std::make_shared<tolvek::Shared<tolvek::EdgeMonitorConfig>>();
    settings->lock()->check_interval_sec = 3600;  // no enabled rule: a skipped cycle, then the long wait
    tolvek::EdgeMonitorTask task = tolvek::spawn_edge_monitor(context.get_executor(), settings);
    // One deadline for both waiting loops, so a task that hangs fails the test after about ten
    // seconds.
    const auto end = SteadyClock::now() + 10s;
    while (!logs.contains("[edge-monitor] No enabled rules; skipping cycle") && SteadyClock::now() < end)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(logs.contains("[edge-monitor] Monitoring 28 exchange pairs"));
    EXPECT_TRUE(logs.contains("[edge-monitor] Loaded 0 credential account(s)"));
    EXPECT_TRUE(logs.contains("[edge-monitor] Starting monitoring cycle (rules=0, enabled_rules=0, interval=3600s)"));
    // The skipped cycle is over and the task is in its wait of 3600 seconds. Ending before the
    // deadline therefore shows that the stop cuts the wait short.
    EXPECT_FALSE(task.finished());
    task.stop.request_stop();
    while (!task.finished() && SteadyClock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(task.finished());
    // Without the guard, run() returns once no work is left, so the join can finish. The thread
    // must be joined before the context is destroyed.
    work.reset();
    runner.join();
}

}  // namespace

namespace {

TEST(EdgeAlertFile, LivesInTheDataFolderBesideThePasswordFileOwnerOnly) {
    testkit::TempHome home;
    const std::filesystem::path tmp_file = "/tmp/edge-alerts.json";
    // The folder /tmp is shared with the rest of the machine, so the test compares before and
    // after instead of requiring that the file be absent.
    const bool tmp_was_there = std::filesystem::exists(tmp_file);
    const std::filesystem::path expected = home.path() / ".tolvek" / "edge-alerts.json";
    EXPECT_EQ(tolvek::edge_alert_file_path(), expected);
    // The data folder is made on the way (owner only), as on a first start without a password.
    ASSERT_FALSE(std::filesystem::exists(home.path() / ".tolvek"));
    // No override is active here, so this goes to the real location under the temporary home. The
    // check before it makes sure that the folder is created by this call.
    ASSERT_TRUE(tolvek::write_edge_alert_file({}, 1'700'000'000'000));
    // The whole text is compared: compact, with "alerts" before "timestamp", an empty list written
    // as [], the time in seconds and no line break at the end.
    EXPECT_EQ(testkit::read_file(expected), R"({"alerts":[],"timestamp":1700000000})");
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(expected.parent_path().c_str(), &st), 0);
    // The folder also needs the execute bit, without which its owner could not open the files in
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::filesystem::exists(tmp_file), tmp_was_there);
    // The path follows the home folder of the moment, and a test's path stands in front of it.
    {
        testkit::TempDir other;
        const tolvek::ScopedEdgeAlertFile scoped(other / "alerts.json");
        EXPECT_EQ(tolvek::edge_alert_file_path(), other / "alerts.json");
    }
    // The override ended with the block, so the path is worked out from the home folder again.
    EXPECT_EQ(tolvek::edge_alert_file_path(), expected);
}

}  // namespace
