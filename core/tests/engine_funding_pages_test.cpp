// The tables of paged funding-history reads, symbol lists and lot caches: every venue is served by
// one row at most, a venue without an arm asks nothing and answers as its caller expects, and the
// venue-specific rules the callers no longer hold (Bitget's numbered pages, Bybit's start bound)
// are kept by the rows.
#include "engine/arms/funding_history_pages.hpp"
#include "engine/arms/min_order_info.hpp"
#include "engine/arms/symbol_lists.hpp"

#include "market_query_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using market_query_test::json_reply;
using market_query_test::MarketQueryTest;
using nlohmann::json;
using tolvek::ExchangeType;

using FundingPagesTest = MarketQueryTest;

// How many rows of the table serve each venue.
template <class Row>
std::map<std::string, int> rows_per_venue(const std::vector<Row>& rows) {
    // A venue that no row serves gets no key at all. Callers holding the map as const must test
    // count() before at(), which throws for a missing key. Row needs nothing but a `venues` list,
    // which lets one helper serve all three tables.
    std::map<std::string, int> count;
    for (const Row& row : rows)
        for (ExchangeType venue : row.venues) ++count[std::string(venue.as_str())];
    return count;
}

// Counting by venue id shows a venue named in two rows as 2. The page table must give exactly 1
// for every venue, while the symbol list and lot tables may leave a venue out, hence the looser
// bound for them.
TEST_F(FundingPagesTest, NoVenueIsServedByTwoRowsAndEveryVenueHasAPageRow) {
    const auto pages = rows_per_venue(tolvek::funding_history_pages_arms());
    const auto lists = rows_per_venue(tolvek::symbol_list_arms());
    const auto lots = rows_per_venue(tolvek::lot_cache_arms());
    for (ExchangeType venue : tolvek::all_exchange_types) {
        const std::string id(venue.as_str());
        EXPECT_EQ(pages.count(id) ? pages.at(id) : 0, 1) << id;
        EXPECT_LE(lists.count(id) ? lists.at(id) : 0, 1) << id;
        EXPECT_LE(lots.count(id) ? lots.at(id) : 0, 1) << id;
    }
}

TEST_F(FundingPagesTest, VenuesWithoutAnArmAskNothing) {
    for (ExchangeType venue : {ExchangeType::BinanceSpot, ExchangeType::BinanceJapan, ExchangeType::Bitbank,
                               ExchangeType::BitoPro, ExchangeType::CoinW}) {
        // Built anew in each round because the fetch takes it by move, and a moved-from call must
        // not be reused.
        tolvek::FundingPageCall call;
        call.client = client;
        call.symbol = "BTCUSDT";
        call.limit = 24;
        // A live read takes a venue without funding pages as a success with no rows, whereas the
        // collected read below reports an error for CoinW. Callers can therefore not treat the two
        // alike.
        auto live = run(tolvek::fetch_live_funding_page(venue, std::move(call)));
        ASSERT_TRUE(live) << venue.as_str() << ": " << live.error();
        EXPECT_TRUE(live->empty()) << venue.as_str();
    }
    tolvek::FundingPageCall call;
    call.client = client;
    call.symbol = "BTCUSDT";
    EXPECT_EQ(run(tolvek::fetch_collected_funding_page(ExchangeType::CoinW, std::move(call))).error(),
              "CoinW funding history page read is not built yet");
    EXPECT_EQ(run(tolvek::fetch_all_symbols_funding_range(ExchangeType::Bybit, client, 0, 0, 10)).error(),
              "Bybit all-symbol funding history read is not built yet");
    EXPECT_EQ(run(tolvek::fetch_usdt_perpetual_symbols(ExchangeType::CoinW, client)).error(),
              "CoinW symbol list is not built yet");
    // No lots are kept for Bybit, so the refresh succeeds at once even with a null first argument.
    EXPECT_TRUE(run(tolvek::refresh_lot_cache(nullptr, ExchangeType::Bybit, "BTCUSDT", client)));
    EXPECT_TRUE(venue.requests().empty());
}

