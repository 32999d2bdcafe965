#include "hyperliquid/format.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using nlohmann::json;

struct PriceCase {
    double price;
    std::optional<std::uint32_t> max_decimals;
    const char* text;
};
void PrintTo(const PriceCase& c, std::ostream* os) {
    *os << c.price << " -> " << c.text;
}

class HyperliquidPrice : public ::testing::TestWithParam<PriceCase> {};

TEST_P(HyperliquidPrice, FiveSignificantFiguresWithoutTrailingZeros) {
    const auto& c = GetParam();
    const std::string got = c.max_decimals ? tolvek::format_hyperliquid_price(c.price, *c.max_decimals)
                                           : tolvek::format_hyperliquid_price(c.price);
    EXPECT_EQ(got, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HyperliquidPrice,
    ::testing::Values(PriceCase{2.43456789, std::nullopt, "2.4346"}, PriceCase{0.0123456789, std::nullopt, "0.012346"},
                      PriceCase{0.00012345678, std::nullopt, "0.00012346"}, PriceCase{97250.4, std::nullopt, "97250"},
                      PriceCase{123456.7, std::nullopt, "123457"}, PriceCase{127160.401, std::nullopt, "127160"},
                      PriceCase{1.5, std::nullopt, "1.5"}, PriceCase{0.97, std::nullopt, "0.97"},
                      // The rounding adds a digit; the zeros it leaves are dropped.
                      PriceCase{9.99996, std::nullopt, "10"}, PriceCase{46000.0, std::nullopt, "46000"},
                      PriceCase{100000.0, std::nullopt, "100000"}, PriceCase{0.0, std::nullopt, "0"},
                      PriceCase{-2.43456789, std::nullopt, "-2.4346"},
                      // The venue's decimal limit applies after the five figures.
                      PriceCase{0.00013332, 6, "0.000133"}, PriceCase{2.43456789, 3, "2.435"},
                      PriceCase{12.3456, 1, "12.3"}, PriceCase{12.3456, 0, "12"}, PriceCase{97250.4, 1, "97250"},
                      PriceCase{1.5, 4, "1.5"},
                      // The second rounding works from the five-figure value's binary double, as the venue's own
                      // clients do: 0.0012345 is stored just below the tie.
                      PriceCase{0.0012345, 6, "0.001234"}, PriceCase{0.0000001, 2, "0"}));

TEST(HyperliquidPrice, DecimalLimitBySizeDecimals) {
    EXPECT_EQ(tolvek::hyperliquid_max_price_decimals(0, false), 6u);
    EXPECT_EQ(tolvek::hyperliquid_max_price_decimals(5, false), 1u);
    EXPECT_EQ(tolvek::hyperliquid_max_price_decimals(7, false), 0u);
    EXPECT_EQ(tolvek::hyperliquid_max_price_decimals(2, true), 6u);
    EXPECT_EQ(tolvek::hyperliquid_max_price_decimals(8, true), 0u);
}

TEST(HyperliquidSize, FixedDecimalsRoundedToEvenWithoutTrailingZeros) {
    struct Row {
        double size;
        std::uint32_t decimals;
        const char* text;
    };
    for (const Row& r :
         {Row{13.2, 2, "13.2"}, Row{150, 0, "150"}, Row{100, 2, "100"}, Row{2.5, 0, "2"}, Row{3.5, 0, "4"},
          Row{0.125, 2, "0.12"}, Row{10.0, 4, "10"}, Row{0.0123456, 3, "0.012"}, Row{1.0, 0, "1"}, Row{0.001, 2, "0"},
          Row{0.1, 70000, "0.1000000000000000055511151231257827021181583404541015625"}}) {
        EXPECT_EQ(tolvek::format_hyperliquid_size(r.size, r.decimals), r.text) << r.size << " @" << r.decimals;
    }
}

TEST(HyperliquidPerpLookup, FirstEntryByExactNameDecides) {
    const json universe = json::parse(R"([
        {"name":"BTC","szDecimals":5},
        {"name":"ETH"},
        {"name":"ETH","szDecimals":4},
        {"name":"SOL","szDecimals":"2"},
        {"name":"XRP","szDecimals":-1},
        {"name":"DOGE","szDecimals":1.0},
        {"nam":"AVAX","szDecimals":3},
        "junk"
    ])");
    EXPECT_EQ(tolvek::hyperliquid_asset_index(universe, "BTC"), 0u);
    EXPECT_EQ(tolvek::hyperliquid_sz_decimals(universe, "BTC"), 5u);
    EXPECT_EQ(tolvek::hyperliquid_asset_index(universe, "ETH"), 1u);
    EXPECT_EQ(tolvek::hyperliquid_sz_decimals(universe, "ETH"), std::nullopt);
    EXPECT_EQ(tolvek::hyperliquid_asset_index(universe, "btc"), std::nullopt);
    for (const char* coin : {"SOL", "XRP", "DOGE"}) {
        EXPECT_TRUE(tolvek::hyperliquid_asset_index(universe, coin).has_value()) << coin;
        EXPECT_EQ(tolvek::hyperliquid_sz_decimals(universe, coin), std::nullopt) << coin;
    }
    EXPECT_EQ(tolvek::hyperliquid_asset_index(universe, "AVAX"), std::nullopt);
    EXPECT_EQ(tolvek::hyperliquid_asset_index(json::object(), "BTC"), std::nullopt);
}

