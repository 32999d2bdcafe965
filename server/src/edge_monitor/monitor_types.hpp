// The records of the edge monitor: what fired for a comparison row, the entries passed on to
// notification, and the memory of what was notified when.
#pragma once

#include "config/edge_monitor.hpp"
#include "engine/fr_compare.hpp"
#include "exchange/exchange.hpp"

#include <chrono>
#include <map>
#include <string>
#include <tuple>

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
    auto operator<=>(const NotifyKey&) const = default;
};

struct NotifyState {
    std::chrono::steady_clock::time_point last_notified;
    bool rearmed = false;
};

using NotifyStates = std::map<NotifyKey, NotifyState>;

}  // namespace tolvek
