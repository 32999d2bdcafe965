// The history collectors' request pacing, the Binance refusal pause, the venue fetchers and range
// requests against stand-in venues, and the log formatter of optional values and durations.
#include "fr_history/fetchers.hpp"
#include "fr_history/mod.hpp"
#include "fr_history_fakes.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "binance/market.hpp"
#include "bingx/queries.hpp"
#include "bitget_uta/queries.hpp"
#include "bybit/queries.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Reply;
using tolvek::FrHistoryContext;
using tolvek::FrHistoryRateLimiter;
using tolvek::FundingSettlement;
using tolvek::net::run_local;
namespace fr = tolvek::fr_history;
using Clock = std::chrono::steady_clock;

// Runs each fetcher coroutine to completion with run_local against a FakeVenue and checks two
// sides of it: the settlements or error that come back, and the exact query or body the venue
// recorded. The FrVenues fixture ties this together: its host overrides send requests to one
// venue, replies are installed per path, and its context supplies limiters quick enough not to
// slow the tests. Recorded requests pile up within a test, so a step that counts them clears the
// record first. The limiter tests need no venue, apart from the one that times two real requests.
constexpr const char* kBybitPath = "/v5/market/funding/history";
constexpr const char* kBitgetPath = "/api/v3/market/history-fund-rate";
constexpr const char* kKucoinPath = "/api/v1/contract/funding-rates";
constexpr const char* kOkxPath = "/api/v5/public/funding-rate-history";
constexpr const char* kBingxPath = "/openApi/swap/v2/quote/fundingRate";
constexpr const char* kBinancePath = "/fapi/v1/fundingRate";

// Keeps the timestamps in the order returned, so one comparison against a literal list checks both
// which rows were dropped and how the rest were sorted. Rates are not compared here.
std::vector<std::uint64_t> times(const std::vector<FundingSettlement>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& s : list) out.push_back(s.settlement_ms);
    return out;
}

// The status of a GET, noting when the answer arrived.
boost::asio::awaitable<int> status_of(tolvek::net::HttpClient client, std::string url, Clock::time_point* answered) {
    auto answer = co_await client.get(std::move(url));
    // Stamped as soon as the get resumes, before the status goes back to run_paced, so a wait
    // counted from this moment includes the whole interval the limiter adds after the answer.
    if (answered) *answered = Clock::now();
    // A transport failure has no status; -1 matches no HTTP code, so it cannot pass for the 500 or
    // 200 the pacing test expects.
    co_return answer ? answer->status : -1;
}

// Member order matters: hosts reads the URL of venue, so venue is declared first, and on
// destruction the overrides are undone before the venue they point at goes away. gtest builds a
// new fixture for each test.
struct FrVenues : testing::Test {
    testkit::FakeVenue venue;
    fr_fakes::VenueHosts hosts{venue};
    tolvek::log::Capture logs;
    FrHistoryContext ctx = fr_fakes::fast_context();
    // Fetches the one query recorded for a path. Call clear_requests before a second use on the
    // same path, or the count of 1 fails. The check is an EXPECT because the function returns a
    // value, and the empty-list branch keeps back() off an empty vector when nothing was sent.
    std::string only_query(const char* path) {
        auto got = venue.requests(path);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? "" : got.back().query;
    }
};

