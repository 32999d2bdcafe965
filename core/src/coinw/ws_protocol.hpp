// What CoinW's futures WebSocket speaks, apart from reading pushes: the address (one for market
// and account channels), the subscribe and unsubscribe frames of the four market channels of a
// symbol, the two account channels, the login frame and the check of its answer, the ping frame,
// and the durations the stream tasks run with.
#pragma once

#include "stream/timing.hpp"

#include <array>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kCoinwWsEndpoint = "COINW_WS";
inline constexpr std::string_view kCoinwWsPath = "/perpum";

// Client ping of both streams ({"event":"ping"}).
inline stream::Timing kCoinwPingInterval{"coinw ping interval", stream::Millis(10'000)};
// Pause before the market stream connects again after an error or a close (the first backoff step).
inline stream::Timing kCoinwReconnectDelay{"coinw reconnect delay", stream::Millis(3'000)};
// Bound of a connection attempt (TCP, TLS and upgrade together), of the login answer, and of the
// market stream's instruments request for a key's funding interval: while that request runs the
// stream handles nothing else, so it must not hang.
inline stream::Timing kCoinwConnectTimeout{"coinw connect timeout", stream::Millis(10'000)};
inline stream::Timing kCoinwLoginTimeout{"coinw login timeout", stream::Millis(10'000)};
inline stream::Timing kCoinwIntervalRequestTimeout{"coinw interval request timeout", stream::Millis(10'000)};

// The four market channels of a symbol, in the order they are subscribed and unsubscribed.
inline constexpr std::array<std::string_view, 4> kCoinwMarketChannels = {"depth", "funding_rate", "mark_price",
                                                                         "index_price"};

// The stream address: the COINW_WS entry followed by /perpum.
std::string coinw_ws_url();

// {"event":E,"params":{"biz":"futures","pairCode":coinw_instrument_name(symbol),"type":T}}.
std::string coinw_ws_sub_message(std::string_view event, std::string_view symbol, std::string_view type);
// The "sub" (or "unsub") frames of the four market channels of a key, in channel order.
std::array<std::string, 4> coinw_market_subscribe_frames(std::string_view key);
std::array<std::string, 4> coinw_market_unsubscribe_frames(std::string_view key);

// {"event":"sub","params":{"biz":"futures","type":"assets"}}, then the same for "position".
std::array<std::string, 2> coinw_private_subscribe_frames();

// {"event":"ping"}.
std::string coinw_ping_frame();

// {"event":"login","params":{"api_key":K,"passphrase":S}}. It carries the secret: never log it.
std::string coinw_ws_login_message(std::string_view api_key, std::string_view secret_key);

// What a frame received while waiting for the login answer means.
enum class CoinwLoginVerdict { Ignore, Accept, Refuse };
struct CoinwLoginAnswer {
    CoinwLoginVerdict verdict = CoinwLoginVerdict::Ignore;
    std::string error;  // for Refuse
};
// Not JSON, or a `channel` other than "login": Ignore. A login answer whose data.result is the JSON
// value true: Accept. Any other login answer: Refuse with "CoinW private WS login failed: {text}",
// the text with every occurrence of the API key and the secret (as written and as JSON escapes
// them) replaced by "***", since a venue may echo the request.
CoinwLoginAnswer check_coinw_login_answer(std::string_view text, std::string_view api_key, std::string_view secret_key);

// The text with each non-empty secret, and its JSON-escaped form, replaced by "***" (longest first).
std::string coinw_mask_secrets(std::string_view text, std::string_view api_key, std::string_view secret_key);

}  // namespace tolvek
