/*
 * Checks the long-running jobs of an account: the REST poller, the income fetcher, the GRVT login
 * and the spawner that starts them. Tests seed the shared EngineState, start a job against a
 * FakeVenue with intervals cut to 40 ms, and wait for a change in the state or the log. A poller
 * or income job ends when its account is removed, or when the account is stored again under a new
 * generation, so tests end such jobs by calling remove and then waiting on finished. Final checks
 * come after that wait, when the job no longer writes.
 */
#include "engine/tasks/account_tasks.hpp"

#include "base/log.hpp"
#include "binance_common/rest.hpp"
#include "engine/tasks/streams.hpp"
#include "grvt/rest.hpp"
#include "hyperliquid/rest.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "stream_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using stream_test::Job;
using stream_test::wait_until;
using testkit::RecordedRequest;
using testkit::Reply;

// The time shown by the test clock; recorded errors must carry exactly this value.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Fills just the fields that the merge tests compare and leaves the others at their defaults. An
// entry price of 0 stands for a position whose price is not known.
PositionEntry position(std::string symbol, std::string side, double size, double entry, double realized = 0) {
    PositionEntry p;
    p.symbol = std::move(symbol);
    p.side = std::move(side);
    p.size = size;
    p.entry_price = entry;
    p.realized_pnl = realized;
    return p;
}

// A USD-M account answer: one USDT balance and the given positions ({symbol, amount, entry}).
std::string usdm_account(bool with_balance, const std::vector<std::tuple<std::string, std::string, std::string>>& pos) {
    // Amounts are written as texts, as the venue sends them, and a negative positionAmt means a
    // short. Without a balance the assets list is present but empty, which is a successful answer
    // and not a failure.
    nlohmann::json account;
    account["assets"] = nlohmann::json::array();
    if (with_balance)
        account["assets"].push_back(
            {{"asset", "USDT"}, {"walletBalance", "100"}, {"unrealizedProfit", "0"}, {"availableBalance", "90"}});
    account["positions"] = nlohmann::json::array();
    for (const auto& [symbol, amount, entry] : pos)
        account["positions"].push_back({{"symbol", symbol},
                                        {"positionAmt", amount},
                                        {"entryPrice", entry},
                                        {"unrealizedProfit", "0"},
                                        {"leverage", "10"},
                                        {"isolated", false}});
    return account.dump();
}

// Holds the state, the fake venue and three ready accounts. The helpers store the account before
// starting a job, because a job is bound to the generation it was given and ends once that no
// longer matches.
class AccountTasks : public ::testing::Test {
protected:
    // Shuts the transfers down while the venue and the state still exist, since members are
    // destroyed after TearDown.
    void TearDown() override { net::shutdown_http_transfers(); }

    // Stores the account and gives its generation.
    std::uint64_t store(const AccountCredentials& account) {
        // One lock covers both the store and the read of the generation, so no other store can
        // come in between and the number belongs to this very put.
        auto guard = state->lock();
        guard->credentials.put_account(account);
        return guard->credentials.generation(account.id);
    }
    // Calling it twice for one account stores the account twice, and the second store makes the
    // first poller outdated. The test of the saved-again account is built on this.
    Job<void> poller(const AccountCredentials& account, ExchangeType exchange) {
        const std::uint64_t generation = store(account);
        return Job<void>(run_account_rest_poller(account.id, account.label, exchange, state, generation));
    }
    Job<void> income(const AccountCredentials& account, ExchangeType exchange) {
        const std::uint64_t generation = store(account);
        return Job<void>(run_account_income_fetcher(account.id, exchange, state, generation));
    }
    // The way these tests stop a job: on finding its account gone, it ends by itself.
    void remove(const std::string& id) { state->lock()->credentials.remove_account(id); }
    // Counts the requests recorded for one path since the start or since the last clear_requests.
    std::size_t count(const std::string& path) const { return venue.requests(path).size(); }