// Goes through all exchange types and not only the special ones, so a new venue that starts paging
// by number or keeping lots fails here until the expectation is widened.
TEST_F(FundingPagesTest, OnlyTheBitgetVenuesPageByNumberAndOnlyCoinwKeepsLots) {
    for (ExchangeType venue : tolvek::all_exchange_types) {
        const bool bitget = venue == ExchangeType::Bitget || venue == ExchangeType::BitgetUta;
        EXPECT_EQ(tolvek::live_pages_by_number(venue), bitget) << venue.as_str();
        EXPECT_EQ(tolvek::keeps_lot_cache(venue), venue == ExchangeType::CoinW) << venue.as_str();
        // The collectors page Binance's all-symbol read by the venue's own cap on its rows.
        EXPECT_EQ(tolvek::all_symbols_funding_max_rows(venue), venue == ExchangeType::BinancePerp ? 1000u : 0u)
            << venue.as_str();
    }
}

TEST_F(FundingPagesTest, HistoryReadsAreAskedWithTheVenuesOwnFormOfACanonicalSymbol) {
    struct Case {
        ExchangeType venue;
        const char* canonical;
        std::optional<std::string> asked;
    };
    // KuCoin turns BTC into XBT and appends M, but leaves ETHUSDC as it is. GRVT splits base from
    // quote, so a bare "USDT" has no base and gives no symbol. Hyperliquid drops the quote and
    // keeps the lower-case k. The remaining venues get the canonical form back unchanged, OKX
    // among them.
    const std::vector<Case> cases = {
        {ExchangeType::KucoinPerp, "BTCUSDT", "XBTUSDTM"}, {ExchangeType::KucoinPerp, "ETHUSDC", "ETHUSDC"},
        {ExchangeType::Grvt, "BTCUSDT", "BTC_USDT_Perp"},  {ExchangeType::Grvt, "USDT", std::nullopt},
        {ExchangeType::Hyperliquid, "kPEPEUSDT", "kPEPE"}, {ExchangeType::Bybit, "BTCUSDT", "BTCUSDT"},
        {ExchangeType::Okx, "BTCUSDT", "BTCUSDT"},         {ExchangeType::BingX, "BTCUSDT", "BTCUSDT"},
        {ExchangeType::BinancePerp, "BTCUSDT", "BTCUSDT"}, {ExchangeType::BitgetUta, "BTCUSDT", "BTCUSDT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tolvek::venue_symbol_of(c.venue, c.canonical), c.asked) << c.venue.as_str() << " " << c.canonical;
}

TEST_F(FundingPagesTest, BitgetUtaAsksItsOwnHistoryOnlyForANumberedPage) {
    venue.on("GET", "/api/v3/market/history-fund-rate", json_reply(json{{"data", json::array()}}));
    venue.on("GET", "/api/v2/mix/market/history-fund-rate",
             json_reply(json{{"code", "00000"}, {"data", json::array()}}));
    struct Case {
        std::uint32_t page;
        const char* path;
        const char* query;
    };
    // Page 3 goes to the v3 path with the page as cursor and the caller's product as category.
    // Page 0 means no numbered page: the read falls back to the v2 path, asks for pageNo=1 and
    // sends USDT-FUTURES even though the call holds USDC-FUTURES.
    for (Case c :
         {Case{3, "/api/v3/market/history-fund-rate", "symbol=BTCUSDT&category=USDC-FUTURES&limit=24&cursor=3"},
          Case{0, "/api/v2/mix/market/history-fund-rate",
               "symbol=BTCUSDT&productType=USDT-FUTURES&pageSize=24&pageNo=1"}}) {
        // Both rounds share one venue, so the earlier request must go before only_request is used
        // again.
        venue.clear_requests();
        tolvek::FundingPageCall call;
        call.client = client;
        call.symbol = "BTCUSDT";
        call.product_type = "USDC-FUTURES";
        call.limit = 24;
        call.page = c.page;
        auto got = run(tolvek::fetch_live_funding_page(ExchangeType::BitgetUta, std::move(call)));
        ASSERT_TRUE(got) << c.page << ": " << got.error();
        const auto request = only_request();
        EXPECT_EQ(request.path, c.path) << c.page;
        EXPECT_EQ(request.query, c.query) << c.page;
    }
}

TEST_F(FundingPagesTest, BybitCollectorRangeNeedsAnEndAndSendsNothingWithoutOne) {
    tolvek::FundingPageCall call;
    call.client = client;
    call.symbol = "BTCUSDT";
    call.limit = 200;
    // Only the start is set. The range is refused before anything is sent, and the error names the
    // missing endTime together with the symbol.
    call.start_ms = 5;
    EXPECT_EQ(run(tolvek::fetch_collected_funding_page(ExchangeType::Bybit, std::move(call))).error(),
              "Bybit funding history: startTime requires endTime (symbol=BTCUSDT)");
    EXPECT_TRUE(venue.requests().empty());
}

}  // namespace
