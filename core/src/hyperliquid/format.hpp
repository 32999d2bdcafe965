// Price and size texts of orders, and the asset look-ups in the "meta" and "spotMeta" replies.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek {

// Five significant figures (4 - floor(log10|price|) decimals, none from 10,000 on), rounded to
// nearest from the exact binary value with ties to even, then trailing zeros and a trailing "." removed:
// the venue normalises numbers before it checks a signature, so "13.20" would sign the wrong hash.
std::string format_hyperliquid_price(double price);
// The same, then rounded again to at most `max_decimals` decimals (the venue's price limit).
std::string format_hyperliquid_price(double price, std::uint32_t max_decimals);
// The venue's decimal limit of a price: 6 - szDecimals for a perpetual, 8 - szDecimals for spot, not below 0.
std::uint32_t hyperliquid_max_price_decimals(std::uint32_t sz_decimals, bool spot);

// `decimals` digits after the point (at most 65,535), rounded like the price, trailing zeros removed.
std::string format_hyperliquid_size(double size, std::uint32_t decimals);

// Perpetual look-ups in the "universe" array of the "meta" reply; the first entry named `coin` counts.
std::optional<std::size_t> hyperliquid_asset_index(const nlohmann::json& universe, std::string_view coin);
std::optional<std::uint32_t> hyperliquid_sz_decimals(const nlohmann::json& universe, std::string_view coin);

// Spot look-ups; the functions named "spot" take the whole "spotMeta" reply.
std::optional<std::string> resolve_hyperliquid_spot_token(const nlohmann::json& tokens, std::string_view coin);
std::optional<std::size_t> hyperliquid_spot_token_index(const nlohmann::json& spot_meta, std::string_view coin);
// The first pair of `universe` quoted in token 0 whose base is `token`: (position, name).
std::optional<std::pair<std::size_t, std::string>> find_hyperliquid_spot_pair(const nlohmann::json& universe,
                                                                              std::size_t token);
std::uint64_t hyperliquid_spot_pair_number(std::string_view pair_name, std::size_t pair_position);
// 10000 + the pair number.
std::optional<std::uint64_t> hyperliquid_spot_asset_id(const nlohmann::json& spot_meta, std::string_view coin);
// "@" + the pair number: the key of the pair's mid price and book.
std::optional<std::string> hyperliquid_spot_coin(const nlohmann::json& spot_meta, std::string_view coin);
std::optional<std::uint32_t> hyperliquid_spot_sz_decimals(const nlohmann::json& spot_meta, std::string_view coin);

}  // namespace tolvek
