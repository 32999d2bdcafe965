// The tables of stream frame cases, one per venue family, in the order their benchmarks are
// registered and their figures printed.
#pragma once

#include "stream_frames/harness.hpp"

#include <vector>

namespace tolvek::bench::frames {

std::vector<FrameCase> bybit_cases();
std::vector<FrameCase> binance_cases();
std::vector<FrameCase> grvt_cases();
std::vector<FrameCase> bitget_cases();
std::vector<FrameCase> okx_cases();
std::vector<FrameCase> kucoin_cases();
std::vector<FrameCase> bingx_cases();
std::vector<FrameCase> bitopro_cases();
std::vector<FrameCase> bitbank_cases();
std::vector<FrameCase> hyperliquid_cases();
std::vector<FrameCase> coinw_cases();

// The Binance USD-M user data frame (a private stream, registered beside the market cases) and
// its figure of context.
Figure binance_account_update_figure();

}  // namespace tolvek::bench::frames
