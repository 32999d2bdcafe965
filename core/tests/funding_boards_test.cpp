/*
 * Scripts HTTP answers on local fake venues, runs the board fetches to their end and compares the
 * rows they return, along with the requests sent and the warnings logged. The fixture redirects
 * the REST bases first, then a test registers answers with `on`, calls `perp` or `spot`, and
 * registers a new answer for the same path to try the next situation. The last USD/JPY rate and
 * the Binance funding cache live outside the fixture, so it resets both before and after a test.
 * Two fan-out tests share a counter that holds requests back in order to measure how many run at
 * once.
 */
#include "engine/arms/funding_boards.hpp"

#include "base/log.hpp"
#include "binance/market.hpp"
#include "hyperliquid/queries.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "okx/funding_board.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "usdjpy/rate.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Reply;
using tolvek::ExchangeType;
using tolvek::FrCompareEntry;
using tolvek::FundingBoard;
using tolvek::net::run_local;
using E = ExchangeType;

// Every public base points at one fake venue (bitbank's "/tickers" at a second one, since
// BitoPro's list has the same path).
struct Boards : testing::Test {
    testkit::FakeVenue venue;
    testkit::FakeVenue bitbank;
    // Declared after both venues and therefore destroyed before them: a base stops pointing at a
    // fake venue while that venue still exists.
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    tolvek::net::HttpClient client;

    Boards() {
        for (const char* name : {"BINANCE_USDM_REST", "BINANCE_SPOT_REST", "BYBIT_REST", "BITGET_REST",
                                 "KUCOIN_FUTURES_REST", "BINGX_REST", "COINW_REST", "HYPERLIQUID_API",
                                 "GRVT_MARKET_REST", "OKX_REST", "BITOPRO_REST", "GMO_FX_REST", "YAHOO_FINANCE"})
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue.http_url()));
        overrides.push_back(
            std::make_unique<tolvek::net::endpoints::ScopedOverride>("BITBANK_REST_PUBLIC", bitbank.http_url()));
        // Both values outlive a fixture. A rate left at 150 by an earlier test would price JPY
        // pairs where a test expects the board to be skipped.
        tolvek::binance_funding_info_cache::clear();
        tolvek::last_usdjpy_rate.store(0.0);
    }
    // Resets again on the way out, so tests outside this fixture that run in the same process
    // don't inherit a rate or cached intervals from here.
    ~Boards() override {
        tolvek::binance_funding_info_cache::clear();
        tolvek::last_usdjpy_rate.store(0.0);
    }

    // Blocks until the coroutine has finished, so the requests and logs are complete when the
    // caller inspects them. The product type changes the request only for some venues, hence the
    // default.
    tolvek::FundingBoardResult perp(ExchangeType venue_type, std::string product_type = "USDT-FUTURES") {
        return run_local(tolvek::fetch_perp_board(client, venue_type, std::move(product_type)));
    }
    tolvek::FundingBoardResult spot(ExchangeType venue_type) {
        return run_local(tolvek::fetch_spot_board(client, venue_type));
    }
    // Every request of the fake venue answered 404: the rates fail, so do unscripted lists.
    void fx_down() {
        // With both rate sources down, yen prices depend on `last_usdjpy_rate` alone, which a test
        // can set to a known number, and TWD prices on a fixed fallback.
        venue.on("GET", "/public/v1/ticker", Reply::text("down", 503));
        venue.on("GET", "/v8/finance/chart/TWDUSD=X", Reply::text("down", 503));
    }
};

// Builds an expected row by position: funding rate, next settlement in ms, interval in hours, bid,
// ask, then the two caps. Spot rows pass 0, 0, 0 for the three funding fields, and caps left out
// are expected to be exactly 0.
FrCompareEntry entry(std::string symbol, std::string underlying, double fr, std::uint64_t next, std::uint64_t hours,
                     double bid, double ask, double lower = 0.0, double upper = 0.0) {
    return FrCompareEntry{std::move(symbol), std::move(underlying), fr, next, hours, bid, ask, lower, upper};
}

TEST(FundingBoardArms, EveryVenueHasOnePerpetualAndOneSpotArm) {
    // Counts over all rows of a table instead of stopping at the first match: a venue listed twice
    // gives 2 and a forgotten one gives 0, so both mistakes fail the check for exactly 1.
    for (ExchangeType venue : tolvek::all_exchange_types) {
        int perp_rows = 0;
        int spot_rows = 0;
        for (const auto& row : tolvek::perp_board_arms())
            perp_rows += static_cast<int>(std::count(row.venues.begin(), row.venues.end(), venue));
        for (const auto& row : tolvek::spot_board_arms())
            spot_rows += static_cast<int>(std::count(row.venues.begin(), row.venues.end(), venue));
        EXPECT_EQ(perp_rows, 1) << venue.as_str();
        EXPECT_EQ(spot_rows, 1) << venue.as_str();
    }
    // One example of each kind of sharing: a venue using another's perpetual arm, a spot board
    // that is the perpetual board unchanged, and a fallback that clears the funding fields.
    EXPECT_EQ(tolvek::perp_board_arm(E::BinancePm), tolvek::PerpBoardArm::BinanceUsdm);
    EXPECT_EQ(tolvek::spot_board_arm(E::Bitbank), tolvek::SpotBoardArm::PerpBoard);
    EXPECT_EQ(tolvek::spot_board_arm(E::Okx), tolvek::SpotBoardArm::Fallback);
}

