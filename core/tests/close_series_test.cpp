#include "engine/arms/close_series.hpp"

#include "base/log.hpp"
#include "bitbank/klines.hpp"
#include "hyperliquid/klines.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using testkit::RecordedRequest;
using testkit::Reply;
using tolvek::CloseSeries;
using tolvek::CloseSeriesResult;
using tolvek::KlineClose;
using tolvek::net::run_local;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kNowMs = 1'700'000'000'000;

// One fake venue per endpoint entry, made on first use.
struct CloseSeriesTest : testing::Test {
    std::map<std::string, std::unique_ptr<testkit::FakeVenue>> venues;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    testkit::TestClock clock{kNowMs};

    testkit::FakeVenue& venue(const std::string& entry) {
        auto& v = venues[entry];
        if (!v) {
            v = std::make_unique<testkit::FakeVenue>();
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(entry, v->http_url()));
        }
        return *v;
    }

    static CloseSeriesResult fetch(std::string exchange, std::string symbol, std::optional<std::string> product,
                                   std::string interval, std::uint32_t limit, double usdjpy = 0.0,
                                   double usdtwd = 0.0) {
        return run_local(tolvek::fetch_close_series(tolvek::net::HttpClient(), std::move(exchange), std::move(symbol),
                                                    std::move(product), std::move(interval), limit, usdjpy, usdtwd));
    }

    // The query value of the key in the only request of the path.
    std::string sent(const std::string& entry, const std::string& path, const std::string& key) {
        const auto requests = venue(entry).requests(path);
        if (requests.size() != 1) return fmt::format("<{} requests>", requests.size());
        for (const auto& [k, v] : tolvek::net::parse_query(requests[0].query))
            if (k == key) return v;
        return "<absent>";
    }
};

const char* kBybitList =
    R"({"retCode":0,"result":{"list":[["1700000060000","1","1","1","101.5"],["1700000000000","1","1","1","100"]]}})";

