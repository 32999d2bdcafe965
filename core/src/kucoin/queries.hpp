// KuCoin futures answers to the venue-wide public market queries for one contract: open interest
// in coins, current funding, settled funding history over a time window and contract rules in
// base units. Unsigned GETs on the caller's client; every reply's envelope must be a success.
#pragma once

#include "exchange/coin_chains.hpp"
#include "exchange/market_types.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kKucoinFundingHistoryPath = "/api/v1/contract/funding-rates";
// The window of the history read: eight hours for each settlement wanted.
inline constexpr std::uint64_t kKucoinFundingWindowPerSettlementMs = 28'800'000;
// Coins per contract when the contract does not say.
inline constexpr double kKucoinDefaultMultiplier = 0.001;

// (mark x oi x multiplier, oi x multiplier) of a contract reply's `data`.
std::pair<double, double> kucoin_open_interest(const nlohmann::json& contract_reply);
boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_kucoin_open_interest(
    net::HttpClient client, std::string symbol);

// GET "/api/v1/funding-rate/{symbol}/current" (the symbol one percent-encoded path segment).
std::string kucoin_current_funding_url(std::string_view base, std::string_view symbol);
boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_kucoin_funding_rate(net::HttpClient client,
                                                                                          std::string symbol);

// The settlements of the `count` x 8 hours before `before_ms` (0: now), newest first (not cut to
// the count); the rate-limit headers are recorded under the path whatever the status. Errors:
// "HTTP {} from /api/v1/contract/funding-rates (symbol={}): body_snippet={}",
// "JSON decode failed for /api/v1/contract/funding-rates (symbol={}): {}", the envelope's
// "KuCoin API error: code={} msg={}", or the transport's. The clock's error before 1970 sends
// nothing.
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_kucoin_funding_history(
    net::HttpClient client, std::string symbol, std::uint32_t count, std::uint64_t before_ms = 0);

// {lotSize x multiplier, markPrice x that, multiplier} of a contract reply's `data` (lotSize 1 and
// multiplier 0.001 when absent).
MinOrderInfo kucoin_min_order_info(const nlohmann::json& contract_reply);
boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_kucoin_min_order_info(net::HttpClient client,
                                                                                             std::string symbol);

// ---- Coin wallet status and the spot listing ----

// "/api/v2/currencies/{coin}" as the coin-status route reads it: no status check; the coin is a
// spot currency when data.currency is a text; the flags only when data lists chains, where a chain
// counts when "isWithdrawEnabled"/"isDepositEnabled" is the JSON true.
CoinWalletStatus read_kucoin_v2_currency_status(const nlohmann::json& answer);
// "/api/v3/currencies/{coin}" as the deposit check reads it: "code" "200000" (else "KuCoin currency
// info failed: {msg}"), then the chains of data with the JSON true as above; both absent without a
// chain list.
std::expected<ChainFlags, std::string> read_kucoin_v3_currency_chains(const nlohmann::json& answer);

// The GETs of the two readers; the status row is all unknown when its request fails.
boost::asio::awaitable<CoinWalletStatus> fetch_kucoin_coin_status(net::HttpClient client, std::string coin);
boost::asio::awaitable<std::expected<ChainFlags, std::string>> fetch_kucoin_coin_chains(net::HttpClient client,
                                                                                        std::string coin);

// Whether the spot level-1 book of "{COIN}-USDT" answers (code "200000" and data not null).
boost::asio::awaitable<bool> fetch_kucoin_spot_listed(net::HttpClient client, std::string upper_coin);

// The history collectors' read of the settled funding rates over [from_ms, to_ms], newest first:
// rows without a readable rate or with a time before 1.5e12 (venue placeholders) are skipped, so no
// stored 0 stands for a settlement. The rate-limit headers are recorded under the path whatever the
// status. Errors: "HTTP {} from /api/v1/contract/funding-rates (symbol={}): body_snippet={}",
// "JSON decode failed for /api/v1/contract/funding-rates (symbol={}): {}", the envelope's, or the
// transport's.
std::expected<std::vector<FundingSettlement>, std::string> read_kucoin_funding_window(const net::HttpResponse& answer,
                                                                                      std::string_view contract);
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_kucoin_funding_window(
    net::HttpClient client, std::string contract, std::uint64_t from_ms, std::uint64_t to_ms);

// XBTUSDTM -> BTCUSDT, ETHUSDTM -> ETHUSDT; none for a contract not settled in USDT.
std::optional<std::string> kucoin_canonical_symbol(std::string_view contract);
// The other way: BTCUSDT -> XBTUSDTM, ETHUSDT -> ETHUSDTM; a symbol without a trailing USDT stays
// as it is.
std::string kucoin_contract_of(std::string_view canonical);

}  // namespace tolvek
