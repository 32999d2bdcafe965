#include "engine/tasks/funding_pollers.hpp"

#include "binance/market.hpp"
#include "tab_tasks_test_support.hpp"
#include "trade_db/trade_db.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;
using tab_tasks_test::kNow;
using tab_tasks_test::TabTaskTest;
using tab_tasks_test::venue_tab;
using testkit::RecordedRequest;
using testkit::Reply;
using tolvek::ExchangeType;
using tolvek::FundingInfo;
using tolvek::FundingSettlement;

constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kSettle = 1'700'006'400'000;  // a settlement time after kNow

// Binance answers per symbol: rate, open interest quantity, mark price.
struct BinanceSymbol {
    std::string symbol;
    std::string rate;
    std::string open_interest;
    std::string mark = "100";
};

std::string symbol_of(const RecordedRequest& r) {
    const auto at = r.query.find("symbol=");
    if (at == std::string::npos) return {};
    const auto end = r.query.find('&', at);
    return r.query.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

struct FundingPollers : TabTaskTest {
    FundingPollers() { tolvek::binance_funding_info_cache::clear(); }
    ~FundingPollers() override { tolvek::binance_funding_info_cache::clear(); }

    // `hold`, when given, holds the funding and open-interest answers back while it gives false.
    void serve_binance(std::vector<BinanceSymbol> symbols, std::function<bool()> hold = {}) {
        auto find = [symbols](const RecordedRequest& r) -> std::optional<BinanceSymbol> {
            for (const auto& s : symbols)
                if (s.symbol == symbol_of(r)) return s;
            return std::nullopt;
        };
        venue.on("GET", "/fapi/v1/premiumIndex", [find, hold](const RecordedRequest& r) {
            const auto s = find(r);
            if (!s) return Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 400);
            Reply reply = Reply::json(nlohmann::json{
                {"symbol", s->symbol},
                {"markPrice", s->mark},
                {"lastFundingRate", s->rate},
                {"nextFundingTime",
                 kSettle}}.dump());
            reply.hold_until = hold;
            return reply;
        });
        venue.on("GET", "/fapi/v1/openInterest", [find, hold](const RecordedRequest& r) {
            const auto s = find(r);
            if (!s) return Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 400);
            Reply reply = Reply::json(nlohmann::json{{"symbol", s->symbol}, {"openInterest", s->open_interest}}.dump());
            reply.hold_until = hold;
            return reply;
        });
        venue.on("GET", "/fapi/v1/fundingInfo",
                 Reply::json(R"([{"symbol":"BTCUSDT","adjustedFundingRateCap":"0.02",)"
                             R"("adjustedFundingRateFloor":"-0.02","fundingIntervalHours":4}])"));
    }

    // `count` settlements every `hours`, the newest at kSettle - hours, oldest first as the venue
    // sends them.
    static std::string history_answer(const std::string& symbol, int count, std::uint64_t hours) {
        nlohmann::json rows = nlohmann::json::array();
        for (int i = count; i >= 1; --i)
            rows.push_back({{"symbol", symbol},
                            {"fundingTime", kSettle - static_cast<std::uint64_t>(i) * hours * kHour},
                            {"fundingRate", std::to_string(0.0001 * i)}});
        return rows.dump();
    }

    void cycle_now(std::uint64_t tab_id, std::uint64_t generation, std::optional<ExchangeType> a,
                   std::optional<ExchangeType> b) {
        const tolvek::net::HttpClient client = tolvek::tab_task_client(true);
        const tolvek::FundingQueries queries = tolvek::engine_funding_queries();
        EXPECT_TRUE(tolvek::net::run_local(
            tolvek::funding_poll_cycle(engine.state, client, queries, tab_id, generation, a, b)));
    }

    bool history_cycle(std::uint64_t tab_id, std::optional<ExchangeType> a, std::optional<ExchangeType> b) {
        const tolvek::net::HttpClient client = tolvek::tab_task_client(true);
        const tolvek::FundingQueries queries = tolvek::engine_funding_queries();
        return tolvek::net::run_local(
            tolvek::funding_history_poll_cycle(engine.state, engine.trade_db, client, queries, tab_id, 0, a, b));
    }
};