// Covers both ways to build a limiter, from a rate per second and from a plain interval, and then
// which of them the default configuration uses for two venues.
TEST(FrHistoryPacing, IntervalsFollowTheConfiguredRates) {
    struct Case {
        std::uint32_t rate;
        long ms;
    };
    // The interval is 1000 / rate in whole milliseconds with both ends held at 1: rate 0 counts as
    // 1 and gives 1000, rate 3 gives 333, and rate 2000 would divide to 0 but gives 1.
    for (Case c : {Case{0, 1000}, Case{1, 1000}, Case{3, 333}, Case{10, 100}, Case{2000, 1}})
        EXPECT_EQ(FrHistoryRateLimiter::from_rate(c.rate)->interval().count(), c.ms) << c.rate;
    // An interval of 0 is raised to 1 ms too, so neither constructor yields a limiter without a
    // wait.
    EXPECT_EQ(FrHistoryRateLimiter::from_interval_ms(0)->interval().count(), 1);
    EXPECT_EQ(FrHistoryRateLimiter::from_interval_ms(2000)->interval().count(), 2000);
    // With the default configuration Binance is held for a plain 2000 ms, while 333 for KuCoin is
    // what a rate of 3 gives by the division above. An unknown venue id yields a null limiter, not
    // a default one.
    const FrHistoryContext ctx = tolvek::make_fr_history_context(tolvek::net::HttpClient{}, {});
    EXPECT_EQ(ctx.limiter("binance_perp")->interval().count(), 2000);
    EXPECT_EQ(ctx.limiter("kucoin")->interval().count(), 333);
    EXPECT_EQ(ctx.limiter("coinw"), nullptr);
}

TEST_F(FrVenues, SecondRequestWaitsOneIntervalAfterTheFirstAnswerAlsoAfterAFailure) {
    // The 500 goes to whichever request reaches the venue first, so the statuses checked below
    // also prove that the calls ran in the order they were spawned.
    venue.on_sequence("GET", "/x", {Reply::text("down", 500), Reply::text("ok")});
    // A limiter of its own instead of the fixture's 1 ms one, because the gap must be long enough
    // to tell a real wait from ordinary scheduling delay.
    auto limiter = FrHistoryRateLimiter::from_interval_ms(80);
    Clock::time_point first_answer{};
    // The coroutine reaches its captures through this lambda object, so the lambda must stay a
    // local that outlives io.run(); spawning a temporary would leave the captures dangling.
    auto call = [&](bool first) -> boost::asio::awaitable<int> {
        co_return co_await limiter->run_paced(status_of(ctx.client, venue.url("/x"), first ? &first_answer : nullptr));
    };
    boost::asio::io_context io;
    auto a = boost::asio::co_spawn(io, call(true), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, call(false), boost::asio::use_future);
    // Both coroutines run on this thread until they finish. The futures are read only afterwards:
    // calling get() before run() would block forever.
    io.run();
    EXPECT_EQ(a.get(), 500);
    EXPECT_EQ(b.get(), 200);
    const auto got = venue.requests("/x");
    ASSERT_EQ(got.size(), 2u);
    // The gap runs from the first answer, not from the first request, and holds although that
    // answer was a failure. It is a lower bound only, so a slow machine can lengthen it without
    // breaking the test.
    EXPECT_GE(got[1].arrived - first_answer, 80ms);
}

TEST(FrHistoryPacing, BinanceRefusalPausesTheVenueOnceAndAFirstStatusWins) {
    tolvek::log::Capture logs;
    // The error is text in the form the fetchers produce; the status is the refusal that must be
    // recognised in it, or nullopt when the venue must stay unpaused.
    struct Case {
        std::string error;
        std::optional<int> status;
    };
    // The first text holds 429 ahead of 403 and still yields 403, so the position in the text does
    // not decide. A 500 is no refusal, and a 429 from a path other than the funding-rate one does
    // not count.
    const std::vector<Case> cases = {
        {"HTTP 429 from /fapi/v1/fundingRate (symbol=X) HTTP 403 from /fapi/v1/fundingRate", 403},
        {"HTTP 418 from /fapi/v1/fundingRate (all-symbol query=limit=1000): body_snippet=", 418},
        {"HTTP 500 from /fapi/v1/fundingRate (symbol=X): body_snippet=", std::nullopt},
        {"HTTP 429 from /fapi/v1/premiumIndex (symbol=X): body_snippet=", std::nullopt},
    };
    for (const Case& c : cases) {
        logs.clear();
        // Each case gets a new limiter, as a pause left by the case before would make
        // pause_remaining report one for the texts that must not pause.
        auto limiter = FrHistoryRateLimiter::from_interval_ms(1);
        EXPECT_EQ(tolvek::note_binance_history_failure(*limiter, c.error), c.status) << c.error;
        EXPECT_EQ(limiter->pause_remaining().has_value(), c.status.has_value()) << c.error;
        EXPECT_EQ(logs.count("paused venue for 3600s"), c.status ? 1u : 0u) << c.error;
        if (c.status) {
            EXPECT_TRUE(logs.contains(tolvek::log::Level::error,
                                      fmt::format("[fr-history][binance_perp] HTTP {} detected, paused venue for "
                                                  "3600s err={}",
                                                  *c.status, c.error)));
        }
    }
}

