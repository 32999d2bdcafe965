// A Bitbank account's holdings: the balance list read from "/user/assets", the merge of the private
// channel's "asset_update" messages into the account's live balances, and the signed read of one
// order's fills. Bitbank is a spot venue: it has balances only, never positions.
#pragma once

#include "base/shared.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBitbankAssetsPath = "/user/assets";
inline constexpr std::string_view kBitbankTradeHistoryPath = "/user/spot/trade_history";
// A coin the account does not list yet is added only above this amount; the yen always is.
inline constexpr double kBitbankDustAmount = 1e-8;

// One asset element as the venue sends it ({"asset":"btc","onhand_amount":"0.5","free_amount":
// "0.4"}): the currency upper-cased (empty when `asset` is not a text), and the two amounts read
// from their texts (0 for a missing member, a JSON number or text that is not a finite number).
struct BitbankAsset {
    std::string currency;
    double onhand = 0.0;
    double free = 0.0;
};
BitbankAsset read_bitbank_asset(const nlohmann::json& element);

// Whether an asset the list does not hold yet is added: more than 1e-8 on hand, or the yen.
bool keep_new_bitbank_asset(const BitbankAsset& asset) noexcept;

// The balances of a "/user/assets" reply: `data`.`assets` in order, each with equity = on hand,
// available = free and unrealized_pnl 0, kept only by keep_new_bitbank_asset. "no assets array"
// when `data`.`assets` is not an array.
std::expected<std::vector<BalanceEntry>, std::string> parse_bitbank_assets(const nlohmann::json& answer);

// The account's snapshot: the balances of a signed GET of "/user/assets", no positions.
boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_bitbank_positions(net::HttpClient client,
                                                                                            std::string api_key,
                                                                                            std::string secret);

// "pair={}&order_id={}" with both values percent-encoded.
std::string bitbank_trade_history_query(std::string_view pair, std::string_view order_id);

// The whole reply of a signed GET of "/user/spot/trade_history" for one order (its fills are in
// `data`).
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_bitbank_trade_history(
    net::HttpClient client, std::string pair, std::string order_id, std::string api_key, std::string secret);

// Merges the `params` of one "asset_update" message (an array of asset elements; anything else
// counts as empty) into the account's live balances, under one holding of the engine lock: the
// account's balances flag is set (an empty list too); an element without a currency is skipped;
// a listed currency (exact match) takes the new on-hand and free amounts and keeps its
// unrealized_pnl; an unlisted one is appended when keep_new_bitbank_asset allows. Nothing is ever
// removed. Logs "Bitbank asset_update: {} balances updated" at debug level with the list's size,
// after the lock is released.
void apply_bitbank_asset_update(Shared<EngineState>& state, const std::string& account_id,
                                const nlohmann::json& assets);

}  // namespace tolvek
