// Bybit's private stream of one account: login, the linear positions and wallet topics, and the
// writes of their pushes into the account's live balances and positions.
#pragma once

#include "base/shared.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

// {"args":[api_key, expiry, signature],"op":"auth"} with the hex HMAC-SHA256 of
// "GET/realtime{expiry}" under the secret; the expiry is sent as text.
std::expected<std::string, std::string> bybit_private_auth_frame(std::string_view api_key, std::string_view api_secret,
                                                                 std::uint64_t expiry_ms);
// {"args":["position.linear","wallet"],"op":"subscribe"}.
std::string bybit_private_subscribe_frame();
// Nothing when the answer is {"op":"auth","success":true,...}; otherwise the error
// "Bybit private WS auth failed: {answer}".
std::expected<void, std::string> check_bybit_auth_answer(std::string_view answer);

// Applies Bybit private pushes (wallet, position.*) to one account's live state. Holds one
// reusable parser, so it belongs to one stream call.
class BybitPrivateHandler {
public:
    BybitPrivateHandler();
    ~BybitPrivateHandler();
    BybitPrivateHandler(const BybitPrivateHandler&) = delete;
    BybitPrivateHandler& operator=(const BybitPrivateHandler&) = delete;

    void handle_text(std::string_view text, const std::string& account_id, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One pass on the stream kit: connect, log in (a refused or unanswered login is an error: "Bybit
// private WS auth failed: {answer}", "Bybit private WS auth timeout (10s)"), subscribe, then apply
// pushes with a ping every kBybitPingInterval until the connection ends. The peer's Close and the
// stop are orderly ends; a read error or three ping intervals without a frame are errors.
boost::asio::awaitable<std::expected<void, std::string>> run_bybit_private_stream(
    std::string account_id, std::string api_key, std::string api_secret, std::shared_ptr<Shared<EngineState>> engine);
boost::asio::awaitable<std::expected<void, std::string>> run_bybit_private_stream(
    std::string account_id, std::string api_key, std::string api_secret, std::shared_ptr<Shared<EngineState>> engine,
    std::stop_token stop);

}  // namespace tolvek
