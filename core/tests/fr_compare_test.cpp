/*
 * Checks the funding rate comparison from its pure parts up to whole fetches. The first tests hand
 * two boards to join_fr_compare and look at the rows, their order and their JSON text, or try the
 * helpers that read exchange keys, symbols and ticker lists. The Venues tests point the REST
 * endpoints at a local fake venue, register its replies, and then run fetch_single_ticker or
 * fetch_fr_compare_rows to completion. Replies have to be registered before the fetch, and the
 * requests the venue recorded show what was sent and how often.
 */
#include "engine/fr_compare.hpp"

#include "engine/arms/single_ticker.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testkit::Reply;
using tolvek::ExchangeType;
using tolvek::FrCompareEntry;
using tolvek::FrCompareSide;
using tolvek::FundingBoard;
using tolvek::net::run_local;
using E = ExchangeType;

// Fills in what most join tests need. The caps and next_settlement keep their defaults, so a test
// that is about them sets them on the returned entry.
FrCompareEntry priced(std::string symbol, std::string base, double bid, double ask, double fr = 0.0,
                      std::uint64_t hours = 8) {
    FrCompareEntry e;
    e.symbol = std::move(symbol);
    e.underlying = std::move(base);
    e.bid = bid;
    e.ask = ask;
    e.fr = fr;
    e.interval_hours = hours;
    return e;
}

TEST(FrCompareJoin, JoinsOnTheBaseAssetAndFiltersUnpricedAndFarApartPairs) {
    struct Case {
        const char* what;
        FundingBoard a;
        FundingBoard b;
        std::vector<std::string> symbols_b;  // of the rows, in order
    };
    // The ratio of the two mids decides whether a pair is plausible, and the limit itself still
    // passes: 10 / 1 = 10 is kept, 10.5 / 1 is dropped. Prices 0 and 100 give the mid 50, and 50 /
    // 5 = 10 lies exactly on the limit, so that case would fail if the mid were taken from the
    // positive price alone.
    const std::vector<Case> cases = {
        {"the later B entry of a base wins; two A entries give two rows",
         {priced("BTC-A1", "BTC", 100, 100), priced("BTC-A2", "BTC", 100, 100)},
         {priced("BTCUSDT", "BTC", 100, 100), priced("BTCUSDC", "BTC", 100, 100)},
         {"BTCUSDC", "BTCUSDC"}},
        {"mids 1 and 10 keep the row", {priced("X", "X", 1, 1)}, {priced("X", "X", 10, 10)}, {"X"}},
        {"mids 1 and 10.5 drop it", {priced("X", "X", 1, 1)}, {priced("X", "X", 10.5, 10.5)}, {}},
        {"one positive price passes and enters the ratio with mid 50",
         {priced("X", "X", 0, 100)},
         {priced("X", "X", 5, 5)},
         {"X"}},
        {"both prices 0 drop the pair", {priced("X", "X", 0, 0)}, {priced("X", "X", 5, 5)}, {}},
        {"a base only A lists gives no row", {priced("X", "X", 1, 1)}, {priced("Y", "Y", 1, 1)}, {}},
        {"bases match by case", {priced("x", "x", 1, 1)}, {priced("X", "X", 1, 1)}, {}},
    };
    for (const Case& c : cases) {
        // Rows with equal differences keep the order of board A, so symbols_b can be compared as a
        // sequence and not just as a set.
        const auto rows = tolvek::join_fr_compare(c.a, c.b);
        std::vector<std::string> got;
        for (const auto& r : rows) got.push_back(r.symbol_b);
        EXPECT_EQ(got, c.symbols_b) << c.what;
    }
}

