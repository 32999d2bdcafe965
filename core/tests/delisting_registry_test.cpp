#include "delisting/registry.hpp"
#include "delisting/symbol_blocks_dto.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace tolvek;

constexpr std::int64_t kDayMs = 86'400'000;

// ---- The source table ----

TEST(DelistingSources, NineRowsInDisplayOrder) {
    std::vector<std::string_view> keys;
    for (const auto& s : DELISTING_SOURCES) keys.push_back(s.key);
    EXPECT_EQ(keys, (std::vector<std::string_view>{"kucoin", "binance_spot", "binance_perp", "bybit_perp", "bybit_spot",
                                                   "bitget_perp", "bitget_spot", "okx_perp", "hyperliquid_perp"}));
    EXPECT_EQ(DELISTING_SOURCES[2].display_name, "Binance USD-M Perp");
    EXPECT_EQ(DELISTING_SOURCES[6].display_name, "Bitget Spot");
}

struct AppliesCase {
    std::string_view exchange;
    bool spot;
    std::vector<std::string_view> sources;
};

class DelistingSourceSides : public ::testing::TestWithParam<AppliesCase> {};

TEST_P(DelistingSourceSides, ConcernTheExchangeIdsOfTheirProductKind) {
    const auto& c = GetParam();
    std::vector<std::string_view> got;
    for (const auto& s : DELISTING_SOURCES)
        if (s.applies_to(c.exchange, c.spot)) got.push_back(s.key);
    EXPECT_EQ(got, c.sources);
}

INSTANTIATE_TEST_SUITE_P(Table, DelistingSourceSides,
                         ::testing::Values(AppliesCase{"binance_pm", true, {"binance_spot"}},
                                           AppliesCase{"binance_pm", false, {"binance_perp"}},
                                           AppliesCase{"binance_spot", false, {}},
                                           AppliesCase{"kucoin_perp", false, {"kucoin"}},
                                           AppliesCase{"bitget_uta_usdc", false, {"bitget_perp"}},
                                           AppliesCase{"bitget_uta_spot", true, {"bitget_spot"}},
                                           AppliesCase{"bybit", true, {}},  // the check maps a spot side itself
                                           AppliesCase{"Bybit", false, {}}, AppliesCase{"", false, {}}));

// ---- Upsert and titles ----

PendingDelisting entry(std::int64_t id, std::int64_t release) {
    return PendingDelisting{id, "t" + std::to_string(id), "u", release, std::nullopt};
}

TEST(UpsertPendingDelisting, KeepsTheLaterReleaseAndLetsTheLaterCallWinATie) {
    DelistingSymbolMap map;
    upsert_pending_delisting(map, "AUSDT", entry(1, 100));
    EXPECT_EQ(map.at("AUSDT").announcement_id, 1);
    upsert_pending_delisting(map, "AUSDT", entry(2, 99));  // older: ignored
    EXPECT_EQ(map.at("AUSDT").announcement_id, 1);
    upsert_pending_delisting(map, "AUSDT", entry(3, 100));  // same instant: the later call wins
    EXPECT_EQ(map.at("AUSDT"), entry(3, 100));
    upsert_pending_delisting(map, "AUSDT", entry(4, 101));
    EXPECT_EQ(map.at("AUSDT").announcement_id, 4);
    upsert_pending_delisting(map, "BUSDT", entry(5, -7));
    EXPECT_EQ(map.size(), 2u);
}

TEST(DelistingReversalTitle, FindsTheFourWordsInAnyAsciiCaseInsideLongerWords) {
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"KuCoin Will Delist XYZ - Postponed", true},
        {"Delisting of ABC RESCHEDULED", true},
        {"ABC Relisting Notice", true},
        {"Trading resumes for ABC", true},
        {"Postponement of the ABC delisting", true},
        {"KuCoin Will Delist XYZ", false},
        {"Prolonged maintenance", false},
        {"ＰＯＳＴＰＯＮＥ", false},  // only A-Z fold
        {"", false},
    };
    for (const auto& [title, expected] : cases) EXPECT_EQ(is_delisting_reversal_title(title), expected) << title;
}

TEST(ScheduledDelistings, LaterPairOfASymbolWinsAndThePairsMirrorTheMap) {
    const std::vector<DelistingPair> pairs = {{"AUSDT", 300}, {"BUSDT", 100}, {"AUSDT", 200}};
    const DelistingSymbolMap map = scheduled_delisting_map(kBybitPerpDelistingTitle, pairs);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("AUSDT"), (PendingDelisting{0, "Bybit USDT Perp delisting scheduled for AUSDT", "", 200, 200}));
    EXPECT_EQ(scheduled_delisting_pairs(map), (std::vector<DelistingPair>{{"AUSDT", 200}, {"BUSDT", 100}}));
}

// ---- Stored announcements ----

