// Binance portfolio margin: the per-asset balance parts (cross margin, USD-M, COIN-M) kept in the
// engine state and the balance list built from them, the USD-M positions and leverage map, and
// setting one symbol's leverage.
#pragma once

#include "base/shared.hpp"
#include "binance_common/account.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// The account's balance list from its PmAssetBalance records (equity = cross-margin total + both
// wallets + both unrealised PnLs; available = cross-margin free + both cross wallets), all-zero
// assets left out, sorted by currency; a copy replaces the account's entry in `balances`.
// Call with the engine lock held.
std::vector<BalanceEntry> rebuild_binance_pm_balances(EngineState& state, const std::string& account_id);

// Writes the six REST parts of every asset of a "/papi/v1/balance" answer into the account's
// records and rebuilds the list. An answer that is not an array fails with
// "BinancePM: /papi/v1/balance response is not array" and changes nothing. Lock held.
std::expected<std::vector<BalanceEntry>, std::string> apply_binance_pm_balance_answer(EngineState& state,
                                                                                      const std::string& account_id,
                                                                                      const nlohmann::json& answer);

// Open positions of a "/papi/v1/um/positionRisk" answer (always "crossed"); an answer that is not
// an array fails with "BinancePM: positionRisk response is not array".
std::expected<std::vector<PositionEntry>, std::string> binance_pm_positions_from_risk(const nlohmann::json& answer);

// The balance read ("/papi/v1/balance", written into the engine state under its lock) and the
// position read ("/papi/v1/um/positionRisk" and "/papi/v1/um/account" at once), run together.
// The caller must not hold the engine lock.
boost::asio::awaitable<BinanceAccountReads> fetch_binance_pm_positions(std::shared_ptr<Shared<EngineState>> state,
                                                                       std::string account_id, net::HttpClient client,
                                                                       std::string api_key, std::string secret);

// Signed POST "/papi/v1/um/leverage"; logs the new leverage on success, nothing on failure.
boost::asio::awaitable<std::expected<void, std::string>> set_binance_pm_leverage(net::HttpClient client,
                                                                                 std::string api_key,
                                                                                 std::string secret, std::string symbol,
                                                                                 std::uint32_t leverage);

}  // namespace tolvek
