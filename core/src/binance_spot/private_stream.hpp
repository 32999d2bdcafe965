// The Binance spot private stream: one run subscribes the account's user-data stream over the spot
// WebSocket API with a signed request and merges every balance event into the account's balances
// until the connection ends. The account's private-stream thread runs it again after every end.
#pragma once

#include "base/shared.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

// The wait for the subscription answer, and the application-level ping of the connection.
inline stream::Timing kBinanceSpotSubscribeTimeout{"binance spot subscribe timeout", stream::Millis(10000)};
inline stream::Timing kBinanceSpotPingInterval{"binance spot ping interval", stream::Millis(30000)};

// Endpoint-table entry of the spot WebSocket API (the stream lives at "/ws-api/v3").
inline constexpr std::string_view kBinanceSpotWsApiEndpoint = "BINANCE_SPOT_WS_API";

// One pass for a binance_spot or binance_japan account, on the stream kit. Errors: the connection's,
// the clock's, the signing's, "BinanceSpot private WS: closed before subscribe", "BinanceSpot
// private WS: subscribe timeout", "Binance spot private WS subscription refused: {answer}" (REST
// polling carries on alone; the refusal is logged at WARN as before), a read error and three ping
// intervals without a frame. The end of a subscribed connection and the stop are successes.
boost::asio::awaitable<std::expected<void, std::string>> run_binance_spot_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::shared_ptr<Shared<EngineState>> state);
boost::asio::awaitable<std::expected<void, std::string>> run_binance_spot_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::shared_ptr<Shared<EngineState>> state,
    std::stop_token stop);

}  // namespace tolvek
