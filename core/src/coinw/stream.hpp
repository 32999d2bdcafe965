// CoinW's shared market stream, the part that reads pushes: the best bid and ask of "depth", the
// funding rate and next settlement of "funding_rate", and "mark_price" and "index_price", written
// into the LegBook and FundingInfo of every tab side subscribed to the symbol; and the short
// history of the mark's premium over the index kept per symbol in the engine state; and the
// stream task on the stream kit.
#pragma once

#include "base/shared.hpp"
#include "exchange/subscriptions.hpp"
#include "net/http_client.hpp"
#include "net/ws_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

// Funding interval written while the key's instrument has not given one.
inline constexpr std::uint64_t kCoinwDefaultFundingHours = 8;
// Premium history per key: at most this many samples, at least this far apart (a closer sample
// replaces the newest), and none stamped further than the skew from the local clock.
inline constexpr std::size_t kCoinwPremiumHistoryLimit = 480;
inline constexpr std::uint64_t kCoinwPremiumSampleSpacingMs = 60'000;
inline constexpr std::uint64_t kCoinwPremiumClockSkewMs = 60'000;

// Adds one premium sample of a key (engine lock held): dropped when time_ms lies more than 60 s
// from now_ms() either way; otherwise it replaces the newest sample (time included) when it is
// less than 60 s after it (an earlier time counts as 0 s after), else it is appended; the oldest
// samples beyond 480 are dropped. A key's list is created on its first kept sample.
void record_coinw_premium_sample(std::map<std::string, std::deque<CoinwPremiumSample>>& history, const std::string& key,
                                 std::uint64_t time_ms, double premium);
// The same with the local clock already read.
void record_coinw_premium_sample(std::map<std::string, std::deque<CoinwPremiumSample>>& history, const std::string& key,
                                 std::uint64_t time_ms, double premium, std::uint64_t now);

// Applies CoinW market pushes to the engine state. Holds one reusable parser and the stream's
// tables that outlive connections (the funding interval and the last mark and index price of each
// key), so it belongs to one stream task. A push is read first; the engine lock is taken once per
// push whose key (the instrument name of `pairCode`) has subscribers and that carries something to
// write; nothing is logged. Pongs, subscription acknowledgements, other types and texts that are
// not JSON change nothing.
class CoinwMarketHandler {
public:
    CoinwMarketHandler();
    ~CoinwMarketHandler();
    CoinwMarketHandler(const CoinwMarketHandler&) = delete;
    CoinwMarketHandler& operator=(const CoinwMarketHandler&) = delete;

    void handle_text(std::string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): read where
    // it lies, without the copy.
    void handle_padded_text(std::string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);

    // The interval table, filled by the stream task from the key's instrument. A value of 0 is not
    // stored; entries are never removed.
    bool has_interval(std::string_view key) const;
    std::optional<std::uint64_t> interval(std::string_view key) const;
    void set_interval(std::string_view key, std::uint64_t hours);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How the CoinW streams connect. The defaults (system trust store, the house HTTP settings) are
// what the venue needs; tests add a CA of their own. The handshake time-out is always
// kCoinwConnectTimeout, whatever `ws` says.
struct CoinwStreamConnect {
    net::WsConnectOptions ws;
    net::HttpClientOptions http;  // the instruments requests of the market stream
};

// The shared market stream of CoinW: one connection to coinw_ws_url() for every key (the side's
// symbol, "BTC"). Keeps the registry, the handler and its tables across reconnects. Before a key's
// four subscribe frames go out (at a connect for every key, and for a key that gains its first
// subscriber while connected) its funding interval is read from its instrument when the handler
// does not know it yet, bounded by kCoinwIntervalRequestTimeout. Unsubscribes a key that lost its
// last subscriber; pings every kCoinwPingInterval; three ping intervals without a frame count as a
// failed read. Reconnects after kCoinwReconnectDelay (then the kit's backoff); ends when the command
// channel is closed while connected, or on the input's stop.
boost::asio::awaitable<void> run_coinw_shared_stream(EngineStateHandle state, stream::SharedStreamInput input);
boost::asio::awaitable<void> run_coinw_shared_stream(EngineStateHandle state, stream::SharedStreamInput input,
                                                     CoinwStreamConnect connect);

}  // namespace tolvek
