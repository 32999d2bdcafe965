// The wire pieces both BingX streams share: the swap-market addresses, the subscribe and
// unsubscribe frames of one symbol, the server's text ping, and the gzip decoding of binary frames.
#pragma once

#include "exchange/subscriptions.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBingxSwapMarketPath = "/swap-market";
// The answer to the server's ping, sent as a plain text frame (also for a ping that came gzipped).
inline constexpr std::string_view kBingxPong = "Pong";
// A binary frame never inflates beyond this: a frame that would is dropped as undecodable.
inline constexpr std::size_t kBingxInflateLimit = 16u << 20;

// BINGX_WS + "/swap-market": the shared market stream's address.
std::string bingx_swap_market_url();
// The private stream's address: the swap-market address + "?listenKey=" + the key, percent-encoded
// (listen keys are letters and digits, so the wire is the venue's own text). Never log it whole:
// the key is a secret; net::redact_url keeps only scheme, host and port.
std::string bingx_private_stream_url(std::string_view listen_key);

// {"dataType":"{D}@bookTicker","id":"sub-{D}-bt-{ms}","reqType":"sub"} and its markPrice twin
// ("sub-{D}-mp-{ms}", "@markPrice"), D the dashed symbol; each frame takes its own now_ms().
std::array<std::string, 2> bingx_subscribe_messages(std::string_view symbol);
// The same with "unsub-..." ids and "reqType":"unsub".
std::array<std::string, 2> bingx_unsubscribe_messages(std::string_view symbol);

// Whether the text is the server's ping: "ping" in any mix of ASCII letter case, nothing around it.
bool is_bingx_ping(std::string_view text) noexcept;

// Whether unsubscribing a key that just lost its last subscriber must go to the venue: not while
// another registry key names the same dashed symbol ("BTCUSDT" and "BTC-USDT" share one channel).
bool bingx_unsubscribe_needed(const SubscriptionRegistry& registry, std::string_view removed_key);

// Inflates gzip frames into one buffer that is reused from frame to frame (32 KiB steps), so a
// steady stream allocates nothing. Holds zlib state: one per stream task.
class BingxGzipDecoder {
public:
    BingxGzipDecoder();
    ~BingxGzipDecoder();
    BingxGzipDecoder(const BingxGzipDecoder&) = delete;
    BingxGzipDecoder& operator=(const BingxGzipDecoder&) = delete;

    // The text of the frame's first gzip member, valid until the next call; "BingX gzip decode: {}"
    // with zlib's message, "unexpected end of file" for a cut frame, "frame inflates beyond {}
    // bytes", or "stream did not contain valid UTF-8".
    std::expected<std::string_view, std::string> decode(std::string_view bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One frame through a decoder of its own.
std::expected<std::string, std::string> decode_bingx_gzip(std::string_view bytes);

}  // namespace tolvek
