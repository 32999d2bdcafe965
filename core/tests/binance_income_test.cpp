#include "base/log.hpp"
#include "binance/income.hpp"
#include "binance_common/rest.hpp"
#include "binance_test_support.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace tolvek;
using nlohmann::json;
using testkit::FakeVenue;
using testkit::Reply;

constexpr std::uint64_t T = 1'700'000'000'000;  // the test clock
constexpr std::uint64_t W = kBinanceTradeWindowMs;
constexpr std::uint64_t DAY = 86'400'000;

TEST(BinanceIncomePieces, ParamsSumsAndIncomePages) {
    EXPECT_EQ(binance_trades_params("BTCUSDT", 1, 2), "symbol=BTCUSDT&startTime=1&endTime=2&limit=1000");
    EXPECT_EQ(binance_income_params("BTCUSDT", 5), "symbol=BTCUSDT&incomeType=FUNDING_FEE&startTime=5&limit=1000");
    EXPECT_EQ(binance_income_params("A B", 5), "symbol=A%20B&incomeType=FUNDING_FEE&startTime=5&limit=1000");

    const std::vector<json> trades = {json::parse(R"({"commission":"0.25","realizedPnl":"-1.5"})"),
                                      json::parse(R"({"commission":0.5,"realizedPnl":"2"})"),
                                      json::parse(R"({"commission":"-0.05"})")};
    EXPECT_EQ(sum_binance_trade_pnl(trades), (std::pair<double, double>{0.2, 0.5}));

    EXPECT_EQ(binance_income_page(json::parse(R"([{"income":"0.5","time":30},{"income":"-0.25","time":"90"},
                                                  {"income":"1","time":20}])")),
              (std::pair<double, std::uint64_t>{1.25, 30}));
    EXPECT_EQ(binance_income_page(json::parse("[]")), (std::pair<double, std::uint64_t>{0, 0}));
    EXPECT_EQ(binance_income_page(json::parse(R"({"income":"3"})")), (std::pair<double, std::uint64_t>{0, 0}));
}

// A scripted account history: the fake venue answers the trades of the asked window (inclusive
// bounds, oldest first as the venue does) and the income entries from the asked start time.
struct History {
    std::mutex mutex;
    std::vector<json> trades;
    std::vector<json> income;
    std::optional<Reply> trades_reply;  // when set, every trades request gets it
};

json trade(const char* side, const char* qty, std::uint64_t time, const char* commission = "0", const char* pnl = "0") {
    return json{{"symbol", "BTCUSDT"},      {"side", side},      {"qty", qty}, {"time", time},
                {"commission", commission}, {"realizedPnl", pnl}};
}

json income(const char* amount, std::uint64_t time) {
    return json{{"income", amount}, {"incomeType", "FUNDING_FEE"}, {"time", time}};
}

class BinanceWalk : public ::testing::Test {
protected:
    void SetUp() override {
        venue.on("GET", "/fapi/v1/userTrades", [h = history](const testkit::RecordedRequest& r) {
            std::lock_guard lock(h->mutex);
            if (h->trades_reply) return *h->trades_reply;
            const auto start = *parse_u64_decimal(*binance_test::param(r.query, "startTime"));
            const auto end = *parse_u64_decimal(*binance_test::param(r.query, "endTime"));
            std::vector<json> window;
            for (const auto& t : h->trades)
                if (t["time"] >= start && t["time"] <= end) window.push_back(t);
            std::sort(window.begin(), window.end(), [](const json& a, const json& b) { return a["time"] < b["time"]; });
            return Reply::json(json(window).dump());
        });
        venue.on("GET", "/fapi/v1/income", [h = history](const testkit::RecordedRequest& r) {
            std::lock_guard lock(h->mutex);
            const auto start = *parse_u64_decimal(*binance_test::param(r.query, "startTime"));
            std::vector<json> page;
            for (const auto& i : h->income)
                if (i["time"] >= start) page.push_back(i);
            return Reply::json(json(page).dump());
        });
    }
    void TearDown() override { net::shutdown_http_transfers(); }

