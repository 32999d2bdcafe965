// The premium-index, realtime funding and market-status routes on the real executable.
#include "process_fixture.hpp"

#include "base/clock.hpp"
#include "trade_db/trade_db.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

using namespace server_test;
using testkit::RecordedRequest;
using testkit::Reply;

// Runs the real server against a seeded trade database and a local venue, then reads several
// market routes over HTTP. The stored funding sample and the venue's premium klines must both be
// in place before the server starts, because the history answer draws on them. The remaining
// requests need no seeding and check fixed answers, including how a bad interval is handled.
TEST_F(ServerProcess, PremiumAndMarketStatusRoutesAnswerOnTheRealServer) {
    // A sample of ten minutes ago, due to settle in two hours on an eight-hour interval.
    const std::int64_t now = static_cast<std::int64_t>(tolvek::now_ms());
    const std::int64_t t0 = now - 600'000;
    {
        // The handle goes out of scope at the end of this block, so the row is written and the
        // database released before the server opens the same file.
        auto db = tolvek::TradeDb::open(install / "trades.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->insert_fr_realtime("bybit", "BTCUSDT", t0, 0.0001, now + 7'200'000, 8));
    }
    venue.on("GET", "/v5/market/premium-index-price-kline", [](const RecordedRequest& r) {
        // stoll stops at the first non-digit, so the next & ends the number.
        const auto value = [&](const char* key) {
            const auto at = r.query.find(std::string(key) + "=");
            return std::stoll(r.query.substr(at + std::string(key).size() + 1));
        };
        std::string rows;
        // Rows run newest first on whole minutes, both ends included: start 60000 and end 150000
        // give 120000, then 60000.
        for (std::int64_t t = value("end") / 60'000 * 60'000; t >= value("start"); t -= 60'000)
            rows += fmt::format("{}[\"{}\",\"0\",\"0\",\"0\",\"0.001\"]", rows.empty() ? "" : ",", t);
        return Reply::json(fmt::format(R"({{"retCode":0,"result":{{"list":[{}]}}}})", rows));
    });
    start();
    ASSERT_TRUE(serving()) << out() << err();

    auto limits = send(HttpMethod::Get, "/api/ratelimit");
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->body, R"({"binance":[],"bitget":[],"bybit":[],"grvt":[],"kucoin":[]})");

    auto history = send(HttpMethod::Get, "/api/fr-realtime-history?exchange=bybit&symbol=BTCUSDT");
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(history->status, 200);
    const auto rows = nlohmann::json::parse(history->body);
    ASSERT_EQ(rows.size(), 1u) << history->body;
    // Neither the stored rate 0.0001 nor the kline's 0.001 would pass, so the value has to be
    // computed.
    EXPECT_NEAR(rows[0]["theoretical_fr"].get<double>(), 0.0005, 1e-15);

    auto algo = send(HttpMethod::Get, "/api/kucoin-new-algo-list");
    ASSERT_TRUE(algo.has_value());
    EXPECT_EQ(nlohmann::json::parse(algo->body)["phase2"].size(), 140u);

    auto status = send(HttpMethod::Get, "/api/coin-status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, "{}");

    // Zero is a valid number and is answered as interval 1, while the non-numeric abc below gets a
    // 400.
    auto coinw = send(HttpMethod::Get, "/api/coinw-premium-index-kline?symbol=BTC&interval_hours=0");
    ASSERT_TRUE(coinw.has_value());
    EXPECT_EQ(coinw->status, 200);
    EXPECT_EQ(nlohmann::json::parse(coinw->body)["interval_hours"], 1);

    auto refused = send(HttpMethod::Get, "/api/okx-premium-index-kline?symbol=X&interval_hours=abc");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
}

}  // namespace
