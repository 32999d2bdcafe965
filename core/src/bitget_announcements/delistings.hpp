// Scheduled removals read from Bitget's public market lists: every USDT- and USDC-margined
// perpetual contract and every spot symbol carries an `offTime` text, the removal time in Unix
// milliseconds or "-1" for none. Unsigned GETs on the caller's client; bodies are read as JSON
// whatever the HTTP status.
#pragma once

#include "net/http_client.hpp"
#include "trade_db/trade_db.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBitgetMixContractsPath = "/api/v2/mix/market/contracts";
inline constexpr std::string_view kBitgetSpotSymbolsPath = "/api/v2/spot/public/symbols";
// The perpetual product types read, in request order (coin-margined contracts are not).
inline constexpr std::array<std::string_view, 2> kBitgetDelistingProductTypes = {"USDT-FUTURES", "USDC-FUTURES"};

// The removal time an `offTime` text stands for: an optional "+" or "-" and decimal digits only,
// within 64 signed bits, above 0. "-1", an empty text, a fraction, an exponent, a space or an
// overflow give none.
std::optional<std::int64_t> bitget_off_time(std::string_view text) noexcept;

// The (symbol, removal time) pairs of one contract-list answer in answer order: elements whose
// `symbol` is a non-empty text and whose `offTime` is a text that bitget_off_time accepts. Fails with
// the decoding error, or "Bitget Mix contracts error ({product type}): code={} msg={}" when `code`
// is a text other than "00000". An answer without a `data` array gives no pairs.
std::expected<std::vector<DelistingPair>, std::string> parse_bitget_contract_delistings(std::string_view body,
                                                                                        std::string_view product_type);

// The same for the spot symbol list; its refusal is "Bitget Spot symbols error: code={} msg={}".
std::expected<std::vector<DelistingPair>, std::string> parse_bitget_spot_delistings(std::string_view body);

// Both perpetual product types in order, their pairs appended (USDT-FUTURES first). The first
// failure fails the whole read and the remaining product type is not requested.
boost::asio::awaitable<std::expected<std::vector<DelistingPair>, std::string>> fetch_bitget_perp_delistings(
    net::HttpClient client);

// One GET of the spot symbol list, without a query.
boost::asio::awaitable<std::expected<std::vector<DelistingPair>, std::string>> fetch_bitget_spot_delistings(
    net::HttpClient client);

}  // namespace tolvek
