// The pure parts of the Binance spot private stream: the signed user-data subscription request
// and the ping request of the WebSocket API, the reading of the subscription answer, and the merge of
// balance events into an account's balance list.
#pragma once

#include "exchange/query_types.hpp"
#include "state/engine_state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// Below this a new currency's total counts as nothing and is not added to the list.
inline constexpr double kBinanceSpotBalanceEpsilon = 1e-12;

// {"id":1,"method":"userDataStream.subscribe.signature","params":{"apiKey":..,"signature":..,
// "timestamp":..}} with the signature of "apiKey={key}&timestamp={ms}"; fails with the signing error.
std::expected<std::string, std::string> binance_spot_subscribe_request(std::string_view api_key,
                                                                       std::string_view secret,
                                                                       std::uint64_t timestamp_ms);

// {"id":N,"method":"ping"}.
std::string binance_spot_ping_request(std::uint64_t id);

// The answer to the subscription request (the frame whose `id` is the JSON integer 1).
struct BinanceSpotSubscribeAnswer {
    std::uint64_t status = 0;  // 0 when missing or not an unsigned integer
    std::string error_msg;     // `error`.`msg`; "unknown" when it is not text
    bool operator==(const BinanceSpotSubscribeAnswer&) const = default;
};
// None for text that is not JSON and for every other frame.
std::optional<BinanceSpotSubscribeAnswer> parse_binance_spot_subscribe_answer(std::string_view text);

// The changed balances `B` of one "outboundAccountPosition" event (a message wrapped in `event` or
// bare), or none for any other message.
std::optional<nlohmann::json> binance_spot_balance_changes(std::string_view text);

// Merges one event's balance list into the account's balances (free + locked as equity, free as
// available) and marks them as written by the stream. Currencies the event does not name stay as
// they are; a value that is not an array changes nothing. Engine lock held.
void merge_binance_spot_balances(EngineState& state, const std::string& account_id, const nlohmann::json& changes);

// One entry of an event's balance list `B`.
struct BinanceSpotBalanceChange {
    std::string asset;    // `a`; empty when it is not text
    double free = 0.0;    // `f` as decimal text; 0 otherwise
    double locked = 0.0;  // `l`
    bool operator==(const BinanceSpotBalanceChange&) const = default;
};

// The frame reader of the private stream: simdjson on-demand with one reusable parser, so it
// belongs to one stream pass. The same events as binance_spot_balance_changes.
class BinanceSpotAccountReader {
public:
    BinanceSpotAccountReader();
    ~BinanceSpotAccountReader();
    BinanceSpotAccountReader(const BinanceSpotAccountReader&) = delete;
    BinanceSpotAccountReader& operator=(const BinanceSpotAccountReader&) = delete;

    struct Event {
        bool listed = false;  // `B` is an array (otherwise there is nothing to merge)
        std::vector<BinanceSpotBalanceChange> changes;
    };
    // The "outboundAccountPosition" event of the frame, or null for any other frame. Valid until
    // the next call.
    const Event* account_event(std::string_view text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The same merge as above, from the list the reader gives.
void merge_binance_spot_balances(EngineState& state, const std::string& account_id,
                                 const std::vector<BinanceSpotBalanceChange>& changes);

}  // namespace tolvek
