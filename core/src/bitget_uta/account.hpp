// The balances and positions of a Bitget unified trading account (v3 API) as one AccountSnapshot:
// one asset list, and the current positions of each futures category in turn.
#pragma once

#include "exchange/position_mode.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBitgetUtaAssetsPath = "/api/v3/account/assets";
inline constexpr std::string_view kBitgetUtaCurrentPositionPath = "/api/v3/position/current-position";
// The futures categories whose positions make up the snapshot, in the order they are read.
inline constexpr std::array<std::string_view, 3> kBitgetUtaPositionCategories = {"USDT-FUTURES", "USDC-FUTURES",
                                                                                 "COIN-FUTURES"};

// `data`.`assets` of the assets answer (currency `coin`, equity, available; dust equities
// dropped); then `data`.`unrealisedPnl` goes to the first balance whose currency is exactly "USDT"
// and to no other. Numbers are read from JSON texts (anything else is 0).
std::vector<BalanceEntry> parse_bitget_uta_balances(const nlohmann::json& answer);

// `data`.`list` of one category's current-position answer: size `total` (dust dropped), side
// `posSide`, margin mode "crossed" when not given, realized = curRealisedPnl + totalFunding +
// openFeeTotal + closeFeeTotal, liquidation `liquidationPrice` (or `liqPrice` when that is not a
// text), updated_ms the time each entry is built.
std::vector<PositionEntry> parse_bitget_uta_positions(const nlohmann::json& answer);

// The asset read beside the category reads (one after another). A failed asset read fails the
// snapshot. A category the venue refuses with a code is skipped ("UTA positions {} skipped: {}" at
// debug level); a category whose answer is lost or not JSON fails the snapshot, since leaving its
// positions out would show open legs as closed. The asset read's error comes first.
boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_bitget_uta_positions(net::HttpClient client,
                                                                                               std::string api_key,
                                                                                               std::string secret_key,
                                                                                               std::string passphrase);

// ---- Position mode ----

// "/api/v3/account/settings": data.holdMode "one_way_mode" / "hedge_mode" / other text
// undetermined; without it "Bitget UTA account/settings: missing holdMode".
PositionModeOutcome read_bitget_hold_mode(const nlohmann::json& answer);
boost::asio::awaitable<PositionModeOutcome> fetch_bitget_uta_position_mode(net::HttpClient client, std::string api_key,
                                                                           std::string secret, std::string passphrase);

}  // namespace tolvek