TEST(FrHistoryPacing, SymbolPausesRunOutAndArePurgedByTheNextPause) {
    auto limiter = FrHistoryRateLimiter::from_interval_ms(1);
    // A pause of zero length has run out at once, yet its entry stays in the table until something
    // purges it, hence the count of 1.
    limiter->pause_symbol("AUSDT", 0s);
    EXPECT_EQ(limiter->symbol_pause_entries(), 1u);
    // Adding CUSDT removes the run-out AUSDT entry in the same call, so the count stays at 1
    // instead of growing to 2.
    limiter->pause_symbol("CUSDT", 3600s);
    EXPECT_EQ(limiter->symbol_pause_entries(), 1u);
    EXPECT_FALSE(limiter->symbol_pause_remaining("AUSDT"));
    const auto left = limiter->symbol_pause_remaining("CUSDT");
    ASSERT_TRUE(left);
    // Allows up to a second to pass between setting the pause and asking for what is left of it.
    EXPECT_GT(*left, 3599s);
    limiter->pause_symbol("DUSDT", 0s);
    EXPECT_FALSE(limiter->symbol_pause_remaining("DUSDT"));
    EXPECT_EQ(limiter->symbol_pause_entries(), 1u);  // the run-out entry was removed by the ask
}

TEST(FrHistoryText, OptionalValuesAndDurations) {
    // This None and Some(...) form is what the pass log lines print for earliest_ms and latest_ms,
    // so changing it changes those lines as well.
    EXPECT_EQ(tolvek::optional_value_text(std::nullopt), "None");
    EXPECT_EQ(tolvek::optional_value_text(123), "Some(123)");
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // The text uses the largest unit that gives at least 1 and keeps the fraction: 59,500 ms
    // becomes 59.5s, while 850 ms stays in milliseconds. Seconds are the top unit, so an hour
    // reads 3600s, and a negative duration is shown as 0ns.
    for (Case c : {Case{59'500ms, "59.5s"}, Case{3600s, "3600s"}, Case{850ms, "850ms"},
                   Case{std::chrono::microseconds(1250), "1.25ms"}, Case{std::chrono::nanoseconds(1500), "1.5\u00b5s"},
                   Case{std::chrono::nanoseconds(7), "7ns"}, Case{std::chrono::nanoseconds(-5), "0ns"}})
        EXPECT_EQ(tolvek::duration_unit_text(c.d), c.text);
}

TEST(FrHistorySymbols, Conversions) {
    // A leading BTC turns into XBT even inside a longer base, so BTCDOMUSDT becomes XBTDOMUSDTM.
    // The M is added only after a USDT ending, which is why ETHUSDC comes back unchanged.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"BTCUSDT", "XBTUSDTM"},
                                                                           {"ETHUSDT", "ETHUSDTM"},
                                                                           {"BTCDOMUSDT", "XBTDOMUSDTM"},
                                                                           {"USDT", "USDTM"},
                                                                           {"ETHUSDC", "ETHUSDC"}})
        EXPECT_EQ(tolvek::kucoin_contract_symbol(in), out) << in;
    EXPECT_EQ(tolvek::grvt_instrument_name("BTCUSDT"), "BTC_USDT_Perp");
    // GRVT has no form for an empty base or for a quote other than USDT; the result is nullopt,
    // which the passes record as a conversion error.
    EXPECT_EQ(tolvek::grvt_instrument_name("USDT"), std::nullopt);
    EXPECT_EQ(tolvek::grvt_instrument_name("ETHUSDC"), std::nullopt);
    // The USDT ending is cut and the lower-case k is kept; a symbol without that ending passes
    // through as it is.
    EXPECT_EQ(tolvek::hyperliquid_coin_name("kPEPEUSDT"), "kPEPE");
    EXPECT_EQ(tolvek::hyperliquid_coin_name("HYPE"), "HYPE");
}