TEST_F(FundingPollers, SpawnedPollersFillTheSidesAndASpotSideIsZeroedWithoutARequest) {
    serve_binance({{"BTCUSDT", "0.0002", "3"}, {"SOLUSDT", "0.0003", "7"}});
    venue.on("GET", "/fapi/v1/fundingRate",
             [](const RecordedRequest& r) { return Reply::json(history_answer(symbol_of(r), 3, 8)); });
    tolvek::TabState spot = venue_tab(1, "binance_perp", "BTCUSDT", "USDT-FUTURES", "binance_pm", "ETHUSDT", "SPOT");
    spot.funding_b = FundingInfo{0.5, 1, 8, 0.1, -0.1, false};
    spot.book_b.open_interest_usdt = 9;
    add_tab(spot);
    // Side B has no symbol: it is not subscribed, and the pollers still serve side A.
    add_tab(venue_tab(2, "binance_perp", "SOLUSDT", "USDT-FUTURES", "binance_perp", "", "USDT-FUTURES"));
    spawn(1);
    spawn(2);

    ASSERT_TRUE(stream_test::wait_until([&] {
        auto g = engine.state->lock();
        return g->find_tab(1)->book_a.open_interest_usdt == 300 && g->find_tab(2)->book_a.open_interest_usdt == 700 &&
               g->find_tab(1)->funding_history_a.size() == 3 && g->find_tab(2)->funding_history_a.size() == 3;
    }));
    const auto one = tab_copy(1);
    EXPECT_EQ(one.funding_a, (FundingInfo{0.0002, kSettle, 4, 0.02, -0.02, false}));
    EXPECT_EQ(one.book_a.open_interest_qty, 3);
    EXPECT_EQ(one.funding_b, FundingInfo{});
    EXPECT_EQ(one.book_b.open_interest_usdt, 9);
    EXPECT_TRUE(one.funding_history_b.empty());
    EXPECT_EQ(one.funding_history_a.front().settlement_ms, kSettle - 8 * kHour);  // newest first
    EXPECT_EQ(tab_copy(2).funding_a.rate, 0.0003);

    std::vector<std::string> asked;
    for (const auto& r : venue.requests()) asked.push_back(r.path + "?" + symbol_of(r));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/fapi/v1/openInterest?ETHUSDT"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/fapi/v1/premiumIndex?ETHUSDT"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/fapi/v1/premiumIndex?"), 0);
    EXPECT_EQ(drain(ExchangeType::BinancePerp, false),
              (std::vector<tolvek::StreamCommand>{tolvek::StreamCommand::subscribe("BTCUSDT", "", 1, true),
                                                  tolvek::StreamCommand::subscribe("SOLUSDT", "", 2, true)}));
}

TEST_F(FundingPollers, FreshStreamDataKeepsItsRateAndOpenInterest) {
    testkit::TestClock clock{kNow};
    serve_binance({{"BTCUSDT", "0.0002", "3"}, {"ETHUSDT", "0.0004", "5"}});
    tolvek::TabState tab = venue_tab(1, "binance_perp", "BTCUSDT", "USDT-FUTURES", "binance_perp", "ETHUSDT", "");
    // Side A: the stream wrote open interest 10 s ago. Side B: exactly 30 s ago, no longer fresh.
    tab.book_a.oi_updated_ms = kNow - 10000;
    tab.book_a.open_interest_usdt = 1;
    tab.book_a.oi_from_ws = true;
    tab.funding_a = FundingInfo{0.9, 0, 0, 0, -0.5, true};
    tab.book_b.oi_updated_ms = kNow - 30000;
    tab.book_b.oi_from_ws = true;
    tab.funding_b = FundingInfo{0.8, 5, 1, 0.3, -0.3, true};
    add_tab(tab);
    cycle_now(1, 0, ExchangeType::BinancePerp, ExchangeType::BinancePerp);

    const auto after = tab_copy(1);
    EXPECT_EQ(after.funding_a, (FundingInfo{0.9, kSettle, 4, 0.02, -0.02, true}));
    EXPECT_EQ(after.book_a.open_interest_usdt, 1);
    EXPECT_EQ(after.book_a.oi_updated_ms, kNow - 10000);
    // ETHUSDT has no settings entry: 8 hours, no caps, and the whole record replaced.
    EXPECT_EQ(after.funding_b, (FundingInfo{0.0004, kSettle, 8, 0, 0, false}));
    EXPECT_EQ(after.book_b.open_interest_usdt, 500);
    EXPECT_EQ(after.book_b.open_interest_qty, 5);
    EXPECT_EQ(after.book_b.oi_updated_ms, static_cast<std::uint64_t>(kNow));
    EXPECT_TRUE(after.book_b.oi_from_ws);
}

