// How orders go out per venue and product type: as market orders (the default, stored as no
// entry) or as IOC limit orders ("limit_ioc"). The choice lives only in the configuration file's
// `order_settings`, under "{canonical venue id}:{product type}"; every order reads the file again.
#pragma once

#include "app_state.hpp"
#include "exchange/exchange.hpp"
#include "http/router.hpp"
#include "json/record_fields.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tolvek {

inline constexpr std::string_view kMarketOrderType = "market";

// The body of PUT /api/config/order-settings.
struct OrderSettingUpdateReq {
    std::string key;
    std::string value;
};

template <>
struct json::Record<OrderSettingUpdateReq> {
    static constexpr std::string_view name = "OrderSettingUpdateReq";
    static constexpr auto fields = std::tuple{
        json::field("key", &OrderSettingUpdateReq::key).required(),
        json::field("value", &OrderSettingUpdateReq::value).required(),
    };
};

struct OrderSettingKey {
    ExchangeType venue;
    std::string product_type;

    // "{ExchangeType::as_str}:{product type}": the key the order paths look up.
    std::string canonical() const;
    bool operator==(const OrderSettingKey&) const = default;
};

// Split at the first ":": the venue by ExchangeType::from_id (aliases too) and a product type that
// is exactly "SPOT", "USDT-FUTURES", "USDC-FUTURES" or "COIN-FUTURES" and offered on that venue.
std::optional<OrderSettingKey> parse_order_setting_key(std::string_view key);

// Whether the venue places IOC limit orders for the product type.
bool limit_ioc_supported(ExchangeType venue, std::string_view product_type);

// "market" or "limit_ioc" after trimming white space and Unicode lower-casing; none otherwise.
std::optional<std::string> normalize_order_type(std::string_view value);

// The stored entries that are valid, with normalised values; keys as stored.
std::map<std::string, std::string> valid_order_settings(const std::map<std::string, std::string>& stored);

// A checked PUT: the parsed key and the normalised value.
struct OrderSettingChange {
    OrderSettingKey key;
    std::string received_key;
    std::string order_type;  // "market" or "limit_ioc"
};

// The checks of a PUT in their order (key, value, support), each failure as its 400 answer.
std::expected<OrderSettingChange, net::HttpResponse> check_order_setting(const OrderSettingUpdateReq& req);

// "limit_ioc" is stored under the canonical key; "market" removes the canonical key and the key
// as received (an alias entry would never be found by the order paths).
void apply_order_setting(std::map<std::string, std::string>& order_settings, const OrderSettingChange& change);

// GET /api/config/order-settings: the valid entries of the file, keys in ascending byte order.
net::HttpResponse get_order_settings();

// PUT /api/config/order-settings: after the checks, loads, changes and saves the file under the
// configuration write-back lock, so that no write-back of the live state interleaves and loses the
// change. 200 {"status":"saved"}; 500 {"error":"設定ファイルの保存に失敗しました"} when the file
// could not be written (order types live only there, so the choice would never take effect).
net::HttpResponse put_order_settings(AppState& state, const net::ServerRequest& request);

}  // namespace tolvek