TEST(FrCompareJoin, DerivesTheEightHourRatesYearlyDifferenceAndEdges) {
    FrCompareEntry a = priced("BTCUSDT", "BTC", 99, 101, 0.0001, 8);
    a.fr_cap_upper = 0.003;
    // B has no bid, but its ask of 100 gives the mid 50 against A's 100, a ratio of 2, so the pair
    // survives the price filter and the edges can be looked at.
    FrCompareEntry b = priced("BTC_USDT_Perp", "BTC", 0, 100, 0.0, 4);
    const auto rows = tolvek::join_fr_compare({a}, {b});
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r.underlying, "BTC");
    EXPECT_DOUBLE_EQ(r.fr_a_8h, 0.0001);
    // An 8-hour rate is paid 3 times a day, 1095 times a year: 0.0001 * 1095 * 100 = 10.95
    // percent. B's rate is 0 and takes nothing off.
    EXPECT_DOUBLE_EQ(r.annual_diff_pct, 10.95);
    EXPECT_EQ(r.edge1, 0.0);  // B.bid 0
    // edge2 sets A's bid against B's ask, here 99 against 100, which is about -1 percent. Both are
    // positive, so B's missing bid affects edge1 alone.
    EXPECT_DOUBLE_EQ(r.edge2, (99.0 / 100.0 - 1.0) * 100.0);
    EXPECT_EQ(r.fr_cap_upper_a, 0.003);

    // A rate paid every 4 hours is paid twice in 8, so 0.0001 becomes 0.0002. The other entry has
    // a large rate of 0.5 so that ignoring its interval of 0 would show up clearly.
    FrCompareEntry four = priced("E", "E", 1, 1, 0.0001, 4);
    FrCompareEntry none = priced("E", "E", 1, 1, 0.5, 0);
    const auto derived = tolvek::join_fr_compare({four}, {none});
    ASSERT_EQ(derived.size(), 1u);
    EXPECT_DOUBLE_EQ(derived[0].fr_a_8h, 0.0002);
    EXPECT_EQ(derived[0].fr_b_8h, 0.0);  // interval 0 contributes nothing
    EXPECT_DOUBLE_EQ(derived[0].edge1, 0.0);
}

TEST(FrCompareJoin, SortsByTheSizeOfTheDifferenceKeepingTiesInOrder) {
    // With all B rates at 0, the yearly differences are 10.95, -32.85, 10.95 and 0. B comes first
    // although its difference is negative, because the absolute value is what sorts. A and C tie
    // and stay in the order of board A.
    const FundingBoard a = {priced("A", "A", 1, 1, 0.0001), priced("B", "B", 1, 1, -0.0003),
                            priced("C", "C", 1, 1, 0.0001), priced("D", "D", 1, 1, 0.0)};
    const FundingBoard b = {priced("A", "A", 1, 1), priced("B", "B", 1, 1), priced("C", "C", 1, 1),
                            priced("D", "D", 1, 1)};
    std::vector<std::string> order;
    for (const auto& r : tolvek::join_fr_compare(a, b)) order.push_back(r.underlying);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "C", "D"}));
}

TEST(FrCompareRowsJson, KeysInFieldOrderAndCapsOnlyWhenSet) {
    FrCompareEntry a = priced("BTCUSDT", "BTC", 1, 2, 0.0001, 8);
    a.next_settlement = 1700000000000;
    FrCompareEntry b = priced("BTC", "BTC", 1, 2, 0.0, 1);
    b.fr_cap_lower = -0.005;
    // The comparison is made on the text because parsing it first would hide the order of the
    // keys. Only B's lower cap was set, so it is the only cap key in the output, while a next
    // settlement of 0 is still written. Prices that are whole numbers keep their ".0"; intervals
    // and times are integers and have none.
    const std::string text = tolvek::fr_compare_rows_json(tolvek::join_fr_compare({a}, {b}));
    EXPECT_EQ(text,
              R"([{"underlying":"BTC","symbol_a":"BTCUSDT","symbol_b":"BTC","fr_a":0.0001,"fr_b":0.0,"fr_a_8h":0.0001,)"
              R"("fr_b_8h":0.0,"interval_hours_a":8,"interval_hours_b":1,"annual_diff_pct":10.95,)"
              R"("next_settlement_a":1700000000000,"next_settlement_b":0,"bid_a":1.0,"ask_a":2.0,"bid_b":1.0,)"
              R"("ask_b":2.0,"edge1":-100.0,"edge2":-50.0,"fr_cap_lower_b":-0.005}])");
    // No rows still give a valid JSON array, not an empty text.
    EXPECT_EQ(tolvek::fr_compare_rows_json({}), "[]");
}

