// What the engine keeps of the perpetual market between orders: the coins at their open-interest
// cap ("perpsAtOpenInterestCap") and each listed coin's maximum leverage and isolated-only flag
// (the "meta" universe).
#pragma once

#include "net/http_client.hpp"
#include "state/venue_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>

namespace tolvek {

// The leverage of a universe entry without a usable "maxLeverage".
inline constexpr std::uint32_t kHyperliquidDefaultMaxLeverage = 50;

using HyperliquidSymbolInfoMap = std::map<std::string, HyperliquidSymbolInfo>;

// The text elements of a "perpsAtOpenInterestCap" reply (other elements skipped); a reply that is
// not an array gives "perpsAtOpenInterestCap: expected array".
std::expected<std::set<std::string>, std::string> parse_hyperliquid_oi_capped(const nlohmann::json& reply);

// Per listed coin of the "meta" reply: max_leverage is "maxLeverage" when it is a whole JSON number
// from 0 to 2^32 - 1, else 50; only_isolated is "onlyIsolated" == JSON true. Entries with
// "isDelisted" == JSON true or without a text "name" are left out; a later entry of a name replaces
// an earlier one. A reply without a "universe" array gives "Hyperliquid: no universe in meta".
std::expected<HyperliquidSymbolInfoMap, std::string> parse_hyperliquid_symbol_info(const nlohmann::json& meta);

// The two requests with their readings; the client must outlive the operation.
boost::asio::awaitable<std::expected<std::set<std::string>, std::string>> fetch_hyperliquid_oi_capped(
    const net::HttpClient& client);
boost::asio::awaitable<std::expected<HyperliquidSymbolInfoMap, std::string>> fetch_hyperliquid_symbol_info(
    const net::HttpClient& client);

}  // namespace tolvek
