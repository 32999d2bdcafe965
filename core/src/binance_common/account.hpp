// What the Binance USD-M and portfolio-margin account snapshots share: the zero tolerance, the
// shapes of the two reads (balances; positions with the per-symbol leverage map), the readers of
// fields both APIs write alike, and the one body that turns the two reads into a snapshot.
#pragma once

#include "exchange/position_mode.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// Positions below this size (and balances below it on both counts) are treated as absent.
inline constexpr double kBinanceZeroTolerance = 1e-12;

// The open positions of an account with the leverage of every symbol the venue reports one for.
struct BinancePositionRead {
    std::vector<PositionEntry> positions;
    std::map<std::string, double> leverages;
    bool operator==(const BinancePositionRead&) const = default;
};

using BinanceBalanceResult = std::expected<std::vector<BalanceEntry>, std::string>;
using BinancePositionResult = std::expected<BinancePositionRead, std::string>;
// The balance read and the position read of one snapshot, each with its own error.
using BinanceAccountReads = std::pair<BinanceBalanceResult, BinancePositionResult>;

// A time field: the JSON number when it is a non-negative integer, else the text as an unsigned
// decimal, else 0.
std::uint64_t binance_time_field(const nlohmann::json& object, std::string_view field);

// Symbol -> leverage over the `positions` of an account answer ("/fapi/v2/account" and
// "/papi/v1/um/account" write them alike): every element with a non-empty symbol and a leverage
// above 0, open or not. Empty when the answer has no such list.
std::map<std::string, double> binance_leverages_from_account(const nlohmann::json& account);

// The snapshot of the two reads: the position read is looked at first (its error fails the
// snapshot), then the balance read; otherwise both lists and the position read's leverage map.
std::expected<AccountSnapshot, std::string> binance_account_snapshot(BinanceAccountReads reads);

// "symbol={}&leverage={}" with the symbol percent-encoded.
std::string binance_leverage_params(std::string_view symbol, std::uint32_t leverage);
// `maxNotionalValue` of a leverage answer when it is text, else "?".
std::string binance_max_notional_text(const nlohmann::json& answer);

// ---- Position mode ----

// "positionSide/dual" of USD-M ("/fapi/v1/", portfolio margin false) or of the portfolio margin
// account's USD-M book ("/papi/v1/um/", true), read by read_dual_side_position; a missing member is
// "Binance positionSide/dual: missing dualSidePosition" ("BinancePM ..." for the portfolio account).
boost::asio::awaitable<PositionModeOutcome> fetch_binance_position_mode(net::HttpClient client, bool portfolio_margin,
                                                                        std::string api_key, std::string secret);

}  // namespace tolvek