TEST_F(FundingPollers, OpenInterestOfZeroOrAFailedFetchChangesNothing) {
    testkit::TestClock clock{kNow};
    serve_binance({{"BTCUSDT", "0.0002", "0"}});
    tolvek::TabState tab = venue_tab(1, "binance_perp", "BTCUSDT", "USDT-FUTURES", "binance_perp", "NOPEUSDT", "");
    tab.book_a.open_interest_usdt = 42;
    tab.book_a.open_interest_qty = 4;
    tab.book_a.oi_updated_ms = kNow - 60000;
    tab.book_b.open_interest_usdt = 7;
    tab.funding_b = FundingInfo{0.8, 5, 1, 0.3, -0.3, true};
    add_tab(tab);
    cycle_now(1, 0, ExchangeType::BinancePerp, ExchangeType::BinancePerp);
    const auto after = tab_copy(1);
    EXPECT_EQ(after.book_a.open_interest_usdt, 42);
    EXPECT_EQ(after.book_a.open_interest_qty, 4);
    EXPECT_EQ(after.book_a.oi_updated_ms, static_cast<std::uint64_t>(kNow - 60000));
    EXPECT_EQ(after.funding_a.rate, 0.0002);
    // The refused symbol: its funding record and open interest stay as they were.
    EXPECT_EQ(after.funding_b, (FundingInfo{0.8, 5, 1, 0.3, -0.3, true}));
    EXPECT_EQ(after.book_b.open_interest_usdt, 7);
    // A side without a venue is never asked.
    venue.clear_requests();
    cycle_now(1, 0, ExchangeType::BinancePerp, std::nullopt);
    for (const auto& r : venue.requests()) EXPECT_NE(symbol_of(r), "NOPEUSDT");
    EXPECT_EQ(tab_copy(1).funding_b, (FundingInfo{0.8, 5, 1, 0.3, -0.3, true}));
}

TEST_F(FundingPollers, HistoriesAreTrimmedToThePeriodBothSidesCover) {
    venue.on("GET", "/fapi/v1/fundingRate", [](const RecordedRequest& r) {
        if (symbol_of(r) == "BTCUSDT") return Reply::json(history_answer("BTCUSDT", 20, 8));
        if (symbol_of(r) == "ETHUSDT") return Reply::json(history_answer("ETHUSDT", 20, 4));
        return Reply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 400);
    });
    add_tab(venue_tab(1, "binance_perp", "BTCUSDT", "USDT-FUTURES", "binance_perp", "ETHUSDT", "USDT-FUTURES"));
    ASSERT_TRUE(history_cycle(1, ExchangeType::BinancePerp, ExchangeType::BinancePerp));
    auto tab = tab_copy(1);
    const std::uint64_t cutoff = kSettle - 20 * 4 * kHour;  // the 4-hourly side's oldest
    ASSERT_EQ(tab.funding_history_b.size(), 20u);
    EXPECT_EQ(tab.funding_history_b.back().settlement_ms, cutoff);
    ASSERT_EQ(tab.funding_history_a.size(), 10u);  // 8 h apart over the 80 hours side B covers
    EXPECT_EQ(tab.funding_history_a.front().settlement_ms, kSettle - 8 * kHour);
    EXPECT_EQ(tab.funding_history_a.back().settlement_ms, cutoff);
    for (const auto& s : tab.funding_history_a) EXPECT_GE(s.settlement_ms, cutoff);

    // One side's failure: that side empty, the other untrimmed.
    engine.state->lock()->find_tab(1)->symbol_b = "NOPEUSDT";
    ASSERT_TRUE(history_cycle(1, ExchangeType::BinancePerp, ExchangeType::BinancePerp));
    tab = tab_copy(1);
    EXPECT_TRUE(tab.funding_history_b.empty());
    EXPECT_EQ(tab.funding_history_a.size(), 20u);

    // A side without a venue is written empty too, and a gone tab ends the poller.
    ASSERT_TRUE(history_cycle(1, std::nullopt, ExchangeType::BinancePerp));
    EXPECT_TRUE(tab_copy(1).funding_history_a.empty());
    EXPECT_FALSE(history_cycle(77, ExchangeType::BinancePerp, ExchangeType::BinancePerp));
}