TEST_F(FrVenues, BybitBoundsSnippetTimeFloorAndOrder) {
    // The rows come oldest first. The first lies 1 ms below the floor of 1500000000000 and is
    // dropped, the second sits exactly on it and is kept, and the result is turned newest first.
    venue.on("GET", kBybitPath, Reply::json(R"({"retCode":0,"result":{"list":[
               {"fundingRate":"0.1","fundingRateTimestamp":"1499999999999"},
               {"fundingRate":"0.2","fundingRateTimestamp":"1500000000000"},
               {"fundingRate":"0.3","fundingRateTimestamp":"1600000000000"}]}})"));
    // An end of 0 means no bound, so the query carries no endTime; the call with 7 further down
    // does send one.
    auto list = run_local(fr::fetch_bybit_funding_history(ctx, "BTCUSDT", 0, 200));
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(times(*list), (std::vector<std::uint64_t>{1600000000000, 1500000000000}));
    EXPECT_EQ(only_query(kBybitPath), "category=linear&symbol=BTCUSDT&limit=200");
    venue.clear_requests();
    ASSERT_TRUE(run_local(fr::fetch_bybit_funding_history_range(ctx, "BTCUSDT", 5, 9, 200)));
    EXPECT_EQ(only_query(kBybitPath), "category=linear&symbol=BTCUSDT&limit=200&startTime=5&endTime=9");
    venue.clear_requests();
    // A start without an end is refused before anything is sent, so the venue's record stays
    // empty.
    auto lonely = run_local(fr::fetch_bybit_funding_history_range(ctx, "BTCUSDT", 5, 0, 200));
    EXPECT_EQ(lonely.error(), "Bybit funding history: startTime requires endTime (symbol=BTCUSDT)");
    EXPECT_TRUE(venue.requests(kBybitPath).empty());

    std::string body;
    // Each character here is two bytes in UTF-8. The body has 5000 of them and the snippet keeps
    // 1000, so the cut counts characters, not bytes, and never splits one.
    for (int i = 0; i < 5000; ++i) body += "\u00e9";
    venue.on("GET", kBybitPath, Reply::text(body, 429));
    auto refused = run_local(fr::fetch_bybit_funding_history(ctx, "BTCUSDT", 7, 200));
    std::string snippet;
    for (int i = 0; i < 1000; ++i) snippet += "\u00e9";
    EXPECT_EQ(refused.error(), "HTTP 429 from /v5/market/funding/history (symbol=BTCUSDT): body_snippet=" + snippet);
    EXPECT_EQ(venue.requests(kBybitPath).back().query, "category=linear&symbol=BTCUSDT&limit=200&endTime=7");
}

