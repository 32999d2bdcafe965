// The listen-key user-data stream that the Binance USD-M and portfolio-margin accounts share,
// with the REST base, the listen-key path, the stream path, the texts and the event handling
// apart. One pass: POST a new listen key (the API key only, nothing signed), open
// "{futures stream host}{path}/{key}", keep the key alive with a PUT every 20 minutes, send an
// empty Pong every 30 seconds, and hand every text frame to the venue's handler until the
// connection ends. The pass never reconnects: the account's private-stream thread runs it again,
// with a fresh listen key each time.
//
// A listen key is a bearer credential of the account's stream: it appears in no log line and in
// no error text (the stream's address is never logged, and the transport's errors name only the
// scheme, host and port).
#pragma once

#include "net/http_types.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

// How often the listen key is renewed, and how often an unsolicited empty Pong goes out.
inline stream::Timing kBinanceListenKeyKeepAlive{"binance listen key keepalive", stream::Millis(1'200'000)};
inline stream::Timing kBinanceUserStreamPong{"binance user stream pong", stream::Millis(30'000)};

// What a text frame meant for the pass.
enum class BinanceUserFrame { Continue, ListenKeyExpired };

struct BinanceUserStreamPlan {
    std::string rest_base;        // the venue's REST base, without a trailing slash
    std::string listen_key_path;  // "/fapi/v1/listenKey", "/papi/v1/listenKey"
    std::string stream_path;      // "/ws", "/pm/ws" below the futures stream host
    std::string_view log_target;
    std::string label;         // "Binance private WS", "BinancePM private WS"
    std::string no_key_error;  // "Binance: failed to get listenKey"
    // Applies one text frame (it may log, but never under the engine lock).
    std::function<BinanceUserFrame(std::string_view text)> on_text;
};

// POST (a new key) or PUT (keep-alive) of the listen-key URL with the one header X-MBX-APIKEY: no
// query, no body, no timestamp, no signature.
net::HttpRequest build_binance_listen_key_request(net::HttpMethod method, std::string_view url,
                                                  std::string_view api_key);

// The text `listenKey` of the answer, whatever its HTTP status. A body that is not JSON fails with
// "error decoding response body: the listenKey answer is not JSON" (the parser's own message could
// quote the key); an answer without the text (Binance's error object {"code","msg"}) fails with
// `no_key_error`.
std::expected<std::string, std::string> parse_binance_listen_key(std::string_view body, std::string_view no_key_error);

// "{stream base}{stream path}/{listen key, percent-encoded}".
std::string binance_user_stream_url(std::string_view stream_base, std::string_view stream_path,
                                    std::string_view listen_key);

// One pass, on the stream kit. Success: the peer's Close or the end of the stream, a read error
// (the connection counts as ended), "listenKeyExpired" (after the warning "{label}: listenKey
// expired, reconnecting..."), the stop. Errors: the listen-key request's transport error, the
// texts of parse_binance_listen_key (no connection is opened then), the connect failure, or no
// frame (the server's pings included) for three server ping periods.
boost::asio::awaitable<std::expected<void, std::string>> run_binance_user_stream(BinanceUserStreamPlan plan,
                                                                                 std::string account_id,
                                                                                 std::string api_key,
                                                                                 std::stop_token stop);

}  // namespace tolvek
