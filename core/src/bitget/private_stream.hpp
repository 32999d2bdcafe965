// Bitget's private streams: the login signature and frame (shared by the classic and the
// unified-account stream), the login-answer check, the classic subscription frame, the position
// merge both streams use, the handler that writes classic account and positions pushes into one
// account's live balances and positions, the one-connection pass both streams run, and the
// classic stream task.
#pragma once

#include "base/shared.hpp"
#include "exchange/query_types.hpp"
#include "net/ws_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// Sizes and equities closer to zero than this count as nothing.
inline constexpr double kBitgetStreamDustThreshold = 1e-12;

// The login signature: `timestamp` is whole seconds since the epoch as text, `sign` the Base64
// HMAC-SHA256 of "{timestamp}GET/user/verify" under the secret.
struct BitgetLoginSign {
    std::string timestamp;
    std::string sign;
    bool operator==(const BitgetLoginSign&) const = default;
};
// With the given timestamp text (pure), and with the clock's seconds (fails before 1970).
std::expected<BitgetLoginSign, std::string> bitget_ws_login_sign_at(std::string_view secret_key,
                                                                    std::string_view timestamp);
std::expected<BitgetLoginSign, std::string> bitget_ws_login_sign(std::string_view secret_key);

// {"args":[{"apiKey":..,"passphrase":..,"sign":..,"timestamp":".."}],"op":"login"}.
std::string bitget_login_frame(std::string_view api_key, std::string_view passphrase, const BitgetLoginSign& sign);

// {"args":[{"channel":"account","coin":"default","instType":"USDT-FUTURES"},
//  {"channel":"positions","instId":"default","instType":"USDT-FUTURES"}],"op":"subscribe"}.
std::string bitget_private_subscribe_frame();

// Whether a login answer refuses the login: JSON whose `event` is "error", or whose `code` is
// present and neither 0 nor "0". Anything else (success, text that is not JSON) lets the stream go on.
bool bitget_login_refused(std::string_view answer);
// Nothing when the answer lets the stream go on; else "Bitget private WS login failed: {answer}".
std::expected<void, std::string> check_bitget_login_answer(std::string_view answer);

// Merges one pushed position into an account's list: the first entry of the same symbol and side
// is replaced whatever the new size; an unmatched one is appended only when its size is not dust;
// then every dust entry is removed, the others keeping their order.
void merge_bitget_stream_position(std::vector<PositionEntry>& list, PositionEntry position);

// Applies classic private pushes ("account", "positions") to one account's live state; other
// channels and messages without a `data` array change nothing. Numbers count only as JSON texts.
// Holds one reusable parser, so it belongs to one stream call; takes the engine lock once per
// applied push, after reading it. Nothing is logged.
class BitgetPrivateHandler {
public:
    BitgetPrivateHandler();
    ~BitgetPrivateHandler();
    BitgetPrivateHandler(const BitgetPrivateHandler&) = delete;
    BitgetPrivateHandler& operator=(const BitgetPrivateHandler&) = delete;

    void handle_text(std::string_view frame, const std::string& account_id, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What sets the classic and the unified-account private streams apart; the connection, the
// login, the keep-alive and the ends are the same.
struct BitgetPrivateFlavour {
    std::string_view log_target;
    std::string_view name;  // "Bitget" or "Bitget UTA": the start of every line
    std::string subscribe_frame;
    std::string subscribed_line;  // logged at info level once the subscription went out
    // Nothing when the login answer lets the stream go on, else the pass's error.
    std::function<std::expected<void, std::string>(std::string_view answer)> check_login;
    // Hands one text push to the pass's handler.
    std::function<void(std::string_view frame)> on_push;
};

// One connection to bitget_ws_private_url(), in order: connect (an error is returned); sign with
// the clock's seconds and send the login frame (never logged); read one answer within the kit's
// login deadline: a text is logged ("{name} private WS login response: {}") and checked, a refusal
// is returned, any other outcome goes on, no answer at all ends the pass with "{name} private WS
// login timeout (10s)"; send the subscription and log its line; then "ping" every
// kBitgetPingInterval, each text frame logged at debug level ("{name} private WS: {}") and handed
// over. The venue's Close, the end of the stream and a read error end the pass with success after
// the warning "{name} private WS closed"; three ping intervals without a frame end it with
// "{name} private WS: no frame for {}s". The stop ends it with success.
boost::asio::awaitable<std::expected<void, std::string>> run_bitget_private_pass(
    BitgetPrivateFlavour flavour, std::string api_key, std::string secret_key, std::string passphrase,
    std::stop_token stop, net::WsConnectOptions options);

// The classic account's stream: one pass with the "account" and "positions" channels of
// USDT-FUTURES (bitget_private_subscribe_frame), its texts starting "Bitget", log target
// `tolvek_core::bitget`, pushes through a BitgetPrivateHandler of its own. The account thread runs
// it again after it returns.
// The first form connects with the defaults (system trust store, the transport's handshake
// time-out).
boost::asio::awaitable<std::expected<void, std::string>> run_bitget_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string passphrase,
    std::shared_ptr<Shared<EngineState>> engine, std::stop_token stop);
boost::asio::awaitable<std::expected<void, std::string>> run_bitget_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string passphrase,
    std::shared_ptr<Shared<EngineState>> engine, std::stop_token stop, net::WsConnectOptions options);

}  // namespace tolvek
