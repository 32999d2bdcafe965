#include "exchange/exchange.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <unordered_map>

namespace tolvek {
// Lets gtest print venues in failure messages.
void PrintTo(ExchangeType venue, std::ostream* os) {
    *os << venue.debug_name();
}
}  // namespace tolvek

namespace {

using tolvek::ExchangeType;

struct VenueRow {
    ExchangeType venue;
    const char* id;
    const char* display;
    const char* debug;
};

const VenueRow kVenueTable[] = {
    {ExchangeType::Grvt, "grvt", "Grvt", "Grvt"},
    {ExchangeType::Bitget, "bitget", "Bitget", "Bitget"},
    {ExchangeType::BitgetUta, "bitget_uta", "Bitget UTA", "BitgetUta"},
    {ExchangeType::Bybit, "bybit", "Bybit", "Bybit"},
    {ExchangeType::BinancePerp, "binance_perp", "Binance Perp", "BinancePerp"},
    {ExchangeType::BinanceSpot, "binance_spot", "Binance Spot", "BinanceSpot"},
    {ExchangeType::BitoPro, "bitopro", "BitoPro", "BitoPro"},
    {ExchangeType::Bitbank, "bitbank", "bitbank", "Bitbank"},
    {ExchangeType::Hyperliquid, "hyperliquid", "Hyperliquid", "Hyperliquid"},
    {ExchangeType::Okx, "okx", "OKX", "Okx"},
    {ExchangeType::KucoinPerp, "kucoin_perp", "KuCoin Classic Perp", "KucoinPerp"},
    {ExchangeType::BinanceJapan, "binance_japan", "Binance Japan", "BinanceJapan"},
    {ExchangeType::BinancePm, "binance_pm", "Binance PM", "BinancePm"},
    {ExchangeType::CoinW, "coinw", "CoinW", "CoinW"},
    {ExchangeType::BingX, "bingx", "BingX", "BingX"},
};

TEST(ExchangeType, EveryVariantInOrderWithItsIdDisplayAndDebugName) {
    ASSERT_EQ(std::size(kVenueTable), tolvek::all_exchange_types.size());
    for (std::size_t i = 0; i < std::size(kVenueTable); ++i) {
        const auto& row = kVenueTable[i];
        EXPECT_EQ(tolvek::all_exchange_types[i], row.venue) << row.id;
        EXPECT_EQ(row.venue.index(), i) << row.id;
        EXPECT_EQ(row.venue.as_str(), row.id);
        EXPECT_EQ(row.venue.display_name(), row.display);
        EXPECT_EQ(row.venue.debug_name(), row.debug);
        // Parsing the printed id gives the variant back.
        auto parsed = ExchangeType::from_id(row.venue.as_str());
        ASSERT_TRUE(parsed.has_value()) << row.id;
        EXPECT_EQ(*parsed, row.venue);
    }
}

struct FromIdCase {
    const char* text;
    std::optional<ExchangeType> expected;
};

class FromId : public ::testing::TestWithParam<FromIdCase> {};

TEST_P(FromId, ParsesIdsAndAliasesExactly) {
    const auto& c = GetParam();
    EXPECT_EQ(ExchangeType::from_id(c.text), c.expected) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(Ids, FromId,
                         ::testing::Values(FromIdCase{"binance", ExchangeType::BinancePerp},
                                           FromIdCase{"bybit_spot", ExchangeType::Bybit},
                                           FromIdCase{"bitget_uta_spot", ExchangeType::BitgetUta},
                                           FromIdCase{"bitget_uta_usdc", ExchangeType::BitgetUta},
                                           FromIdCase{"hyperliquid_spot", ExchangeType::Hyperliquid},
                                           FromIdCase{"kucoin", ExchangeType::KucoinPerp},
                                           FromIdCase{"kucoin_perp", ExchangeType::KucoinPerp},
                                           // Display names, other letter cases, blanks and the empty text give none.
                                           FromIdCase{"Bybit", std::nullopt}, FromIdCase{"OKX", std::nullopt},
                                           FromIdCase{"BINANCE_PERP", std::nullopt}, FromIdCase{" okx", std::nullopt},
                                           FromIdCase{"okx ", std::nullopt}, FromIdCase{"", std::nullopt},
                                           FromIdCase{"binance_futures", std::nullopt},
                                           FromIdCase{"KuCoin Classic Perp", std::nullopt}));

TEST(ExchangeType, AnAliasPrintsAsItsVenueId) {
    EXPECT_EQ(ExchangeType::from_id("binance")->as_str(), "binance_perp");
    EXPECT_EQ(ExchangeType::Okx.display_name(), "OKX");
}

TEST(ExchangeType, WorksInSwitchesAndAsMapKeys) {
    auto classify = [](ExchangeType venue) {
        switch (venue) {
            case ExchangeType::Okx:
                return 1;
            case ExchangeType::BingX:
                return 2;
            default:
                return 0;
        }
    };
    EXPECT_EQ(classify(ExchangeType::Okx), 1);
    EXPECT_EQ(classify(*ExchangeType::from_id("bingx")), 2);
    EXPECT_EQ(classify(ExchangeType::Grvt), 0);

    std::map<std::pair<ExchangeType, bool>, int> ordered;
    std::unordered_map<ExchangeType, int> hashed;
    for (auto venue : tolvek::all_exchange_types) {
        ordered[{venue, false}] = static_cast<int>(venue.index());
        ordered[{venue, true}] = -1;
        hashed[venue] = static_cast<int>(venue.index());
    }
    EXPECT_EQ(ordered.size(), 30u);
    EXPECT_EQ(hashed.size(), 15u);
    EXPECT_EQ(ordered.begin()->first.first, ExchangeType::Grvt);
    EXPECT_EQ((ordered[{ExchangeType::Bybit, false}]), 3);
    EXPECT_NE(ExchangeType::Bybit, ExchangeType::Bitget);
    EXPECT_LT(ExchangeType::Grvt, ExchangeType::BingX);
}

struct TokenCase {
    ExchangeType venue;
    const char* symbol;
    const char* token;
};

class TokenFromSymbol : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenFromSymbol, FollowsTheVenueRule) {
    const auto& c = GetParam();
    EXPECT_EQ(tolvek::token_from_symbol(c.venue, c.symbol), c.token) << c.venue.debug_name() << " " << c.symbol;
}

INSTANTIATE_TEST_SUITE_P(
    Venues, TokenFromSymbol,
    ::testing::Values(
        TokenCase{ExchangeType::Grvt, "BTC_USDT_Perp", "BTC"}, TokenCase{ExchangeType::Grvt, "BTCUSDT", "BTCUSDT"},
        TokenCase{ExchangeType::BitoPro, "btc_twd", "BTC"}, TokenCase{ExchangeType::Bitbank, "btc_jpy", "BTC"},
        TokenCase{ExchangeType::Bitbank, "xrp", "XRP"}, TokenCase{ExchangeType::Hyperliquid, "kPEPE", "kPEPE"},
        TokenCase{ExchangeType::Okx, "BTC-USDT-SWAP", "BTC"}, TokenCase{ExchangeType::Okx, "BTCUSDT", "BTCUSDT"},
        TokenCase{ExchangeType::KucoinPerp, "XBTUSDTM", "XBT"},
        TokenCase{ExchangeType::KucoinPerp, "ETHUSDM", "ETHUSDM"},
        TokenCase{ExchangeType::BinanceJapan, "BTCJPY", "BTC"},
        TokenCase{ExchangeType::BinanceJapan, "BTCUSDT", "BTCUSDT"}, TokenCase{ExchangeType::CoinW, "btc", "BTC"},
        TokenCase{ExchangeType::BingX, "BTC-USDT", "BTC"}, TokenCase{ExchangeType::BingX, "ETH-USDC", "ETH"},
        TokenCase{ExchangeType::BingX, "BTCUSDT", "BTCUSDT"}, TokenCase{ExchangeType::Bybit, "BTCUSDT", "BTC"},
        TokenCase{ExchangeType::Bybit, "BTCPERP", "BTC"}, TokenCase{ExchangeType::Bybit, "ETHUSDC", "ETH"},
        // Case-sensitive suffix test without upper-casing.
        TokenCase{ExchangeType::Bybit, "btcusdt", "btcusdt"},
        // Only one suffix is removed, and a bare suffix leaves nothing.
        TokenCase{ExchangeType::BinanceSpot, "USDCUSDT", "USDC"}, TokenCase{ExchangeType::Bybit, "USDT", ""},
        TokenCase{ExchangeType::Bitget, "SOLUSDT", "SOL"}, TokenCase{ExchangeType::BitgetUta, "SOLPERP", "SOL"},
        TokenCase{ExchangeType::BinancePerp, "ETHUSDT", "ETH"},
        TokenCase{ExchangeType::BinancePm, "ETHBUSD", "ETHBUSD"}));

TEST(TokenFromSymbol, UpperCasesBeyondAscii) {
    EXPECT_EQ(tolvek::token_from_symbol(ExchangeType::CoinW, "éth"), "ÉTH");
    EXPECT_EQ(tolvek::to_lower_unicode("ÉTH"), "éth");
}

TEST(ToDashSymbol, DashesUsdtAndUsdcSymbolsOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"BTCUSDT", "BTC-USDT"}, {"ETHUSDC", "ETH-USDC"}, {"BTC-USDT", "BTC-USDT"},
        {"USDT", "-USDT"},       {"BTCBUSD", "BTCBUSD"},  {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tolvek::to_dash_symbol(in), out) << in;
}

TEST(StreamKey, JoinAndSplitAreInverse) {
    EXPECT_EQ(tolvek::join_stream_key("BTCUSDT", "USDT-FUTURES"), "USDT-FUTURES:BTCUSDT");
    EXPECT_EQ(tolvek::join_stream_key("BTCUSDT", ""), "BTCUSDT");

    using Split = std::pair<std::string, std::string>;
    EXPECT_EQ(tolvek::split_stream_key("USDT-FUTURES:BTCUSDT"), (Split{"USDT-FUTURES", "BTCUSDT"}));
    EXPECT_EQ(tolvek::split_stream_key("BTCUSDT"), (Split{"", "BTCUSDT"}));
    EXPECT_EQ(tolvek::split_stream_key("SPOT:A:B"), (Split{"SPOT", "A:B"}));
    EXPECT_EQ(tolvek::split_stream_key(":BTCUSDT"), (Split{"", "BTCUSDT"}));
}

}  // namespace
