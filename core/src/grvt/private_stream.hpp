// GRVT's position stream ("v1.position" on the trades host): the address, the upgrade headers that
// carry the session cookie and the sub-account, the subscribe frame, and the handler that writes
// one position push into the account's live positions, and the stream call that runs them on the
// stream kit.
#pragma once

#include "base/shared.hpp"
#include "net/http_types.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kGrvtPositionStream = "v1.position";
// The logged head of each position push, in bytes.
inline constexpr std::size_t kGrvtPositionLogBytes = 200;
// A position not above this in absolute size is no position.
inline constexpr double kGrvtMinPositionSize = 1e-12;

// The trades-host stream address: the GRVT_TRADES_WS entry + "/ws".
std::string grvt_position_stream_url();

// `Cookie: gravity={session}` (also for an empty session) and `X-Grvt-Account-Id: {sub-account}`,
// in this order. Error "invalid header value for {name}" when a value holds a line break or
// another character a header value may not hold (the values are never shown).
std::expected<net::HttpHeaders, std::string> grvt_position_stream_headers(std::string_view session,
                                                                          std::string_view sub_account_id);

// {"feed":[sub_account_id],"is_full":true,"method":"subscribe","request_id":1,"stream":"v1.position"}.
std::string grvt_position_subscribe_frame(std::string_view sub_account_id);

// Applies position pushes ({"feed": {position}}) to one account: logs the push's first 200 bytes,
// then, for a push naming an instrument, sets the account's pos_from_ws flag and replaces the
// instrument's entry in place (or appends it when it is open), dropping every entry of no size.
// Holds one reusable parser, so it belongs to one stream call.
class GrvtPositionHandler {
public:
    GrvtPositionHandler();
    ~GrvtPositionHandler();
    GrvtPositionHandler(const GrvtPositionHandler&) = delete;
    GrvtPositionHandler& operator=(const GrvtPositionHandler&) = delete;

    void handle_text(std::string_view frame, const std::string& account_id, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One connection of the account's position stream, authenticated by the session cookie in the
// upgrade (no log-in frame): connect to the trades host's first IPv4 address, subscribe
// "v1.position" for the sub-account, apply every push, ping every 20 s. Once subscribed, every end
// of the connection is a success (the peer's Close or EOF, a read error, 30 s without a frame, a
// failed ping), each with its warning; the account thread connects again. An error for what fails
// before: a header value, the host ("no host in URI", "no IPv4 address found for {host}"), the
// connect, TLS or upgrade (a refused session included) and the subscription's send. `extra_ca_pem`
// is trusted beside the system store (a test's stand-in).
boost::asio::awaitable<std::expected<void, std::string>> run_grvt_private_stream(std::string account_id,
                                                                                 std::string sub_account_id,
                                                                                 std::string session,
                                                                                 EngineStateHandle engine,
                                                                                 std::stop_token stop);
boost::asio::awaitable<std::expected<void, std::string>> run_grvt_private_stream(
    std::string account_id, std::string sub_account_id, std::string session, EngineStateHandle engine,
    std::stop_token stop, std::string extra_ca_pem);

}  // namespace tolvek
