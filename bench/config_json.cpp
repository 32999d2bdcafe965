// Reading and writing a configuration of realistic size (20 tabs, the migrated alert rules),
// beside nlohmann's untyped parse of the same text for scale.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "json/record.hpp"

namespace {

// Twenty tabs that differ only in the number in their name, with sizes and thresholds kept as
// text. Every call gives the same content, so the typed read and the untyped parse work on equal
// bytes.
tolvek::AppConfig sample_config() {
    tolvek::AppConfig c;
    for (int i = 0; i < 20; ++i) {
        tolvek::TabConfig t;
        t.name = "BTC ペア " + std::to_string(i);
        t.token = "BTC";
        t.symbol_a = "BTCUSDT";
        t.symbol_b = "BTC-USDT-SWAP";
        t.product_type_a = t.product_type_b = "USDT-FUTURES";
        t.size1 = t.size2 = "5000";
        t.threshold1 = "0.3";
        t.threshold2 = "-0.25";
        t.exchange_type_a = "bybit";
        t.exchange_type_b = "okx";
        c.tabs.push_back(t);
    }
    // The rules are derived from the edge_monitor section while it still has its defaults, and
    // then stored in that same section.
    c.edge_monitor.alert_rules = tolvek::migrated_alert_rules(c.edge_monitor);
    c.order_settings = {{"bybit:USDT-FUTURES", "market"}, {"okx:SPOT", "limit_ioc"}};
    return c;
}

void BM_ReadAppConfig(benchmark::State& state) {
    std::string text = tolvek::json::write(sample_config(), tolvek::json::Style::pretty);
    // The text is made before the loop, so a round times the reading and the destruction of the
    // temporary result.
    for (auto _ : state) benchmark::DoNotOptimize(tolvek::json::read<tolvek::AppConfig>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadAppConfig);

void BM_NlohmannParseSameText(benchmark::State& state) {
    std::string text = tolvek::json::write(sample_config(), tolvek::json::Style::pretty);
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseSameText);

void BM_WriteAppConfigPretty(benchmark::State& state) {
    auto c = sample_config();
    // The configuration is built once; each round writes it to a new string, whose allocation and
    // release are part of the time.
    for (auto _ : state) benchmark::DoNotOptimize(tolvek::json::write(c, tolvek::json::Style::pretty));
}
BENCHMARK(BM_WriteAppConfigPretty);

}  // namespace

BENCHMARK_MAIN();
