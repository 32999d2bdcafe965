// The balances and positions of one BingX perpetual-swap account, read with two signed GETs at once
// and mapped into BalanceEntry and PositionEntry records.
#pragma once

#include "exchange/position_mode.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

namespace tolvek {

// The elements of a balance reply's `data` array in order; an element without a non-empty text
// `asset` is left out; numbers are decimal texts (anything else reads as 0). Not an array: empty.
std::vector<BalanceEntry> parse_bingx_balances(const nlohmann::json& reply);

// The elements of a positions reply's `data` array in order; an element without a non-empty text
// `symbol`, or whose `positionSide` is neither "LONG" nor "SHORT", is left out. `isolated` must
// be the JSON true for "isolated" (else "crossed"); `leverage` must be a JSON integer and
// `liquidationPrice` a JSON number (else 0); realizedProfit falls back to realisedProfit.
// updated_ms is now_ms() at mapping.
std::vector<PositionEntry> parse_bingx_positions(const nlohmann::json& reply);

// Both lists of one account, each read on its own.
struct BingxAccountReads {
    std::expected<std::vector<BalanceEntry>, std::string> balances;
    std::expected<std::vector<PositionEntry>, std::string> positions;
};

// Sends the balance and the positions request at once (both always sent), checked under the
// operation texts "balance" and "positions".
boost::asio::awaitable<BingxAccountReads> fetch_bingx_positions(std::string api_key, std::string secret);

// The two reads folded into one snapshot: the balance error wins, then the positions error.
std::expected<AccountSnapshot, std::string> bingx_account_snapshot(BingxAccountReads reads);
boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_bingx_account_snapshot(std::string api_key,
                                                                                                 std::string secret);

// ---- Position mode ----

// "positionSide/dual": the envelope check, then data.dualSidePosition read by
// read_dual_side_position ("BingX positionSide/dual: missing dualSidePosition").
PositionModeOutcome read_bingx_dual_side(const nlohmann::json& answer);
boost::asio::awaitable<PositionModeOutcome> fetch_bingx_position_mode(net::HttpClient client, std::string api_key,
                                                                      std::string secret);

}  // namespace tolvek