    testkit::TestClock clock{kNow};
    // Short intervals let several passes happen within one test. The scoped values are put back
    // when the fixture is destroyed.
    stream::ScopedTiming poll{kAccountRestPollInterval, 40ms};
    stream::ScopedTiming grvt_poll{kGrvtRestPollInterval, 40ms};
    stream::ScopedTiming income_every{kAccountIncomeInterval, 40ms};
    // Declared before the overrides, which ask it for their URLs while they are being built.
    testkit::FakeVenue venue;
    net::endpoints::ScopedOverride usdm{kBinanceUsdmRestEndpoint, venue.url("/usdm")};
    net::endpoints::ScopedOverride pm{kBinancePmRestEndpoint, venue.url("/pm")};
    net::endpoints::ScopedOverride hl{kHyperliquidApiEndpoint, venue.url("/hl")};
    net::endpoints::ScopedOverride grvt_rest{kGrvtTradesEndpoint, venue.url("/grvt")};
    net::endpoints::ScopedOverride grvt_auth{kGrvtAuthEndpoint, venue.url("/auth")};
    EngineStateHandle state = std::make_shared<Shared<EngineState>>();
    AccountCredentials binance{"b1", "binance_perp", "Main", {{"api_key", "K"}, {"secret_key", "S"}}};
    AccountCredentials grvt{"g1", "grvt", "Grvt", {{"api_key", "GK"}, {"sub_account_id", "5"}}};
    AccountCredentials hyperliquid{"h1", "hyperliquid", "HL", {{"wallet_address", "0xAbC"}}};
    log::Capture logs;
};

// ---- REST poller ----

TEST_F(AccountTasks, ASnapshotReplacesTheListsAndKeepsStoredEntryPricesAndIncome) {
    {
        // The braces end the lock before the poller starts. A lock held through the waits below
        // would keep the poller from writing its results.
        auto g = state->lock();
        g->balances["b1"] = {{"BTC", 1, 1, 0}};
        g->positions["b1"] = {position("BTCUSDT", "long", 0.4, 60000), position("ETHUSDT", "long", 1, 3000),
                              position("SOLUSDT", "short", 2, 0), position("XRPUSDT", "long", 5, 0.5)};
        // Marks both lists as coming from the stream, so that the fall back to false can be seen
        // once REST replaces them.
        g->from_ws["b1"] = {true, true};
        g->binance_income["b1"] = {{"BTCUSDT", 4.5}};
        g->fetch_errors["b1"] = {1, "old error"};
    }
    // BTC has no entry price and a stored one of the same side; ETH's stored one is of the other
    // side; SOL's stored one is 0; XRP's own price wins.
    venue.on(
        "GET", "/usdm/fapi/v2/account",
        Reply::json(usdm_account(
            true, {{"BTCUSDT", "0.5", "0"}, {"ETHUSDT", "-1", "0"}, {"SOLUSDT", "-2", "0"}, {"XRPUSDT", "5", "0.6"}})));
    venue.on("GET", "/usdm/fapi/v3/positionRisk", Reply::json("[]"));
    auto job = poller(binance, ExchangeType::BinancePerp);
    // The seeded error doubles as the signal: a good pass removes it.
    ASSERT_TRUE(wait_until([&] { return !state->lock()->fetch_errors.contains("b1"); }));
    remove("b1");
    ASSERT_TRUE(job.finished());

    auto g = state->lock();
    ASSERT_EQ(g->balances["b1"].size(), 1u);
    EXPECT_EQ(g->balances["b1"][0].currency, "USDT");
    EXPECT_EQ(g->from_ws["b1"], (AccountWsFlags{false, false}));
    const auto& p = g->positions["b1"];
    ASSERT_EQ(p.size(), 4u);
    // BTC came with entry price 0, and the stored long has 60000, so that price is kept. ETH was a
    // stored long and is now a short, so its 3000 must not be carried over. XRP brings its own
    // 0.6, which wins over the stored 0.5.
    EXPECT_EQ(p[0].entry_price, 60000);
    // Taken from the stored income map, since the poller would otherwise wipe the figure on each
    // pass. XRP has no entry in that map and stays at 0.
    EXPECT_EQ(p[0].realized_pnl, 4.5);
    EXPECT_EQ(p[1].entry_price, 0);
    EXPECT_EQ(p[2].entry_price, 0);
    EXPECT_EQ(p[3].entry_price, 0.6);
    EXPECT_EQ(p[3].realized_pnl, 0);
    EXPECT_EQ(g->symbol_leverages["b1"].at("BTCUSDT"), 10);
    EXPECT_TRUE(logs.contains(log::Level::info, "Account b1 removed, stopping REST polling"));
}

