// What every stream on the Binance futures stream host shares (the USD-M market stream and the
// USD-M and portfolio-margin user-data streams): its endpoint-table entry, the server's ping period
// and the incoming-message limit of a connection.
#pragma once

#include "stream/timing.hpp"

#include <cstddef>
#include <string_view>

namespace tolvek {

// Endpoint-table entry of the futures WebSocket base ("/public", "/market", "/ws/{key}",
// "/pm/ws/{key}" below it).
inline constexpr std::string_view kBinanceUsdmWsEndpoint = "BINANCE_USDM_WS";

// The server pings every 3 minutes (the silence limit is three of those); a connection takes at
// most 10 incoming messages per second.
inline stream::Timing kBinanceUsdmServerPing{"binance usd-m server ping", stream::Millis(180000)};
inline constexpr std::size_t kBinanceUsdmFramesPerSecond = 10;

}  // namespace tolvek
