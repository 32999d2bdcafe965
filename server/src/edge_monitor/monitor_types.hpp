// The records of the edge monitor: what fired for a comparison row, the entries passed on to
// notification, and the memory of what was notified when.
#pragma once

#include "config/edge_monitor.hpp"
#include "engine/fr_compare.hpp"
#include "exchange/exchange.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvek {

struct EdgeTrigger {
    std::string reason;  // the fired rule's id
    std::string rule_name;
    AlertRule rule;
    bool has_edge_condition = false;
};

struct TriggeredEntry {
    FrCompareRow row;
    ExchangeType exchange_a = ExchangeType::Bybit;
    ExchangeType exchange_b = ExchangeType::Bybit;
    EdgeTrigger trigger;
};

// Token as the row has it, the venues' own ids (no remapping) and the rule id.
struct NotifyKey {
    std::string token;
    std::string exchange_a_id;
    std::string exchange_b_id;
    std::string rule_id;
    bool operator==(const NotifyKey&) const = default;
};

struct NotifyState {
    std::chrono::steady_clock::time_point last_notified;
    bool rearmed = false;
};

// What was notified when, for the life of the task, grouped by row (token and pair), so that one
// look-up per row finds every rule's memory of it.
class NotifyStates {
public:
    using RuleStates = std::vector<std::pair<std::string, NotifyState>>;  // rule id, memory

    // The memory of the key, or null.
    NotifyState* find(const NotifyKey& key);
    // The memory of the key, created (not re-armed, never notified) when absent.
    NotifyState& operator[](const NotifyKey& key);
    // The memories of every rule for the row of the key (its rule id is not looked at); null when
    // there are none.
    RuleStates* row(const NotifyKey& key);
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    struct RowKey {
        std::string token;
        std::string exchange_a_id;
        std::string exchange_b_id;
        bool operator==(const RowKey&) const = default;
    };
    struct RowKeyHash {
        std::size_t operator()(const RowKey& k) const noexcept;
    };
    std::unordered_map<RowKey, RuleStates, RowKeyHash> rows_;
    std::size_t size_ = 0;
};

}  // namespace tolvek
