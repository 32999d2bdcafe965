// The balances and positions of a classic Bitget account (v2 API) as one AccountSnapshot: the
// USDT-margined futures accounts and the spot holdings (as "{coin}_SPOT") for the balances, every
// USDT-FUTURES position for the positions.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBitgetFuturesAccountsPath = "/api/v2/mix/account/accounts";
inline constexpr std::string_view kBitgetSpotAssetsPath = "/api/v2/spot/account/assets";
inline constexpr std::string_view kBitgetAllPositionPath = "/api/v2/mix/position/all-position";
inline constexpr std::string_view kBitgetUsdtFuturesQuery = "productType=USDT-FUTURES";
// Equities, holdings and sizes closer to zero than this are dust and left out.
inline constexpr double kBitgetDustThreshold = 1e-12;

// Numbers below are read from JSON texts; a missing field, a JSON number or unreadable text is 0.
// Arrays that are missing or not arrays count as empty.

// `data` of the futures-accounts answer: currency `marginCoin`, equity `accountEquity` (or `equity`
// when accountEquity is not a text), available, unrealized `unrealizedPL`; dust equities dropped.
std::vector<BalanceEntry> parse_bitget_futures_balances(const nlohmann::json& answer);
// `data` of the spot-assets answer: currency "{coin}_SPOT", equity available + frozen (kept only
// from 1e-12 up), available; unrealized 0.
std::vector<BalanceEntry> parse_bitget_spot_balances(const nlohmann::json& answer);
// `data` of the all-position answer; dust sizes dropped, margin mode "crossed" when not given,
// updated_ms the time each entry is built.
std::vector<PositionEntry> parse_bitget_positions(const nlohmann::json& answer);

// The three reads at once. A failed futures read is logged as a warning and leaves the futures
// balances out; a failed spot read leaves the spot balances out silently; a failed position read
// fails the snapshot with its error.
boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_bitget_positions(net::HttpClient client,
                                                                                           std::string api_key,
                                                                                           std::string secret_key,
                                                                                           std::string passphrase);

}  // namespace tolvek