TEST_F(CloseSeriesTest, EachVenueReceivesItsOwnIntervalCode) {
    venue("BYBIT_REST").on("GET", "/v5/market/kline", Reply::json(kBybitList));
    venue("BITGET_REST").on("GET", "/api/v2/mix/market/candles", Reply::json(R"({"data":[]})"));
    venue("OKX_REST").on("GET", "/api/v5/market/candles", Reply::json(R"({"code":"0","data":[]})"));
    venue("GRVT_MARKET_REST").on("POST", "/full/v1/kline", Reply::json(R"({"result":[]})"));
    venue("COINW_REST").on("GET", "/v1/perpumPublic/klines", Reply::json(R"({"code":0,"data":[]})"));
    venue("KUCOIN_FUTURES_REST").on("GET", "/api/v1/kline/query", Reply::json(R"({"data":[]})"));
    venue("BINANCE_USDM_REST").on("GET", "/fapi/v1/klines", Reply::json("[]"));
    venue("HYPERLIQUID_API").on("POST", "/info", Reply::json("[]"));
    struct Row {
        std::string interval, bybit, bitget, okx, grvt, coinw, kucoin, binance, hyperliquid;
    };
    for (const Row& row : std::vector<Row>{
             {"1h", "60", "1H", "1H", "CI_1_H", "3", "60", "1h", "1h"},
             {"4h", "1", "4h", "4h", "CI_1_M", "4h", "1", "4h", "4h"},
             {"15m", "15", "15m", "15m", "CI_15_M", "2", "15", "15m", "15m"},
             {"1m", "1", "1m", "1m", "CI_1_M", "0", "1", "1m", "1m"},
         }) {
        SCOPED_TRACE(row.interval);
        for (auto& [name, v] : venues) v->clear_requests();
        for (const char* exchange :
             {"bybit", "bitget", "okx", "grvt", "coinw", "kucoin_perp", "binance_perp", "hyperliquid"})
            EXPECT_TRUE(fetch(exchange, "BTCUSDT", std::nullopt, row.interval, 1000)) << exchange;
        EXPECT_EQ(sent("BYBIT_REST", "/v5/market/kline", "interval"), row.bybit);
        EXPECT_EQ(sent("BITGET_REST", "/api/v2/mix/market/candles", "granularity"), row.bitget);
        EXPECT_EQ(sent("OKX_REST", "/api/v5/market/candles", "bar"), row.okx);
        EXPECT_EQ(sent("COINW_REST", "/v1/perpumPublic/klines", "granularity"), row.coinw);
        EXPECT_EQ(sent("BINANCE_USDM_REST", "/fapi/v1/klines", "interval"), row.binance);
        const auto kucoin = venue("KUCOIN_FUTURES_REST").requests("/api/v1/kline/query");
        ASSERT_EQ(kucoin.size(), 1u);  // an empty first window ends the walk
        EXPECT_NE(kucoin[0].query.find("granularity=" + row.kucoin + "&"), std::string::npos) << kucoin[0].query;
        const auto grvt = venue("GRVT_MARKET_REST").requests("/full/v1/kline");
        ASSERT_EQ(grvt.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(grvt[0].body),
                  nlohmann::json::parse(fmt::format(
                      R"({{"instrument":"BTCUSDT","interval":"{}","type":"TRADE","limit":1000}})", row.grvt)));
        const auto hyper = venue("HYPERLIQUID_API").requests("/info");
        ASSERT_EQ(hyper.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(hyper[0].body)["req"]["interval"], row.hyperliquid);
    }
    // The bitbank candle type is a path segment, and also the FX interval.
    venue("GMO_FX_REST").on("GET", "/public/v1/klines", Reply::json(R"({"status":0,"data":[]})"));
    venue("BITBANK_REST_PUBLIC");
    EXPECT_TRUE(fetch("bitbank", "btc_jpy", std::nullopt, "1h", 24, 150.0));
    const auto bitbank = venue("BITBANK_REST_PUBLIC").requests();
    ASSERT_EQ(bitbank.size(), 2u);
    EXPECT_EQ(bitbank[0].path, "/btc_jpy/candlestick/1hour/20231113");
    ASSERT_EQ(venue("GMO_FX_REST").requests().size(), 2u);
    EXPECT_EQ(venue("GMO_FX_REST").requests()[1].query, "symbol=USD_JPY&priceType=BID&interval=1hour&date=20231114");
}

TEST_F(CloseSeriesTest, BybitReadsCategoryTextNumbersAndRefusesAnObjectElement) {
    auto& bybit = venue("BYBIT_REST");
    bybit.on("GET", "/v5/market/kline", Reply::json(R"({"result":{"list":[
        ["1700000060000","1","1","1",101.5],["1700000000000","1","1","1","100"],["1700000120000","1"]]}})"));
    auto series = fetch("bybit", "BTC&x=1", "SPOT", "1m", 1000);
    ASSERT_TRUE(series) << series.error();
    // The venue's order stays; a number where a text belongs reads 0; a short row is skipped.
    EXPECT_EQ(*series, (CloseSeries{{1'700'000'060'000, 0.0}, {1'700'000'000'000, 100.0}}));
    ASSERT_EQ(bybit.requests().size(), 1u);
    EXPECT_EQ(bybit.requests()[0].query, "category=spot&symbol=BTC%26x%3D1&interval=1&limit=1000");

    bybit.clear_requests();
    EXPECT_TRUE(fetch("bybit_spot", "BTCUSDT", "USDT-FUTURES", "1m", 5));
    EXPECT_EQ(sent("BYBIT_REST", "/v5/market/kline", "category"), "spot");
    bybit.clear_requests();
    EXPECT_TRUE(fetch("bybit", "BTCUSDT", std::nullopt, "1m", 5));
    EXPECT_EQ(sent("BYBIT_REST", "/v5/market/kline", "category"), "linear");

    bybit.on("GET", "/v5/market/kline", Reply::json(R"({"result":{"list":[["1700000000000","1","1","1","100"],{}]}})"));
    EXPECT_EQ(fetch("bybit", "BTCUSDT", std::nullopt, "1m", 5).error(), "bad item");
    bybit.on("GET", "/v5/market/kline", Reply::json(R"({"result":{}})"));
    EXPECT_EQ(fetch("bybit", "BTCUSDT", std::nullopt, "1m", 5).error(), "Bybit kline: no list");
    bybit.on("GET", "/v5/market/kline", Reply::text("<html>", 502));
    EXPECT_TRUE(fetch("bybit", "BTCUSDT", std::nullopt, "1m", 5).error().starts_with("error decoding response body"));
}

