// The Binance spot private stream: one run subscribes the account's user-data stream over the spot
// WebSocket API with a signed request and merges every balance event into the account's balances
// until the connection ends. The account's private-stream thread runs it again after every end.
#pragma once

#include "base/shared.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek {

// Endpoint-table entry of the spot WebSocket API (the stream lives at "/ws-api/v3").
inline constexpr std::string_view kBinanceSpotWsApiEndpoint = "BINANCE_SPOT_WS_API";

// One run for a binance_spot or binance_japan account. Errors: the connection's, the clock's, the
// signing's, the subscription send's, "BinanceSpot private WS: closed before subscribe" and
// "BinanceSpot private WS: subscribe timeout". A refused subscription (REST polling carries on
// alone) and the end of a subscribed connection are successes.
boost::asio::awaitable<std::expected<void, std::string>> run_binance_spot_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::shared_ptr<Shared<EngineState>> state);

}  // namespace tolvek
