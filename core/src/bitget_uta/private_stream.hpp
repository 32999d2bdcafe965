// The Bitget unified-account private stream: its subscription frame, its login-answer check, the
// handler that writes "account" and "position" pushes into one account's live balances and
// positions, and the stream task. The login and the connection are the classic stream's
// (bitget_ws_login_sign, bitget_login_frame, run_bitget_private_pass).
#pragma once

#include "base/shared.hpp"
#include "net/ws_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvek {

// {"args":[{"instType":"UTA","topic":"account"},{"instType":"UTA","topic":"position"}],"op":"subscribe"}.
std::string bitget_uta_private_subscribe_frame();

// Nothing when the answer lets the stream go on (bitget_login_refused); else
// "Bitget UTA private WS login failed: {answer}".
std::expected<void, std::string> check_bitget_uta_login_answer(std::string_view answer);

// Applies unified-account pushes to one account's live state. The topic is `arg`.`topic`, or
// `arg`.`channel` when that is not a text. "account" merges the coins of the first `data`
// element (a coin not yet listed is added only with a non-dust equity; every written balance has
// unrealized 0; nothing is ever removed); "position" merges each element as the classic stream
// does. Other topics change nothing. One reusable parser; the engine lock once per applied push.
class BitgetUtaPrivateHandler {
public:
    BitgetUtaPrivateHandler();
    ~BitgetUtaPrivateHandler();
    BitgetUtaPrivateHandler(const BitgetUtaPrivateHandler&) = delete;
    BitgetUtaPrivateHandler& operator=(const BitgetUtaPrivateHandler&) = delete;

    void handle_text(std::string_view frame, const std::string& account_id, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The unified account's stream: one classic pass (run_bitget_private_pass) with the "account" and
// "position" topics of UTA (bitget_uta_private_subscribe_frame), its texts starting "Bitget UTA",
// log target `tolvek_core::bitget_uta`, pushes through a BitgetUtaPrivateHandler of its own. The
// account thread runs it again after it returns.
// The first form connects with the defaults (system trust store, the transport's handshake
// time-out).
boost::asio::awaitable<std::expected<void, std::string>> run_bitget_uta_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string passphrase,
    std::shared_ptr<Shared<EngineState>> engine, std::stop_token stop);
boost::asio::awaitable<std::expected<void, std::string>> run_bitget_uta_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string passphrase,
    std::shared_ptr<Shared<EngineState>> engine, std::stop_token stop, net::WsConnectOptions options);

}  // namespace tolvek
