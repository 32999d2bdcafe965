// The balances and positions of one GRVT sub-account, from its account summary.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kGrvtAccountSummaryPath = "/full/v1/account_summary";
// The key of the "grvt" rate-limit registry that every account-summary answer is recorded under.
inline constexpr std::string_view kGrvtAccountSummaryRateKey = "/api/v1/account_summary";
// Bytes of an error answer's body that the failure text keeps.
inline constexpr std::size_t kGrvtErrorBodyBytes = 200;
// Balances and sizes closer to zero than this are nothing.
inline constexpr double kGrvtDustThreshold = 1e-12;

// {"sub_account_id": id} with the id as a JSON text.
std::string grvt_account_summary_body(std::string_view sub_account_id);

// The snapshot of a summary answer's `result` (numbers read from JSON texts only):
// - each spot balance of at least 1e-12 in magnitude as (currency, balance, balance, 0);
// - then, when |total_equity| > 1e-12, the settle currency ("USDT" unless a text names it): its
//   first spot entry takes total_equity, available_balance and unrealized_pnl in place of the spot
//   amount, or a new entry carries them;
// - each position of at least 1e-12 in magnitude: side by the sign of `size`, size its absolute
//   value, margin mode "crossed", realized = realized_pnl (or rp) - the cumulative realized funding
//   payment (or cr), stamped `now`.
AccountSnapshot parse_grvt_account_summary(const nlohmann::json& answer, std::uint64_t now);

// The failure of a non-2xx answer: "GRVT account_summary: {401|403} Unauthorized", else
// "GRVT account_summary: HTTP {status} — {the first 200 bytes of the body, cut back to a character
// boundary}". Worded so that the polling loop takes 401/403 for an expired session.
std::string grvt_account_summary_status_error(int status, std::string_view body);

// POST of the summary with "Cookie: gravity={session}" (sent also for an empty session); every
// answer's rate-limit headers are recorded. Errors: the transport's, the status errors above, the
// decoding error.
boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_grvt_account_summary(
    net::HttpClient client, std::string sub_account_id, std::string session);

}  // namespace tolvek
