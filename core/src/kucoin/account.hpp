// The USDT balance and the open positions of one KuCoin futures account over the signed REST API.
// Positions come in contracts and are turned into coins with each contract's multiplier; a
// position whose multiplier cannot be read fails the position list rather than being guessed.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kKucoinAccountOverviewPath = "/api/v1/account-overview";
inline constexpr std::string_view kKucoinAccountOverviewQuery = "currency=USDT";
inline constexpr std::string_view kKucoinPositionsPath = "/api/v1/positions";
// Amounts and quantities closer to zero than this count as none.
inline constexpr double kKucoinDustThreshold = 1e-12;

// The two outcomes of one snapshot, each on its own: a failing request does not stop the other.
struct KucoinAccountOutcome {
    std::expected<std::vector<BalanceEntry>, std::string> balances;
    std::expected<std::vector<PositionEntry>, std::string> positions;
};

// The account overview's `data` as at most one USDT entry (accountEquity, availableBalance,
// unrealisedPNL, each only as JSON numbers); none when both equity and unrealised profit are dust.
std::vector<BalanceEntry> parse_kucoin_account_overview(const nlohmann::json& reply);

// One element of the positions list with its multiplier: side from the sign of currentQty, margin
// mode "crossed" only for crossMode true, size = multiplier x |currentQty|, the other members only
// as JSON numbers, updated_ms = now.
PositionEntry kucoin_position_entry(const nlohmann::json& position, double multiplier, std::uint64_t now);

// currentQty of a position (JSON numbers only, else 0).
double kucoin_position_quantity(const nlohmann::json& position);
// The position's own multiplier when it is a positive, finite JSON number.
std::optional<double> kucoin_position_multiplier(const nlohmann::json& position);

// Both signed reads at once; the position list reads the multiplier of each symbol that lacks one
// at most once per call, one contract read after the other.
boost::asio::awaitable<KucoinAccountOutcome> fetch_kucoin_positions(net::HttpClient client, std::string api_key,
                                                                    std::string secret_key, std::string passphrase);

// The snapshot the venue-wide query gives: the balance error first, then the position error, else
// both lists.
std::expected<AccountSnapshot, std::string> kucoin_account_snapshot(KucoinAccountOutcome outcome);

}  // namespace tolvek