// The two lists treat an empty answer differently. An empty balance list is ignored, leaving the
// old 7 USDT and their stream flag, while an empty position list is believed: the positions go and
// their flag drops to false.
TEST_F(AccountTasks, EmptyListsKeepBalancesButClearPositions) {
    {
        auto g = state->lock();
        g->balances["b1"] = {{"USDT", 7, 7, 0}};
        g->positions["b1"] = {position("BTCUSDT", "long", 0.4, 60000)};
        g->from_ws["b1"] = {true, true};
    }
    venue.on("GET", "/usdm/fapi/v2/account", Reply::json(usdm_account(false, {})));
    auto job = poller(binance, ExchangeType::BinancePerp);
    ASSERT_TRUE(wait_until([&] { return state->lock()->positions["b1"].empty(); }));
    remove("b1");
    ASSERT_TRUE(job.finished());
    auto g = state->lock();
    EXPECT_EQ(g->balances["b1"], (std::vector<BalanceEntry>{{"USDT", 7, 7, 0}}));
    EXPECT_EQ(g->from_ws["b1"], (AccountWsFlags{true, false}));
}

// A failed read and an empty answer must not be confused: the first says nothing about the
// positions, the second says that there are none.
TEST_F(AccountTasks, HyperliquidKeepsPositionsOnAFailureAndClearsThemOnAnEmptyAnswer) {
    state->lock()->positions["h1"] = {position("ETH", "short", 0.5, 3000), position("BTC", "long", 0.01, 80000)};
    // Atomic because the test flips it while the venue's handler may be reading it.
    std::atomic<bool> empty{false};
    venue.on("POST", "/hl/info", [&empty](const RecordedRequest& r) {
        if (!empty) return Reply::text("down", 500);
        if (nlohmann::json::parse(r.body).value("type", "") == "clearinghouseState")
            return Reply::json(R"({"marginSummary":{"accountValue":"0","totalRawUsd":"0"},"assetPositions":[]})");
        return Reply::json(R"({"balances":[]})");
    });
    auto job = poller(hyperliquid, ExchangeType::Hyperliquid);
    // The error line is logged before the error is recorded: wait for both.
    ASSERT_TRUE(wait_until(
        [&] { return logs.contains("HL (h1) REST polling error: ") && state->lock()->fetch_errors.contains("h1"); }));
    // The failed pass has been logged and recorded by now, and both positions are still there.
    EXPECT_EQ(state->lock()->positions["h1"].size(), 2u);

    empty = true;
    ASSERT_TRUE(wait_until([&] { return state->lock()->positions["h1"].empty(); }));
    remove("h1");
    ASSERT_TRUE(job.finished());
    // Polls go on after the clearing one, and they are empty as well. The line is expected once,
    // because they find no stored positions left to clear.
    EXPECT_EQ(logs.count("Hyperliquid: REST fetch_positions returned empty for h1 (clearing 2 stored positions)"), 1u);
    EXPECT_FALSE(state->lock()->from_ws["h1"].pos_from_ws);
    EXPECT_FALSE(state->lock()->fetch_errors.contains("h1"));
}

// One refused key gives two traces: a log line naming label and id, and an entry in fetch_errors
// with the same text and the time.
TEST_F(AccountTasks, AFailureIsLoggedAndRecordedAtTheClockTime) {
    venue.on("GET", "/usdm/fapi/v2/account", Reply::json(R"({"code":-2015,"msg":"Invalid API-key"})", 401));
    auto job = poller(binance, ExchangeType::BinancePerp);
    ASSERT_TRUE(wait_until([&] { return state->lock()->fetch_errors.contains("b1"); }));
    remove("b1");
    ASSERT_TRUE(job.finished());
    const FetchError error = state->lock()->fetch_errors.at("b1");
    EXPECT_EQ(error.ms, static_cast<std::uint64_t>(kNow));
    EXPECT_NE(error.text.find("-2015"), std::string::npos) << error.text;
    EXPECT_TRUE(logs.contains(log::Level::warn, "Main (b1) REST polling error: " + error.text));
    EXPECT_EQ(count("/auth/auth/api_key/login"), 0u);  // only GRVT logs in again
}

