// The restriction tables of Binance's USD-M exchange information: contracts not trading normally,
// the PERCENT_PRICE band of each contract, position risk controls, and the delivery dates of the
// perpetuals that have one set (a scheduled delisting).
#pragma once

#include "delisting/records.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tolvek {

// Delivery dates from this instant on (2070-01-01 00:00:00 UTC) mean no scheduled delivery.
inline constexpr std::int64_t kBinanceNoDeliveryDateMs = 3'155'760'000'000;

// One successful read, each table keyed by the contract's symbol as Binance gives it.
struct BinanceExchangeInfoCaches {
    std::map<std::string, BinancePercentPrice, std::less<>> percent_price;  // both multipliers > 0
    std::map<std::string, std::string> blocked;                             // status other than "TRADING"
    std::map<std::string, std::int64_t> delivery_dates;                     // TRADING perpetuals only
    std::map<std::string, std::string> position_risk_control;               // side other than "NONE"

    bool operator==(const BinanceExchangeInfoCaches&) const = default;
};

// The tables of a "/fapi/v1/exchangeInfo" body, element by element (a later element of a symbol
// replaces the earlier one). A body that is not JSON gives the decoding error; one without a
// `symbols` array fails with "Binance API error: code={} msg={}" when it carries an integer `code`,
// else with "Binance exchangeInfo: missing symbols array" (an error answer never empties a table).
std::expected<BinanceExchangeInfoCaches, std::string> parse_binance_exchange_info_caches(std::string_view body);

// GET /fapi/v1/exchangeInfo on the USD-M base (no query, no key), rate-limit headers recorded
// whatever the status, then the parse above. Transport errors come from the client.
boost::asio::awaitable<std::expected<BinanceExchangeInfoCaches, std::string>> fetch_binance_exchange_info_caches(
    net::HttpClient client);

}  // namespace tolvek