TEST_F(FrVenues, BitgetUtaKucoinNewestFirstAndNullData) {
    venue.on("GET", kBitgetPath,
             Reply::json(R"({"data":{"resultList":[{"fundingRate":"0.1","fundingRateTimestamp":"1600000000000"},
               {"fundingRate":"0.2","fundingRateTimestamp":"1700000000000"}]}})"));
    auto page = run_local(fr::fetch_bitget_uta_funding_history(ctx, "BTCUSDT", "USDT-FUTURES", 100, 7));
    ASSERT_TRUE(page);
    EXPECT_EQ(times(*page), (std::vector<std::uint64_t>{1700000000000, 1600000000000}));
    EXPECT_EQ(only_query(kBitgetPath), "symbol=BTCUSDT&category=USDT-FUTURES&limit=100&cursor=7");
    // The body with null data is read as an empty page under both statuses, so here a 500 is not a
    // fetch failure. A caller therefore sees the end of the history, not an error.
    for (int status : {200, 500}) {
        venue.on("GET", kBitgetPath, Reply::json(R"({"code":"40034","data":null})", status));
        auto empty = run_local(fr::fetch_bitget_uta_funding_history(ctx, "BTCUSDT", "USDT-FUTURES", 100, 1));
        ASSERT_TRUE(empty) << status;
        EXPECT_TRUE(empty->empty()) << status;
    }

    // Rates and times arrive as numbers or as strings, and both are read. Of the five rows three
    // are dropped: the one at 1400000000000 for its age, one without a rate and one with an
    // unreadable rate. The remaining two come back newest first.
    venue.on("GET", kKucoinPath, Reply::json(R"({"code":"200000","data":[{"fundingRate":0.1,"timepoint":1600000000000},
               {"fundingRate":"0.2","timepoint":"1700000000000"},{"fundingRate":0.3,"timepoint":1400000000000},
               {"timepoint":1650000000000},{"fundingRate":"abc","timepoint":1660000000000}]})"));
    auto kucoin = run_local(fr::fetch_kucoin_funding_history(ctx, "XBTUSDTM", 10, 20));
    ASSERT_TRUE(kucoin) << kucoin.error();
    EXPECT_EQ(times(*kucoin), (std::vector<std::uint64_t>{1700000000000, 1600000000000}));
    EXPECT_DOUBLE_EQ((*kucoin)[0].rate, 0.2);  // a row without a readable rate is no settlement of 0
    EXPECT_EQ(only_query(kKucoinPath), "symbol=XBTUSDTM&from=10&to=20");
    venue.on("GET", kKucoinPath, Reply::text("busy", 503));
    EXPECT_EQ(run_local(fr::fetch_kucoin_funding_history(ctx, "XBTUSDTM", 10, 20)).error(),
              "HTTP 503 from /api/v1/contract/funding-rates (symbol=XBTUSDTM): body_snippet=busy");
}

TEST_F(FrVenues, OkxSymbolLimitsAndSkippedRows) {
    auto limiter = ctx.okx;
    // Replaces the 1 ms limiter so that the hold can be measured; the fast one is put back below
    // to keep the later requests quick.
    ctx.okx = FrHistoryRateLimiter::from_interval_ms(60);
    const auto start = Clock::now();
    auto bad = run_local(fr::fetch_okx_funding_history(ctx, "ETHUSDC", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_GE(Clock::now() - start, 60ms);  // the gate was taken and held for its interval
    EXPECT_EQ(bad.error(), "OKX FR history invalid canonical symbol: ETHUSDC");
    EXPECT_TRUE(venue.requests(kOkxPath).empty());
    ctx.okx = limiter;

    venue.on("GET", kOkxPath, Reply::json(R"({"code":"0","data":[]})"));
    struct Case {
        std::optional<std::uint32_t> limit;
        const char* sent;
    };
    // The limit is held between 1 and 400, and a missing one means 400: 0 is sent as 1, 1000 as
    // 400, and 10 goes through unchanged.
    for (Case c : {Case{std::nullopt, "400"}, Case{0, "1"}, Case{1000, "400"}, Case{10, "10"}}) {
        venue.clear_requests();
        ASSERT_TRUE(run_local(fr::fetch_okx_funding_history(ctx, "BTCUSDT", std::nullopt, 5, c.limit)));
        EXPECT_EQ(only_query(kOkxPath), fmt::format("instId=BTC-USDT-SWAP&limit={}&after=5", c.sent));
    }
    // Rows with an empty or unreadable rate are skipped, each with its own warning, and do not
    // fail the page. The rest keep the order of the answer, 300 before 400, and such small times
    // pass because this fetcher applies no age floor.
    venue.on("GET", kOkxPath, Reply::json(R"({"code":"0","data":[
        {"fundingTime":"300","realizedRate":"0.3"},{"fundingTime":"100","realizedRate":""},
        {"fundingTime":"200","realizedRate":"abc"},{"fundingTime":"400","realizedRate":"0.4"}]})"));
    auto rows = run_local(fr::fetch_okx_funding_history(ctx, "BTCUSDT", std::nullopt, std::nullopt, 10));
    ASSERT_TRUE(rows);
    EXPECT_EQ(times(*rows), (std::vector<std::uint64_t>{300, 400}));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn,
                              "[okx] skip funding-rate-history row with empty realizedRate: instId=BTC-USDT-SWAP "
                              "canonical=BTCUSDT funding_time=100"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn,
                              "[okx] skip funding-rate-history row with invalid realizedRate: instId=BTC-USDT-SWAP "
                              "canonical=BTCUSDT funding_time=200 realized_rate=abc"));
    // A code other than "0" in the body turns the answer into an error that carries the venue's
    // code and message.
    venue.on("GET", kOkxPath, Reply::json(R"({"code":"51001","msg":"no"})"));
    EXPECT_EQ(run_local(fr::fetch_okx_funding_history(ctx, "BTCUSDT", std::nullopt, std::nullopt, 10)).error(),
              "OKX FR history error: code=51001 msg=no");
}

