#include "engine/delisting_load.hpp"

#include "base/log.hpp"
#include "delisting/symbol_blocks_dto.hpp"
#include "json/record.hpp"
#include "sqlite/sqlite.hpp"
#include "testkit/env.hpp"
#include "trade_db/trade_db.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace tolvek;

constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::int64_t kDayMs = 86'400'000;

class DelistingLoad : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TradeDb::open(dir / "trades.db");
        ASSERT_TRUE(opened) << opened.error();
        engine.trade_db = std::make_shared<TradeDb>(std::move(*opened));
    }

    DelistingRegistry registry() { return engine.state->lock()->pending_delistings; }

    testkit::TempDir dir;
    testkit::TestClock clock{kNow};
    Engine engine;
};

TEST_F(DelistingLoad, OldTableRowsLoadWithTheSynthesizedEntry) {
    const std::int64_t year_ago = kNow - 365 * kDayMs;
    ASSERT_TRUE(engine.trade_db->replace_bybit_perp_delistings({{"XYZUSDT", year_ago}}));
    log::Capture capture;
    load_pending_delistings(engine);

    EXPECT_TRUE(capture.contains(log::Level::info, "Loaded Bybit Perp pending delistings from DB: 1"));
    EXPECT_TRUE(capture.contains(log::Level::info, "Loaded Binance Spot pending delistings from DB: 0"));
    const auto reg = registry();
    ASSERT_TRUE(reg.contains("bybit_perp"));
    const std::string served = json::write(reg.at("bybit_perp").at("XYZUSDT"));
    EXPECT_EQ(served, fmt::format(R"({{"announcement_id":0,"title":"Bybit USDT Perp delisting scheduled for XYZUSDT",)"
                                  R"("url":"","release_time_ms":{0},"delisting_at_ms":{0}}})",
                                  year_ago));
    // Eight sources are loaded, empty ones as empty maps; the Hyperliquid votes live in memory only.
    EXPECT_EQ(reg.size(), 8u);
    EXPECT_TRUE(reg.at("okx_perp").empty());
    EXPECT_FALSE(reg.contains("hyperliquid_perp"));

    const auto dto = nlohmann::ordered_json::parse(json::write(symbol_blocks_dto(*engine.state->lock(), true, "")));
    std::vector<std::string> keys;
    for (const auto& item : dto.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"hyperliquid_oi_capped", "bybit_prelaunch", "bybit_price_limit",
                                              "binance_blocked", "binance_position_risk_control", "bitget_blocked",
                                              "kucoin_blocked", "pending_delistings", "binance_percent_price",
                                              "block_announced_delisting", "display_timezone"}));
    EXPECT_FALSE(dto["pending_delistings"].contains("hyperliquid_perp"));
    EXPECT_EQ(dto["display_timezone"], "Asia/Tokyo");
}

TEST_F(DelistingLoad, KucoinAnnouncementsFollowTheReversalAndAgeRules) {
    const std::int64_t cutoff = kNow - kDayMs;
    const std::vector<KucoinDelistingAnnouncement> stored = {
        {11, "KuCoin Will Delist AAA - Postponed", "u11", kNow - 1, "", {"AAAUSDTM"}, kNow + kDayMs},
        {12, "KuCoin Will Delist BBB", "u12", kNow - 2, "", {"BBBUSDTM"}, cutoff},
        {13, "KuCoin Will Delist CCC", "u13", kNow - 3, "", {"CCCUSDTM"}, cutoff - 1},
        {14, "KuCoin Will Delist DDD", "u14", kNow - 4, "", {"DDDUSDTM"}, std::nullopt},
    };
    for (const auto& a : stored) ASSERT_TRUE(engine.trade_db->insert_kucoin_delisting_announcement(a));
    log::Capture capture;
    load_pending_delistings(engine);

    EXPECT_TRUE(capture.contains(log::Level::info, "Loaded KuCoin pending delistings from DB: 2"));
    const auto kucoin = registry().at("kucoin");
    ASSERT_EQ(kucoin.size(), 2u);
    EXPECT_EQ(kucoin.at("BBBUSDTM"), (PendingDelisting{12, "KuCoin Will Delist BBB", "u12", kNow - 2, cutoff}));
    EXPECT_EQ(json::write(kucoin.at("DDDUSDTM")),
              fmt::format(R"({{"announcement_id":14,"title":"KuCoin Will Delist DDD","url":"u14",)"
                          R"("release_time_ms":{},"delisting_at_ms":null}})",
                          kNow - 4));
}

TEST_F(DelistingLoad, AFailingSourceIsLoggedAndTheOthersStillLoad) {
    ASSERT_TRUE(engine.trade_db->replace_okx_perp_delistings({{"BTC-USDT-SWAP", kNow}}));
    {
        auto raw = sqlite::Database::open((dir / "trades.db").string());
        ASSERT_TRUE(raw) << raw.error();
        ASSERT_TRUE(raw->exec("DROP TABLE bybit_perp_delisting_announcements"));
    }
    {
        auto guard = engine.state->lock();
        guard->pending_delistings["bybit_perp"]["OLDUSDT"] = PendingDelisting{};
    }
    log::Capture capture;
    load_pending_delistings(engine);

    constexpr std::string_view failure = "Failed to load Bybit Perp delisting announcements from DB: ";
    std::size_t failures = 0;
    for (const auto& r : capture.records())
        if (r.level == log::Level::warn && r.text.starts_with(failure) && r.text.size() > failure.size()) ++failures;
    EXPECT_EQ(failures, 1u);  // with the database's error text
    EXPECT_FALSE(capture.contains("Loaded Bybit Perp"));
    EXPECT_TRUE(capture.contains(log::Level::info, "Loaded OKX Perp pending delistings from DB: 1"));
    EXPECT_TRUE(capture.contains(log::Level::info, "Loaded Bybit Spot pending delistings from DB: 0"));
    const auto reg = registry();
    EXPECT_EQ(reg.size(), 8u);
    EXPECT_EQ(reg.at("bybit_perp").count("OLDUSDT"), 1u);  // left as it was
    EXPECT_EQ(reg.at("okx_perp").at("BTC-USDT-SWAP").title, "OKX Perp delisting scheduled for BTC-USDT-SWAP");
}

TEST(DelistingLoadWithoutDatabase, LoadsAndLogsNothing) {
    Engine engine;
    log::Capture capture;
    load_pending_delistings(engine);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(engine.state->lock()->pending_delistings.empty());
}

}  // namespace