TEST_F(Boards, BinanceKeepsUsdtSymbolsAndPricesThemFromTheBookTickers) {
    // BTCUSDC must disappear because its quote is not USDT. ETHUSDT has no fundingInfo row below,
    // so it shows the default interval of 8 hours, while BTCUSDT takes 4 from its row.
    venue.on("GET", "/fapi/v1/premiumIndex", Reply::json(R"([
        {"symbol":"BTCUSDT","lastFundingRate":"0.0001","nextFundingTime":1700000000000},
        {"symbol":"BTCUSDC","lastFundingRate":"0.0003","nextFundingTime":1700000000000},
        {"symbol":"ETHUSDT","lastFundingRate":"-0.0002","nextFundingTime":1700000000000}])"));
    venue.on("GET", "/fapi/v1/fundingInfo", Reply::json(R"([{"symbol":"BTCUSDT","fundingIntervalHours":4,
        "adjustedFundingRateCap":"0.02","adjustedFundingRateFloor":"-0.02"}])"));
    Reply book = Reply::json(R"([{"symbol":"BTCUSDT","bidPrice":"100.5","askPrice":"101"},
        {"symbol":"ETHUSDT","bidPrice":2000,"askPrice":"2001"}])");
    // The used weight travels in a response header, not in the body. 2000 of 2400 is high enough
    // to produce the log line checked below.
    book.headers.add("x-mbx-used-weight-1m", "2000");
    venue.on("GET", "/fapi/v1/ticker/bookTicker", book);
    tolvek::log::Capture logs;
    auto board = perp(E::BinancePerp);
    // The caps stay 0 in the expected rows although fundingInfo sent 0.02 and -0.02 for BTCUSDT:
    // this board does not carry them.
    ASSERT_TRUE(board) << board.error();
    // A JSON number as bidPrice is not read: that symbol keeps 0 for both.
    EXPECT_EQ(*board, (FundingBoard{entry("BTCUSDT", "BTC", 0.0001, 1700000000000, 4, 100.5, 101.0),
                                    entry("ETHUSDT", "ETH", -0.0002, 1700000000000, 8, 0.0, 0.0)}));
    // One request for the whole list prices both symbols; a request per symbol would show up here
    // as 2.
    EXPECT_EQ(venue.requests("/fapi/v1/ticker/bookTicker").size(), 1u);
    EXPECT_TRUE(logs.contains("Weight high: used=2000/2400 on /fapi/v1/ticker/bookTicker"));

    // A book answer that is an error object leaves every price 0 and is no error.
    venue.on("GET", "/fapi/v1/ticker/bookTicker", Reply::json(R"({"code":-1003,"msg":"too many"})", 429));
    auto unpriced = perp(E::BinancePm);
    ASSERT_TRUE(unpriced) << unpriced.error();
    ASSERT_EQ(unpriced->size(), 2u);
    for (const auto& e : *unpriced) {
        EXPECT_EQ(e.bid, 0.0);
        EXPECT_EQ(e.ask, 0.0);
        EXPECT_EQ(e.fr_cap_lower, 0.0);
        EXPECT_EQ(e.fr_cap_upper, 0.0);
    }
    // Without any request: the Binance spot venues have no perpetual board.
    venue.clear_requests();
    for (ExchangeType v : {E::BinanceSpot, E::BinanceJapan}) {
        auto none = perp(v);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(Boards, BybitFillsBothCapsAndBitgetReadsTheProductTypeOfUtaOnly) {
    // ETHUSDT has neither prices nor an instruments row, which must give bid and ask 0, caps 0 and
    // the default 8 hours instead of dropping the symbol.
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[
        {"symbol":"BTCUSDT","fundingRate":"0.0001","nextFundingTime":"1700000000000","bid1Price":"10","ask1Price":"11"},
        {"symbol":"ETHUSDT","fundingRate":"0.0002","nextFundingTime":"1700000000000"}]}})"));
    // The interval is sent as text in minutes: "240" / 60 = 4 hours.
    venue.on("GET", "/v5/market/instruments-info", Reply::json(R"({"retCode":0,"result":{"list":[
        {"symbol":"BTCUSDT","fundingInterval":"240","lowerFundingRate":"-0.005","upperFundingRate":"0.004"}]}})"));
    auto bybit = perp(E::Bybit);
    ASSERT_TRUE(bybit) << bybit.error();
    EXPECT_EQ(*bybit, (FundingBoard{entry("BTCUSDT", "BTC", 0.0001, 1700000000000, 4, 10, 11, -0.005, 0.004),
                                    entry("ETHUSDT", "ETH", 0.0002, 1700000000000, 8, 0, 0)}));

    // The symbol ends in PERP, not USDT, and the underlying must still come out as ETH.
    venue.on("GET", "/api/v2/mix/market/current-fund-rate", Reply::json(R"({"code":"00000","data":[
        {"symbol":"ETHPERP","fundingRate":"0.0001","nextUpdate":"1700000000000","fundingRateInterval":"4",
         "minFundingRate":"-0.003","maxFundingRate":"0.003"}]})"));
    venue.on("GET", "/api/v2/mix/market/tickers", Reply::json(R"({"code":"00000","data":[
        {"symbol":"ETHPERP","bidPr":"1","askPr":"2"}]})"));
    // Each tuple holds the venue, the product type the caller asks for and the one the request
    // must carry. Plain Bitget replaces USDC-FUTURES with USDT-FUTURES; the UTA venue passes it
    // through.
    for (auto [v, asked, sent] : {std::tuple{E::Bitget, "USDC-FUTURES", "USDT-FUTURES"},
                                  std::tuple{E::BitgetUta, "USDC-FUTURES", "USDC-FUTURES"}}) {
        // Both rounds use the same path, so without this the second round would find 2 requests
        // and the size check would fail.
        venue.clear_requests();
        auto board = perp(v, asked);
        ASSERT_TRUE(board) << board.error();
        EXPECT_EQ(*board, (FundingBoard{entry("ETHPERP", "ETH", 0.0001, 1700000000000, 4, 1, 2, -0.003, 0.003)}));
        const auto requests = venue.requests("/api/v2/mix/market/current-fund-rate");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].query, std::string("productType=") + sent);
    }
}