TEST_F(FrVenues, BingxOrderBoundsAndMissingCode) {
    // Three rows go in and two come out: the middle one, whose time is quoted unlike its
    // neighbours', is absent from the result. The others stay in ascending order, unlike the
    // newest-first lists of Bybit and KuCoin.
    venue.on("GET", kBingxPath, Reply::json(R"({"code":0,"data":[{"fundingTime":1600000000000,"fundingRate":"0.1"},
        {"fundingTime":"1800000000000","fundingRate":"0.2"},{"fundingTime":1700000000000,"fundingRate":"0.3"}]})"));
    auto rows = run_local(fr::fetch_bingx_funding_history(ctx, "BTCUSDT", 0, 200));
    ASSERT_TRUE(rows);
    EXPECT_EQ(times(*rows), (std::vector<std::uint64_t>{1600000000000, 1700000000000}));
    EXPECT_EQ(only_query(kBingxPath), "symbol=BTC-USDT&limit=200");
    venue.clear_requests();
    ASSERT_TRUE(run_local(fr::fetch_bingx_funding_history(ctx, "BTCUSDT", 99, 1000)));
    EXPECT_EQ(only_query(kBingxPath), "symbol=BTC-USDT&limit=1000&endTime=99");
    venue.clear_requests();
    // The range form takes no limit argument and always sends 1000, placed after the two bounds.
    ASSERT_TRUE(run_local(fr::fetch_bingx_funding_history_range(ctx, "BTCUSDT", 5, 9)));
    EXPECT_EQ(only_query(kBingxPath), "symbol=BTC-USDT&startTime=5&endTime=9&limit=1000");
    // A body without a code is an error, not a success with an empty list; both absent fields are
    // printed as null.
    venue.on("GET", kBingxPath, Reply::json(R"({"data":[]})"));
    EXPECT_EQ(run_local(fr::fetch_bingx_funding_history(ctx, "BTCUSDT", 0, 200)).error(),
              "BingX fundingRate(BTC-USDT): code=null msg=null");
}

