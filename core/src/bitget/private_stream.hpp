// The pure parts of Bitget's private streams: the login signature and frame (shared by the classic
// and the unified-account stream), the login-answer check, the classic subscription frame, the
// position merge both streams use, and the handler that writes classic account and positions
// pushes into one account's live balances and positions.
#pragma once

#include "base/shared.hpp"
#include "exchange/query_types.hpp"
#include "state/engine_state.hpp"

#include <cstdint>
#include <expected>
#include <memory>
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

}  // namespace tolvek