// A GRVT poller without a session waits for the login job to bring one. It sends neither a summary
// request nor a login of its own, and reports its state only where no other error stands.
TEST_F(AccountTasks, GrvtWithoutASessionRequestsNothingAndKeepsAnEarlierError) {
    auto job = poller(grvt, ExchangeType::Grvt);
    ASSERT_TRUE(wait_until([&] { return state->lock()->fetch_errors.contains("g1"); }));
    EXPECT_EQ(state->lock()->fetch_errors.at("g1"),
              (FetchError{static_cast<std::uint64_t>(kNow), std::string(kGrvtNoSessionError)}));
    // Puts the more telling error of a failed login in place of the poller's own message.
    state->lock()->fetch_errors["g1"] = {5, "Grvt login failed: x"};
    // About three further passes at 40 ms each, any of which could overwrite the error if the rule
    // were broken.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(state->lock()->fetch_errors.at("g1"), (FetchError{5, "Grvt login failed: x"}));
    remove("g1");
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(venue.requests().empty());
}

// The path of an expired session: the summary is refused, the poller logs in, stores the new
// session and uses it from then on.
TEST_F(AccountTasks, GrvtRefusedSessionLogsInAgainOnceAndPollsWithTheNewOne) {
    state->lock()->grvt_sessions["g1"] = "old";
    venue.on("POST", "/grvt/full/v1/account_summary", [](const RecordedRequest& r) {
        // Refuses each cookie but the new one, so a pass that went on using "old" would cause
        // further logins and break the count of one.
        if (r.headers.get("Cookie") != std::optional<std::string_view>("gravity=new"))
            return Reply::text("expired", 401);
        return Reply::json(R"({"result":{"total_equity":"50","available_balance":"40"}})");
    });
    Reply login = Reply::json(R"({"status":"success"})");
    // The stored session must be just "new"; the attributes after the semicolon are cut off.
    login.headers.add("Set-Cookie", "gravity=new; Path=/");
    venue.on("POST", "/auth/auth/api_key/login", login);

    auto job = poller(grvt, ExchangeType::Grvt);
    // Three requests mean the refused one and at least two with the new session, which gives a
    // needless second login the time to show itself.
    ASSERT_TRUE(wait_until([&] { return count("/grvt/full/v1/account_summary") >= 3; }));
    remove("g1");
    ASSERT_TRUE(job.finished());
    EXPECT_EQ(count("/auth/auth/api_key/login"), 1u);
    // The login body carries the API key alone, although the account also has a sub-account id.
    EXPECT_EQ(venue.requests("/auth/auth/api_key/login").at(0).body, R"({"api_key":"GK"})");
    EXPECT_TRUE(logs.contains(log::Level::info, "Grvt session expired, re-logging in for g1"));
    EXPECT_TRUE(logs.contains(log::Level::info, "Grvt re-login成功: g1"));
    auto g = state->lock();
    EXPECT_EQ(g->grvt_sessions.at("g1"), "new");
    EXPECT_FALSE(g->fetch_errors.contains("g1"));
    EXPECT_EQ(g->balances.at("g1").at(0).equity, 50);
}

// When the new login fails too, the state stays as it was: the old session is kept, and the error
// still tells why the summary was refused, not why the login was.
TEST_F(AccountTasks, GrvtFailedReloginKeepsTheFetchError) {
    state->lock()->grvt_sessions["g1"] = "old";
    venue.on("POST", "/grvt/full/v1/account_summary", Reply::text("nope", 403));
    venue.on("POST", "/auth/auth/api_key/login", Reply::text("bad key", 401));
    auto job = poller(grvt, ExchangeType::Grvt);
    ASSERT_TRUE(wait_until([&] { return logs.contains("Grvt re-login失敗: g1"); }));
    remove("g1");
    ASSERT_TRUE(job.finished());
    auto g = state->lock();
    EXPECT_EQ(g->grvt_sessions.at("g1"), "old");
    EXPECT_EQ(g->fetch_errors.at("g1").text, "GRVT account_summary: 403 Unauthorized");
    // The answer body of the login server must not reach any log record.
    for (const auto& r : logs.records()) EXPECT_EQ(r.text.find("bad key"), std::string::npos) << r.text;
}

