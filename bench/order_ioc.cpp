// Loopback time of one Binance IOC limit order through the order table: the book ticker, the
// exchange information and the signed order, one after the other over a kept-alive connection.
// The spot case asks the rules of its one symbol; the USD-M case downloads the whole list (here
// 500 symbols, about the size of the venue's own) on every order, as the arm does. Reported per
// order; compare the medians of the repetitions.
#include "binance_common/rest.hpp"
#include "engine/arms/place_order.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/fake_venue.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace {

namespace net = tolvek::net;
namespace asio = boost::asio;
using testkit::Reply;
using tolvek::ExchangeType;

// An exchange-information answer: `count` symbols, the last one "BTCUSDT", each with the filters
// a listed symbol carries.
std::string rules_answer(int count) {
    nlohmann::json symbols = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const std::string symbol = i + 1 == count ? "BTCUSDT" : fmt::format("COIN{}USDT", i);
        nlohmann::json filters = nlohmann::json::array();
        filters.push_back(
            {{"filterType", "PRICE_FILTER"}, {"minPrice", "0.10"}, {"maxPrice", "4529764"}, {"tickSize", "0.10"}});
        filters.push_back({{"filterType", "LOT_SIZE"}, {"minQty", "0.001"}, {"maxQty", "1000"}, {"stepSize", "0.001"}});
        filters.push_back(
            {{"filterType", "MARKET_LOT_SIZE"}, {"minQty", "0.001"}, {"maxQty", "120"}, {"stepSize", "0.001"}});
        filters.push_back({{"filterType", "MAX_NUM_ORDERS"}, {"limit", 200}});
        filters.push_back({{"filterType", "MIN_NOTIONAL"}, {"notional", "100"}});
        filters.push_back({{"filterType", "PERCENT_PRICE"},
                           {"multiplierUp", "1.0500"},
                           {"multiplierDown", "0.9500"},
                           {"multiplierDecimal", "4"}});
        symbols.push_back({{"symbol", symbol},
                           {"status", "TRADING"},
                           {"baseAsset", symbol.substr(0, symbol.size() - 4)},
                           {"quoteAsset", "USDT"},
                           {"pricePrecision", 2},
                           {"quantityPrecision", 3},
                           {"orderTypes", {"LIMIT", "MARKET", "STOP", "TAKE_PROFIT"}},
                           {"timeInForce", {"GTC", "IOC", "FOK", "GTX"}},
                           {"filters", filters}});
    }
    return nlohmann::json{{"timezone", "UTC"}, {"symbols", symbols}}.dump();
}

void run_orders(benchmark::State& state, ExchangeType exchange, const char* book_path, const char* rules_path,
                const char* order_path, int symbols) {
    testkit::FakeVenue venue;
    venue.on("GET", book_path, Reply::json(R"({"symbol":"BTCUSDT","bidPrice":"65000.40","askPrice":"65000.50"})"));
    venue.on("GET", rules_path, Reply::json(rules_answer(symbols)));
    venue.on("POST", order_path, Reply::json(R"({"orderId":28,"status":"FILLED","executedQty":"0.010"})"));
    net::endpoints::ScopedOverride usdm{tolvek::kBinanceUsdmRestEndpoint, venue.http_url()};
    net::endpoints::ScopedOverride spot{tolvek::kBinanceSpotRestEndpoint, venue.http_url()};
    const auto credentials = std::make_shared<const tolvek::AccountCredentials>(tolvek::AccountCredentials{
        "bench", std::string(exchange.as_str()), "bench", {{"api_key", "key"}, {"secret_key", "secret"}}});
    net::HttpClient client;
    net::run_local([&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            tolvek::OrderRequest request;
            request.exchange = exchange;
            request.credentials = credentials;
            request.client = client;
            request.symbol = "BTCUSDT";
            request.quantity = 0.01;
            request.order_type = "limit_ioc";
            auto answer = co_await tolvek::place_order(std::move(request));
            if (!answer) state.SkipWithError(answer.error().c_str());
        }
    }());
    state.SetLabel(fmt::format("{} requests", venue.requests().size()));
    net::shutdown_http_transfers();
}

void BM_BinanceSpotIocOrder(benchmark::State& state) {
    run_orders(state, ExchangeType::BinanceSpot, "/api/v3/ticker/bookTicker", "/api/v3/exchangeInfo", "/api/v3/order",
               1);
}
BENCHMARK(BM_BinanceSpotIocOrder)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BinanceUsdmIocOrder(benchmark::State& state) {
    run_orders(state, ExchangeType::BinancePerp, "/fapi/v1/ticker/bookTicker", "/fapi/v1/exchangeInfo",
               "/fapi/v1/order", 500);
}
BENCHMARK(BM_BinanceUsdmIocOrder)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