    std::expected<std::map<std::string, double>, std::string> walk(std::vector<IncomePosition> positions) {
        return net::run_local(
            walk_position_trades(BinanceIncomeAccess::usdm(net::HttpClient(), "k", "s"), std::move(positions), cache));
    }
    void script(std::vector<json> trades, std::vector<json> incomes) {
        std::lock_guard lock(history->mutex);
        history->trades = std::move(trades);
        history->income = std::move(incomes);
    }
    // (startTime, endTime) of every trades request, in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& r : venue.requests("/fapi/v1/userTrades"))
            out.emplace_back(*parse_u64_decimal(*binance_test::param(r.query, "startTime")),
                             *parse_u64_decimal(*binance_test::param(r.query, "endTime")));
        return out;
    }
    std::vector<std::uint64_t> income_starts() const {
        std::vector<std::uint64_t> out;
        for (const auto& r : venue.requests("/fapi/v1/income"))
            out.push_back(*parse_u64_decimal(*binance_test::param(r.query, "startTime")));
        return out;
    }

    void expect_entry(const char* side, std::uint64_t open, std::uint64_t last_income, double total, double size) {
        ASSERT_TRUE(cache.contains("BTCUSDT"));
        const auto& e = cache.at("BTCUSDT");
        EXPECT_EQ(e.side, side);
        EXPECT_EQ(e.open_time_ms, open);
        EXPECT_EQ(e.last_income_ms, last_income);
        EXPECT_DOUBLE_EQ(e.realized_total, total);
        EXPECT_EQ(e.size, size);
    }

    testkit::TestClock clock{static_cast<std::int64_t>(T)};
    FakeVenue venue;
    net::endpoints::ScopedOverride base{kBinanceUsdmRestEndpoint, venue.http_url()};
    std::shared_ptr<History> history = std::make_shared<History>();
    PositionIncomeCache cache;
    log::Capture capture;
};

TEST_F(BinanceWalk, FindsAnOpeningTradeThreeWindowsBack) {
    const std::uint64_t open = T - 2 * W - 3 * DAY;
    script({trade("BUY", "0.6", open, "0.3", "0"), trade("SELL", "0.2", T - W - 2 * DAY, "0.05", "1.5"),
            trade("BUY", "0.2", T - W - 1 * DAY, "0.05", "0"), trade("BUY", "0.4", T - DAY, "0.1", "0"),
            trade("BUY", "9", open - DAY)},  // older than the opening trade: never reached
           {income("0.7", open + DAY), income("-0.2", open + 2 * DAY), income("5", open - DAY)});

    auto result = walk({IncomePosition("BTCUSDT", "long", 1.0)});
    ASSERT_TRUE(result) << result.error();
    // realized 1.5 - commission 0.5 + funding 0.5
    EXPECT_DOUBLE_EQ(result->at("BTCUSDT"), 1.5);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {T - W, T}, {T - 2 * W, T - W}, {T - 3 * W, T - 2 * W}};
    EXPECT_EQ(windows(), expected);
    EXPECT_EQ(income_starts(), std::vector<std::uint64_t>{open});
    EXPECT_TRUE(capture.contains(
        log::Level::info,
        fmt::format("Position BTCUSDT open at {}: 4 trades, commission=0.50000000, realizedPnl=1.50000000", open)));
    expect_entry("long", open, open + 2 * DAY, 1.5, 1.0);
}

TEST_F(BinanceWalk, AnEmptyLastWeekDoesNotEndTheWalk) {
    const std::uint64_t open = T - W - 2 * DAY;
    script({trade("SELL", "2.0", open, "0.2", "0")}, {});
    auto result = walk({IncomePosition("BTCUSDT", "short", 2.0)});
    ASSERT_TRUE(result) << result.error();
    EXPECT_DOUBLE_EQ(result->at("BTCUSDT"), -0.2);
    EXPECT_EQ(windows().size(), 2u);
    // No income yet: the newest counted time is the open time.
    EXPECT_EQ(cache.at("BTCUSDT").open_time_ms, open);
    EXPECT_EQ(cache.at("BTCUSDT").last_income_ms, open);
}

TEST_F(BinanceWalk, TheWindowOrderDecidesAndAFlipThroughZeroCounts) {
    struct Case {
        const char* side;
        double size;
        std::vector<json> trades;
        std::uint64_t open;
    };
    const std::vector<Case> cases = {
        // A flip from short 0.5 to long 1.0: the newest trade opened the position.
        {"long", 1.0, {trade("BUY", "1.5", T - 3 * DAY), trade("SELL", "0.5", T - 4 * DAY)}, T - 3 * DAY},
        {"short", 2.0, {trade("BUY", "1", T - 5 * DAY), trade("SELL", "2.0", T - 2 * DAY)}, T - 2 * DAY},
        // The venue lists oldest first; the walk goes newest first.
        {"long", 1.0, {trade("BUY", "0.6", T - 3 * DAY), trade("BUY", "0.4", T - 2 * DAY)}, T - 3 * DAY},
    };
    for (const auto& c : cases) {
        cache.clear();
        script(c.trades, {});
        auto result = walk({IncomePosition("BTCUSDT", c.side, c.size)});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(cache.at("BTCUSDT").open_time_ms, c.open) << c.side << " " << c.size;
    }
}

