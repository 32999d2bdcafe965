#include "hyperliquid/symbol_info.hpp"

#include "hyperliquid/rest.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

bool is_json_true(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

std::uint32_t max_leverage_of(const Json& entry) {
    auto it = entry.find("maxLeverage");
    // A JSON number written with a fraction or exponent is a float to the parser and not taken.
    if (it == entry.end() || !it->is_number_integer()) return kHyperliquidDefaultMaxLeverage;
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return kHyperliquidDefaultMaxLeverage;
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return kHyperliquidDefaultMaxLeverage;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<std::set<std::string>, std::string> parse_hyperliquid_oi_capped(const Json& reply) {
    if (!reply.is_array()) return std::unexpected(std::string("perpsAtOpenInterestCap: expected array"));
    std::set<std::string> coins;
    for (const auto& element : reply) {
        if (element.is_string()) coins.insert(element.get<std::string>());
    }
    return coins;
}

std::expected<HyperliquidSymbolInfoMap, std::string> parse_hyperliquid_symbol_info(const Json& meta) {
    const Json* universe = nullptr;
    if (meta.is_object()) {
        auto it = meta.find("universe");
        if (it != meta.end() && it->is_array()) universe = &*it;
    }
    if (universe == nullptr) return std::unexpected(std::string("Hyperliquid: no universe in meta"));
    HyperliquidSymbolInfoMap info;
    for (const auto& entry : *universe) {
        if (!entry.is_object() || is_json_true(entry, "isDelisted")) continue;
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        info.insert_or_assign(name->get<std::string>(),
                              HyperliquidSymbolInfo{max_leverage_of(entry), is_json_true(entry, "onlyIsolated")});
    }
    return info;
}

boost::asio::awaitable<std::expected<std::set<std::string>, std::string>> fetch_hyperliquid_oi_capped(
    const net::HttpClient& client) {
    Json body = {{"type", "perpsAtOpenInterestCap"}};
    auto reply = co_await hyperliquid_info_post(client, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return parse_hyperliquid_oi_capped(*reply);
}

boost::asio::awaitable<std::expected<HyperliquidSymbolInfoMap, std::string>> fetch_hyperliquid_symbol_info(
    const net::HttpClient& client) {
    auto meta = co_await fetch_hyperliquid_meta(client);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    co_return parse_hyperliquid_symbol_info(*meta);
}

}  // namespace tolvek
