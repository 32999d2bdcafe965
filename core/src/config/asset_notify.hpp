// Settings of the daily asset report: on/off, its webhook and the groups of accounts it totals.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record_fields.hpp"

namespace tolvek {

struct AssetNotifyGroup {
    std::string id;
    std::string name;
    std::vector<std::string> accounts;  // AccountCredentials ids

    bool operator==(const AssetNotifyGroup&) const = default;
};

struct AssetNotifyConfig {
    bool enabled = false;
    std::string webhook_url;
    std::vector<AssetNotifyGroup> groups;  // in display order

    bool operator==(const AssetNotifyConfig&) const = default;
};

template <>
struct json::Record<AssetNotifyGroup> {
    static constexpr std::string_view name = "AssetNotifyGroup";
    static constexpr auto fields = std::tuple{
        json::field("id", &AssetNotifyGroup::id).required(),
        json::field("name", &AssetNotifyGroup::name).required(),
        json::field("accounts", &AssetNotifyGroup::accounts),
    };
};

template <>
struct json::Record<AssetNotifyConfig> {
    static constexpr std::string_view name = "AssetNotifyConfig";
    static constexpr auto fields = std::tuple{
        json::field("enabled", &AssetNotifyConfig::enabled),
        json::field("webhook_url", &AssetNotifyConfig::webhook_url),
        json::field("groups", &AssetNotifyConfig::groups),
    };
};

// The groups of a request body's `groups` array, leniently: an element without a text `id`, a
// text `name` and an array `accounts` is dropped, and so are accounts that are not texts.
std::vector<AssetNotifyGroup> parse_asset_notify_groups(const nlohmann::json& groups);

// Applies a settings request body key by key: `enabled` when it is a boolean, `webhook_url` when
// it is a text, `groups` when it is an array; anything else leaves the setting as it was.
void apply_asset_notify_change(AssetNotifyConfig& config, const nlohmann::json& body);

}  // namespace tolvek