// Saving an account again starts a second poller while the first still runs. The first must notice
// the newer generation and stop, or the venue would be polled twice as often from then on.
TEST_F(AccountTasks, ASavedAgainAccountLeavesOnlyTheNewPollerRunning) {
    venue.on("GET", "/usdm/fapi/v2/account", Reply::json(usdm_account(true, {})));
    auto first = poller(binance, ExchangeType::BinancePerp);
    // A pass reads this path twice, so two requests show that the first poller is at work before
    // it is replaced.
    ASSERT_TRUE(wait_until([&] { return count("/usdm/fapi/v2/account") >= 2; }));
    auto second = poller(binance, ExchangeType::BinancePerp);  // the save stores it again
    // Ends without any remove: the new generation alone stops it.
    ASSERT_TRUE(first.finished());
    EXPECT_FALSE(second.finished(0ms));
    // A replaced poller leaves quietly. The line belongs to a removed account, which this one is
    // not.
    EXPECT_FALSE(logs.contains("stopping REST polling"));

    // One poller left: one pass per interval, not two. The bound counts the intervals of the time
    // actually slept (a loaded machine oversleeps), plus the pass under way at the start and one
    // that follows at once after an overrun; every snapshot reads the account twice. Two pollers
    // make twice the passes of one.
    venue.clear_requests();
    const auto window_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    const std::size_t passes = count("/usdm/fapi/v2/account");
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              window_start);
    // With exactly 300 ms slept, 300 / 40 gives 7 whole intervals and a bound of 2 * (7 + 2) = 18
    // requests. Two pollers would make about 2 * 2 * 7 = 28 and exceed it.
    EXPECT_LE(passes, 2u * (static_cast<std::size_t>(window / 40ms) + 2)) << "in " << window.count() << " ms";
    EXPECT_TRUE(wait_until([&] { return count("/usdm/fapi/v2/account") >= passes + 2; }));  // the new one goes on
    remove("b1");
    EXPECT_TRUE(second.finished());
    EXPECT_EQ(logs.count("Account b1 removed, stopping REST polling"), 1u);
}

// An exception is not a failed result: it escapes the fetch itself. The poller has to catch it,
// log it and carry on, or one bad pass would end the polling of that account for good.
TEST_F(AccountTasks, AnExceptionEscapingAPassIsLoggedAndTheNextPassFollows) {
    std::atomic<int> calls{0};
    // Stands in for the real fetch through the poller's last parameter. As the lambda is a
    // coroutine, the exception is thrown inside the awaited body, where a real fetch would throw
    // it too.
    SnapshotFetch fetch = [&calls](ExchangeType, const AccountCredentials&, net::HttpClient, std::string,
                                   EngineStateHandle,
                                   std::optional<std::string>) -> boost::asio::awaitable<SnapshotResult> {
        if (calls++ == 0) throw std::runtime_error("boom");
        AccountSnapshot snapshot;
        snapshot.balances = {{"USDT", 3, 3, 0}};
        co_return snapshot;
    };
    const std::uint64_t generation = store(binance);
    Job<void> job(run_account_rest_poller("b1", "Main", ExchangeType::BinancePerp, state, generation, fetch));
    // The first call throws, so balances can only come from a later pass.
    ASSERT_TRUE(wait_until([&] { return state->lock()->balances.contains("b1"); }));
    remove("b1");
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(logs.contains(log::Level::error, "REST polling pass for account b1 failed: boom"));
    EXPECT_GE(calls.load(), 2);
}

// The check is a plain search within the text, so "403" alone is enough and the place of the mark
// does not matter. Upper and lower case count: "unauthorized" is not a mark, while "Unauthorized"
// is.
TEST(GrvtSessionMarks, AnyOfTheFiveCaseSensitiveMarks) {
    for (std::string_view text :
         {"GRVT account_summary: HTTP 401 — x", "403", "Unauthorized", "x Forbidden", "code UNAUTHENTICATED"})
        EXPECT_TRUE(grvt_session_refused(text)) << text;
    for (std::string_view text : {"unauthorized", "forbidden", "HTTP 500", "unauthenticated", ""})
        EXPECT_FALSE(grvt_session_refused(text)) << text;
}

// ---- Income ----

