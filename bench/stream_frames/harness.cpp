/*
 * Builds the hedge tabs that the cases start from, and turns a table of cases into registered
 * benchmarks with bounded figures. A case's prepare calls add_hedge_tabs, which reads g_extra_tabs
 * at that moment, so the count must be set before the state is prepared. register_cases composes
 * each benchmark name from a prefix and the row's id, and the figures refer to the measurements by
 * those same names.
 */
#include "stream_frames/harness.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tolvek::bench::frames {

const std::size_t kFrames = tb::sized(100'000, 2'000);

std::string coin(std::size_t i) {
    return fmt::format("COIN{}USDT", i);
}

// Zero except while BM_Handler200 runs, which sets 190 and then puts 0 back.
std::size_t g_extra_tabs = 0;

std::string other(std::size_t j) {
    return fmt::format("OTHER{}USDT", j);
}

void add_hedge_tabs(EngineState& state, bool books) {
    const std::string bybit = "5f0c2a9e-1b7d-4c3e-9a61-0d2f8b7e4c11";
    const std::string binance = "9b1e7c44-2f3a-4d8b-b5e0-6a9c1d2e3f47";
    state.credentials.put_account(tolvek::AccountCredentials{bybit, "bybit", "Bybit main", {}});
    state.credentials.put_account(tolvek::AccountCredentials{binance, "binance_perp", "Binance main", {}});
    state.tabs.clear();
    for (std::size_t i = 0; i < kTabs; ++i) {
        tolvek::TabState tab;
        tab.id = i + 1;
        tab.symbol_a = coin(i);
        tab.account_id_a = bybit;
        tab.symbol_b = coin(i);
        tab.account_id_b = binance;
        if (books) {
            for (tolvek::LegBook* book : {&tab.book_a, &tab.book_b}) {
                // Tab 0 gets 100 with 99.95 bid and 100.05 ask, tab 1 gets 200, the same mids
                // MidWalk starts from.
                book->mark_price = 100.0 * static_cast<double>(i + 1);
                book->best_bid_price = book->mark_price - 0.05;
                book->best_ask_price = book->mark_price + 0.05;
            }
        }
        state.tabs.push_back(tab);
    }
    // Ids go on from 11, so they stay unique but no longer follow the list's order. The modulus
    // uses the growing size, which keeps the position inside the list: j = 0 goes in at 0, j = 1
    // at 7, j = 2 at 14 % 12 = 2.
    for (std::size_t j = 0; j < g_extra_tabs; ++j) {
        tolvek::TabState tab;
        tab.id = kTabs + j + 1;
        tab.symbol_a = other(j);
        tab.account_id_a = bybit;
        tab.symbol_b = other(j);
        tab.account_id_b = binance;
        // Shuffled in among the ten, as tabs are opened over a day.
        state.tabs.insert(state.tabs.begin() + static_cast<std::ptrdiff_t>((j * 7) % state.tabs.size()), tab);
    }
}

void register_cases(const std::vector<FrameCase>& table, std::vector<Figure>& figures) {
    for (const FrameCase& row : table) {
        const std::string id = row.variant + "/" + row.kind;
        // Gives names such as BM_Handler200/grvt/ticker. The figures below spell the same
        // prefixes, so a prefix must change in both places.
        for (auto [name, fn] : {std::pair{"BM_BareRead/", row.bare_read}, std::pair{"BM_Handler/", row.handler},
                                std::pair{"BM_Handler200/", row.handler200}})
            benchmark::RegisterBenchmark((name + id).c_str(), fn)
                ->Unit(benchmark::kNanosecond)
                ->MinTime(tb::small_run() ? 0.001 : 0.2)
                ->Repetitions(tb::repetitions(9))
                ->ReportAggregatesOnly(true);
        // With a bare read of 400 ns, the handler may take up to 600 ns.
        figures.push_back({"1. " + row.variant + " " + row.kind + ": frame to LegBook against a bare simdjson read",
                           {"BM_Handler/" + id, "cpu"},
                           tb::Measure{"BM_BareRead/" + id, "cpu"},
                           tb::Bound::ratio_at_most,
                           1.5,
                           "ns",
                           row.bare_note});
        // The baseline here is the handler's own run with 10 tabs, so the bound limits how much
        // its cost grows with the number of tabs, whatever the parsing costs.
        figures.push_back({"1. " + row.variant + " " + row.kind + ": 200 tabs against 10 tabs",
                           {"BM_Handler200/" + id, "cpu"},
                           tb::Measure{"BM_Handler/" + id, "cpu"},
                           tb::Bound::ratio_at_most,
                           1.2,
                           "ns",
                           "CPU time per frame"});
    }
}

}  // namespace tolvek::bench::frames