TEST(ExchangeKeys, ParseAndResolveTheSideOfAKey) {
    struct Case {
        const char* key;
        const char* product_type;  // of resolve_token_side
        FrCompareSide parsed;
        FrCompareSide resolved;
    };
    // A key that names its product, such as binance_spot or bitget_uta_usdc, ignores the product
    // type given beside it. The bare keys bybit, bitget_uta and kucoin take it over, and "SPOT"
    // then also sets the flag. An unknown or empty key falls back to Grvt, which follows the
    // product type as well. For bitbank the flag stays false although the product is "SPOT", so
    // neither field can be worked out from the other.
    const std::vector<Case> cases = {
        {"bitbank", "USDT-FUTURES", {E::Bitbank, false, "SPOT"}, {E::Bitbank, false, "SPOT"}},
        {"binance_spot", "USDT-FUTURES", {E::BinanceSpot, true, "SPOT"}, {E::BinanceSpot, true, "SPOT"}},
        {"binance_japan", "X", {E::BinanceJapan, true, "SPOT"}, {E::BinanceJapan, true, "SPOT"}},
        {"bitget_uta_spot", "X", {E::BitgetUta, true, "SPOT"}, {E::BitgetUta, true, "SPOT"}},
        {"bitget_uta_usdc", "SPOT", {E::BitgetUta, false, "USDC-FUTURES"}, {E::BitgetUta, false, "USDC-FUTURES"}},
        {"okx_spot", "X", {E::Okx, true, "SPOT"}, {E::Okx, true, "SPOT"}},
        {"bybit_spot", "USDT-FUTURES", {E::Bybit, true, "SPOT"}, {E::Bybit, true, "SPOT"}},
        {"bybit", "SPOT", {E::Bybit, false, "USDT-FUTURES"}, {E::Bybit, true, "SPOT"}},
        {"bitget_uta", "USDC-FUTURES", {E::BitgetUta, false, "USDT-FUTURES"}, {E::BitgetUta, false, "USDC-FUTURES"}},
        {"kucoin", "COIN-FUTURES", {E::KucoinPerp, false, "USDT-FUTURES"}, {E::KucoinPerp, false, "COIN-FUTURES"}},
        {"nosuch", "USDT-FUTURES", {E::Grvt, false, "USDT-FUTURES"}, {E::Grvt, false, "USDT-FUTURES"}},
        {"", "SPOT", {E::Grvt, false, "USDT-FUTURES"}, {E::Grvt, true, "SPOT"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tolvek::parse_exchange_key(c.key), c.parsed) << c.key;
        EXPECT_EQ(tolvek::resolve_token_side(c.key, c.product_type), c.resolved) << c.key << " " << c.product_type;
    }
    // The result is a pointer to a member of ExchangePairQuery, so a caller must test it for null
    // before using it on a query.
    EXPECT_EQ(tolvek::exchange_pair_query_field("exchange_b"), &tolvek::ExchangePairQuery::exchange_b);
    EXPECT_EQ(tolvek::exchange_pair_query_field("exchange_c"), nullptr);
}

TEST(UnderlyingOfSymbol, OneRulePerVenue) {
    struct Case {
        ExchangeType venue;
        const char* symbol;
        const char* base;
    };
    // One quote suffix is cut and no more, so BTCUSDTUSDT gives BTCUSDT. The suffixes differ by
    // venue: ETHPERP loses its end on Bitget but is left whole on Binance spot. Upper-casing goes
    // beyond ASCII, as é shows, while Hyperliquid keeps the case, since kPEPE would otherwise
    // change its name. XBT is not turned into BTC, and an empty symbol stays empty.
    for (const Case& c :
         {Case{E::Grvt, "BTC_USDT_Perp", "BTC"}, Case{E::Bitget, "ETHPERP", "ETH"},
          Case{E::Bybit, "BTCUSDTUSDT", "BTCUSDT"}, Case{E::BinancePm, "BTCUSDC", "BTC"},
          Case{E::BinanceSpot, "BTCUSDC", "BTC"}, Case{E::BinanceSpot, "ETHPERP", "ETHPERP"},
          Case{E::BingX, "BTCUSDT", "BTC"}, Case{E::BitoPro, "btc_twd", "BTC"}, Case{E::Bitbank, "é_jpy", "É"},
          Case{E::Hyperliquid, "kPEPE", "kPEPE"}, Case{E::Okx, "BTC-USDT-SWAP", "BTC"},
          Case{E::KucoinPerp, "BTC", "BTC"}, Case{E::KucoinPerp, "XBTUSDTM", "XBT"},
          Case{E::BinanceJapan, "BTCJPY", "BTC"}, Case{E::CoinW, "btc", "BTC"}, Case{E::Bybit, "", ""}})
        EXPECT_EQ(tolvek::underlying_of_symbol(c.symbol, c.venue), c.base) << c.venue.as_str() << " " << c.symbol;
}

TEST(TickerMaps, BestBidAskReadsTextOrNumbersAndBidAskOnlyTexts) {
    // A appears twice and the later entry wins in both maps. B has an unreadable bid and no ask
    // for the first parser, which keeps it with prices of 0; the second parser drops it because
    // its bidPrice is a number. An entry whose symbol is not a text, and one that is not an
    // object, are passed over without failing the rest.
    const auto items = nlohmann::json::parse(R"([
        {"symbol":"A","bestBidPrice":"1.5","bestAskPrice":2,"bidPrice":"1","askPrice":"2"},
        {"symbol":"B","bestBidPrice":"x","bidPrice":1,"askPrice":"2"},
        {"symbol":"A","bestBidPrice":"3","bestAskPrice":"4","bidPrice":"3","askPrice":"4"},
        {"symbol":7,"bidPrice":"1","askPrice":"1"}, "junk"])");
    const auto best = tolvek::parse_best_bid_ask_tickers(items);
    ASSERT_EQ(best.size(), 2u);
    EXPECT_EQ(best.at("A"), (tolvek::BidAsk{3, 4}));
    EXPECT_EQ(best.at("B"), (tolvek::BidAsk{0, 0}));
    const auto texts = tolvek::parse_bid_ask_tickers(items);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts.at("A"), (std::pair<std::string, std::string>{"3", "4"}));
    // An object in place of the expected array gives an empty map, not an error.
    EXPECT_TRUE(tolvek::parse_best_bid_ask_tickers(nlohmann::json::object()).empty());
}

