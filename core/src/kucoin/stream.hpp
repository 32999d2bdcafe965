// KuCoin's public futures feed as the shared market stream reads it: best bid and ask
// (tickerV2), the top 50 levels of the book (level2Depth50) and the instrument events (funding
// rate, mark price), written into the LegBook and FundingInfo of every tab side subscribed to the
// symbol; and the one-off REST ticker read that seeds a new side before the first message.
#pragma once

#include "base/shared.hpp"
#include "exchange/market_types.hpp"
#include "exchange/subscriptions.hpp"
#include "kucoin/ws_protocol.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

namespace stream {
class SharedStreamInput;
}

// Funding interval assumed when a funding message gives no usable granularity.
inline constexpr std::uint64_t kKucoinDefaultFundingHours = 8;

// The levels of one side of a depth message, given the JSON text of the member's value: each
// element that is an array of at least two items whose price (a JSON text holding a number, or a
// number) and size (a number, or a JSON text holding one) are both positive, in the order received.
// Anything else, the member itself not being an array included, gives no level.
std::vector<BookLevel> read_kucoin_depth_levels(std::string_view json_value);

// Applies market messages to the engine state. Holds one reusable parser, so it belongs to one
// stream task. The topic and the registry are looked at first: a message without subscribers costs
// no further reading and no lock. Otherwise the lock is taken once for all subscribers; nothing is
// logged. Messages that match no topic and subject, and texts that are not JSON, change nothing.
class KucoinMarketHandler {
public:
    KucoinMarketHandler();
    ~KucoinMarketHandler();
    KucoinMarketHandler(const KucoinMarketHandler&) = delete;
    KucoinMarketHandler& operator=(const KucoinMarketHandler&) = delete;

    void handle_text(std::string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);
    // The same for a frame followed by simdjson's padding (as the stream kit hands it): read where
    // it lies, without the copy.
    void handle_padded_text(std::string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The best quote of a ticker reply's `data`: prices as JSON texts holding numbers (or numbers),
// sizes as JSON numbers (anything else 0). None when the bid or the ask is not positive.
struct KucoinTickerSeed {
    double bid = 0.0;
    double bid_size = 0.0;
    double ask = 0.0;
    double ask_size = 0.0;
    bool operator==(const KucoinTickerSeed&) const = default;
};
std::optional<KucoinTickerSeed> read_kucoin_initial_ticker(const nlohmann::json& reply);

// Writes the seed into the listed sides that no stream message has written yet (updated_ms 0),
// stamping them with `now`; sides of removed tabs are skipped. Engine lock held. Gives how many
// sides were written.
std::size_t apply_kucoin_initial_ticker(EngineState& state, const std::vector<Subscriber>& subscribers,
                                        const KucoinTickerSeed& seed, std::uint64_t now);

// GET base + "/api/v1/ticker?symbol=" unsigned, the body read as JSON whatever its status or
// envelope, then the write above, logging "KuCoin initial ticker (REST fallback): {} bid={} ask={}"
// for each side written once the lock is released. A transport failure is logged at debug level
// ("KuCoin initial ticker fetch error ({}): {}"); any other failure ends it silently.
boost::asio::awaitable<void> fetch_kucoin_initial_ticker(net::HttpClient client, std::string symbol,
                                                         std::vector<Subscriber> subscribers, EngineStateHandle state);

// The shared market stream of KuCoin futures on the stream kit: one connection whose address comes
// from a public token asked for before every connect (a failed request is logged as
// "KuCoin WS token error: {}" and asked again after kKucoinTokenRetryDelay), the three topics of
// every symbol subscribed one frame each with the connection's running ids, a numbered ping every
// kKucoinPingInterval and a REST ticker read for every new symbol. Three ping intervals without a
// frame count as a failed read. Runs until the command channel closes while connected, or the stop.
boost::asio::awaitable<void> run_kucoin_shared_stream(EngineStateHandle state, stream::SharedStreamInput input,
                                                      KucoinStreamOptions options);

}  // namespace tolvek
