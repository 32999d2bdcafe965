// One Hyperliquid account's balances and open perpetual positions: the rules shared by the REST
// snapshot and the private stream's account data (the USDC line, the position entries), and the
// snapshot read from four info requests.
//
// USDC line, the same for both sources so that the poll and the stream agree: equity = available =
// the margin summary's accountValue + the spot USDC total, unrealized P&L = accountValue -
// totalRawUsd, kept when |equity| > 1e-12.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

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

// Balances and sizes closer to zero than this are dust: a position below it is not kept.
inline constexpr double kHyperliquidDustThreshold = 1e-12;
// Characters of an unexpected answer that its error text keeps.
inline constexpr std::size_t kHyperliquidAnswerHeadChars = 300;

// The members of one `assetPositions` element's `position` object, read by the rules of both sources:
// numbers from JSON texts (anything else 0), the leverage value from a text or a JSON number.
struct HyperliquidPositionFields {
    std::string coin;
    double szi = 0.0;  // signed size: above 0 long, below short
    double entry_px = 0.0;
    double unrealized_pnl = 0.0;
    double leverage = 0.0;
    bool cross = true;  // `leverage`.`type` is "cross", missing or not a text
    double liquidation_px = 0.0;
    double cum_funding_since_open = 0.0;
};

// The entry of one position, stamped `now`; none when |szi| < 1e-12. Side "long" for szi > 0, else
// "short"; margin mode "crossed" or "isolated"; size |szi|; realized P&L = -cumFunding.sinceOpen.
std::optional<PositionEntry> hyperliquid_position_entry(const HyperliquidPositionFields& fields, std::uint64_t now);

// The "USDC" balance by the rule above, or none when |accountValue + spot total| <= 1e-12.
std::optional<BalanceEntry> hyperliquid_usdc_balance(double account_value, double total_raw_usd,
                                                     double spot_usdc_total);

// The first `chars` characters of the value's compact JSON text, with the account's address kept out
// of it: a top-level `user` member is left out and every "0x" + 40 hex digits becomes "0x<address>".
// For log lines and error texts that show venue answers.
std::string hyperliquid_redacted_head(const nlohmann::json& value, std::size_t chars);

// {"type":"clearinghouseState","user":U} and {"type":"spotClearinghouseState","user":U}, the address
// as given.
nlohmann::json hyperliquid_margin_state_body(std::string_view user);
nlohmann::json hyperliquid_spot_state_body(std::string_view user);

// The answer of one info request: the decoded JSON, or the transport or decoder error.
using HyperliquidInfoReply = std::expected<nlohmann::json, std::string>;

// A margin state is an object with a `marginSummary` object and an `assetPositions` array; anything
// else gives "Hyperliquid clearinghouseState: unexpected answer: {head}". A transport error is given
// back unchanged.
std::expected<void, std::string> check_hyperliquid_margin_state(const HyperliquidInfoReply& reply);
// A spot state is an object with a `balances` array; else "Hyperliquid spotClearinghouseState:
// unexpected answer: {head}".
std::expected<void, std::string> check_hyperliquid_spot_state(const HyperliquidInfoReply& reply);

// The spot USDC total of a spot state: `total` of the first `balances` element whose `coin` is
// "USDC"; 0 when there is none.
double hyperliquid_spot_usdc_total(const nlohmann::json& spot_state);
// The other spot tokens, in order: "{coin}_SPOT", equity `total`, available `total` - `hold`,
// unrealized P&L -`entryNtl`, for every element with |total| >= 1e-12 whose coin is not "USDC".
std::vector<BalanceEntry> parse_hyperliquid_spot_tokens(const nlohmann::json& spot_state);
// The positions of a margin state's `assetPositions`, in order, each stamped with now_ms().
std::vector<PositionEntry> parse_hyperliquid_positions(const nlohmann::json& margin_state);

// The snapshot from the four answers: the margin state and spot state read for the USDC line, the
// spot state read for the tokens, and the margin state read for the positions. The first failure in
// that order is the result (a request error unchanged, an answer of another shape by the checks
// above); otherwise the USDC line first, then the spot tokens, and the positions.
std::expected<AccountSnapshot, std::string> build_hyperliquid_snapshot(const HyperliquidInfoReply& usdc_margin,
                                                                       const HyperliquidInfoReply& usdc_spot,
                                                                       const HyperliquidInfoReply& spot,
                                                                       const HyperliquidInfoReply& positions_margin);

// The account's snapshot over REST: three reads at once (margin then spot state for the USDC line,
// the spot state, the margin state), four info requests in all, no signature; logs nothing.
boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_hyperliquid_positions(net::HttpClient client,
                                                                                                std::string address);

}  // namespace tolvek
