// Cost of one market frame through a stream's frame handler (parse, engine lock, subscriber scan,
// writes and the checks that run per message) beside a bare simdjson on-demand read of the same
// fields from the same frames, in one run; and the same handler with 200 tabs, 190 of them on
// symbols no frame names. One row per venue variant and stream kind, in the tables of
// stream_frames/ (one file per venue family, on the harness there). Reported in ns per frame; the
// figures compare the medians.
#include "stream_frames/cases.hpp"
#include "stream_frames/harness.hpp"
#include "support/figures.hpp"

#include <vector>

namespace {

namespace sf = tolvek::bench::frames;

std::vector<tolvek::bench::Figure> register_frame_cases() {
    std::vector<tolvek::bench::Figure> figures;
    for (auto table :
         {sf::bybit_cases, sf::binance_cases, sf::grvt_cases, sf::bitget_cases, sf::okx_cases, sf::kucoin_cases,
          sf::bingx_cases, sf::bitopro_cases, sf::bitbank_cases, sf::hyperliquid_cases, sf::coinw_cases})
        sf::register_cases(table(), figures);
    figures.push_back(sf::binance_account_update_figure());
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    return tolvek::bench::run_with_figures(argc, argv, register_frame_cases());
}
