// OKX contract values and the account snapshot. OKX counts swap positions in contracts; the rest of
// the system counts base-asset units, so every position size goes through the instrument's
// contract value (ctVal), read from the public instrument list and kept for the process in one
// cache shared by every account, the REST snapshot and the private stream. A contract value is
// never guessed: without one, a size cannot be known and the caller is told so.
#pragma once

#include "exchange/position_mode.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"
#include "okx_auth/rest.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kOkxBalancePath = "/api/v5/account/balance";
inline constexpr std::string_view kOkxPositionsPath = "/api/v5/account/positions";
inline constexpr std::string_view kOkxPositionsQuery = "instType=SWAP";
// Equities and contract counts closer to zero than this are nothing.
inline constexpr double kOkxDustThreshold = 1e-12;
// The cache holds at most this many instruments (OKX lists a few hundred swaps).
inline constexpr std::size_t kOkxCtValCacheLimit = 4096;

// Contract value (base units per contract) and lot size (contract step) of one swap.
struct OkxContractInfo {
    double ct_val = 0.0;
    double lot_sz = 0.0;
    bool operator==(const OkxContractInfo&) const = default;
};

// The first row of an instruments answer. Errors: "OKX instruments error: {msg}" when `code` is not
// "0", "OKX instruments: no data for {inst}" without rows, "OKX instruments: invalid ctVal for
// {inst}" when ctVal is not a finite number above 0.
std::expected<OkxContractInfo, std::string> parse_okx_contract_info(const nlohmann::json& answer,
                                                                    std::string_view inst_id);

// Unsigned GET of the instrument list with instType=SWAP and instId, then the parse above.
boost::asio::awaitable<std::expected<OkxContractInfo, std::string>> fetch_okx_contract_info(net::HttpClient client,
                                                                                            std::string inst_id);

// The process-wide contract values, behind one mutex that is never held across a request.
namespace okx_ct_val_cache {
std::optional<double> lookup(std::string_view inst_id);
// Stores (or replaces) a value; values that are not finite and above 0 are not stored, nor a new
// instrument once the cache is full.
void store(std::string_view inst_id, double ct_val);
// Test hooks.
void clear();
std::size_t size();
}  // namespace okx_ct_val_cache

// The cached contract value, or fetched and stored on a miss; a failed fetch stores nothing (the
// next call asks again) and gives the fetch's error.
boost::asio::awaitable<std::expected<double, std::string>> okx_ct_val(net::HttpClient client, std::string inst_id);

// contracts x okx_ct_val, or the fetch's error.
boost::asio::awaitable<std::expected<double, std::string>> okx_contracts_to_base(net::HttpClient client,
                                                                                 std::string inst_id, double contracts);

// One position row as OKX sends it, before the contract value is known: `entry.size` is the
// absolute contract count and `entry.updated_ms` is 0.
struct OkxPositionRow {
    PositionEntry entry;
    bool net = true;      // posSide is neither "long" nor "short": one entry per symbol
    bool closed = false;  // the absolute contract count is below kOkxDustThreshold
    bool operator==(const OkxPositionRow&) const = default;
};

// "long"/"short" as posSide says (also against the sign); otherwise the sign of `pos` decides
// ("long" for zero or more).
std::string_view okx_position_side(std::string_view pos_side, double pos);
// "isolated" for "isolated", "crossed" for anything else (an absent mgnMode means cross).
std::string_view okx_margin_mode(std::string_view mgn_mode);

// The members of one position row that are read (texts absent or not text are empty, numbers
// unreadable as such are 0).
struct OkxPositionFields {
    std::string_view inst_id;
    std::string_view pos_side;
    std::string_view mgn_mode;
    double pos = 0.0;  // signed contract count
    double avg_px = 0.0;
    double upl = 0.0;
    double realized_pnl = 0.0;
    double lever = 0.0;
    double liq_px = 0.0;
};
OkxPositionRow make_okx_position_row(const OkxPositionFields& fields);

// One row of a positions answer (a non-object reads as a row without members).
OkxPositionRow read_okx_position_row(const nlohmann::json& row);

// Merges one row whose size is already in base units into an account's list. A net-mode row
// stands for the whole symbol: it replaces every entry of its symbol (the first one's place is
// kept), and when closed removes them all, so that a flip or a close never leaves an entry of the
// other side behind. A long/short row keeps the (symbol, side) identity: it replaces the first
// such entry or is appended, and when closed removes every such entry. The entry gets `now`.
void merge_okx_position(std::vector<PositionEntry>& list, OkxPositionRow row, std::uint64_t now);

// The balance details of the first `data` element, without dust; any other shape gives none.
std::vector<BalanceEntry> parse_okx_balances(const nlohmann::json& answer);

// The rows of a positions answer in answer order, without closed rows; not an array gives none.
std::vector<OkxPositionRow> parse_okx_position_rows(const nlohmann::json& answer);

// Balances and swap positions of one account: both signed reads at once, both always sent, then
// each open row's size turned into base units (one instrument request at a time on a cache miss).
// The balance read's error wins; then the positions read's; a row whose contract value cannot be
// had fails the snapshot with "OKX ctVal fetch failed for {inst}: {error}".
boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_okx_positions(net::HttpClient client,
                                                                                        std::string api_key,
                                                                                        std::string secret,
                                                                                        std::string passphrase);

// ---- Position mode ----

// "/api/v5/account/config": posMode of the first data element, "net_mode" / "long_short_mode" /
// other undetermined; without it "OKX account/config: missing posMode".
PositionModeOutcome read_okx_pos_mode(const nlohmann::json& answer);
boost::asio::awaitable<PositionModeOutcome> fetch_okx_position_mode(net::HttpClient client, std::string api_key,
                                                                    std::string secret, std::string passphrase);

}  // namespace tolvek
