#include "hyperliquid/symbol_info.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using tolvek::HyperliquidSymbolInfo;
using tolvek::HyperliquidSymbolInfoMap;

TEST(HyperliquidSymbolInfo, OpenInterestCapReplies) {
    struct Row {
        const char* reply;
        std::optional<std::set<std::string>> coins;  // none: the error
    };
    const std::vector<Row> rows = {
        {R"(["BTC",5,"ETH","BTC"])", std::set<std::string>{"BTC", "ETH"}},
        {R"([])", std::set<std::string>{}},
        {R"([null,true,["SOL"],{"name":"SOL"},"kPEPE"])", std::set<std::string>{"kPEPE"}},
        {R"({})", std::nullopt},
        {R"("BTC")", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& row : rows) {
        auto coins = tolvek::parse_hyperliquid_oi_capped(json::parse(row.reply));
        if (row.coins) {
            ASSERT_TRUE(coins) << row.reply;
            EXPECT_EQ(*coins, *row.coins) << row.reply;
        } else {
            ASSERT_FALSE(coins) << row.reply;
            EXPECT_EQ(coins.error(), "perpsAtOpenInterestCap: expected array");
        }
    }
}

TEST(HyperliquidSymbolInfo, UniverseEntries) {
    struct Row {
        const char* entry;
        std::optional<HyperliquidSymbolInfo> info;  // none: no entry for "SOL"
    };
    const std::vector<Row> rows = {
        {R"({"name":"SOL","maxLeverage":20,"onlyIsolated":true})", HyperliquidSymbolInfo{20, true}},
        {R"({"name":"SOL","onlyIsolated":false})", HyperliquidSymbolInfo{50, false}},
        {R"({"name":"SOL","maxLeverage":0})", HyperliquidSymbolInfo{0, false}},
        {R"({"name":"SOL","maxLeverage":4294967295})", HyperliquidSymbolInfo{4294967295u, false}},
        // Not a whole non-negative number that fits: the default.
        {R"({"name":"SOL","maxLeverage":20.5})", HyperliquidSymbolInfo{50, false}},
        {R"({"name":"SOL","maxLeverage":20.0})", HyperliquidSymbolInfo{50, false}},
        {R"({"name":"SOL","maxLeverage":-3})", HyperliquidSymbolInfo{50, false}},
        {R"({"name":"SOL","maxLeverage":4294967296})", HyperliquidSymbolInfo{50, false}},
        {R"({"name":"SOL","maxLeverage":"20"})", HyperliquidSymbolInfo{50, false}},
        // Only the JSON value true counts.
        {R"({"name":"SOL","maxLeverage":3,"onlyIsolated":"true"})", HyperliquidSymbolInfo{3, false}},
        {R"({"name":"SOL","maxLeverage":3,"onlyIsolated":1})", HyperliquidSymbolInfo{3, false}},
        {R"({"name":"SOL","onlyIsolated":true,"isDelisted":true})", std::nullopt},
        {R"({"name":"SOL","onlyIsolated":true,"isDelisted":"true"})", HyperliquidSymbolInfo{50, true}},
        {R"({"name":"SOL","isDelisted":false})", HyperliquidSymbolInfo{50, false}},
    };
    for (const auto& row : rows) {
        json meta = {{"universe", json::array({json::parse(row.entry), {{"name", "BTC"}, {"maxLeverage", 40}}})}};
        auto info = tolvek::parse_hyperliquid_symbol_info(meta);
        ASSERT_TRUE(info) << info.error();
        HyperliquidSymbolInfoMap expected = {{"BTC", {40, false}}};
        if (row.info) expected.emplace("SOL", *row.info);
        EXPECT_EQ(*info, expected) << row.entry;
    }
}

TEST(HyperliquidSymbolInfo, MalformedEntriesDuplicatesAndMissingUniverse) {
    const json meta = json::parse(R"({"universe":[
        {"name":"ETH","onlyIsolated":true,"maxLeverage":10},
        {"name":7,"onlyIsolated":true},
        {"onlyIsolated":true},
        "DOGE",
        {"name":"ETH","maxLeverage":25}]})");
    auto info = tolvek::parse_hyperliquid_symbol_info(meta);
    ASSERT_TRUE(info) << info.error();
    // The later ETH replaces the earlier one as a whole.
    EXPECT_EQ(*info, (HyperliquidSymbolInfoMap{{"ETH", {25, false}}}));

    auto empty = tolvek::parse_hyperliquid_symbol_info(json::parse(R"({"universe":[]})"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    for (const char* bad : {R"({})", R"({"universe":{}})", R"([{"universe":[]}])", R"({"universe":null})"}) {
        auto result = tolvek::parse_hyperliquid_symbol_info(json::parse(bad));
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(), "Hyperliquid: no universe in meta");
    }
}

}  // namespace
