/*
 * Turns loosely typed settings JSON into asset report settings by checking each value's type
 * before converting it, so that input of the wrong shape is skipped instead of raising an
 * exception.
 */
#include "config/asset_notify.hpp"

#include <nlohmann/json.hpp>

namespace tolvek {

std::vector<AssetNotifyGroup> parse_asset_notify_groups(const nlohmann::json& groups) {
    std::vector<AssetNotifyGroup> out;
    if (!groups.is_array()) return out;
    for (const auto& element : groups) {
        if (!element.is_object()) continue;
        auto id = element.find("id");
        auto name = element.find("name");
        auto accounts = element.find("accounts");
        // The missing-key test must come first in each pair, because an end iterator cannot be
        // dereferenced.
        if (id == element.end() || !id->is_string() || name == element.end() || !name->is_string() ||
            accounts == element.end() || !accounts->is_array())
            continue;
        AssetNotifyGroup group;
        group.id = id->get<std::string>();
        group.name = name->get<std::string>();
        for (const auto& account : *accounts)
            if (account.is_string()) group.accounts.push_back(account.get<std::string>());
        out.push_back(std::move(group));
    }
    return out;
}

void apply_asset_notify_change(AssetNotifyConfig& config, const nlohmann::json& body) {
    if (!body.is_object()) return;
    if (auto it = body.find("enabled"); it != body.end() && it->is_boolean()) config.enabled = it->get<bool>();
    if (auto it = body.find("webhook_url"); it != body.end() && it->is_string())
        config.webhook_url = it->get<std::string>();
    // A group list replaces the old one whole: an empty array clears it, and so does an array
    // whose elements are all dropped.
    if (auto it = body.find("groups"); it != body.end() && it->is_array())
        config.groups = parse_asset_notify_groups(*it);
}

}  // namespace tolvek