// The order of the members matters. The fake venue comes first, so its URL exists when the
// constructor registers the overrides. Destruction runs backwards, so the client goes first, then
// the overrides, and the venue they point at goes last.
struct Venues : testing::Test {
    testkit::FakeVenue venue;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    tolvek::net::HttpClient client;
    Venues() {
        for (const char* name :
             {"BITGET_REST", "BYBIT_REST", "BINANCE_USDM_REST", "HYPERLIQUID_API", "KUCOIN_FUTURES_REST", "OKX_REST"})
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(name, venue.http_url()));
    }
    // Drives the coroutine to its end, so the tests can treat the fetch as an ordinary blocking
    // call. The client is a member and therefore outlives the awaitable that uses it.
    tolvek::SingleTickerResult ticker(ExchangeType v, std::string symbol) {
        return run_local(tolvek::fetch_single_ticker(client, v, std::move(symbol)));
    }
};

TEST_F(Venues, SingleTickerReadsFiveVenuesAndRefusesTheOthersWithoutARequest) {
    // The replies mix texts and numbers for prices, such as "1" beside 2 and "9" beside 10, so
    // both forms have to be read. The Binance reply includes code 0, which must not be taken for a
    // failure.
    venue.on("GET", "/api/v2/mix/market/ticker",
             Reply::json(R"({"code":"00000","data":[{"bidPr":"100","askPr":"101"}]})"));
    venue.on("GET", "/v5/market/tickers",
             Reply::json(R"({"retCode":0,"result":{"list":[{"bid1Price":"1","ask1Price":2}]}})"));
    venue.on("GET", "/fapi/v1/ticker/bookTicker", Reply::json(R"({"code":0,"bidPrice":"5","askPrice":"6"})"));
    venue.on("POST", "/info", Reply::json(R"({"levels":[[{"px":"9"}],[{"px":10}]]})"));
    venue.on("GET", "/api/v1/ticker",
             Reply::json(R"({"code":"200000","data":{"bestBidPrice":"7","bestAskPrice":"8"}})"));
    struct Case {
        ExchangeType venue;
        tolvek::BidAsk prices;
        const char* path;
        const char* query;
    };
    // The slash in "A/B" shows where the symbol is escaped: it becomes %2F in a query string but
    // goes unchanged into Hyperliquid's JSON body, whose query is therefore empty.
    for (const Case& c :
         {Case{E::BitgetUta, {100, 101}, "/api/v2/mix/market/ticker", "productType=USDT-FUTURES&symbol=A%2FB"},
          Case{E::Bybit, {1, 2}, "/v5/market/tickers", "category=linear&symbol=A%2FB"},
          Case{E::BinancePerp, {5, 6}, "/fapi/v1/ticker/bookTicker", "symbol=A%2FB"},
          Case{E::Hyperliquid, {9, 10}, "/info", ""}, Case{E::KucoinPerp, {7, 8}, "/api/v1/ticker", "symbol=A%2FB"}}) {
        // Forgets the requests of the previous case, so the size check below counts this venue's
        // request alone.
        venue.clear_requests();
        auto r = ticker(c.venue, "A/B");
        ASSERT_TRUE(r) << c.venue.as_str() << ": " << r.error();
        EXPECT_EQ(*r, c.prices) << c.venue.as_str();
        const auto sent = venue.requests(c.path);
        ASSERT_EQ(sent.size(), 1u) << c.venue.as_str();
        EXPECT_EQ(sent[0].query, c.query);
        if (c.venue == E::Hyperliquid) {
            // Both sides are parsed so that the order of the keys in the body does not matter.
            EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json::parse(R"({"type":"l2Book","coin":"A/B"})"));
        }
    }
    venue.clear_requests();
    // Bitget is refused here although BitgetUta is served above: the two are separate venues to
    // this function, even though BitgetUta reads a /mix/market path.
    for (ExchangeType v : {E::Okx, E::Bitget, E::Grvt, E::BinanceSpot, E::BitoPro, E::Bitbank, E::BinanceJapan,
                           E::BinancePm, E::CoinW, E::BingX}) {
        auto r = ticker(v, "BTCUSDT");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("single ticker is not supported for {} in edge reverify", v.display_name()));
    }
    // The log was cleared before the loop, so it being empty covers all ten refused venues.
    EXPECT_TRUE(venue.requests().empty());
}