TEST(FundingHistoryTrim, KeepsBothListsWhenEitherIsEmpty) {
    std::vector<FundingSettlement> a = {{300, 1}, {200, 1}, {100, 1}};
    std::vector<FundingSettlement> b;
    tolvek::trim_funding_histories(a, b);
    EXPECT_EQ(a.size(), 3u);
    b = {{300, 2}, {250, 2}, {200, 2}};
    tolvek::trim_funding_histories(a, b);
    EXPECT_EQ(a, (std::vector<FundingSettlement>{{300, 1}, {200, 1}}));
    EXPECT_EQ(b.size(), 3u);
}

struct CoinwHistory : FundingPollers {
    testkit::TempWorkDir work;
    CoinwHistory() {
        auto opened = tolvek::TradeDb::open(work.path() / "trades.db");
        EXPECT_TRUE(opened) << opened.error();
        if (opened) engine.trade_db = std::make_shared<tolvek::TradeDb>(std::move(*opened));
    }
    void sample(std::uint64_t at, double rate, const char* symbol = "BTC") {
        ASSERT_TRUE(engine.trade_db->insert_fr_realtime("coinw", symbol, static_cast<std::int64_t>(at), rate, 0, 8));
    }
};

TEST_F(CoinwHistory, SettlementsTakeTheNearestStoredSampleWithinTwoHours) {
    const std::uint64_t t = kSettle;
    sample(t - 8 * kHour + kHour, 0.1);           // one hour after the first settlement
    sample(t - 16 * kHour - 2 * kHour, 0.2);      // exactly two hours before the second
    sample(t - 24 * kHour + 2 * kHour + 1, 0.3);  // just too far from the third
    sample(t - 32 * kHour - 30 * 60000, 0.41);    // a tie at the fourth: the earlier wins
    sample(t - 32 * kHour + 30 * 60000, 0.42);
    sample(t - 40 * kHour - 10 * 60000, 0.51);  // the nearer of two
    sample(t - 40 * kHour + 5 * 60000, 0.52);
    tolvek::TabState tab = venue_tab(1, "coinw", "BTC", "USDT-FUTURES", "", "", "");
    tab.funding_a.next_settlement_ms = t;
    tab.funding_a.interval_hours = 8;
    add_tab(tab);

    ASSERT_TRUE(history_cycle(1, ExchangeType::CoinW, std::nullopt));
    EXPECT_EQ(tab_copy(1).funding_history_a,
              (std::vector<FundingSettlement>{
                  {t - 8 * kHour, 0.1}, {t - 16 * kHour, 0.2}, {t - 32 * kHour, 0.41}, {t - 40 * kHour, 0.52}}));
    EXPECT_TRUE(venue.requests().empty());  // derived, not fetched

    // Samples far from every settlement give an empty history, still without a request. Side B
    // reads its own funding record.
    sample(t - 4 * kHour, 0.9, "ETH");
    tolvek::TabState far = venue_tab(2, "", "", "", "coinw", "ETH", "USDT-FUTURES");
    far.funding_a = tab.funding_a;
    far.funding_b.next_settlement_ms = t;
    far.funding_b.interval_hours = 8;
    add_tab(far);
    engine.state->lock()->find_tab(2)->funding_history_b = {{1, 1}};
    ASSERT_TRUE(history_cycle(2, std::nullopt, ExchangeType::CoinW));
    EXPECT_TRUE(tab_copy(2).funding_history_b.empty());
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(CoinwHistory, WithoutASettlementTimeTheVenueIsAsked) {
    add_tab(venue_tab(1, "coinw", "BTC", "USDT-FUTURES", "", "", ""));
    EXPECT_EQ(tolvek::derive_coinw_funding_history(engine.trade_db, *engine.state, 1, ExchangeType::CoinW, "BTC"),
              std::nullopt);
    ASSERT_TRUE(history_cycle(1, ExchangeType::CoinW, std::nullopt));
    EXPECT_FALSE(venue.requests().empty());
    // Another venue or no database: never derived.
    engine.state->lock()->find_tab(1)->funding_a = FundingInfo{0, kSettle, 8, 0, 0, false};
    EXPECT_EQ(tolvek::derive_coinw_funding_history(engine.trade_db, *engine.state, 1, ExchangeType::Bybit, "BTC"),
              std::nullopt);
    EXPECT_EQ(tolvek::derive_coinw_funding_history(nullptr, *engine.state, 1, ExchangeType::CoinW, "BTC"),
              std::nullopt);
    EXPECT_EQ(tolvek::derive_coinw_funding_history(engine.trade_db, *engine.state, 1, ExchangeType::CoinW, "BTC"),
              std::vector<FundingSettlement>{});
}

TEST_F(FundingPollers, ACycleHeldAcrossARestartWritesNothingAndItsPollerEnds) {
    tolvek::stream::ScopedTiming fast{tolvek::kFundingPollInterval, 50ms};
    tolvek::stream::ScopedTiming fast_history{tolvek::kFundingHistoryPollInterval, 50ms};
    std::atomic<int> premium_calls{0};
    // The first cycle's answer waits until the restart has been made (`released`), however late
    // that comes, and carries the old symbol's rate.
    auto released = std::make_shared<std::atomic<bool>>(false);
    venue.on("GET", "/fapi/v1/fundingInfo", Reply::json("[]"));
    venue.on("GET", "/fapi/v1/openInterest", Reply::json(R"({"code":-1121,"msg":"x"})", 400));
    venue.on("GET", "/fapi/v1/fundingRate", Reply::json("[]"));
    venue.on("GET", "/fapi/v1/premiumIndex", [&premium_calls, released](const RecordedRequest&) {
        if (premium_calls++ == 0) {
            Reply late = Reply::json(R"({"lastFundingRate":"0.0009","markPrice":"1","nextFundingTime":1})");
            late.hold_until = [released] { return released->load(); };
            return late;
        }
        return Reply::json(R"({"lastFundingRate":"0.0001","markPrice":"1","nextFundingTime":1})");
    });
    add_tab(venue_tab(1, "binance_perp", "BTCUSDT", "USDT-FUTURES", "", "", ""));
    spawn(1);
    ASSERT_TRUE(stream_test::wait_until([&] { return premium_calls.load() >= 1; }));
    tolvek::restart_tab_tasks(engine, 1);
    ASSERT_TRUE(stream_test::wait_until([&] { return tab_copy(1).funding_a.rate == 0.0001; }));
    released->store(true);
    // Watch the tab until the old pair has ended: its funding poller ends only after the cycle
    // that got the late answer, so that answer has been dealt with by then. The old rate never
    // shows, not even briefly.
    bool saw_old = false;
    const bool old_pair_ended = stream_test::wait_until([&] {
        if (tab_copy(1).funding_a.rate == 0.0009) saw_old = true;
        return engine.threads->running() == 2;
    });
    EXPECT_TRUE(old_pair_ended);
    EXPECT_FALSE(saw_old);
    EXPECT_EQ(tab_copy(1).funding_a.rate, 0.0001);
    // The new pair runs on.
    EXPECT_EQ(engine.threads->running(), 2u);
}

TEST_F(FundingPollers, AHistoryFetchedAcrossASymbolChangeIsDropped) {
    std::atomic<int> asked{0};
    // Both answers wait until the symbol has changed, however late that comes.
    auto changed = std::make_shared<std::atomic<bool>>(false);
    venue.on("GET", "/fapi/v1/fundingRate", [&asked, changed](const RecordedRequest& r) {
        ++asked;
        Reply late = Reply::json(history_answer(symbol_of(r), 3, 8));
        late.hold_until = [changed] { return changed->load(); };
        return late;
    });
    add_tab(venue_tab(1, "binance_perp", "BTCUSDT", "USDT-FUTURES", "binance_perp", "ETHUSDT", "USDT-FUTURES"));
    const tolvek::net::HttpClient client = tolvek::tab_task_client(true);
    const tolvek::FundingQueries queries = tolvek::engine_funding_queries();
    stream_test::Job<bool> cycle(tolvek::funding_history_poll_cycle(
        engine.state, nullptr, client, queries, 1, 0, ExchangeType::BinancePerp, ExchangeType::BinancePerp));
    ASSERT_TRUE(stream_test::wait_until([&] { return asked.load() == 2; }));
    {
        auto guard = engine.state->lock();
        tolvek::TabState& tab = *guard->find_tab(1);
        tab.symbol_a = "SOLUSDT";
        tolvek::reset_tab_market_data(tab);
    }
    changed->store(true);
    ASSERT_TRUE(cycle.finished());
    EXPECT_TRUE(cycle.done.get());  // the cycle ran; the next one ends the poller
    const auto tab = tab_copy(1);
    EXPECT_TRUE(tab.funding_history_a.empty());
    EXPECT_TRUE(tab.funding_history_b.empty());
    EXPECT_FALSE(tolvek::net::run_local(tolvek::funding_history_poll_cycle(
        engine.state, nullptr, client, queries, 1, 0, ExchangeType::BinancePerp, ExchangeType::BinancePerp)));
}

TEST_F(FundingPollers, TheFundingAndOpenInterestRequestsOfACycleAreInFlightTogether) {
    // Both answers wait until both requests have arrived, and the time-out is an hour: with one
    // request after the other, the cycle would not end within the test's wait.
    tolvek::stream::ScopedTiming timeout{tolvek::kTabTaskRequestTimeout, std::chrono::milliseconds(1h)};
    auto given_up = std::make_shared<std::atomic<bool>>(false);
    serve_binance({{"BTCUSDT", "0.0002", "3"}}, [this, given_up] {
        return given_up->load() || (!venue.requests("/fapi/v1/premiumIndex").empty() &&
                                    !venue.requests("/fapi/v1/openInterest").empty());
    });
    add_tab(venue_tab(1, "binance_perp", "BTCUSDT", "USDT-FUTURES", "", "", ""));
    const tolvek::net::HttpClient client = tolvek::tab_task_client(true);
    // The cycle holds the queries by reference while it runs on the job's thread.
    const tolvek::FundingQueries queries = tolvek::engine_funding_queries();
    stream_test::Job<bool> cycle(
        tolvek::funding_poll_cycle(engine.state, client, queries, 1, 0, ExchangeType::BinancePerp, std::nullopt));
    const bool ended = cycle.finished();
    given_up->store(true);
    ASSERT_TRUE(ended) << "one request waited for the other's answer";
    EXPECT_TRUE(cycle.done.get());
    const auto tab = tab_copy(1);
    EXPECT_EQ(tab.funding_a.rate, 0.0002);
    EXPECT_EQ(tab.book_a.open_interest_qty, 3);
}

TEST_F(FundingPollers, AVenueThatNeverAnswersDelaysTheNextCycleByTheTimeOutOnly) {
    // The next cycle waits for the time-out of the one before and the interval (that the two
    // requests of a cycle share one time-out is the test above).
    constexpr auto kTimeout = 1000ms;
    constexpr auto kInterval = 50ms;
    tolvek::stream::ScopedTiming timeout{tolvek::kTabTaskRequestTimeout, kTimeout};
    tolvek::stream::ScopedTiming fast{tolvek::kFundingPollInterval, kInterval};
    venue.on("GET", "/fapi/v1/premiumIndex", Reply::no_answer());
    venue.on("GET", "/fapi/v1/openInterest", Reply::no_answer());
    add_tab(venue_tab(1, "binance_perp", "BTCUSDT", "USDT-FUTURES", "", "", ""));
    std::stop_source stop;
    const auto started = std::chrono::steady_clock::now();
    stream_test::Job<void> job(tolvek::funding_poller(engine.state, tolvek::engine_funding_queries(), 1, 0,
                                                      ExchangeType::BinancePerp, std::nullopt, stop.get_token()));
    ASSERT_TRUE(stream_test::wait_until([&] { return venue.requests("/fapi/v1/premiumIndex").size() >= 2; }));
    stop.request_stop();
    ASSERT_TRUE(job.finished());
    const auto premium = venue.requests("/fapi/v1/premiumIndex");
    const auto interest = venue.requests("/fapi/v1/openInterest");
    ASSERT_GE(interest.size(), 1u);
    // The first cycle's requests started after `started`, so its time-out and the interval passed
    // before the second cycle could send anything.
    EXPECT_GE(premium[1].arrived - started, kTimeout + kInterval);
}

}  // namespace
