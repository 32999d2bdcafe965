// OKX's public market stream, the parts that need no socket: the address, the subscribe,
// unsubscribe and ping frames, the reading and merging of order-book levels, and the handler that
// turns one pushed text frame (tickers, mark-price, books) into writes of the subscribed tab sides'
// LegBook. The stream carries no funding: funding and open interest of OKX sides come over REST.
#pragma once

#include "base/shared.hpp"
#include "exchange/market_types.hpp"
#include "exchange/subscriptions.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

inline constexpr std::string_view kOkxWsPublicEndpoint = "OKX_WS_PUBLIC";
inline constexpr std::string_view kOkxPublicWsPath = "/ws/v5/public";
// Both OKX streams send kOkxPingText this often once subscribed (the first one a full interval
// after the subscriptions); the venue drops a connection that stays silent for 30 s.
inline stream::Timing kOkxPingInterval{"okx ping interval", stream::Millis(25000)};
// The client's keep-alive text and the venue's answer to it.
inline constexpr std::string_view kOkxPingText = "ping";
inline constexpr std::string_view kOkxPongText = "pong";
// Two prices closer than this are the same level (the double's machine epsilon, 2^-52).
inline constexpr double kOkxPriceEpsilon = 2.220446049250313e-16;
// Levels kept per book side. The venue's book has 400 levels; levels that drift out of its range
// are not always deleted by an update, so the far end is cut here rather than growing for ever.
inline constexpr std::size_t kOkxMaxBookLevels = 1000;

// The public stream address: the OKX_WS_PUBLIC entry followed by /ws/v5/public.
std::string okx_public_ws_url();

// {"args":[{"channel":"tickers","instId":X},{"channel":"mark-price","instId":X},
// {"channel":"books","instId":X}],"op":"subscribe"}, and the same with "unsubscribe".
std::string okx_subscribe_frame(std::string_view inst_id);
std::string okx_unsubscribe_frame(std::string_view inst_id);
// The three channels of every instrument in one frame (the single-instrument frames above for one).
std::string okx_subscribe_batch_frame(std::span<const std::string> inst_ids);
std::string okx_unsubscribe_batch_frame(std::span<const std::string> inst_ids);
// The text "ping", not JSON.
std::string okx_ping_frame();

// The levels of a JSON array of [price, size, ...] text entries, in order. A level is kept when it
// is an array of at least two texts whose price reads as a finite number above 0 and whose size
// reads as a finite number (0 included); anything else is skipped. Not an array: no levels.
std::vector<BookLevel> okx_parse_book_levels(std::string_view levels_json);

enum class OkxBookOrder {
    Descending,  // bids: best (highest) price first
    Ascending,   // asks: best (lowest) price first
};

// Merges update levels into a depth list kept in the given order, one after the other: a price
// within kOkxPriceEpsilon of a level replaces that level's size, or removes the level when the new
// size is 0 or less; another price with a size above 0 is inserted where the order puts it; the
// removal of an unknown price does nothing. The list is cut to kOkxMaxBookLevels from the far end.
void okx_merge_book_levels(std::vector<BookLevel>& depth, std::span<const BookLevel> updates, OkxBookOrder order);

// Applies OKX public pushes to the engine state. Holds one reusable parser, so it belongs to one
// stream task. The engine lock is taken once per frame whose instrument has subscribers, after the
// frame has been read; nothing is logged. Frames it ignores: "pong", text that is not JSON, venue
// events (subscription answers, errors), other channels, and pushes without a non-empty `data`.
class OkxMarketHandler {
public:
    OkxMarketHandler();
    ~OkxMarketHandler();
    OkxMarketHandler(const OkxMarketHandler&) = delete;
    OkxMarketHandler& operator=(const OkxMarketHandler&) = delete;

    void handle_text(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): read where
    // it lies, without the copy.
    void handle_padded_text(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How both OKX stream tasks reach the venue beyond the endpoint table. Callers name it before the
// call: it is an aggregate, and g++ 12 mishandles aggregate temporaries built inside a co_await.
struct OkxStreamOptions {
    // PEM certificates trusted beside the system store, for the WebSocket and for the REST requests
    // of the private stream (tests give their own CA).
    std::string extra_ca_pem;
};

// The shared market stream on the stream kit: one connection to okx_public_ws_url() for every
// instrument a tab side subscribed (the registry key is the instrument id), one subscribe frame of
// the three channels per instrument, "ping" every kOkxPingInterval, and reconnects with every
// current key after the kit's backoff. Ends when the command channel is closed or on the input's
// stop.
boost::asio::awaitable<void> run_okx_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                   stream::SharedStreamInput input, OkxStreamOptions options);

}  // namespace tolvek
