/*
 * Finds the order id in a venue's JSON answer by a fixed rule per venue and returns it as text.
 * Small lookup helpers walk the document with pointers and give null at the first step that fails,
 * and the converters turn null or a wrong JSON type into no value. A rule can therefore chain
 * lookups without checks and try several places in turn. The pointers refer into the caller's
 * answer and none outlives the call.
 */
#include "engine/arms/order_ids.hpp"

#include "base/log.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string_view>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kLog = "tolvek_core::engine";

// The member of an object, or null when the value is not an object or lacks it.
const Json* member(const Json* value, std::string_view key) {
    // Null in gives null out, which is what lets lookups be nested.
    if (value == nullptr || !value->is_object()) return nullptr;
    auto it = value->find(key);
    // A member whose value is JSON null is found and gives a non-null pointer; the converters then
    // reject it by type.
    return it == value->end() ? nullptr : &*it;
}

// For {"data": {"orderId": "7"}} the keys data, orderId lead to "7". If data is missing or is an
// array, the pointer turns null there and stays null through the remaining keys.
const Json* path(const Json& root, std::initializer_list<std::string_view> keys) {
    const Json* at = &root;
    for (std::string_view key : keys) at = member(at, key);
    return at;
}

// Element 0 of a non-empty array, else null.
const Json* first_element(const Json* value) {
    if (value == nullptr || !value->is_array() || value->empty()) return nullptr;
    return &(*value)[0];
}

// Numbers are not converted: "7" gives the text 7, while a bare 7 gives none.
std::optional<std::string> as_string(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An integer that fits 64 signed bits (nlohmann keeps positive numbers it parsed as unsigned).
std::optional<std::string> as_signed(const Json* value) {
    if (value == nullptr) return std::nullopt;
    // Tested first because is_number_integer is true for unsigned numbers too, and reading a large
    // one as signed would change its value.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        // Compared as unsigned, so nothing wraps: 9223372036854775807 passes and
        // 9223372036854775808 gives none.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::to_string(v);
    }
    if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
    return std::nullopt;
}

// A non-negative integer that fits 64 unsigned bits.
std::optional<std::string> as_unsigned(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
    // Reached by negative numbers, and by non-negative ones that were stored as signed in code
    // rather than parsed.
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return std::to_string(v);
    }
    return std::nullopt;
}

std::optional<std::string> grvt_order_id(const Json& answer) {
    const auto id = as_string(path(answer, {"result", "order_id"}));
    // These texts are treated as no id. An answer with order_id "0x00" and client_order_id "123"
    // gives "coid:123"; the prefix marks it as a client id for whoever reads it later.
    if (id && *id != "0x00" && *id != "0" && !id->empty()) return id;
    // No venue id yet: the client order id names the order until one is assigned.
    const auto client_id = as_string(path(answer, {"result", "metadata", "client_order_id"}));
    if (!client_id) return std::nullopt;
    return "coid:" + *client_id;
}

std::optional<std::string> bitopro_order_id(const Json& answer) {
    const Json* id = member(&answer, "orderId");
    if (auto v = as_signed(id)) return v;
    // Adds only the integers above the signed 64-bit maximum, which as_signed refuses.
    if (auto v = as_unsigned(id)) return v;
    if (auto v = as_string(id)) return v;
    log::warn(kLog, "BitoPro: orderId not found in response: {}", answer.dump());
    return std::nullopt;
}

// Accepts text or an integer, as the id may come in either form; text is returned unchanged.
std::optional<std::string> coinw_id_value(const Json* value) {
    if (auto v = as_string(value)) return v;
    if (auto v = as_signed(value)) return v;
    return as_unsigned(value);
}

// Handles data as an object and as an array. On an array the first two lookups find nothing, and
// on an object first_element gives null, so only one pair of lookups can match. Within a pair,
// value goes before openId.
std::optional<std::string> coinw_order_id(const Json& answer) {
    const Json* data = member(&answer, "data");
    if (auto v = coinw_id_value(member(data, "value"))) return v;
    if (auto v = coinw_id_value(member(data, "openId"))) return v;
    const Json* first = first_element(data);
    if (auto v = coinw_id_value(member(first, "value"))) return v;
    if (auto v = coinw_id_value(member(first, "openId"))) return v;
    log::warn(kLog, "CoinW extract_order_id: order id not found in response: {}", answer.dump());
    return std::nullopt;
}

// Only the first status is read. A filled entry goes before a resting one; a status with neither
// gives none, without a log line.
std::optional<std::string> hyperliquid_order_id(const Json& answer) {
    const Json* status = first_element(path(answer, {"response", "data", "statuses"}));
    if (auto v = as_unsigned(member(member(status, "filled"), "oid"))) return v;
    return as_unsigned(member(member(status, "resting"), "oid"));
}

}  // namespace

std::optional<std::string> extract_order_id(ExchangeType exchange, const nlohmann::json& answer) {
    switch (exchange) {
        case ExchangeType::BinancePerp:
        case ExchangeType::BinanceSpot:
        case ExchangeType::BinanceJapan:
        case ExchangeType::BinancePm:
            // Integer ids only: an orderId sent as text gives none here.
            return as_signed(member(&answer, "orderId"));
        case ExchangeType::Bybit:
            return as_string(path(answer, {"result", "orderId"}));
        case ExchangeType::Bitget:
        case ExchangeType::BitgetUta:
        case ExchangeType::KucoinPerp:
            return as_string(path(answer, {"data", "orderId"}));
        case ExchangeType::Okx:
            return as_string(member(first_element(member(&answer, "data")), "ordId"));
        case ExchangeType::Hyperliquid:
            return hyperliquid_order_id(answer);
        case ExchangeType::Bitbank:
            return as_signed(path(answer, {"data", "order_id"}));
        case ExchangeType::BitoPro:
            return bitopro_order_id(answer);
        case ExchangeType::CoinW:
            return coinw_order_id(answer);
        case ExchangeType::BingX:
            // The nested order object is tried first, then orderID directly under data.
            if (auto v = as_string(path(answer, {"data", "order", "orderID"}))) return v;
            return as_string(path(answer, {"data", "orderID"}));
        case ExchangeType::Grvt:
            return grvt_order_id(answer);
    }
    return std::nullopt;  // not reached: every venue has its case
}

}  // namespace tolvek