// Tokens: 0 USDC, 1 PURR, 2 UBTC, 3 HYPE (no decimals), 4 BTC-less token; pairs quoted in USDC unless noted.
const json kSpotMeta = json::parse(R"({
    "tokens": [
        {"name":"USDC","szDecimals":8},
        {"name":"PURR","szDecimals":0},
        {"name":"UBTC","szDecimals":5},
        {"name":"HYPE"},
        {"name":"ETH","szDecimals":4},
        {"name":"UETH","szDecimals":3}
    ],
    "universe": [
        {"name":"PURR/USDC","tokens":[1,0]},
        {"name":"@7","tokens":[3,1]},
        {"name":"@8","tokens":[3]},
        {"name":"@107","tokens":[3,0]},
        {"name":"@142","tokens":[2,0]},
        {"name":"@x9","tokens":[4,0]}
    ]
})");

TEST(HyperliquidSpotLookup, PairNumbersAssetIdsAndCoins) {
    struct Row {
        const char* coin;
        std::optional<std::uint64_t> asset;
        std::optional<std::string> spot_coin;
        std::optional<std::uint32_t> decimals;
    };
    for (const Row& r : {
             // A pair whose name does not begin with "@" is numbered by its position.
             Row{"PURR", 10000, "@0", 0},
             // Pairs quoted in another token or with one token are skipped.
             Row{"HYPE", 10107, "@107", std::nullopt},
             // Found as UBTC.
             Row{"BTC", 10142, "@142", 5},
             // "@x9" does not parse: its position 5 counts. ETH is found under its own name first.
             Row{"ETH", 10005, "@5", 4},
             Row{"SOL", std::nullopt, std::nullopt, std::nullopt},
             Row{"purr", std::nullopt, std::nullopt, std::nullopt},
         }) {
        EXPECT_EQ(tolvek::hyperliquid_spot_asset_id(kSpotMeta, r.coin), r.asset) << r.coin;
        EXPECT_EQ(tolvek::hyperliquid_spot_coin(kSpotMeta, r.coin), r.spot_coin) << r.coin;
        EXPECT_EQ(tolvek::hyperliquid_spot_sz_decimals(kSpotMeta, r.coin), r.decimals) << r.coin;
    }
    EXPECT_EQ(tolvek::resolve_hyperliquid_spot_token(kSpotMeta["tokens"], "BTC"), std::optional<std::string>("UBTC"));
    EXPECT_EQ(tolvek::hyperliquid_spot_token_index(kSpotMeta, "ETH"), 4u);
    EXPECT_EQ(tolvek::find_hyperliquid_spot_pair(kSpotMeta["universe"], 3),
              (std::optional<std::pair<std::size_t, std::string>>({3, "@107"})));
    EXPECT_EQ(tolvek::hyperliquid_spot_pair_number("@", 4), 4u);
    EXPECT_EQ(tolvek::hyperliquid_spot_pair_number("@12a", 4), 4u);
}

TEST(HyperliquidSpotLookup, MissingUniverseOrTokensGiveNone) {
    json no_universe = kSpotMeta;
    no_universe.erase("universe");
    EXPECT_EQ(tolvek::hyperliquid_spot_asset_id(no_universe, "PURR"), std::nullopt);
    EXPECT_EQ(tolvek::hyperliquid_spot_coin(no_universe, "PURR"), std::nullopt);
    EXPECT_EQ(tolvek::hyperliquid_spot_sz_decimals(no_universe, "PURR"), 0u);
    json no_tokens = kSpotMeta;
    no_tokens["tokens"] = "none";
    EXPECT_EQ(tolvek::hyperliquid_spot_asset_id(no_tokens, "PURR"), std::nullopt);
    EXPECT_EQ(tolvek::hyperliquid_spot_sz_decimals(no_tokens, "PURR"), std::nullopt);
    // A pair without a name still counts, numbered by its position.
    const json unnamed =
        json::parse(R"({"tokens":[{"name":"USDC"},{"name":"PURR"}],"universe":[{"tokens":[0,0]},{"tokens":[1,0]}]})");
    EXPECT_EQ(tolvek::hyperliquid_spot_coin(unnamed, "PURR"), std::optional<std::string>("@1"));
}

}  // namespace
