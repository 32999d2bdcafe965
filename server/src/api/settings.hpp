// The global settings the engine keeps in its state (webhook addresses, restore and delisting
// switches, the KuCoin depth shown, the display time zone, the simple page's trade defaults, the
// one-sided fill limit): read, changed in part, and written back to the configuration file.
#pragma once

#include "app_state.hpp"
#include "config/trade_defaults.hpp"
#include "http/router.hpp"
#include "json/record_fields.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tolvek {

// The answer of GET /api/config/settings.
struct SettingsDto {
    std::string webhook_url;
    std::string error_webhook_url;
    bool restore_auto_on_restart = false;
    bool block_announced_delisting = true;
    std::uint32_t kucoin_depth_display_count = 25;
    std::string display_timezone;
    TradeDefaults trade_defaults;
    std::uint32_t single_side_abort_count = 3;

    bool operator==(const SettingsDto&) const = default;
};

template <>
struct json::Record<SettingsDto> {
    static constexpr std::string_view name = "SettingsDto";
    static constexpr auto fields = std::tuple{
        json::field("webhook_url", &SettingsDto::webhook_url),
        json::field("error_webhook_url", &SettingsDto::error_webhook_url),
        json::field("restore_auto_on_restart", &SettingsDto::restore_auto_on_restart),
        json::field("block_announced_delisting", &SettingsDto::block_announced_delisting),
        json::field("kucoin_depth_display_count", &SettingsDto::kucoin_depth_display_count),
        json::field("display_timezone", &SettingsDto::display_timezone),
        json::field("trade_defaults", &SettingsDto::trade_defaults),
        json::field("single_side_abort_count", &SettingsDto::single_side_abort_count),
    };
};

// The body of PUT /api/config/settings: a member that is absent or null leaves its setting as it is.
struct SettingsReq {
    std::optional<std::string> webhook_url;
    std::optional<std::string> error_webhook_url;
    std::optional<bool> restore_auto_on_restart;
    std::optional<bool> block_announced_delisting;
    std::optional<std::uint32_t> kucoin_depth_display_count;
    std::optional<std::string> display_timezone;
    // Replaces all four at once; inner members that are absent take their fixed defaults.
    std::optional<TradeDefaults> trade_defaults;
    std::optional<std::uint32_t> single_side_abort_count;
};

template <>
struct json::Record<SettingsReq> {
    static constexpr std::string_view name = "SettingsReq";
    static constexpr auto fields = std::tuple{
        json::field("webhook_url", &SettingsReq::webhook_url),
        json::field("error_webhook_url", &SettingsReq::error_webhook_url),
        json::field("restore_auto_on_restart", &SettingsReq::restore_auto_on_restart),
        json::field("block_announced_delisting", &SettingsReq::block_announced_delisting),
        json::field("kucoin_depth_display_count", &SettingsReq::kucoin_depth_display_count),
        json::field("display_timezone", &SettingsReq::display_timezone),
        json::field("trade_defaults", &SettingsReq::trade_defaults),
        json::field("single_side_abort_count", &SettingsReq::single_side_abort_count),
    };
};

// The body of PUT /api/config/webhook.
struct WebhookReq {
    std::string url;
};

template <>
struct json::Record<WebhookReq> {
    static constexpr std::string_view name = "WebhookReq";
    static constexpr auto fields = std::tuple{json::field("url", &WebhookReq::url).required()};
};

// The KuCoin depth count brought into 1..50.
std::uint32_t clamp_kucoin_depth_display_count(std::uint32_t count) noexcept;

// The values as served: the KuCoin count into 1..50 and an empty time zone as "Asia/Tokyo" (the
// stored values stay as they are). Engine lock held by the caller.
SettingsDto settings_dto(const EngineState& state);

// Applies the given members in the order of the record: the addresses unchanged (an empty text
// clears one), the KuCoin count into 1..50, the time zone trimmed (blank: "Asia/Tokyo"), the trade
// defaults whole, the abort count unchanged. Engine lock held by the caller.
void apply_settings(EngineState& state, const SettingsReq& req);

// GET /api/config/settings: reads the engine state only, never the file.
net::HttpResponse get_settings(AppState& state);

// PUT /api/config/settings and PUT /api/config/webhook (the main address only): change the engine
// state, then write the file back from it. Refused with 400 {"error":"<field>: <why>"} and nothing
// changed: a webhook address that net::check_webhook_url refuses (the empty one clears it), a time
// zone the time-zone database does not know, a KuCoin count outside 1..50, trade defaults that
// are not finite (sizes, values and the multiplier also below 0), a number that does not fit. 200 with an empty body
// also when the file could not be written (the write-back logs why): the new values hold in the running engine.
net::HttpResponse put_settings(AppState& state, const net::ServerRequest& request);
net::HttpResponse put_webhook(AppState& state, const net::ServerRequest& request);

}  // namespace tolvek