TEST_F(Boards, KucoinKeepsOpenLinearContractsAndReadsTheGranularity) {
    // The last three contracts are each left out for a different reason: inverse, not open, and no
    // trailing M in the symbol. For the first, 28,800,000 ms / 3,600,000 = 8 hours. XBT is kept as
    // the underlying, not renamed to BTC.
    venue.on("GET", "/api/v1/contracts/active", Reply::json(R"({"code":"200000","data":[
        {"symbol":"XBTUSDTM","status":"Open","fundingFeeRate":0.0001,"nextFundingRateDateTime":1700000000000,
         "fundingRateGranularity":28800000},
        {"symbol":"ETHUSDTM","status":"Open","fundingFeeRate":"0.0002","currentFundingRateGranularity":1800000},
        {"symbol":"SOLUSDTM","status":"Open","fundingFeeRate":0.0003},
        {"symbol":"XBTUSDM","status":"Open","isInverse":true},
        {"symbol":"ADAUSDTM","status":"Paused"},
        {"symbol":"XBTUSDT","status":"Open"}]})"));
    // The ask of XBTUSDTM is a JSON number and is read like text. The unreadable bid "x" and the
    // missing ask of ETHUSDTM both become 0 without failing the board.
    venue.on("GET", "/api/v1/allTickers", Reply::json(R"({"code":"200000","data":[
        {"symbol":"XBTUSDTM","bestBidPrice":"100","bestAskPrice":101},
        {"symbol":"ETHUSDTM","bestBidPrice":"x"}]})"));
    auto board = perp(E::KucoinPerp);
    ASSERT_TRUE(board) << board.error();
    // A text rate reads 0; 1,800,000 ms is 0 whole hours; no granularity at all gives 8.
    EXPECT_EQ(*board,
              (FundingBoard{entry("XBTUSDTM", "XBT", 0.0001, 1700000000000, 8, 100, 101),
                            entry("ETHUSDTM", "ETH", 0.0, 0, 0, 0, 0), entry("SOLUSDTM", "SOL", 0.0003, 0, 8, 0, 0)}));

    // A code other than 200000 in the contract list fails the whole board, since no rows can be
    // built without it. The error carries the venue's code and message.
    venue.on("GET", "/api/v1/contracts/active", Reply::json(R"({"code":"400100","msg":"nope"})"));
    auto refused = perp(E::KucoinPerp);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "KuCoin API error: code=400100 msg=nope");
}

TEST_F(Boards, BingxJoinsTheTickersAndFailsOnAPremiumIndexCode) {
    // The tickers are joined by the hyphenated symbol, while the row shows it without the hyphen.
    // The interval counts only as a JSON number: ETH-USDT sends the text "4" and gets the default
    // 8.
    venue.on("GET", "/openApi/swap/v2/quote/premiumIndex", Reply::json(R"({"code":0,"data":[
        {"symbol":"BTC-USDT","lastFundingRate":"0.0001","nextFundingTime":1700000000000,"fundingIntervalHours":4,
         "minFundingRate":"-0.003","maxFundingRate":"0.003"},
        {"symbol":"BTC-USDC","lastFundingRate":"0.0001"},
        {"symbol":"ETH-USDT","lastFundingRate":"0.0002","fundingIntervalHours":"4"}]})"));
    venue.on("GET", "/openApi/swap/v2/quote/ticker",
             Reply::json(R"({"code":0,"data":[{"symbol":"BTC-USDT","bidPrice":"10","askPrice":"11"}]})"));
    auto board = perp(E::BingX);
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(*board, (FundingBoard{entry("BTCUSDT", "BTC", 0.0001, 1700000000000, 4, 10, 11, -0.003, 0.003),
                                    entry("ETHUSDT", "ETH", 0.0002, 0, 8, 0, 0)}));
    // Covers both the premium index and the ticker request, so the header can't be dropped from
    // just one of them.
    for (const auto& r : venue.requests()) EXPECT_TRUE(r.headers.contains("X-SOURCE-KEY")) << r.path;

    // A refused ticker list only leaves the prices 0.
    venue.on("GET", "/openApi/swap/v2/quote/ticker", Reply::json(R"({"code":100001,"data":[]})"));
    auto unpriced = perp(E::BingX);
    ASSERT_TRUE(unpriced) << unpriced.error();
    EXPECT_EQ((*unpriced)[0].bid, 0.0);

    venue.on("GET", "/openApi/swap/v2/quote/premiumIndex", Reply::json(R"({"code":5,"msg":"x"})"));
    auto refused = perp(E::BingX);
    ASSERT_FALSE(refused);
    // The message appears with its quotes because it is printed as a JSON value, unlike KuCoin's
    // plain text.
    EXPECT_EQ(refused.error(), R"(BingX premiumIndex(all): code=5 msg="x")");
}

