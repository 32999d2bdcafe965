// Binance USD-M futures: the balances, open positions and per-symbol leverage of one account, and
// setting one symbol's leverage. Answer readers are plain functions; the coroutines sign and send.
#pragma once

#include "binance_common/account.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// `assets` of a "/fapi/v2/account" answer: assets whose wallet balance or unrealised profit is
// not zero, in the venue's order.
std::vector<BalanceEntry> binance_balances_from_account(const nlohmann::json& account);
// `positions` of a "/fapi/v2/account" answer: open positions (liquidation price 0) and the leverage
// map over every element, open or not.
BinancePositionRead binance_positions_from_account(const nlohmann::json& account);
// Sets each position's liquidation price from a "/fapi/v3/positionRisk" answer by symbol and side;
// an answer that is not an array changes nothing.
void apply_binance_liquidation_prices(std::vector<PositionEntry>& positions, const nlohmann::json& position_risk);

// Both reads at once against the USD-M REST base (two "/fapi/v2/account" requests, and
// "/fapi/v3/positionRisk" when a position is open).
boost::asio::awaitable<BinanceAccountReads> fetch_binance_positions(net::HttpClient client, std::string api_key,
                                                                    std::string secret);

// Signed POST "/fapi/v1/leverage"; logs the new leverage on success, nothing on failure.
boost::asio::awaitable<std::expected<void, std::string>> set_binance_leverage(net::HttpClient client,
                                                                              std::string api_key, std::string secret,
                                                                              std::string symbol,
                                                                              std::uint32_t leverage);

}  // namespace tolvek
