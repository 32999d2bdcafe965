// One Hyperliquid current-funding read through the venue-wide funding query over a loopback
// metaAndAssetCtxs answer of 200 assets: the cost one tab side pays on every pass of the funding
// loop (request, decoding of the whole answer, the look-up of the coin's context).
#include "engine/arms/funding_rate.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/fake_venue.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

namespace net = tolvek::net;
namespace asio = boost::asio;
using nlohmann::json;

std::string meta_and_asset_ctxs(int assets) {
    json universe = json::array();
    json contexts = json::array();
    for (int i = 0; i < assets; ++i) {
        universe.push_back({{"name", "COIN" + std::to_string(i)}, {"szDecimals", 3}, {"maxLeverage", 20}});
        contexts.push_back({{"funding", "0.0000125"},
                            {"openInterest", "1234.5"},
                            {"markPx", "65000.1"},
                            {"midPx", "65000.05"},
                            {"oraclePx", "64999.9"},
                            {"premium", "0.0001"},
                            {"dayNtlVlm", "123456789.0"},
                            {"prevDayPx", "64000.0"},
                            {"impactPxs", json::array({"64999.0", "65001.0"})}});
    }
    return json::array({{{"universe", universe}}, contexts}).dump();
}

void BM_HyperliquidFundingRate(benchmark::State& state) {
    testkit::FakeVenue venue;
    venue.on("POST", "/info", testkit::Reply::json(meta_and_asset_ctxs(200)));
    net::endpoints::ScopedOverride base("HYPERLIQUID_API", venue.http_url());
    net::HttpClient client;
    net::run_local([&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto info = co_await tolvek::fetch_funding_rate(client, tolvek::ExchangeType::Hyperliquid, "COIN199",
                                                            "USDT-FUTURES");
            if (!info) state.SkipWithError("funding read failed");
            benchmark::DoNotOptimize(info);
        }
    }());
    net::shutdown_http_transfers();
}
BENCHMARK(BM_HyperliquidFundingRate)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