TEST_F(Boards, CoinwListsOnlineInstrumentsPricedByTheirLastPrice) {
    // A period of 0 becomes 1 hour, and the text "8" is read as 8. Rates and times are accepted
    // both as text and as numbers. The offline instrument and the one with an empty name give no
    // row.
    venue.on("GET", "/v1/perpum/instruments", Reply::json(R"({"code":0,"data":[
        {"name":"btc","status":"online","settlementRate":"0.0001","settledAt":1700000000000,"settledPeriod":0},
        {"name":"eth","status":"online","settlementRate":0.0002,"settledAt":"1700000000000","settledPeriod":"8"},
        {"name":"xrp","status":"offline"},
        {"name":"","status":"online"}]})"));
    // The quote coin is compared exactly as sent: "usdt" prices btc, while "USDT" doesn't match,
    // so ETH is expected with 0 for both prices.
    venue.on("GET", "/v1/perpumPublic/tickers", Reply::json(R"({"code":0,"data":[
        {"base_coin":"btc","quote_coin":"usdt","last_price":"65000"},
        {"base_coin":"eth","quote_coin":"USDT","last_price":"3000"}]})"));
    auto board = perp(E::CoinW);
    ASSERT_TRUE(board) << board.error();
    // There is no bid or ask in this list, so the last price 65000 stands for both sides.
    EXPECT_EQ(*board, (FundingBoard{entry("BTC", "BTC", 0.0001, 1700000000000, 1, 65000, 65000),
                                    entry("ETH", "ETH", 0.0002, 1700000000000, 8, 0, 0)}));

    venue.on("GET", "/v1/perpumPublic/tickers", Reply::text("gateway", 502));
    auto unpriced = perp(E::CoinW);
    ASSERT_TRUE(unpriced) << unpriced.error();
    ASSERT_EQ(unpriced->size(), 2u);
    EXPECT_EQ((*unpriced)[0].bid, 0.0);
}

TEST_F(Boards, HyperliquidSettlesOnTheNextHourAndChecksTheReplyShape) {
    // Every Hyperliquid query posts to the same path, so the answer has to be chosen by the `type`
    // in the request body.
    venue.on("POST", "/info", [](const testkit::RecordedRequest& r) {
        const auto type = nlohmann::json::parse(r.body).value("type", "");
        if (type == "allMids") return Reply::json(R"({"BTC":"100","ETH":"10"})");
        // Names and contexts are matched by position, so a skipped name still uses up its place.
        // LATE, the fifth name, has no fifth context and gives no row. BTC's ask "x" can't be read
        // and falls back to the mid 100; ETH has no impact prices and takes its mid 10 for both
        // sides.
        return Reply::json(R"([{"universe":[{"name":"BTC"},{"name":"ETH"},{"name":"OLD","isDelisted":true},
            {"name":""},{"name":"LATE"}]},
            [{"funding":"0.0001","impactPxs":["99","x"]},{"funding":"0.0002"},{"funding":"1"},{"funding":"1"}]])");
    });
    // Fixes the time, as the next settlement is computed from the clock. 1,700,000,000,000 is
    // 800,000 ms past the hour, so the hour starts at 1,699,999,200,000, the clock stands at
    // 1,700,000,400,000 and the next settlement is 1,700,002,800,000.
    testkit::TestClock clock(1'700'000'000'000 - 1'700'000'000'000 % 3'600'000 + 20 * 60'000);  // hh:20
    const std::uint64_t next = 1'700'000'000'000 - 1'700'000'000'000 % 3'600'000 + 3'600'000;
    auto board = perp(E::Hyperliquid);
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(*board, (FundingBoard{entry("BTC", "BTC", 0.0001, next, 1, 99, 100),
                                    entry("ETH", "ETH", 0.0002, next, 1, 10, 10)}));

    struct Case {
        const char* reply;
        const char* error;
    };
    // The cases go from the outside in: the type of the whole reply, its length, the universe,
    // then the contexts. Each has its own text, so a failure tells which part was wrong.
    for (const Case& c : {Case{"{}", "metaAndAssetCtxs: expected array"},
                          Case{R"([{"universe":[]}])", "metaAndAssetCtxs: expected 2 elements"},
                          Case{R"([{}, []])", "no universe"}, Case{R"([{"universe":[]}, {}])", "no assetCtxs"}}) {
        venue.on("POST", "/info", Reply::json(c.reply));
        auto failed = perp(E::Hyperliquid);
        ASSERT_FALSE(failed) << c.reply;
        EXPECT_EQ(failed.error(), c.error);
    }
}

TEST_F(Boards, HyperliquidFundingRatesReadOneAnswerAndKeepEveryListedName) {
    // The delisted OLD and the non-text name 7 sit at positions 2 and 3 with a funding of 1. If
    // skipping them shifted the positions, NEW would show 1 instead of the 0 of its empty context
    // at position 4.
    venue.on("POST", "/info", Reply::json(R"([{"universe":[{"name":"BTC"},{"name":"ETH"},
        {"name":"OLD","isDelisted":true},{"name":7},{"name":"NEW","isDelisted":false},{"name":"LATE"}]},
        [{"funding":"0.0001"},{"funding":0.0002},{"funding":"1"},{"funding":"1"},{}]])"));
    testkit::TestClock clock(1'700'000'000'000 - 1'700'000'000'000 % 3'600'000 + 20 * 60'000);  // hh:20
    const std::uint64_t next = 1'700'000'000'000 - 1'700'000'000'000 % 3'600'000 + 3'600'000;
    auto board = run_local(tolvek::fetch_hyperliquid_funding_rates(client));
    ASSERT_TRUE(board) << board.error();
    // Funding from the context at the same position, 0 without one; no prices.
    EXPECT_EQ(*board,
              (FundingBoard{entry("BTC", "BTC", 0.0001, next, 1, 0, 0), entry("ETH", "ETH", 0.0002, next, 1, 0, 0),
                            entry("NEW", "NEW", 0.0, next, 1, 0, 0), entry("LATE", "LATE", 0.0, next, 1, 0, 0)}));
    const auto asked = venue.requests("/info");
    // Prices are not part of this result, so a second request for the mids would be wasted;
    // exactly one is allowed.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(asked[0].body), nlohmann::json({{"type", "metaAndAssetCtxs"}}));

    struct Case {
        const char* reply;
        const char* error;
    };
    // The first two errors are the same as for the perpetual board, but the last two have their
    // own wording here, so the tables can't be merged.
    for (const Case& c : {Case{"{}", "metaAndAssetCtxs: expected array"},
                          Case{R"([{"universe":[]}])", "metaAndAssetCtxs: expected 2 elements"},
                          Case{R"([{}, []])", "Hyperliquid meta: no universe array"},
                          Case{R"([{"universe":[]}, {}])", "Hyperliquid: assetCtxs not an array"}}) {
        venue.on("POST", "/info", Reply::json(c.reply));
        auto failed = run_local(tolvek::fetch_hyperliquid_funding_rates(client));
        ASSERT_FALSE(failed) << c.reply;
        EXPECT_EQ(failed.error(), c.error);
    }
}