TEST_F(Venues, SingleTickerFailuresNameTheVenueAndTheSymbol) {
    struct Case {
        ExchangeType venue;
        const char* method;
        const char* path;
        const char* reply;
        const char* error;
    };
    for (const Case& c : {
             // KuCoin's code has to be a text: the number 200000 is read as an empty code and
             // fails. A Bybit reply without retCode counts as -1. Binance is the other way round,
             // as a missing code is no failure and the fetch goes on to the prices. Hyperliquid
             // reports the same missing ask whether the second side is absent or empty. A price of
             // 0 is refused even when it parses.
             Case{E::KucoinPerp, "GET", "/api/v1/ticker", R"({"code":200000,"data":{}})",
                  "KuCoin single ticker failed for X: code= msg="},
             Case{E::Bybit, "GET", "/v5/market/tickers", R"({"retMsg":"gone"})",
                  "Bybit single ticker failed for X: retCode=-1 msg=gone"},
             Case{E::Bybit, "GET", "/v5/market/tickers", R"({"retCode":0,"result":{"list":[]}})",
                  "Bybit single ticker: empty result.list for X"},
             Case{E::BitgetUta, "GET", "/api/v2/mix/market/ticker", R"({"code":"40034","msg":"bad"})",
                  "Bitget single ticker failed for X: code=40034 msg=bad"},
             Case{E::BitgetUta, "GET", "/api/v2/mix/market/ticker", R"({"code":"00000","data":[]})",
                  "Bitget single ticker: empty data for X"},
             Case{E::BinancePerp, "GET", "/fapi/v1/ticker/bookTicker", R"({"code":-1121,"msg":"Invalid symbol."})",
                  "Binance single ticker failed for X: code=-1121 msg=Invalid symbol."},
             Case{E::BinancePerp, "GET", "/fapi/v1/ticker/bookTicker", R"({"bidPrice":"1"})",
                  "Binance Perp single ticker parse error: askPrice is missing/invalid for X"},
             Case{E::Hyperliquid, "POST", "/info", R"({"levels":[[{"px":"1"}]]})",
                  "Hyperliquid single ticker: best ask missing for X"},
             Case{E::Hyperliquid, "POST", "/info", R"({"levels":[[{"px":"1"}],[]]})",
                  "Hyperliquid single ticker: best ask missing for X"},
             Case{E::Hyperliquid, "POST", "/info", R"({"levels":[[],[{"px":"1"}]]})",
                  "Hyperliquid single ticker: best bid missing for X"},
             Case{E::Hyperliquid, "POST", "/info", R"({})", "Hyperliquid single ticker: levels missing for X"},
             Case{E::KucoinPerp, "GET", "/api/v1/ticker",
                  R"({"code":"200000","data":{"bestBidPrice":"0","bestAskPrice":"100"}})",
                  "KuCoin Classic Perp single ticker returned non-positive price for X: bid=0, ask=100"},
         }) {
        // Several cases share a path with different replies, so the latest registration has to be
        // the one that answers.
        venue.on(c.method, c.path, Reply::json(c.reply));
        auto r = ticker(c.venue, "X");
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(Venues, TwoComparisonsSharingOkxMakeOneSetOfOkxRequests) {
    venue.on("GET", "/api/v5/public/instruments", Reply::json(R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP"}]})"));
    // Held until both comparisons asked for their other side, so the second OKX side met the first build.
    Reply tickers = Reply::json(R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP","bidPx":"100","askPx":"101"}]})");
    // The hold ends only if each comparison asks for its two sides at the same time. One that
    // waited for OKX before asking Bybit or Bitget would never release it.
    tickers.hold_until = [this] {
        return !venue.requests("/v5/market/tickers").empty() &&
               !venue.requests("/api/v2/mix/market/current-fund-rate").empty();
    };
    venue.on("GET", "/api/v5/market/tickers", tickers);
    venue.on("GET", "/api/v5/public/funding-rate",
             Reply::json(R"({"code":"0","data":[{"fundingRate":"0.0003","fundingTime":"1700000000000"}]})"));
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[
        {"symbol":"BTCUSDT","fundingRate":"0.0001","bid1Price":"100","ask1Price":"101"}]}})"));
    // An empty instrument list does not stop the Bybit side; the ticker alone is enough to form
    // its entry.
    venue.on("GET", "/v5/market/instruments-info", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    venue.on("GET", "/api/v2/mix/market/current-fund-rate",
             Reply::json(R"({"code":"00000","data":[{"symbol":"BTCUSDT","fundingRate":"-0.0001"}]})"));
    venue.on("GET", "/api/v2/mix/market/tickers",
             Reply::json(R"({"code":"00000","data":[{"symbol":"BTCUSDT","bidPr":"100","askPr":"101"}]})"));
    using namespace boost::asio::experimental::awaitable_operators;
    const FrCompareSide okx = tolvek::parse_exchange_key("okx");
    // This operator starts both awaitables together and finishes when both have, giving a pair of
    // results. Awaiting them one after the other would leave nothing to share.
    auto [with_bybit, with_bitget] =
        run_local(tolvek::fetch_fr_compare_rows(client, okx, tolvek::parse_exchange_key("bybit")) &&
                  tolvek::fetch_fr_compare_rows(client, okx, tolvek::parse_exchange_key("bitget")));
    ASSERT_TRUE(with_bybit) << with_bybit.error();
    ASSERT_TRUE(with_bitget) << with_bitget.error();
    EXPECT_EQ(venue.requests("/api/v5/public/instruments").size(), 1u);
    EXPECT_EQ(venue.requests("/api/v5/market/tickers").size(), 1u);
    EXPECT_EQ(venue.requests("/api/v5/public/funding-rate").size(), 1u);
    ASSERT_EQ(with_bybit->size(), 1u);
    ASSERT_EQ(with_bitget->size(), 1u);
    // None of the replies states an interval, and all sides count as 8-hour ones, hence the factor
    // 1095. The differences are about 21.9 for Bybit and 43.8 for Bitget, whose rate is negative,
    // so each comparison got its own other side.
    EXPECT_DOUBLE_EQ((*with_bybit)[0].annual_diff_pct, (0.0003 - 0.0001) * 1095 * 100);
    EXPECT_DOUBLE_EQ((*with_bitget)[0].annual_diff_pct, (0.0003 + 0.0001) * 1095 * 100);
}

