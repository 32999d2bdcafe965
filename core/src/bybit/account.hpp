// The balances and USDT-settled linear positions of one Bybit unified trading account, read over
// the signed REST API into one AccountSnapshot. The position list is read page by page (200 a
// page) until the venue gives no further cursor.
#pragma once

#include "exchange/coin_chains.hpp"
#include "exchange/position_mode.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBybitWalletBalancePath = "/v5/account/wallet-balance";
inline constexpr std::string_view kBybitWalletBalanceQuery = "accountType=UNIFIED";
inline constexpr std::string_view kBybitPositionListPath = "/v5/position/list";
// Equities and sizes closer to zero than this are dust and left out.
inline constexpr double kBybitDustThreshold = 1e-12;

// The coins of every account of a wallet-balance answer, accounts first to last.
std::vector<BalanceEntry> parse_bybit_balances(const nlohmann::json& answer);

// One page of a position-list answer; `next_cursor` is empty on the last page.
struct BybitPositionPage {
    std::vector<PositionEntry> positions;
    std::string next_cursor;
};
// Every entry's `updated_ms` is now_ms() at the time it is made.
BybitPositionPage parse_bybit_position_page(const nlohmann::json& answer);

// "category=linear&settleCoin=USDT&limit=200", then "&cursor=" + the cursor when one is given. The
// venue hands out its cursor already percent-encoded, so it goes in (and is signed) verbatim.
std::string bybit_position_list_query(std::string_view cursor);

boost::asio::awaitable<std::expected<std::vector<BalanceEntry>, std::string>> fetch_bybit_balances(
    net::HttpClient client, std::string api_key, std::string api_secret);

// Every page in turn; a failed page fails the whole list.
boost::asio::awaitable<std::expected<std::vector<PositionEntry>, std::string>> fetch_bybit_position_list(
    net::HttpClient client, std::string api_key, std::string api_secret);

// Both reads at once, both always sent; the balance read's error wins over the positions'.
boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_bybit_positions(net::HttpClient client,
                                                                                          std::string api_key,
                                                                                          std::string api_secret);

// ---- Coin wallet status and position mode ----

// The chains of a "/v5/asset/coin/query-info" answer as the coin-status route reads them: a chain
// counts where its flag is the text "1"; both flags false, not absent, without any chain.
ChainFlags read_bybit_coin_status_chains(const nlohmann::json& answer);
// The same answer (retCode already checked) as the deposit check reads it: both flags absent when
// no row lists a chain.
ChainFlags read_bybit_coin_chains(const nlohmann::json& answer);

// The coin-status route's row: the spot instrument "{COIN}USDT" listed, and with a key pair the
// signed coin information. Never fails: what could not be read stays false or absent.
boost::asio::awaitable<CoinWalletStatus> fetch_bybit_coin_status(net::HttpClient client, std::string coin,
                                                                 std::optional<ApiKeyPair> keys);
// The deposit check: the signed coin information read by read_bybit_coin_chains.
boost::asio::awaitable<std::expected<ChainFlags, std::string>> fetch_bybit_coin_chains(net::HttpClient client,
                                                                                       std::string coin,
                                                                                       ApiKeyPair keys);

// "/v5/position/list" (category linear, settled in USDT): result.list non-empty, hedge when any
// positionIdx (an integer or its text) is 1 or 2.
PositionModeOutcome read_bybit_position_mode(const nlohmann::json& answer);
boost::asio::awaitable<PositionModeOutcome> fetch_bybit_position_mode(net::HttpClient client, std::string api_key,
                                                                      std::string secret);

}  // namespace tolvek