TEST_F(Boards, SpotArmsReadTheirTickerListsAndTheRestFallBackToThePerpetualBoard) {
    // DUSTUSDT is dropped because a bid of 0 with an ask of 1e-13 counts as no price at all.
    // HALFUSDT stays, as one real side is enough. The JPY and BUSD pairs are not part of this
    // venue's board.
    venue.on("GET", "/api/v3/ticker/bookTicker", Reply::json(R"([
        {"symbol":"BTCUSDT","bidPrice":"100","askPrice":"101"},
        {"symbol":"DUSTUSDT","bidPrice":"0","askPrice":"0.0000000000001"},
        {"symbol":"HALFUSDT","bidPrice":"0","askPrice":"1"},
        {"symbol":"BTCJPY","bidPrice":"10000000","askPrice":"10010000"},
        {"symbol":"BTCBUSD","bidPrice":"1","askPrice":"1"}])"));
    auto binance = spot(E::BinanceSpot);
    ASSERT_TRUE(binance) << binance.error();
    EXPECT_EQ(*binance,
              (FundingBoard{entry("BTCUSDT", "BTC", 0, 0, 0, 100, 101), entry("HALFUSDT", "HALF", 0, 0, 0, 0, 1)}));

    // Binance Japan with the FX service down and a last rate of 150: JPY pairs in dollars.
    fx_down();
    // The same book list is read again, this time for its JPY pair only: 10,000,000 / 150 gives
    // about 66,666.67 dollars, which is why the prices are compared as doubles that allow for
    // rounding.
    tolvek::last_usdjpy_rate.store(150.0);
    auto japan = spot(E::BinanceJapan);
    ASSERT_TRUE(japan) << japan.error();
    ASSERT_EQ(japan->size(), 1u);
    EXPECT_EQ((*japan)[0].underlying, "BTC");
    EXPECT_DOUBLE_EQ((*japan)[0].bid, 10000000.0 / 150.0);
    EXPECT_DOUBLE_EQ((*japan)[0].ask, 10010000.0 / 150.0);
    // 0 means that no rate is known. The board must then be empty with a warning instead of an
    // error, so one missing rate doesn't fail a comparison across venues.
    tolvek::last_usdjpy_rate.store(0.0);
    tolvek::log::Capture logs;
    auto no_rate = spot(E::BinanceJapan);
    ASSERT_TRUE(no_rate);
    EXPECT_TRUE(no_rate->empty());
    EXPECT_TRUE(
        logs.contains(tolvek::log::Level::warn, "USD/JPY rate unavailable, skipping BinanceJapan from fr_compare"));

    // NOPXUSDT has no prices and is kept with zeros, unlike the priceless symbol on the Binance
    // spot board above.
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[
        {"symbol":"ETHUSDT","bid1Price":"1","ask1Price":"2"},{"symbol":"ETHUSDC","bid1Price":"1","ask1Price":"2"},
        {"symbol":"NOPXUSDT"}]}})"));
    auto bybit = spot(E::Bybit);
    ASSERT_TRUE(bybit) << bybit.error();
    EXPECT_EQ(*bybit, (FundingBoard{entry("ETHUSDT", "ETH", 0, 0, 0, 1, 2), entry("NOPXUSDT", "NOPX", 0, 0, 0, 0, 0)}));
    // Spot and perpetual tickers share this path and differ only in the category, so the query is
    // what proves the right list was asked for.
    EXPECT_EQ(venue.requests("/v5/market/tickers").back().query, "category=spot");

    // A null list in a successful answer means no rows, not an error.
    venue.on("GET", "/api/v2/spot/market/tickers", Reply::json(R"({"code":"00000","data":null})"));
    auto bitget = spot(E::BitgetUta);
    ASSERT_TRUE(bitget);
    EXPECT_TRUE(bitget->empty());

    // KuCoin has no spot arm: its perpetual board with the funding fields cleared.
    venue.on("GET", "/api/v1/contracts/active", Reply::json(R"({"code":"200000","data":[
        {"symbol":"XBTUSDTM","status":"Open","fundingFeeRate":0.0001,"fundingRateGranularity":28800000}]})"));
    venue.on("GET", "/api/v1/allTickers",
             Reply::json(R"({"data":[{"symbol":"XBTUSDTM","bestBidPrice":"5","bestAskPrice":"6"}]})"));
    auto kucoin = spot(E::KucoinPerp);
    ASSERT_TRUE(kucoin) << kucoin.error();
    EXPECT_EQ(*kucoin, (FundingBoard{entry("XBTUSDTM", "XBT", 0, 0, 0, 5, 6)}));
}