TEST_F(CloseSeriesTest, BitgetChoosesTheSpotOrTheMixEndpoint) {
    auto& bitget = venue("BITGET_REST");
    bitget.on("GET", "/api/v2/spot/market/candles", Reply::json(R"({"data":[["1700000000000","1","1","1","7"]]})"));
    bitget.on("GET", "/api/v2/mix/market/candles", Reply::json(R"({"msg":"x"})"));
    EXPECT_EQ(*fetch("bitget_uta_spot", "BTCUSDT", std::nullopt, "1m", 3), (CloseSeries{{1'700'000'000'000, 7.0}}));
    EXPECT_EQ(fetch("bitget", "BTCUSDT", "USDC-FUTURES", "1m", 3).error(), "Bitget kline: no data");
    EXPECT_EQ(bitget.requests("/api/v2/mix/market/candles")[0].query,
              "productType=USDC-FUTURES&symbol=BTCUSDT&granularity=1m&limit=3");
    EXPECT_EQ(bitget.requests("/api/v2/spot/market/candles")[0].query, "symbol=BTCUSDT&granularity=1m&limit=3");
    bitget.clear_requests();
    (void)fetch("bitget_uta", "BTCUSDT", std::nullopt, "1m", 3);
    EXPECT_EQ(sent("BITGET_REST", "/api/v2/mix/market/candles", "productType"), "USDT-FUTURES");
}