struct IncomeVenue {
    ExchangeType exchange;
    // Paths as the fake venue sees them, with the prefix from the endpoint override in front.
    std::string trades;
    std::string income;
};

// Runs the same income test for each venue in the list and takes its accounts, timings and
// overrides from AccountTasks.
class IncomeTask : public AccountTasks, public ::testing::WithParamInterface<IncomeVenue> {};

// Follows the income job from the venue's fills and fees to the two places it writes: the income
// map, from which the poller later takes its figures, and the positions already stored.
TEST_P(IncomeTask, TheWalkedProfitLandsInTheMapAndThePositions) {
    const IncomeVenue& v = GetParam();
    // One day before the clock time: 86,400,000 ms are 24 hours.
    const std::uint64_t open = static_cast<std::uint64_t>(kNow) - 86'400'000;
    venue.on("GET", v.trades, [open](const RecordedRequest& r) {
        if (r.query.find("symbol=BTCUSDT") == std::string::npos) return Reply::json("[]");
        const auto start = r.query.find("startTime=");
        // Skips the ten characters of "startTime=". The conversion stops at the first character
        // that is not a digit, so the parameters behind it do no harm.
        const std::uint64_t from = std::stoull(r.query.substr(start + 10));
        // The opening fill appears only to a request whose window starts at or before it. The job
        // has to walk back at least that far to find where the position began.
        if (from > open) return Reply::json("[]");
        return Reply::json(nlohmann::json::array({{{"symbol", "BTCUSDT"},
                                                   {"side", "BUY"},
                                                   {"qty", "0.5"},
                                                   {"time", open},
                                                   {"commission", "0.1"},
                                                   {"realizedPnl", "0"}}})
                               .dump());
    });
    // The expected profit is realised profit plus funding minus commission: 0 + 0.6 - 0.1 = 0.5.
    venue.on("GET", v.income, Reply::json(R"([{"income":"0.6","incomeType":"FUNDING_FEE","time":1700000000000}])"));
    binance.exchange = v.exchange == ExchangeType::BinancePm ? "binance_pm" : "binance_perp";
    // The 9 is a stale figure that the job must overwrite with 0.5.
    state->lock()->positions["b1"] = {position("BTCUSDT", "long", 0.5, 60000, 9)};

    auto job = income(binance, v.exchange);
    ASSERT_TRUE(wait_until([&] { return state->lock()->binance_income.contains("b1"); }));
    remove("b1");
    ASSERT_TRUE(job.finished());
    auto g = state->lock();
    // Compared with a tolerance because 0.6 and 0.1 have no exact binary form.
    EXPECT_NEAR(g->binance_income.at("b1").at("BTCUSDT"), 0.5, 1e-12);
    EXPECT_NEAR(g->positions.at("b1").at(0).realized_pnl, 0.5, 1e-12);
    EXPECT_GE(venue.requests(v.trades).size(), 1u);
    EXPECT_GE(venue.requests(v.income).size(), 1u);
    EXPECT_EQ(venue.requests(v.trades).at(0).headers.get("X-MBX-APIKEY"), std::optional<std::string_view>("K"));
    EXPECT_FALSE(logs.contains("stopping"));  // the income task ends without a line
}

INSTANTIATE_TEST_SUITE_P(
    Venues, IncomeTask,
    ::testing::Values(IncomeVenue{ExchangeType::BinancePerp, "/usdm/fapi/v1/userTrades", "/usdm/fapi/v1/income"},
                      IncomeVenue{ExchangeType::BinancePm, "/pm/papi/v1/um/userTrades", "/pm/papi/v1/um/income"}));

// Without a position there is no symbol to walk. The 200 ms leave room for about five intervals,
// and none of them may reach the venue.
TEST_F(AccountTasks, IncomeWithoutPositionsRequestsNothing) {
    auto job = income(binance, ExchangeType::BinancePerp);
    std::this_thread::sleep_for(200ms);
    remove("b1");
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(venue.requests().empty());
}