TEST_F(Boards, HyperliquidSpotTakesUsdcPairsAndLetsAUTokenStandForItsAsset) {
    venue.on("POST", "/info", [](const testkit::RecordedRequest& r) {
        const auto type = nlohmann::json::parse(r.body).value("type", "");
        if (type == "meta") return Reply::json(R"({"universe":[{"name":"BTC"},{"name":"ETH"}]})");
        // A pair names its base and quote by index into `tokens`. UBTC stands for BTC because BTC
        // is in the perpetual universe, and the plain BTC pair @2 adds no second row. FOO isn't
        // listed there, so UFOO keeps its name. @4 has a mid of 0, @5 is quoted in UBTC, and @9
        // points past the six tokens; all three are left out without failing the board.
        return Reply::json(R"([{"tokens":[{"name":"USDC"},{"name":"UBTC"},{"name":"BTC"},{"name":"UFOO"},
            {"name":"HYPE"},{"name":"ETH"}],
            "universe":[{"name":"@1","tokens":[1,0]},{"name":"@2","tokens":[2,0]},{"name":"@3","tokens":[3,0]},
                        {"name":"@4","tokens":[4,0]},{"name":"@5","tokens":[5,1]},{"name":"@9","tokens":[9,0]}]},
            [{"coin":"@1","midPx":"100"},{"coin":"@2","midPx":"100"},{"coin":"@3","midPx":"2"},
             {"coin":"@4","midPx":"0"},{"coin":"@5","midPx":"1"}]])");
    });
    auto board = spot(E::Hyperliquid);
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(*board, (FundingBoard{entry("UBTC", "BTC", 0, 0, 0, 100, 100), entry("UFOO", "UFOO", 0, 0, 0, 2, 2)}));
    venue.on("POST", "/info", Reply::json(R"({"universe":[]})"));
    auto failed = spot(E::Hyperliquid);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "spotMetaAndAssetCtxs: expected array");
}

// Counts the requests the fake holds at once, and holds each until `limit` are held or every
// expected request arrived, so a fan-out that keeps its limit reaches it exactly.
struct InFlight {
    // Guards all the counts below: `hold` and the two callbacks it installs change or read the
    // same numbers.
    std::mutex mutex;
    std::size_t limit = 0;
    std::size_t expected = 0;
    // Only grows, unlike `held`, which falls with each answer. That difference lets the tail of a
    // run finish: once all expected requests have arrived, the rest are released even though fewer
    // than `limit` are held.
    std::size_t arrived = 0;
    std::size_t held = 0;
    std::size_t most = 0;

    Reply hold(Reply reply) {
        {
            std::lock_guard lock(mutex);
            ++arrived;
            // `held` rises nowhere else, so taking the maximum here can't miss a peak.
            most = std::max(most, ++held);
        }
        // With a limit of 20, the first 19 requests wait for the 20th. After one is answered 19
        // are held, and they wait for the next arrival to fill the free place. The callbacks
        // capture `this`, so the counter must outlive the replies; the tests ensure that by
        // sharing its ownership with the handler.
        reply.hold_until = [this] {
            std::lock_guard lock(mutex);
            return held >= limit || arrived >= expected;
        };
        reply.on_answer = [this] {
            std::lock_guard lock(mutex);
            --held;
        };
        return reply;
    }
};

TEST_F(Boards, OkxFansOutTwentyAtATimeAndKeepsARefusedInstrumentOutOfTheComparisonOnly) {
    // The first instrument is not a USDT swap and must never be asked for its funding. It also
    // means that each generated one can start with a comma, which the ticker list has to handle
    // itself.
    std::string instruments = R"({"code":"0","data":[{"instId":"BTC-USD-SWAP"})";
    std::string tickers = R"({"code":"0","data":[)";
    for (int i = 0; i < 60; ++i) {
        // C0 gets a period of 0, which gives no interval, and the others 14,400,000 ms = 4 hours.
        instruments += fmt::format(R"(,{{"instId":"C{}-USDT-SWAP","fundPeriod":"{}"}})", i, i == 0 ? 0 : 14'400'000);
        tickers += fmt::format(R"({}{{"instId":"C{}-USDT-SWAP","bidPx":"{}","askPx":"{}"}})", i == 0 ? "" : ",", i,
                               i + 1, i + 2);
    }
    venue.on("GET", "/api/v5/public/instruments", Reply::json(instruments + "]}"));
    venue.on("GET", "/api/v5/market/tickers", Reply::json(tickers + "]}"));
    auto counter = std::make_shared<InFlight>();
    counter->limit = 20;
    counter->expected = 60;
    // C0 is refused with an error code in a normal JSON answer. It is held and counted like the
    // others, so all 60 expected requests arrive.
    venue.on("GET", "/api/v5/public/funding-rate", [counter](const testkit::RecordedRequest& r) {
        if (r.query == "instId=C0-USDT-SWAP") return counter->hold(Reply::json(R"({"code":"51001","msg":"no"})"));
        return counter->hold(Reply::json(R"({"code":"0","data":[{"fundingRate":"0.0001","fundingTime":"1700000000000",
            "nextFundingTime":"1700028800000","minFundingRate":"0","maxFundingRate":"0.01"}]})"));
    });
    auto marked = run_local(tolvek::fetch_marked_perp_board(client, E::Okx, "USDT-FUTURES"));
    ASSERT_TRUE(marked) << marked.error();
    // More than 20 would mean the limit is broken, fewer that the fan-out doesn't use it fully.
    EXPECT_EQ(counter->most, 20u);
    ASSERT_EQ(marked->entries.size(), 60u);
    EXPECT_TRUE(venue.requests("/api/v5/public/funding-rate").size() == 60u);
    for (const auto& r : venue.requests("/api/v5/public/funding-rate")) EXPECT_NE(r.query, "instId=BTC-USD-SWAP");
    std::size_t unread = 0;
    // `without_funding` runs parallel to `entries`, so both are read with the same index. Rows are
    // recognised by symbol, which leaves their order open.
    for (std::size_t i = 0; i < marked->entries.size(); ++i) {
        const FrCompareEntry& e = marked->entries[i];
        if (e.symbol == "C0-USDT-SWAP") {
            // Refused: the prices stay; 8 h and the default bounds.
            EXPECT_TRUE(marked->without_funding[i]);
            EXPECT_EQ(e, entry("C0-USDT-SWAP", "C0", 0, 0, 8, 1, 2, -0.0075, 0.0075));
            ++unread;
        } else {
            EXPECT_FALSE(marked->without_funding[i]);
            // The period wins over the gap between the settlements, which would give 28,800,000 ms
            // = 8 hours here.
            EXPECT_EQ(e.interval_hours, 4u);
            EXPECT_EQ(e.next_settlement, 1700000000000u);
            // The venue sent a lower bound of "0", which counts as not given and takes the
            // default, while the 0.01 sent for the upper bound is kept.
            EXPECT_EQ(e.fr_cap_lower, -0.0075);
            EXPECT_EQ(e.fr_cap_upper, 0.01);
        }
    }
    EXPECT_EQ(unread, 1u);
}