TEST_F(FrVenues, LandedReadersKeepTheirRequestsForOtherCallers) {
    venue.on("GET", kBybitPath, Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    venue.on("GET", kBitgetPath, Reply::json(R"({"data":[]})"));
    venue.on("GET", kBingxPath, Reply::json(R"({"code":0,"data":[]})"));
    venue.on("GET", kBinancePath, Reply::json("[]"));
    // These readers take a bare HttpClient in place of the context, so no limiter is involved.
    // They share paths with the fr:: fetchers, and the exact queries below catch a change made for
    // one caller that leaks into the other.
    ASSERT_TRUE(run_local(tolvek::fetch_bybit_funding_history_page(ctx.client, "BTCUSDT", 5)));
    ASSERT_TRUE(run_local(tolvek::fetch_bitget_uta_funding_history(ctx.client, "BTCUSDT", "USDT-FUTURES", 5)));
    ASSERT_TRUE(run_local(tolvek::fetch_bingx_funding_history(ctx.client, "BTCUSDT", 5)));
    ASSERT_TRUE(run_local(tolvek::fetch_binance_funding_history(ctx.client, "BTCUSDT", 5)));
    EXPECT_EQ(only_query(kBybitPath), "category=linear&symbol=BTCUSDT&limit=5");
    // Bitget pages count from 1, and the reader without a cursor argument asks for the first.
    EXPECT_EQ(only_query(kBitgetPath), "symbol=BTCUSDT&category=USDT-FUTURES&limit=5&cursor=1");
    EXPECT_EQ(only_query(kBingxPath), "symbol=BTC-USDT&limit=5");
    EXPECT_EQ(only_query(kBinancePath), "symbol=BTCUSDT&limit=5");
    venue.clear_requests();
    ASSERT_TRUE(run_local(fr::fetch_binance_symbol_history(ctx, "BTCUSDT", 77)));
    EXPECT_EQ(only_query(kBinancePath), "symbol=BTCUSDT&limit=1000&endTime=77");
    venue.on("GET", kBinancePath, Reply::text("slow down", 429));
    // The fetcher itself passes its error on to the pause logic: one 429 pauses the venue on this
    // context's limiter and logs a single line, with nothing for the caller to do.
    auto refused = run_local(fr::fetch_binance_symbol_history(ctx, "BTCUSDT", 0));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(ctx.binance_perp->pause_remaining());
    EXPECT_EQ(logs.count("[fr-history][binance_perp] HTTP 429 detected, paused venue for 3600s"), 1u);
}

TEST_F(FrVenues, HyperliquidRangeChunksPausesAndKeepsTheOldest) {
    venue.on("POST", "/info", testkit::Responder(fr_fakes::hourly));
    const std::uint64_t end = 472'222ULL * 3'600'000;  // on the hour
    // 22 days is one day more than a full chunk of 21 days (504 hours, 1,814,400,000 ms), so the
    // range needs exactly two requests.
    const std::uint64_t start = end - 22 * 86'400'000ULL;
    auto two = run_local(fr::fetch_hyperliquid_funding_history_range(ctx, "BTC", start, end, 2500, 40ms));
    ASSERT_TRUE(two) << two.error();
    auto got = venue.requests("/info");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(
        nlohmann::json::parse(got[0].body),
        (nlohmann::json{
            {"type", "fundingHistory"}, {"coin", "BTC"}, {"startTime", start}, {"endTime", start + 1'814'399'999}}));
    // The first chunk ends 1 ms before this start, so no hour is asked twice: 504 entries come
    // from the first chunk and 25 from the second, 529 in total.
    EXPECT_EQ(nlohmann::json::parse(got[1].body)["startTime"], start + 1'814'400'000);
    EXPECT_EQ(nlohmann::json::parse(got[1].body)["endTime"], end);
    EXPECT_GE(got[1].arrived - got[0].arrived, 40ms);
    EXPECT_EQ(two->size(), 22u * 24u + 1);  // both ends included

    venue.clear_requests();
    const std::uint64_t far = end - 3000ULL * 3'600'000;
    // The range holds 3001 hourly entries. Fetching starts at the old end and stops once 2500 are
    // reached; five chunks give 2520, and the newest 20 of those are cut off.
    auto capped = run_local(fr::fetch_hyperliquid_funding_history_range(ctx, "BTC", far, end, 2500, 1ms));
    ASSERT_TRUE(capped);
    ASSERT_EQ(capped->size(), 2500u);
    EXPECT_EQ(capped->back().settlement_ms, far);  // the oldest stay, newest first
    EXPECT_EQ(capped->front().settlement_ms, far + 2499ULL * 3'600'000);
    EXPECT_EQ(venue.requests("/info").size(), 5u);  // 504 hours a chunk: five reach 2500
}

}  // namespace
