// BitoPro's public order-book stream as the shared market stream reads it: the pairs to follow
// are listed in the stream's address (depth 1 each), so the connection is rebuilt whenever the set
// of keys changes; every ORDER_BOOK push gives the best bid and ask, written in US dollars (Taiwan
// dollars divided by the engine's USD/TWD rate) into the book of every tab side subscribed to the
// pair.
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "state/engine_state.hpp"
#include "stream/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

// Endpoint-table entry of the stream host (order books and the account-balance stream).
inline constexpr std::string_view kBitoproWsEndpoint = "BITOPRO_WS";
inline constexpr std::string_view kBitoproOrderBookPath = "/ws/v1/pub/order-books/";
// Followed while no tab side subscribed anything, so that the connection has a valid address.
inline constexpr std::string_view kBitoproPlaceholderPair = "BTC_TWD";
// The stream's keep-alive: an unsolicited empty Pong frame this often (first one a period after
// connecting).
inline stream::Timing kBitoproKeepAliveInterval{"bitopro keep-alive interval", stream::Millis(30000)};

// One "{key}:1" (the pair at depth 1) per key, in the same order.
std::vector<std::string> build_stream_pair_list(const std::vector<std::string>& keys);

// base + "/ws/v1/pub/order-books/" + the keys' pair list joined with "," (each key percent-encoded
// as one component), or "BTC_TWD:1" when there is no key.
std::string bitopro_order_book_url(std::string_view base, const std::vector<std::string>& keys);

// Applies ORDER_BOOK pushes ({"event":"ORDER_BOOK","pair":...,"bids":[{"price","amount"}...],
// "asks":[...]}) to the subscribers' books: the first level of each side, prices and sizes read
// from decimal texts (0 when missing, empty or unreadable). A push whose bid and ask prices are
// both not above 0 is ignored. The pair is looked up in the registry in upper case, then lower
// case, then as received. Under one holding of the engine lock the USD/TWD rate is read and, when
// it is above 0, both prices are divided by it and all four values and the time are written;
// while the rate is not above 0 nothing is written (a Taiwan-dollar price would pass for dollars).
// Other events and texts that are not JSON change nothing. Holds one reusable parser, so it belongs
// to one stream task; logs nothing.
class BitoproBookHandler {
public:
    BitoproBookHandler();
    ~BitoproBookHandler();
    BitoproBookHandler(const BitoproBookHandler&) = delete;
    BitoproBookHandler& operator=(const BitoproBookHandler&) = delete;

    void handle_text(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The shared order-book stream of the bitopro venue: one connection whose address lists every key,
// rebuilt at once (no wait) whenever a key joins or leaves, an empty Pong as its keep-alive, the
// pushes applied by a BitoproBookHandler. Runs until the command channel is closed or the stop.
boost::asio::awaitable<void> run_bitopro_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                       stream::SharedStreamInput input);

}  // namespace tolvek
