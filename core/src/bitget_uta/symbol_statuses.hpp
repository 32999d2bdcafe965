// The trading status of every USDT- and USDC-margined futures instrument in Bitget's unified market
// list (/api/v3/market/instruments). "online" is the normal state; every other status is a
// restriction the order checks look at. Unsigned GETs on the caller's client.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kBitgetInstrumentsPath = "/api/v3/market/instruments";
inline constexpr std::array<std::string_view, 2> kBitgetStatusCategories = {"USDT-FUTURES", "USDC-FUTURES"};
// The one status that is no restriction (compared exactly, letter case included).
inline constexpr std::string_view kBitgetOnlineStatus = "online";

// Adds symbol -> status to the map for every `data` element whose `symbol` and `status` are
// non-empty texts and whose status is not "online"; a symbol already in the map takes the new
// status. Fails with the decoding error, or with "Bitget instruments error ({category}): code={}
// msg={}" when `code` is a text other than "00000" (an error answer must not pass for a list in
// which every symbol is online). An answer without `code` or without a `data` array adds nothing.
std::expected<void, std::string> read_bitget_instrument_statuses(std::string_view body, std::string_view category,
                                                                 std::map<std::string, std::string>& statuses);

// Both categories in order, a later category's status winning for a symbol in both; the first
// failure fails the whole read and the remaining category is not requested. On success logs
// "Fetched Bitget non-online symbol statuses: {count}" (info, tolvek_core::bitget_uta).
boost::asio::awaitable<std::expected<std::map<std::string, std::string>, std::string>> fetch_bitget_symbol_statuses(
    net::HttpClient client);

}  // namespace tolvek