TEST_F(BinanceWalk, SixMonthsWithoutTheOpeningTradeFallBackToNinetyDays) {
    std::vector<json> trades;
    for (int w = 0; w < 27; ++w) trades.push_back(trade("SELL", "1", T - w * W - DAY, "0.01", "0"));
    script(trades, {});
    auto result = walk({IncomePosition("BTCUSDT", "long", 1.0)});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(windows().size(), 26u);
    EXPECT_EQ(windows().back(), (std::pair<std::uint64_t, std::uint64_t>{T - 26 * W, T - 25 * W}));
    EXPECT_TRUE(capture.contains(
        log::Level::warn, "Could not find position open time for BTCUSDT within 6 months, using 90-day fallback"));
    EXPECT_EQ(cache.at("BTCUSDT").open_time_ms, T - kBinanceOpenTimeFallbackMs);
    EXPECT_NEAR(result->at("BTCUSDT"), -0.26, 1e-12);  // commission of all 26 trades walked
}

TEST_F(BinanceWalk, AnAnswerThatIsNotAnArrayStopsAtThatWindow) {
    {
        std::lock_guard lock(history->mutex);
        history->trades_reply = Reply::json(R"({"unexpected":true})");
    }
    auto result = walk({IncomePosition("BTCUSDT", "long", 1.0)});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(windows().size(), 1u);
    EXPECT_EQ(cache.at("BTCUSDT").open_time_ms, T - W);
}

TEST_F(BinanceWalk, CacheGoesIncrementalThenFullOnGrowthAndOnANewOpenTime) {
    const std::uint64_t open = T - 3 * DAY;
    script({trade("BUY", "1.5", open, "0.1", "0")}, {income("0.3", open + DAY)});
    ASSERT_TRUE(walk({IncomePosition("BTCUSDT", "long", 1.5)}));
    EXPECT_DOUBLE_EQ(cache.at("BTCUSDT").realized_total, 0.2);

    // Same open time, smaller size: incremental from the newest counted income.
    clock.advance(DAY);
    venue.clear_requests();
    script({trade("SELL", "0.5", T - DAY / 2), trade("BUY", "1.5", open, "0.1", "0")},
           {income("0.3", open + DAY), income("0.4", T + DAY / 2)});
    auto second = walk({IncomePosition("BTCUSDT", "long", 1.0)});
    ASSERT_TRUE(second) << second.error();
    EXPECT_DOUBLE_EQ(second->at("BTCUSDT"), 0.6);
    EXPECT_EQ(income_starts(), std::vector<std::uint64_t>{open + DAY + 1});
    expect_entry("long", open, T + DAY / 2, 0.6, 1.0);
    EXPECT_FALSE(capture.contains("full_fetch"));

    // An empty income page leaves the newest counted time alone.
    venue.clear_requests();
    ASSERT_TRUE(walk({IncomePosition("BTCUSDT", "long", 1.0)}));
    EXPECT_EQ(income_starts(), std::vector<std::uint64_t>{T + DAY / 2 + 1});
    EXPECT_EQ(cache.at("BTCUSDT").last_income_ms, T + DAY / 2);

    // The position grew: full fetch from the open time.
    script({trade("BUY", "0.5", T + DAY / 4, "0.05", "0"), trade("SELL", "0.5", T - DAY / 2),
            trade("BUY", "1.5", open, "0.1", "0")},
           {income("0.3", open + DAY), income("0.4", T + DAY / 2)});
    venue.clear_requests();
    auto grown = walk({IncomePosition("BTCUSDT", "long", 1.5)});
    ASSERT_TRUE(grown) << grown.error();
    EXPECT_TRUE(capture.contains(
        log::Level::info,
        "Position size increased (1.000000 -> 1.500000) for BTCUSDT, doing full_fetch to invalidate cache"));
    EXPECT_EQ(income_starts(), std::vector<std::uint64_t>{open});
    EXPECT_DOUBLE_EQ(grown->at("BTCUSDT"), 0.7 - 0.15);

    // Closed and reopened: a new open time rebuilds the total from the new trades and income.
    const std::uint64_t reopen = T + DAY / 3;
    script({trade("BUY", "1.5", reopen, "0.2", "0"), trade("SELL", "1.5", reopen - 1000, "0.1", "3")},
           {income("0.3", open + DAY), income("0.4", T + DAY / 2)});
    venue.clear_requests();
    auto reopened = walk({IncomePosition("BTCUSDT", "long", 1.5)});
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_TRUE(capture.contains(log::Level::info,
                                 fmt::format("Position open_time changed ({} -> {}) for BTCUSDT, doing full_fetch "
                                             "(likely close-then-reopen)",
                                             open, reopen)));
    EXPECT_EQ(income_starts(), std::vector<std::uint64_t>{reopen});
    EXPECT_DOUBLE_EQ(reopened->at("BTCUSDT"), 0.4 - 0.2);

    // The other side makes a new entry without a log line; a vanished symbol loses its entry.
    capture.clear();
    script({trade("SELL", "2", T, "0", "0"), trade("BUY", "1", T - DAY)}, {});
    ASSERT_TRUE(walk({IncomePosition("BTCUSDT", "short", 2.0)}));
    EXPECT_EQ(cache.at("BTCUSDT").side, "short");
    EXPECT_FALSE(capture.contains("full_fetch"));
    ASSERT_TRUE(walk({}));
    EXPECT_TRUE(cache.empty());
}