TEST(OkxBoardEntry, TheIntervalComesFromThePeriodThenTheSettlementGap) {
    // No period is passed (0), so the interval is 1,700,028,800,000 - 1,700,000,000,000 =
    // 28,800,000 ms, or 8 hours. The next settlement is `fundingTime`, not `nextFundingTime`.
    const nlohmann::json gap = nlohmann::json::parse(
        R"({"code":"0","data":[{"fundingRate":"0.0001","fundingTime":"1700000000000","nextFundingTime":"1700028800000"}]})");
    auto e = tolvek::okx_board_entry("BTC-USDT-SWAP", gap, 0, {});
    EXPECT_TRUE(e.funding_read);
    EXPECT_EQ(e.entry.interval_hours, 8u);
    EXPECT_EQ(e.entry.next_settlement, 1700000000000u);
    tolvek::log::Capture logs;
    // A failed funding answer still gives a row: the period of 2 hours and the prices passed in
    // are kept, the rate and settlement are 0 and the caps take their defaults. Only
    // `funding_read` tells it apart from a real rate of 0.
    auto failed = tolvek::okx_board_entry("ETH-USDT-SWAP", std::unexpected(std::string("down")), 2, {3, 4});
    EXPECT_FALSE(failed.funding_read);
    EXPECT_EQ(failed.entry, entry("ETH-USDT-SWAP", "ETH", 0, 0, 2, 3, 4, -0.0075, 0.0075));
}

TEST_F(Boards, GrvtRunsTwentyInstrumentTasksAtATimeAndLeavesAFailedOneOut) {
    // The first element has no `instrument` field and is skipped without using up a task. The caps
    // are percentages: the text "0.75" becomes 0.0075 and the number 0.5 becomes 0.005.
    std::string instruments = R"({"result":[{"no":"instrument"})";
    for (int i = 0; i < 30; ++i)
        instruments += fmt::format(R"(,{{"instrument":"C{}_USDT_Perp","adjusted_funding_rate_cap":{},
            "adjusted_funding_rate_floor":"-0.75"}})",
                                   i, i == 0 ? "\"0.75\"" : "0.5");
    venue.on("POST", "/full/v1/instruments", Reply::json(instruments + "]}"));
    auto counter = std::make_shared<InFlight>();
    counter->limit = 20;
    counter->expected = 30;
    // Only the ticker requests are held and counted, one for each instrument, so their peak equals
    // the number of tasks at work. C7 answers with something that isn't JSON, which makes its task
    // fail.
    venue.on("POST", "/full/v1/ticker", [counter](const testkit::RecordedRequest& r) {
        if (r.body.find("C7_USDT_Perp") != std::string::npos) return counter->hold(Reply::text("not json"));
        // The rate is a percentage, 0.01 becoming 0.0001, and the time is in nanoseconds: divided
        // by 1,000,000 it gives 1,700,000,000,000 ms.
        return counter->hold(Reply::json(R"({"result":{"funding_rate":"0.01","next_funding_time":"1700000000000000000",
            "best_bid_price":"10","best_ask_price":"11"}})"));
    });
    venue.on("POST", "/full/v1/funding", Reply::json(R"({"result":[{"funding_interval_hours":4}]})"));
    auto board = perp(E::Grvt);
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(counter->most, 20u);
    ASSERT_EQ(board->size(), 29u);
    EXPECT_EQ((*board)[0], entry("C0_USDT_Perp", "C0", 0.0001, 1700000000000, 4, 10, 11, -0.0075, 0.0075));
    // The rows keep the order of the instrument list although the answers may finish in another
    // one. Without C7, index 6 is C6 and index 7 is C8.
    for (std::size_t i = 0; i < board->size(); ++i)
        EXPECT_EQ((*board)[i].symbol, fmt::format("C{}_USDT_Perp", i < 7 ? i : i + 1));
    EXPECT_EQ((*board)[1].fr_cap_upper, 0.005);

    venue.on("POST", "/full/v1/instruments", Reply::json(R"({"result":{}})"));
    auto failed = perp(E::Grvt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "instruments API: no result array");
}

