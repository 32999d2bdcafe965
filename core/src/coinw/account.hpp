// Two signed REST reads of one CoinW account: the snapshot (the USDT balance and the open
// positions, both requests in flight at once, each list present or missing on its own) and the
// deals of one placed order, read page by page from the current deals and then from the deal
// history, folded into one fill summary.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kCoinwAssetsPath = "/v1/perpum/account/getUserAssets";
inline constexpr std::string_view kCoinwAllPositionsPath = "/v1/perpum/positions/all";
inline constexpr std::string_view kCoinwDealsPath = "/v1/perpum/orders/deals";
inline constexpr std::string_view kCoinwDealsHistoryPath = "/v1/perpum/orders/deals/history";
// Rows per deals page, and the most pages one read goes through.
inline constexpr std::uint64_t kCoinwDealsPageSize = 100;
inline constexpr std::uint64_t kCoinwDealsMaxPages = 100;
// Amounts closer to zero than this count as none.
inline constexpr double kCoinwDustThreshold = 1e-12;

// The two lists of one snapshot; an error means that list's request failed.
struct CoinwAccountOutcome {
    std::expected<std::vector<BalanceEntry>, std::string> balances;
    std::expected<std::vector<PositionEntry>, std::string> positions;
};

// The assets answer's `data` as the one USDT entry (equity availableMargin, available
// availableUsdt), or none when both are dust.
std::vector<BalanceEntry> parse_coinw_assets(const nlohmann::json& answer);

// The positions answer's `data` rows that are open (status, "open" when missing, neither "close"
// nor "cancel"), not dust (|baseSize|) and long or short, in answer order. updated_ms is the
// larger of updatedDate and `now`.
std::vector<PositionEntry> parse_coinw_positions(const nlohmann::json& answer, std::uint64_t now);

// Both requests at once, both awaited.
boost::asio::awaitable<CoinwAccountOutcome> fetch_coinw_positions(net::HttpClient client, std::string api_key,
                                                                  std::string secret_key);

// The snapshot the venue-wide query gives: only when both lists came back; else the balance
// request's error first, then the position request's.
std::expected<AccountSnapshot, std::string> coinw_account_snapshot(CoinwAccountOutcome outcome);

// The order id text of a deal row: `orderId` when it is a text, the decimal digits of a JSON
// integer, else "".
std::string coinw_deal_order_id(const nlohmann::json& row);

// Pages to read for a deals total: 1 when the total is 0, else ceil(total / 100), at most 100.
std::uint64_t coinw_deal_page_limit(std::uint64_t total);

// The deal rows of `path` whose order id text equals the given one exactly. Pages are read from 1
// while the page is below the limit and the last page had rows. The first failed page ends the read
// with its error (rows of earlier pages are dropped).
boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> fetch_coinw_order_fills(
    net::HttpClient client, std::string path, std::string symbol, std::string order_id, std::string api_key,
    std::string secret_key);

// The rows folded: cancelled rows, rows of no quantity and rows without a positive price (closePrice,
// else openPrice, else orderPrice) are skipped; quantity, notional and fee summed as absolute
// values. Fee currency "USDT".
FillSummary coinw_fill_summary(const std::vector<nlohmann::json>& rows);

// The current deals, then the history when they hold none of the order; neither: fee currency ""
// and zeros. Either read's error is the answer.
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_coinw_fill_summary(
    net::HttpClient client, std::string symbol, std::string order_id, std::string api_key, std::string secret_key);

}  // namespace tolvek