TEST(StoredAnnouncements, KucoinLoadSkipsReversalsEmptyListsAndOldDelistings) {
    const std::int64_t now = 1'750'000'000'000;
    const std::int64_t cutoff = delisting_load_cutoff(now);
    ASSERT_EQ(cutoff, now - kDayMs);
    // Newest release first, ids descending at equal release times (the database's order).
    const std::vector<KucoinDelistingAnnouncement> rows = {
        {9, "KuCoin Will Delist AAA - Postponed", "u9", 900, "", {"AAAUSDTM"}, now},
        {8, "KuCoin Will Delist BBB", "u8", 800, "", {"BBBUSDTM"}, cutoff},
        {7, "KuCoin Will Delist CCC", "u7", 700, "", {"CCCUSDTM"}, cutoff - 1},
        {6, "KuCoin Will Delist DDD", "u6", 600, "", {"DDDUSDTM", "EEEUSDTM"}, std::nullopt},
        {5, "KuCoin Will Delist nothing", "u5", 500, "", {}, now},
        {4, "KuCoin Will Delist DDD again", "u4", 400, "", {"DDDUSDTM"}, now},
        {3, "Tie high id", "u3", 300, "", {"FFFUSDTM"}, now},
        {2, "Tie low id", "u2", 300, "", {"FFFUSDTM"}, now},
    };
    const DelistingSymbolMap map = kucoin_delisting_map(rows, cutoff);
    std::vector<std::string> symbols;
    for (const auto& [s, e] : map) symbols.push_back(s);
    EXPECT_EQ(symbols, (std::vector<std::string>{"BBBUSDTM", "DDDUSDTM", "EEEUSDTM", "FFFUSDTM"}));
    EXPECT_EQ(map.at("BBBUSDTM"), (PendingDelisting{8, "KuCoin Will Delist BBB", "u8", 800, cutoff}));
    EXPECT_EQ(map.at("DDDUSDTM").announcement_id, 6);  // the newer announcement of the symbol
    EXPECT_EQ(map.at("EEEUSDTM").delisting_at_ms, std::nullopt);
    EXPECT_EQ(map.at("FFFUSDTM").announcement_id, 2);  // equal release: the lower id, read later
}

TEST(StoredAnnouncements, BybitSpotEntriesCarryNoIdAndThePublishTime) {
    const std::vector<BybitSpotDelistingAnnouncement> rows = {
        {"Delisting of XYZ", "https://a/1", 500, {"XYZUSDT"}, 9'000},
        {"Trading Resumed: XYZ", "https://a/0", 600, {"XYZUSDT"}, 9'000},
    };
    const DelistingSymbolMap map = bybit_spot_delisting_map(rows, 0);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("XYZUSDT"), (PendingDelisting{0, "Delisting of XYZ", "https://a/1", 500, 9'000}));
}

TEST(StoredAnnouncements, CutoffStopsAtTheSmallestValue) {
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(delisting_load_cutoff(lowest + 5), lowest);
    EXPECT_EQ(delisting_load_cutoff(lowest + kDayMs), lowest);
    EXPECT_EQ(delisting_load_cutoff(0), -kDayMs);
}

// ---- The served form ----

TEST(SymbolBlocksDtoJson, ElevenKeysInOrderWithSetsAsArraysAndNullForNoTime) {
    SymbolBlocks blocks;
    blocks.bybit_prelaunch = {"AUSDT"};
    blocks.binance_blocked = {{"BUSDT", "SETTLING"}};
    blocks.pending_delistings["kucoin"]["XUSDTM"] = PendingDelisting{42, "T", "https://k/1", 5, std::nullopt};
    blocks.binance_percent_price = {"CUSDT", "DUSDT"};
    blocks.bybit_price_limits["EUSDT"] = BybitPriceLimit{0.05, 0.1};  // not served
    blocks.hyperliquid_delisted = {"ZZZ"};                            // not served

    const std::string text = json::write(symbol_blocks_dto(blocks, false, ""));
    EXPECT_EQ(text, R"({"hyperliquid_oi_capped":[],"bybit_prelaunch":["AUSDT"],"bybit_price_limit":[],)"
                    R"("binance_blocked":{"BUSDT":"SETTLING"},"binance_position_risk_control":{},"bitget_blocked":{},)"
                    R"("kucoin_blocked":{},"pending_delistings":{"kucoin":{"XUSDTM":{"announcement_id":42,"title":"T",)"
                    R"("url":"https://k/1","release_time_ms":5,"delisting_at_ms":null}}},)"
                    R"("binance_percent_price":["CUSDT","DUSDT"],"block_announced_delisting":false,)"
                    R"("display_timezone":"Asia/Tokyo"})");
    EXPECT_EQ(symbol_blocks_dto(blocks, true, "Europe/Berlin").display_timezone, "Europe/Berlin");
}

}  // namespace