TEST_F(Boards, BitoproAndBitbankTurnLocalPricesIntoDollars) {
    fx_down();
    venue.on("GET", "/tickers", Reply::json(R"({"data":[{"pair":"btc_twd"},{"pair":"btc_usdt"},{"pair":"eth_twd"}]})"));
    // With the rate source down, the expected prices come from 32 TWD to the dollar: 3,200,000 /
    // 32 = 100,000 and 3,232,000 / 32 = 101,000.
    venue.on("GET", "/order-book/btc_twd",
             Reply::json(R"({"bids":[{"price":"3200000"}],"asks":[{"price":"3232000"}]})"));
    // An order book with one empty side gives 0 for both prices, so the lone ask of 1 must not
    // appear in the row.
    venue.on("GET", "/order-book/eth_twd", Reply::json(R"({"bids":[],"asks":[{"price":"1"}]})"));
    auto bitopro = perp(E::BitoPro);
    ASSERT_TRUE(bitopro) << bitopro.error();
    EXPECT_EQ(*bitopro,
              (FundingBoard{entry("btc_twd", "BTC", 0, 0, 0, 100000, 101000), entry("eth_twd", "ETH", 0, 0, 0, 0, 0)}));
    EXPECT_EQ(venue.requests("/order-book/btc_twd").at(0).query, "limit=1");

    bitbank.on("GET", "/tickers", Reply::json(R"({"data":[{"pair":"btc_jpy","buy":"15000000","sell":"15150000"},
        {"pair":"btc_usdt","buy":"1","sell":"1"}]})"));
    tolvek::log::Capture logs;
    auto skipped = perp(E::Bitbank, "SPOT");
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_TRUE(skipped->empty());
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "USD/JPY rate unavailable, skipping bitbank from fr_compare"));
    // 15,000,000 / 150 = 100,000 and 15,150,000 / 150 = 101,000, so `buy` is the bid and `sell`
    // the ask. The rate stays set for the calls below, which therefore get past the missing-rate
    // case.
    tolvek::last_usdjpy_rate.store(150.0);
    auto priced = perp(E::Bitbank, "SPOT");
    ASSERT_TRUE(priced) << priced.error();
    EXPECT_EQ(*priced, (FundingBoard{entry("btc_jpy", "BTC", 0, 0, 0, 100000, 101000)}));
    // The spot board passes bitbank's board on as it is.
    auto as_spot = spot(E::Bitbank);
    ASSERT_TRUE(as_spot);
    EXPECT_EQ(*as_spot, *priced);
    bitbank.on("GET", "/tickers", Reply::json(R"({"success":0})"));
    auto no_data = perp(E::Bitbank, "SPOT");
    ASSERT_FALSE(no_data);
    EXPECT_EQ(no_data.error(), "bitbank tickers: no data");
}

TEST_F(Boards, ConcurrentCallsForOneBoardShareOneBuild) {
    venue.on("GET", "/api/v5/public/instruments", Reply::json(R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP"}]})"));
    // Held until both callers asked: the second one must find the first build in flight.
    Reply tickers = Reply::json(R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP","bidPx":"1","askPx":"2"}]})");
    tickers.hold_until = [] { return tolvek::board_builds_in_flight() >= 2; };
    venue.on("GET", "/api/v5/market/tickers", tickers);
    venue.on("GET", "/api/v5/public/funding-rate", Reply::json(R"({"code":"0","data":[{"fundingRate":"0.0001"}]})"));
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    using namespace boost::asio::experimental::awaitable_operators;
    // The OKX spot board (a fallback to the OKX perpetual board) and the Bybit spot board keep
    // two builds in flight while the two OKX callers wait on one.
    auto [perp_board, spot_board, bybit_spot] =
        run_local(tolvek::fetch_perp_board(client, E::Okx, "USDT-FUTURES") &&
                  tolvek::fetch_spot_board(client, E::Okx) && tolvek::fetch_spot_board(client, E::Bybit));
    ASSERT_TRUE(perp_board) << perp_board.error();
    ASSERT_TRUE(spot_board) << spot_board.error();
    ASSERT_TRUE(bybit_spot) << bybit_spot.error();
    // Two callers needed the OKX board, yet each of its lists was requested once, which is the
    // proof that they shared a build.
    EXPECT_EQ(venue.requests("/api/v5/public/instruments").size(), 1u);
    EXPECT_EQ(venue.requests("/api/v5/public/funding-rate").size(), 1u);
    ASSERT_EQ(spot_board->size(), 1u);
    // The spot caller clears the funding fields of the shared result. The perpetual caller must
    // still see its rate, so that clearing may only touch the spot caller's own copy.
    EXPECT_EQ((*perp_board)[0].fr, 0.0001);
    EXPECT_EQ((*spot_board)[0].fr, 0.0);
    EXPECT_EQ((*spot_board)[0].bid, 1.0);
    EXPECT_EQ(tolvek::board_builds_in_flight(), 0u);
    // Once done, nothing is kept: the next call reads the venue again.
    tickers.hold_until = nullptr;
    venue.on("GET", "/api/v5/market/tickers", tickers);
    ASSERT_TRUE(perp(E::Okx));
    EXPECT_EQ(venue.requests("/api/v5/public/instruments").size(), 2u);
}

}  // namespace
