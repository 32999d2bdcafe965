// Commands sent to a running shared market stream, and the stream's own book of which tab sides
// want which stream key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tolvek {

// One message on a shared market stream's command channel. `side` is true for side A and false
// for side B of the tab.
struct StreamCommand {
    struct Subscribe {
        std::string symbol;
        std::string kind;  // empty for every venue but the two Bitget ones (their product type)
        std::uint64_t tab_id = 0;
        bool side = true;
        bool operator==(const Subscribe&) const = default;
    };
    struct RemoveAll {
        std::uint64_t tab_id = 0;
        bool side = true;
        bool operator==(const RemoveAll&) const = default;
    };

    std::variant<Subscribe, RemoveAll> command;

    static StreamCommand subscribe(std::string symbol, std::string kind, std::uint64_t tab_id, bool side) {
        return StreamCommand{Subscribe{std::move(symbol), std::move(kind), tab_id, side}};
    }
    static StreamCommand remove_all(std::uint64_t tab_id, bool side) { return StreamCommand{RemoveAll{tab_id, side}}; }

    bool operator==(const StreamCommand&) const = default;
};

// A tab side that wants a stream key.
struct Subscriber {
    std::uint64_t tab_id = 0;
    bool side = true;  // true: side A
    // Where the tab stood in EngineState::tabs when last found (a hint, checked before use; it is
    // no part of the subscriber's identity). Written by frame handlers under the engine lock.
    mutable std::uint32_t slot_hint = UINT32_MAX;
    bool operator==(const Subscriber& other) const noexcept { return tab_id == other.tab_id && side == other.side; }
};

// Not noexcept on purpose: libstdc++ then keeps each key's hash in its node, so a lookup walking a
// bucket compares stored hashes instead of hashing each neighbour's key again to see where the
// bucket ends (a frame handler looks keys up on every frame). The iteration order is the same
// either way.
struct StreamKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Stream key -> its subscribers in arrival order, each pair at most once; a key never holds an
// empty list. Owned by one stream task; needs no lock. Accepts std::string_view for lookups.
using SubscriptionRegistry = std::unordered_map<std::string, std::vector<Subscriber>, StreamKeyHash, std::equal_to<>>;

// What the stream must do on the venue after one command.
struct SubscriptionChange {
    std::optional<std::string> new_key;     // got its first subscriber: subscribe it
    std::vector<std::string> emptied_keys;  // lost its last subscriber and left the map: unsubscribe

    bool operator==(const SubscriptionChange&) const = default;
};

// Applies one command. Subscribe files the side under join_stream_key(symbol, kind); RemoveAll
// drops the side from every key. Never fails; repeated or unknown subscribers change nothing.
SubscriptionChange update_subscriptions(SubscriptionRegistry& registry, const StreamCommand& command);

}  // namespace tolvek