TEST_F(CloseSeriesTest, GrvtCoinwAndBinanceJapanReadTheirOwnShapes) {
    venue("GRVT_MARKET_REST").on("POST", "/full/v1/kline", Reply::json(R"({"result":[
            {"open_time":"1700000000123456789","close":"64000.5"},{"open_time":"0","close":"1"},
            {"open_time":"1700000060000000000","close":"0"}]})"));
    EXPECT_EQ(*fetch("grvt", "BTC_USDT_Perp", std::nullopt, "1m", 10), (CloseSeries{{1'700'000'000'123, 64000.5}}));
    venue("GRVT_MARKET_REST").on("POST", "/full/v1/kline", Reply::json("{}"));
    EXPECT_EQ(fetch("grvt", "BTC_USDT_Perp", std::nullopt, "1m", 10).error(), "GRVT kline: no result");

    auto& coinw = venue("COINW_REST");
    coinw.on("GET", "/v1/perpumPublic/klines", Reply::json(R"({"code":0,"data":[
        ["1700000060000","1","1","1","5"],[1700000000000,1,1,1,4.5],["1700000120000","1","1","1"],"x"]})"));
    for (const auto& [limit, sent_limit] :
         std::vector<std::pair<std::uint32_t, std::string>>{{0, "1"}, {5000, "1500"}, {1000, "1000"}}) {
        coinw.clear_requests();
        auto series = fetch("coinw", "btc_usdt", std::nullopt, "1h", limit);
        ASSERT_TRUE(series) << series.error();
        EXPECT_EQ(*series, (CloseSeries{{1'700'000'000'000, 4.5}, {1'700'000'060'000, 5.0}}));  // sorted
        EXPECT_EQ(coinw.requests()[0].query, "currencyCode=BTC&granularity=3&klineType=0&limit=" + sent_limit);
    }
    coinw.on("GET", "/v1/perpumPublic/klines", Reply::json(R"({"code":9,"msg":"busy"})"));
    EXPECT_EQ(fetch("coinw", "BTCUSDT", std::nullopt, "1m", 5).error(),
              "CoinW /v1/perpumPublic/klines error: code=9 msg=busy");
    coinw.on("GET", "/v1/perpumPublic/klines", Reply::json(R"({"code":0})"));
    EXPECT_EQ(*fetch("coinw", "BTCUSDT", std::nullopt, "1m", 5), CloseSeries{});

    venue("BINANCE_SPOT_REST").on("GET", "/api/v3/klines", Reply::json(R"([[1700000000000,"1","1","1","15000000"]])"));
    EXPECT_EQ(*fetch("binance_japan", "BTCJPY", std::nullopt, "1m", 5, 150.0),
              (CloseSeries{{1'700'000'000'000, 100'000.0}}));
    EXPECT_EQ(*fetch("binance_japan", "BTCJPY", std::nullopt, "1m", 5, 0.0),
              (CloseSeries{{1'700'000'000'000, 15'000'000.0}}));
    EXPECT_EQ(*fetch("binance_pm", "BTCUSDT", "SPOT", "1m", 5), (CloseSeries{{1'700'000'000'000, 15'000'000.0}}));
    EXPECT_EQ(venue("BINANCE_SPOT_REST").requests().size(), 3u);
}

TEST_F(CloseSeriesTest, BitoproAsksTheRangeUpToNowAndConvertsFromTwd) {
    auto& bitopro = venue("BITOPRO_REST");
    bitopro.on("GET", "/trading-history/btc_twd", Reply::json(R"({"data":[
        {"timestamp":1700000000000,"close":"3200000"},{"timestamp":"1700000060000","close":"3232000"},
        {"timestamp":0,"close":"1"},{"timestamp":1700000120000}]})"));
    auto series = fetch("bitopro", "btc_twd", std::nullopt, "5m", 10, 0.0, 32.0);
    ASSERT_TRUE(series) << series.error();
    EXPECT_EQ(*series, (CloseSeries{{1'700'000'000'000, 100'000.0}, {1'700'000'060'000, 101'000.0}}));
    EXPECT_EQ(bitopro.requests()[0].query, "resolution=5m&from=1699996700&to=1700000000");  // 11 x 300 s
    EXPECT_EQ((*fetch("bitopro", "btc_twd", std::nullopt, "5m", 10, 0.0, 0.0))[0].close, 3'200'000.0);
    bitopro.on("GET", "/trading-history/btc_twd", Reply::json(R"({"data":null})"));
    EXPECT_EQ(*fetch("bitopro", "btc_twd", std::nullopt, "5m", 10), CloseSeries{});
}

TEST_F(CloseSeriesTest, HyperliquidNamesASpotPairAndAsksAWindowOfLimitCandles) {
    nlohmann::json tokens = nlohmann::json::array();
    for (int i = 0; i < 142; ++i) tokens.push_back({{"name", fmt::format("T{}", i)}});
    tokens.push_back({{"name", "UBTC"}});
    const nlohmann::json meta{
        {"tokens", tokens},
        {"universe", {{{"name", "@7"}, {"tokens", {142, 1}}}, {{"name", "@142"}, {"tokens", {142, 0}}}}}};
    auto& hyper = venue("HYPERLIQUID_API");
    hyper.on("POST", "/info", [&](const RecordedRequest& r) {
        if (nlohmann::json::parse(r.body)["type"] == "spotMeta") return Reply::json(meta.dump());
        return Reply::json(
            R"([{"t":1700000000000,"c":"64000"},{"t":1700000060000,"c":64000},{"c":"1.5"},{"t":5,"c":"0"}])");
    });
    auto series = fetch("hyperliquid_spot", "BTC", std::nullopt, "4h", 1000);
    ASSERT_TRUE(series) << series.error();
    EXPECT_EQ(*series, (CloseSeries{{1'700'000'000'000, 64000.0}, {0, 1.5}}));
    auto requests = hyper.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(
        nlohmann::json::parse(requests[1].body),
        (nlohmann::json{
            {"type", "candleSnapshot"},
            {"req", {{"coin", "@142"}, {"interval", "4h"}, {"startTime", kNowMs - 60'000'000}, {"endTime", kNowMs}}}}));
    // No pair for the token: the symbol itself; a perpetual asks no spotMeta.
    EXPECT_EQ(tolvek::hyperliquid_spot_coin_from_meta(
                  nlohmann::json{{"tokens", tokens}, {"universe", {{{"name", "@7"}, {"tokens", {142, 1}}}}}}, "BTC"),
              "BTC");
    hyper.clear_requests();
    EXPECT_TRUE(fetch("hyperliquid", "ETH", std::nullopt, "1m", 10));
    ASSERT_EQ(hyper.requests().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(hyper.requests()[0].body)["req"]["coin"], "ETH");
    hyper.on("POST", "/info", Reply::json(R"({"error":"x"})"));
    EXPECT_EQ(fetch("hyperliquid", "ETH", std::nullopt, "1m", 10).error(), "Hyperliquid candleSnapshot: no array");
}

TEST_F(CloseSeriesTest, AnUnknownIdFailsWithoutARequest) {
    auto& any = venue("BYBIT_REST");
    for (const char* id : {"bingx", "kucoin", "", "Bybit"})
        EXPECT_EQ(fetch(id, "BTCUSDT", std::nullopt, "1m", 5).error(), fmt::format("Unknown exchange: {}", id));
    EXPECT_TRUE(any.requests().empty());
}

// An OKX answer of candles newest first: `count` candles from `newest` back by one minute.
std::string okx_page(std::int64_t newest, std::uint32_t count) {
    nlohmann::json data = nlohmann::json::array();
    for (std::uint32_t k = 0; k < count; ++k)
        data.push_back({std::to_string(newest - 60'000 * k), "1", "1", "1", std::to_string(k + 1)});
    return nlohmann::json{{"code", "0"}, {"data", data}}.dump();
}

TEST_F(CloseSeriesTest, OkxAsksOnePageThenNineOlderPagesAtOnce) {
    constexpr std::int64_t kOldest = 1'699'990'000'000;
    auto& okx = venue("OKX_REST");
    std::atomic<int> batches{0};
    okx.on("GET", "/api/v5/market/candles", [&](const RecordedRequest& r) {
        std::string after;
        for (const auto& [k, v] : tolvek::net::parse_query(r.query))
            if (k == "after") after = v;
        if (after.empty()) return Reply::json(okx_page(kOldest + 99 * 60'000, 100));
        ++batches;
        // Every batch waits until all nine are in flight.
        Reply reply = after == std::to_string(kOldest - 12'000'000) ? Reply::text("oops")
                                                                    : Reply::json(okx_page(std::stoll(after), 100));
        reply.hold_until = [&] { return batches.load() >= 9; };
        return reply;
    });
    tolvek::log::Capture logs;
    auto series = fetch("okx", "BTC-USDT-SWAP", std::nullopt, "1m", 1000);
    ASSERT_TRUE(series) << series.error();

    const auto requests = okx.requests();
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_EQ(requests[0].query, "instId=BTC-USDT-SWAP&bar=1m&limit=100");
    std::set<std::string> afters;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_NE(requests[i].query.find("limit=100&"), std::string::npos);
        afters.insert(requests[i].query.substr(requests[i].query.find("after=") + 6));
    }
    std::set<std::string> expected;
    for (int i = 0; i < 9; ++i) expected.insert(std::to_string(kOldest - i * 6'000'000));
    EXPECT_EQ(afters, expected);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "OKX klines batch error: error decoding response body"));

    // 100 + 8 x 100, the first batch repeating the oldest candle of the first page; batch 3 missing.
    EXPECT_EQ(series->size(), 899u);
    for (std::size_t i = 1; i < series->size(); ++i) ASSERT_LT((*series)[i - 1].open_time, (*series)[i].open_time);
    EXPECT_EQ(std::count_if(series->begin(), series->end(),
                            [](const KlineClose& c) {
                                return c.open_time <= kOldest - 12'000'000 && c.open_time > kOldest - 18'000'000;
                            }),
              0);
}

TEST_F(CloseSeriesTest, OkxSmallLimitsAndRefusals) {
    auto& okx = venue("OKX_REST");
    okx.on("GET", "/api/v5/market/candles", [](const RecordedRequest& r) {
        if (r.query.find("after=") != std::string::npos) return Reply::json(okx_page(1'000'000'000, 50));
        return Reply::json(okx_page(2'000'000'000, 100));
    });
    auto series = fetch("okx", "BTC-USDT-SWAP", std::nullopt, "4H", 150);
    ASSERT_TRUE(series);
    const auto requests = okx.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].query,
              "instId=BTC-USDT-SWAP&bar=4H&limit=50&after=" + std::to_string(2'000'000'000 - 99 * 60'000));
    okx.clear_requests();
    okx.on("GET", "/api/v5/market/candles",
           Reply::json(R"({"code":"0","data":[["5","1","1","1","2"],["5","1","1","1","3"],["4","1","1","1","4"]]})"));
    EXPECT_EQ(*fetch("okx", "X", std::nullopt, "1m", 100), (CloseSeries{{4, 4.0}, {5, 2.0}, {5, 3.0}}));
    EXPECT_EQ(okx.requests().size(), 1u);
    okx.on("GET", "/api/v5/market/candles", Reply::json(R"({"code":"51001","msg":"Instrument ID does not exist"})"));
    EXPECT_EQ(fetch("okx", "X", std::nullopt, "1m", 1000).error(),
              "OKX klines error: code=51001 msg=Instrument ID does not exist");
    okx.on("GET", "/api/v5/market/candles", Reply::json(R"({"data":[]})"));
    EXPECT_EQ(fetch("okx", "X", std::nullopt, "1m", 1000).error(), "OKX klines error: code= msg=");
}

TEST_F(CloseSeriesTest, KucoinWalksBackWindowByWindow) {
    auto& kucoin = venue("KUCOIN_FUTURES_REST");
    kucoin.on("GET", "/api/v1/kline/query", [](const RecordedRequest& r) {
        std::int64_t to = 0;
        for (const auto& [k, v] : tolvek::net::parse_query(r.query))
            if (k == "to") to = std::stoll(v);
        nlohmann::json data = nlohmann::json::array();
        for (int k = 200; k >= 0; --k) data.push_back({to - 60'000 * k, 1, 1, 1, 2.5});  // the window end repeats
        return Reply::json(nlohmann::json{{"code", "200000"}, {"data", data}}.dump());
    });
    auto series = fetch("kucoin_perp", "XBTUSDTM", std::nullopt, "1m", 1000);
    ASSERT_TRUE(series) << series.error();
    const auto requests = kucoin.requests();
    ASSERT_EQ(requests.size(), 5u);
    std::int64_t to = kNowMs;
    for (const auto& r : requests) {
        EXPECT_EQ(r.query, fmt::format("symbol=XBTUSDTM&granularity=1&from={}&to={}", to - 12'000'000, to));
        to -= 12'000'000;
    }
    ASSERT_EQ(series->size(), 1000u);
    EXPECT_EQ(series->back().open_time, kNowMs);
    for (std::size_t i = 1; i < series->size(); ++i)
        ASSERT_EQ((*series)[i].open_time - (*series)[i - 1].open_time, 60'000);

    // An answer whose oldest candle is not older than the window end stops the walk.
    kucoin.clear_requests();
    kucoin.on("GET", "/api/v1/kline/query", Reply::json(fmt::format(R"({{"data":[[{},1,1,1,3]]}})", kNowMs)));
    EXPECT_EQ(*fetch("kucoin_perp", "XBTUSDTM", std::nullopt, "1m", 1000), (CloseSeries{{kNowMs, 3.0}}));
    EXPECT_EQ(kucoin.requests().size(), 1u);
    kucoin.on("GET", "/api/v1/kline/query", Reply::json(R"({"data":[[1,1,1,1,3],"x"]})"));
    EXPECT_EQ(fetch("kucoin_perp", "XBTUSDTM", std::nullopt, "1m", 1000).error(), "bad item");
    kucoin.on("GET", "/api/v1/kline/query", Reply::json(R"({"code":"400100"})"));
    EXPECT_EQ(fetch("kucoin_perp", "XBTUSDTM", std::nullopt, "1m", 1000).error(), "KuCoin kline: no data");
}

TEST_F(CloseSeriesTest, BitbankNeedsTheRateAndDividesEachCandleByTheFxCloseBeforeIt) {
    auto& bitbank = venue("BITBANK_REST_PUBLIC");
    auto& fx = venue("GMO_FX_REST");
    EXPECT_EQ(fetch("bitbank", "btc_jpy", std::nullopt, "1m", 1000, 0.0).error(),
              "Bitbank kline: USD/JPY rate not available");
    EXPECT_TRUE(bitbank.requests().empty());
    EXPECT_TRUE(fx.requests().empty());

    // 2023-11-14 10:00 UTC and the candles around it.
    constexpr std::int64_t k1000 = 1'699'956'000'000;
    bitbank.on("GET", "/btc_jpy/candlestick/5min/20231114",
               Reply::json(fmt::format(R"({{"success":1,"data":{{"candlestick":[{{"type":"5min","ohlcv":[
                   ["1","1","1","15000000","1",{}],["1","1","1","14900000","1",{}],["1","1","1","15100000","1",{}],
                   ["1","1","1","14000000","1"]]}}]}}}})",
                                       k1000 + 300'000, k1000 - 300'000, k1000 + 600'000)));
    bitbank.on("GET", "/btc_jpy/candlestick/5min/20231113", Reply::text("down", 503));
    fx.on("GET", "/public/v1/klines", [&](const RecordedRequest& r) {
        if (r.query.find("date=20231114") == std::string::npos) return Reply::json(R"({"status":5})");
        return Reply::json(fmt::format(R"({{"status":0,"data":[
            {{"openTime":"{}","close":"150"}},{{"openTime":"{}","close":"151"}}]}})",
                                       k1000 + 600'000, k1000));
    });
    auto series = fetch("bitbank", "btc_jpy", std::nullopt, "5m", 3, 149.0);
    ASSERT_TRUE(series) << series.error();
    EXPECT_EQ(*series, (CloseSeries{{k1000 - 300'000, 14'900'000.0 / 149.0},
                                    {k1000 + 300'000, 15'000'000.0 / 151.0},
                                    {k1000 + 600'000, 15'100'000.0 / 150.0}}));
    ASSERT_EQ(bitbank.requests().size(), 2u);
    EXPECT_EQ(bitbank.requests()[0].path, "/btc_jpy/candlestick/5min/20231113");  // oldest day first
    EXPECT_EQ(fx.requests().size(), 2u);
}

TEST_F(CloseSeriesTest, BitbankOneMinuteAsksTwoDaysAndKeepsTheNewestLimit) {
    constexpr std::int64_t kToday = 1'699'920'000'000;  // 2023-11-14 00:00 UTC
    auto day = [](std::int64_t start) {
        std::string rows;
        for (int k = 0; k < 1440; ++k)
            rows += fmt::format(R"({}["1","1","1","{}","1",{}])", k == 0 ? "" : ",", 15'000'000, start + 60'000 * k);
        return fmt::format(R"({{"success":1,"data":{{"candlestick":[{{"ohlcv":[{}]}}]}}}})", rows);
    };
    venue("BITBANK_REST_PUBLIC").on("GET", "/btc_jpy/candlestick/1min/20231114", Reply::json(day(kToday)));
    venue("BITBANK_REST_PUBLIC").on("GET", "/btc_jpy/candlestick/1min/20231113", Reply::json(day(kToday - 86'400'000)));
    venue("GMO_FX_REST").on("GET", "/public/v1/klines", Reply::json(R"({"status":0,"data":[]})"));
    auto series = fetch("bitbank", "btc_jpy", std::nullopt, "1m", 1000, 150.0);
    ASSERT_TRUE(series) << series.error();
    ASSERT_EQ(series->size(), 1000u);
    EXPECT_EQ(series->back().open_time, kToday + 60'000 * 1439);
    EXPECT_EQ(series->front().open_time, kToday + 60'000 * 440);
    EXPECT_EQ(series->front().close, 100'000.0);
    EXPECT_EQ(tolvek::bitbank_days_for("1h", 1000), 42u);
    EXPECT_EQ(tolvek::bitbank_days_for("15m", 1000), 11u);
    EXPECT_EQ(tolvek::bitbank_days_for("5m", 1000), 4u);
    EXPECT_EQ(tolvek::utc_date_text(0), "19700101");
}

}  // namespace
