// BingX's private user-data stream of one account: the listen-key requests that open and keep it,
// and the frame handler that merges ACCOUNT_UPDATE balances and positions into the account's live
// state. The listen key is a secret: it never appears in a log line or an error text.
#pragma once

#include "base/shared.hpp"
#include "net/http_types.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBingxListenKeyPath = "/openApi/user/auth/userDataStream";

// POST base + "/openApi/user/auth/userDataStream" with X-BX-APIKEY and X-SOURCE-KEY: no query, no
// body, no signature.
net::HttpRequest build_bingx_listen_key_request(std::string_view base, std::string_view api_key);
// PUT on the same address with the query "listenKey=" + the key (percent-encoded), same headers.
net::HttpRequest build_bingx_listen_key_keepalive(std::string_view base, std::string_view api_key,
                                                  std::string_view listen_key);

// The key of a listen-key answer: the top-level `listenKey` when it is text, else `data`.`listenKey`
// when that is text, else "BingX listenKey: cannot parse response: {the answer as compact JSON}".
// A body that is not JSON fails with "error decoding response body: {}".
std::expected<std::string, std::string> parse_bingx_listen_key(std::string_view body);

// The listen-key request on bingx_http_client: the key, or the transport's or the reader's error.
boost::asio::awaitable<std::expected<std::string, std::string>> create_bingx_listen_key(std::string api_key);
// The keep-alive on bingx_http_client. Any answer counts as sent (its status and body are not read);
// only a request that could not be sent is an error, with the HTTP client's text (which shows the
// address without its query, so without the key).
boost::asio::awaitable<std::expected<void, std::string>> extend_bingx_listen_key(std::string api_key,
                                                                                 std::string listen_key);

// What one private frame asks of the stream task.
struct BingxPrivateOutcome {
    std::optional<std::string> reply;  // text frame to send ("Pong" to the server's ping)
    bool listen_key_expired = false;   // a "listenKeyExpired" event: end the pass with success
    bool operator==(const BingxPrivateOutcome&) const = default;
};

// Applies BingX private frames to one account's live state. Holds one reusable parser and gzip
// decoder, so it belongs to one stream pass. Logs only after the engine lock is released.
class BingxPrivateHandler {
public:
    BingxPrivateHandler();
    ~BingxPrivateHandler();
    BingxPrivateHandler(const BingxPrivateHandler&) = delete;
    BingxPrivateHandler& operator=(const BingxPrivateHandler&) = delete;

    // One text frame, by its `e`:
    // - "ACCOUNT_UPDATE": under one holding of the engine lock, each `a`.`B` element (asset `a`,
    //   wallet `wb` as equity, `cw` as available, unrealized 0) overwrites the entry of its currency
    //   or is appended; each `a`.`P` element (symbol `s`) with |`pa`| below 1e-12 removes the
    //   symbol's entries of the side `ps` names ("LONG" / "SHORT"; every side for anything else),
    //   else merges by symbol and side ("LONG" / "SHORT" only): margin_mode "crossed" for `mt`
    //   "cross", else "isolated"; entry price `ep` when above 0, else the old one; leverage and
    //   liquidation price kept; unrealized `up`; realized 0. The balances / positions flag is set
    //   when `B` / `P` was an array. Then "BingX private WS ACCOUNT_UPDATE (account {}) reason={m}".
    // - "ORDER_TRADE_UPDATE", "ACCOUNT_CONFIG_UPDATE": their info lines, no state change.
    // - "listenKeyExpired": the warning "BingX private WS listenKeyExpired (account {})" and
    //   listen_key_expired in the outcome.
    // The server's ping ("Ping" in any letter case) gives the reply "Pong"; anything else nothing.
    BingxPrivateOutcome handle_text(std::string_view frame, const std::string& account_id, Shared<EngineState>& state);

    // One binary frame: gzip-decoded, then as handle_text. A frame that does not decode is dropped
    // with the warning "BingX private WS gzip decode failed: {error}"; an expiry event that came this
    // way also logs "BingX private WS: listenKey expired, reconnecting (account {})".
    BingxPrivateOutcome handle_binary(std::string_view frame, const std::string& account_id,
                                      Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One pass of the account's private stream: a new listen key (its error is the pass's error), a
// connection to bingx_private_stream_url(key) (first IPv4 address), "BingX private WS: connected
// (account {})", then frames through BingxPrivateHandler while a timer extends the key every
// kBingxListenKeyKeepAlive (1800 s), the first time that long after connecting. Success for
// the venue's Close or end of stream, a listenKeyExpired event and the stop; an error for a failed
// listen-key request or connect and for a read error ("BingX private WS read error: {}"). The
// account thread logs the error and runs the next pass. The secret key is not used by the stream.
boost::asio::awaitable<std::expected<void, std::string>> run_bingx_private_stream(std::string account_id,
                                                                                  std::string api_key,
                                                                                  std::string secret_key,
                                                                                  EngineStateHandle engine,
                                                                                  std::stop_token stop);
// The same, trusting `extra_ca_pem` beside the system store (tests over TLS).
boost::asio::awaitable<std::expected<void, std::string>> run_bingx_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, EngineStateHandle engine, std::stop_token stop,
    std::string extra_ca_pem);

}  // namespace tolvek