// The trades read succeeds and the income read fails, so the walk is only half done. Nothing of it
// may be written: the map and the position both keep their 3.
TEST_F(AccountTasks, AFailedWalkKeepsTheStoredMap) {
    venue.on("GET", "/usdm/fapi/v1/userTrades", Reply::json("[]"));
    venue.on("GET", "/usdm/fapi/v1/income", Reply::json(R"({"code":-1003,"msg":"too many"})", 429));
    {
        auto g = state->lock();
        g->positions["b1"] = {position("BTCUSDT", "long", 0.5, 60000, 3)};
        g->binance_income["b1"] = {{"BTCUSDT", 3}};
    }
    auto job = income(binance, ExchangeType::BinancePerp);
    // Waiting for two error lines shows that a failure does not end the job and that the next
    // interval tries again.
    ASSERT_TRUE(wait_until([&] { return logs.count("Binance income fetch error (b1): ") >= 2; }));
    remove("b1");
    ASSERT_TRUE(job.finished());
    auto g = state->lock();
    EXPECT_EQ(g->binance_income.at("b1"), (std::map<std::string, double>{{"BTCUSDT", 3}}));
    EXPECT_EQ(g->positions.at("b1").at(0).realized_pnl, 3);
}

// ---- GRVT login job ----

TEST_F(AccountTasks, LoginStoresTheSessionAndRemovesAPollerError) {
    // The error that a poller leaves while it waits for a session. A successful login must clear
    // it, since the reason for it is gone.
    state->lock()->fetch_errors["g1"] = {1, std::string(kGrvtNoSessionError)};
    // The body is empty on purpose: the session is taken from the Set-Cookie header.
    Reply login = Reply::json("{}");
    login.headers.add("Set-Cookie", "gravity=abc; Path=/");
    venue.on("POST", "/auth/auth/api_key/login", login);
    net::run_local(run_grvt_login_job(grvt, state));
    auto g = state->lock();
    EXPECT_EQ(g->grvt_sessions.at("g1"), "abc");
    EXPECT_FALSE(g->fetch_errors.contains("g1"));
    EXPECT_TRUE(logs.contains(log::Level::info, "Grvtログイン成功: Grvt (g1)"));
}

// A failed login does not take away a session that may still work. It replaces the error entry
// only.
TEST_F(AccountTasks, AFailedLoginKeepsAnOlderSessionAndSetsOnlyTheError) {
    state->lock()->grvt_sessions["g1"] = "older";
    venue.on("POST", "/auth/auth/api_key/login", Reply::text("bad key", 401));
    net::run_local(run_grvt_login_job(grvt, state));
    auto g = state->lock();
    EXPECT_EQ(g->grvt_sessions.at("g1"), "older");
    // The job puts its own "Grvt login failed: " in front of an error that begins with the same
    // words, hence the doubled text. The state keeps the server's reply, "bad key", as part of it.
    EXPECT_EQ(g->fetch_errors.at("g1"),
              (FetchError{static_cast<std::uint64_t>(kNow),
                          "Grvt login failed: Grvt login failed (401 Unauthorized): bad key"}));
    EXPECT_TRUE(logs.contains(log::Level::warn, "Grvt login failed for Grvt: Grvt login failed (401 Unauthorized)"));
}

// Two logins of one account may overlap, and no start order is enforced between them: each writes
// its session when it completes, so the last to finish wins.
TEST_F(AccountTasks, OfTwoLoginsTheLaterCompletingOneStays) {
    std::atomic<int> calls{0};
    venue.on("POST", "/auth/auth/api_key/login", [&calls](const RecordedRequest&) {
        const bool first = calls++ == 0;
        Reply reply = Reply::json("{}");
        reply.headers.add("Set-Cookie", first ? "gravity=slow" : "gravity=quick");
        // The first login takes 250 ms and the second 10 ms, so the second overtakes it.
        reply.delay = first ? 250ms : 10ms;
        return reply;
    });
    Job<void> slow(run_grvt_login_job(grvt, state));
    // The second login may start only once the first has reached the venue; otherwise the handler
    // could number them the wrong way round.
    ASSERT_TRUE(venue.wait_for_requests(1));
    Job<void> quick(run_grvt_login_job(grvt, state));
    ASSERT_TRUE(quick.finished());
    EXPECT_EQ(state->lock()->grvt_sessions.at("g1"), "quick");
    ASSERT_TRUE(slow.finished());
    EXPECT_EQ(state->lock()->grvt_sessions.at("g1"), "slow");
}

// ---- Spawners ----

