#include "exchange/subscriptions.hpp"

#include "exchange/exchange.hpp"

#include <algorithm>

namespace tolvek {
namespace {

SubscriptionChange apply(SubscriptionRegistry& registry, const StreamCommand::Subscribe& cmd) {
    std::string key = join_stream_key(cmd.symbol, cmd.kind);
    auto& list = registry[key];
    const Subscriber subscriber{cmd.tab_id, cmd.side};
    if (std::find(list.begin(), list.end(), subscriber) != list.end()) return {};
    const bool first = list.empty();
    list.push_back(subscriber);
    SubscriptionChange change;
    if (first) change.new_key = std::move(key);
    return change;
}

SubscriptionChange apply(SubscriptionRegistry& registry, const StreamCommand::RemoveAll& cmd) {
    SubscriptionChange change;
    const Subscriber subscriber{cmd.tab_id, cmd.side};
    for (auto it = registry.begin(); it != registry.end();) {
        auto& list = it->second;
        std::erase(list, subscriber);
        if (list.empty()) {
            change.emptied_keys.push_back(it->first);
            it = registry.erase(it);
        } else {
            ++it;
        }
    }
    return change;
}

}  // namespace

SubscriptionChange update_subscriptions(SubscriptionRegistry& registry, const StreamCommand& command) {
    return std::visit([&](const auto& cmd) { return apply(registry, cmd); }, command.command);
}

}  // namespace tolvek
