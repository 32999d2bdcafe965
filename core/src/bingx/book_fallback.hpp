// The one-off REST read of a symbol's best bid and ask that the shared market stream starts when it
// (re)connects and when a symbol gets its first subscriber: it gives a new tab side a book before
// the stream sends one, and never overwrites a book that arrived first.
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBingxBookTickerPath = "/openApi/swap/v2/quote/bookTicker";

struct BingxBookTicker {
    double bid = 0.0;
    double bid_size = 0.0;
    double ask = 0.0;
    double ask_size = 0.0;
    bool operator==(const BingxBookTicker&) const = default;
};

// The book of a bookTicker reply: `data` when it is an object, else the first element of the
// `data` array, with bidPrice, bidQty, askPrice, askQty as decimal texts (anything else reads as
// 0). None when the body is not JSON, `code` is not the integer 0, or the array is empty.
std::optional<BingxBookTicker> parse_bingx_book_ticker(std::string_view body);

// Writes the book into every listed side whose LegBook has never had a book (updated_ms 0), with
// updated_ms = now; nothing at all unless bid and ask are both above 0. Gives the number of sides
// written. Call with the engine lock held.
std::size_t apply_bingx_book_ticker_fallback(EngineState& state, const std::vector<Subscriber>& subscribers,
                                             const BingxBookTicker& book, std::uint64_t now);

// GET bookTicker for the dashed form of the key on the given client, then the write above under one
// holding of the engine lock; each side written logs "BingX initial bookTicker (REST fallback): {key}
// bid={} ask={}" after the lock is released. A request that cannot be sent logs at debug level
// "BingX initial bookTicker fetch error ({key}): {error}"; every other failure ends silently. The
// request has the public-read time-out. Never retried.
boost::asio::awaitable<void> fetch_bingx_book_ticker_fallback(net::HttpClient client, EngineStateHandle state,
                                                              std::string key, std::vector<Subscriber> subscribers);

}  // namespace tolvek