TEST_F(Venues, AnOkxInstrumentWhoseFundingWasRefusedStaysOutOfTheComparison) {
    venue.on("GET", "/api/v5/public/instruments",
             Reply::json(R"({"code":"0","data":[{"instId":"BTC-USDT-SWAP"},{"instId":"ETH-USDT-SWAP"}]})"));
    venue.on("GET", "/api/v5/market/tickers", Reply::json(R"({"code":"0","data":[
        {"instId":"BTC-USDT-SWAP","bidPx":"100","askPx":"101"},{"instId":"ETH-USDT-SWAP","bidPx":"10","askPx":"11"}]})"));
    // Only the funding request for ETH is refused. ETH is listed and priced on both venues, so
    // nothing but the refusal can keep it out, and the refused rate must not pass as a rate of 0.
    // The Bybit entries have no fundingRate field at all and still join.
    venue.on("GET", "/api/v5/public/funding-rate", [](const testkit::RecordedRequest& r) {
        if (r.query == "instId=ETH-USDT-SWAP") return Reply::json(R"({"code":"50011","msg":"too many"})");
        return Reply::json(R"({"code":"0","data":[{"fundingRate":"0.0003"}]})");
    });
    venue.on("GET", "/v5/market/tickers", Reply::json(R"({"retCode":0,"result":{"list":[
        {"symbol":"BTCUSDT","bid1Price":"100","ask1Price":"101"},{"symbol":"ETHUSDT","bid1Price":"10","ask1Price":"11"}]}})"));
    venue.on("GET", "/v5/market/instruments-info", Reply::json(R"({"retCode":0,"result":{"list":[]}})"));
    auto rows = run_local(
        tolvek::fetch_fr_compare_rows(client, tolvek::parse_exchange_key("okx"), tolvek::parse_exchange_key("bybit")));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].symbol_a, "BTC-USDT-SWAP");
    // As B, too; while the OKX spot board (funding fields 0 anyway) keeps both.
    auto as_b = run_local(
        tolvek::fetch_fr_compare_rows(client, tolvek::parse_exchange_key("bybit"), tolvek::parse_exchange_key("okx")));
    ASSERT_TRUE(as_b);
    EXPECT_EQ(as_b->size(), 1u);
    auto spot = run_local(tolvek::fetch_fr_compare_rows(client, tolvek::parse_exchange_key("bybit"),
                                                        tolvek::parse_exchange_key("okx_spot")));
    ASSERT_TRUE(spot);
    // The same instrument and ticker replies serve the spot board, so both BTC and ETH join with
    // Bybit.
    EXPECT_EQ(spot->size(), 2u);
}

}  // namespace