TEST_F(AccountTasks, ASavedGrvtAccountLogsInFirstAndItsStreamConnectsOnlyWithTheSession) {
    // Cuts the reconnect wait, so that the stream tries again soon after the session arrives.
    stream_test::ShortTimings reconnect{30ms};
    net::endpoints::ScopedOverride ws{kGrvtTradesWsEndpoint, venue.ws_url()};
    Reply login = Reply::json("{}");
    login.headers.add("Set-Cookie", "gravity=s1; Path=/");
    // Leaves a gap in which the tasks run without a session, so that early traffic could be seen.
    login.delay = 250ms;
    venue.on("POST", "/auth/auth/api_key/login", login);
    venue.on("POST", "/grvt/full/v1/account_summary", Reply::json(R"({"result":{"total_equity":"1"}})"));

    Engine engine;
    engine.runtime = std::make_shared<net::Runtime>(2);
    engine.state = state;
    // The spawned jobs find their account in the shared state, so it has to be stored there before
    // they start.
    store(grvt);
    ASSERT_TRUE(spawn_account_tasks(engine, grvt, AccountKeyRule::save));
    EXPECT_TRUE(logs.contains(log::Level::info, "Spawning tasks for account Grvt (grvt)"));
    ASSERT_TRUE(venue.wait_for_requests(1));
    // The login request has arrived, and its answer needs 250 ms. After 150 ms there is still no
    // session, so neither a stream nor a summary request may have been made.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(venue.ws_sessions("/ws").empty());
    EXPECT_EQ(count("/grvt/full/v1/account_summary"), 0u);

    auto session = venue.wait_ws("/ws");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->upgrade().headers.get("Cookie"), std::optional<std::string_view>("gravity=s1"));
    ASSERT_TRUE(wait_until([&] { return count("/grvt/full/v1/account_summary") >= 1; }));
    EXPECT_EQ(venue.requests("/grvt/full/v1/account_summary").at(0).headers.get("Cookie"),
              std::optional<std::string_view>("gravity=s1"));
    // The tasks run on the engine's own runtime and use the state and the venue, so they are
    // stopped before these go out of scope.
    stop_engine_tasks(engine);
}

// Start-up asks more of an account than a save does. At start-up Bitget needs more than a wallet
// address and Hyperliquid more than an API key; a save lets both through. An exchange name that is
// not known is refused even on a save.
TEST_F(AccountTasks, TheKeyRuleOfStartUpAndSave) {
    std::vector<std::string> names;
    Engine engine;
    engine.runtime = std::make_shared<net::Runtime>(1);
    // Records the name of each task and reports success without running it, so no thread or
    // network is involved and the order of the names can be compared.
    engine.thread_starter = [&names](std::string name, std::function<void(std::stop_token)>) {
        names.push_back(std::move(name));
        return true;
    };
    const AccountCredentials wallet_only{"w", "bitget", "W", {{"wallet_address", "0x1"}}};
    const AccountCredentials hl_key_only{"h", "hyperliquid", "H", {{"api_key", "K"}}};
    const AccountCredentials unknown{"u", "ftx", "U", {{"api_key", "K"}}};
    // Passes the start-up rule with an API key alone; the missing secret does not hold it back.
    const AccountCredentials pm{"p", "binance_pm", "P", {{"api_key", "K"}}};
    EXPECT_FALSE(spawn_account_tasks(engine, wallet_only, AccountKeyRule::start_up));
    EXPECT_FALSE(spawn_account_tasks(engine, hl_key_only, AccountKeyRule::start_up));
    EXPECT_FALSE(spawn_account_tasks(engine, unknown, AccountKeyRule::save));
    // A refused account must not leave some of its tasks started.
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(spawn_account_tasks(engine, wallet_only, AccountKeyRule::save));
    EXPECT_TRUE(spawn_account_tasks(engine, hl_key_only, AccountKeyRule::save));
    EXPECT_TRUE(spawn_account_tasks(engine, pm, AccountKeyRule::start_up));
    // The REST poller comes first and the private stream last. Of these three accounts only the
    // Binance one gets an income task, placed between the two.
    EXPECT_EQ(names, (std::vector<std::string>{"rest poller w", "private w", "rest poller h", "private h",
                                               "rest poller p", "income p", "private p"}));
}

}  // namespace