TEST_F(BinanceWalk, AFailedTradesReadFallsBackWithoutReplacingACachedOpenTime) {
    {
        std::lock_guard lock(history->mutex);
        history->trades_reply = Reply::json(R"({"code":-1003,"msg":"Too many requests"})", 429);
        history->income = {income("0.5", T - DAY)};
    }
    auto first = walk({IncomePosition("BTCUSDT", "long", 1.0)});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(windows().size(), 1u);
    EXPECT_TRUE(capture.contains(log::Level::warn,
                                 "Failed to walk position trades for BTCUSDT: Binance API error: code=-1003 msg=Too "
                                 "many requests"));
    EXPECT_EQ(cache.at("BTCUSDT").open_time_ms, T - kBinanceOpenTimeFallbackMs);
    EXPECT_DOUBLE_EQ(first->at("BTCUSDT"), 0.5);

    // An hour later the stand-in time has moved, but the cached one stays and the fetch is
    // incremental.
    clock.advance(3'600'000);
    venue.clear_requests();
    capture.clear();
    auto second = walk({IncomePosition("BTCUSDT", "long", 1.0)});
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(capture.contains("open_time changed"));
    EXPECT_EQ(cache.at("BTCUSDT").open_time_ms, T - kBinanceOpenTimeFallbackMs);
    EXPECT_EQ(income_starts(), std::vector<std::uint64_t>{T - DAY + 1});
    EXPECT_DOUBLE_EQ(second->at("BTCUSDT"), 0.5);

    // Once the history answers again, the real open time replaces the stand-in.
    {
        std::lock_guard lock(history->mutex);
        history->trades_reply.reset();
        history->trades = {trade("BUY", "1", T - 2 * DAY)};
    }
    ASSERT_TRUE(walk({IncomePosition("BTCUSDT", "long", 1.0)}));
    EXPECT_EQ(cache.at("BTCUSDT").open_time_ms, T - 2 * DAY);
    EXPECT_TRUE(capture.contains("open_time changed"));
}

TEST_F(BinanceWalk, AFailedIncomeReadEndsTheCallAndKeepsEarlierUpdates) {
    script({trade("BUY", "1", T - DAY), trade("SELL", "2", T - 2 * DAY)}, {});
    venue.on("GET", "/fapi/v1/income", [](const testkit::RecordedRequest& r) {
        if (binance_test::param(r.query, "symbol") == "ETHUSDT")
            return Reply::json(R"({"code":-1021,"msg":"Timestamp outside recvWindow"})", 400);
        return Reply::json("[]");
    });
    auto result = walk({IncomePosition("BTCUSDT", "long", 1.0), IncomePosition("ETHUSDT", "short", 2.0),
                        IncomePosition("SOLUSDT", "long", 1.0)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Binance API error: code=-1021 msg=Timestamp outside recvWindow");
    EXPECT_TRUE(cache.contains("BTCUSDT"));
    EXPECT_FALSE(cache.contains("ETHUSDT"));
    EXPECT_FALSE(cache.contains("SOLUSDT"));
    for (const auto& r : venue.requests()) EXPECT_NE(binance_test::param(r.query, "symbol"), "SOLUSDT");
}

}  // namespace
