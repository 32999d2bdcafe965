// The pure parts of the USD/JPY feed over the FX service's ticker stream: its address, its
// subscribe frame, its durations, and the handler that turns one ticker text into the rate in the
// engine state and in last_usdjpy_rate.
#pragma once

#include "base/shared.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kUsdjpyWsPath = "/ws/public/v1";
// A ping frame (empty payload) this often; the first a period after the subscribe.
inline stream::Timing kUsdjpyPingInterval{"usdjpy ping interval", stream::Millis(30000)};
// No frame of any kind (pongs to the pings included) for this long ends the connection as a read
// error does: a half-open connection would otherwise freeze the rate until the USD/JPY order lock
// (120 s) blocks every yen-quoted tab.
inline stream::Timing kUsdjpySilenceLimit{"usdjpy silence limit", stream::Millis(90000)};
// First wait before a new connection (each further failure in a row doubles it, up to a minute).
inline stream::Timing kUsdjpyReconnectDelay{"usdjpy reconnect delay", stream::Millis(3000)};
// Time allowed for TCP connect, TLS and the opening handshake.
inline stream::Timing kUsdjpyConnectTimeout{"usdjpy connect timeout", stream::Millis(10000)};
// Longest prefix of a received text that the debug line shows.
inline constexpr std::size_t kUsdjpyLogExcerptBytes = 300;

// base + "/ws/public/v1".
std::string usdjpy_ws_url(std::string_view base);

// {"channel":"ticker","command":"subscribe","symbol":"USD_JPY"}, sent after every connection.
std::string usdjpy_subscribe_frame();

// The first `limit` bytes of a text, cut before a UTF-8 character that straddles the limit.
std::string_view usdjpy_log_excerpt(std::string_view text, std::size_t limit = kUsdjpyLogExcerptBytes);

// Reads ticker texts ({"symbol":"USD_JPY","ask":"150.10","bid":"150.00",...}) and applies accepted
// quotes. Holds one reusable parser, so it belongs to one feed.
class UsdjpyTickerHandler {
public:
    UsdjpyTickerHandler();
    ~UsdjpyTickerHandler();
    UsdjpyTickerHandler(const UsdjpyTickerHandler&) = delete;
    UsdjpyTickerHandler& operator=(const UsdjpyTickerHandler&) = delete;

    // The mid of an accepted quote (usdjpy_quote_mid); none for another symbol, a missing or
    // unreadable ask or bid, any other JSON value or a text that is not JSON.
    std::optional<double> read_mid(std::string_view text);

    // One text frame: logs "GMO FX WS recv: {}" at debug level with usdjpy_log_excerpt(text); for an
    // accepted quote stores the mid into last_usdjpy_rate, then sets usdjpy_rate and
    // usdjpy_updated_ms (now_ms) under one short holding of the engine lock. Gives the mid written.
    std::optional<double> handle_text(std::string_view text, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The USD/JPY background job: usdjpy_initial_read once, then the FX ticker stream for ever. Each
// connection (handshake within kUsdjpyConnectTimeout) logs "GMO FX WS: connected (USD/JPY)", sends
// the subscribe frame, pings every kUsdjpyPingInterval and hands every text to a
// UsdjpyTickerHandler. A connection that fails, ends, or stays without any frame for
// kUsdjpySilenceLimit is replaced after the backoff (kUsdjpyReconnectDelay first); the REST read is
// never repeated. Connections that never came up go through one FailureLog ("GMO FX WS connect
// error: {}" at warning level, then at most one line a minute, then "GMO FX WS recovered after {n}
// failures" when one connects). Lines: "GMO FX WS: subscribe send failed",
// "GMO FX WS read error: {}" (errors), "GMO FX WS: reconnecting in {}s..." (warning, after a
// connection that was subscribed). Returns only on the stop, within a moment wherever it waits.
boost::asio::awaitable<void> run_usdjpy_feed(EngineStateHandle state, std::stop_token stop);

}  // namespace tolvek
