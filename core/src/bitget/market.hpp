// Public reads of the classic Bitget futures market: the current funding rate of every symbol of a
// product type joined with its best bid and ask, and pages of settled funding history. Unsigned,
// through the caller's client; no rate-limit header is recorded.
#pragma once

#include "exchange/coin_chains.hpp"
#include "exchange/premium_index.hpp"
#include "exchange/query_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kBitgetCurrentFundRatePath = "/api/v2/mix/market/current-fund-rate";
inline constexpr std::string_view kBitgetMixTickersPath = "/api/v2/mix/market/tickers";
inline constexpr std::string_view kBitgetHistoryFundRatePath = "/api/v2/mix/market/history-fund-rate";
// Hours between settlements when the venue does not say.
inline constexpr std::uint64_t kBitgetDefaultFundingIntervalHours = 8;

// One symbol of the current-funding list with its best prices (0 when the ticker list lacks it).
struct BitgetFundingTicker {
    std::string symbol;
    double funding_rate = 0.0;  // fraction per interval
    std::uint64_t next_update_ms = 0;
    std::uint64_t interval_hours = kBitgetDefaultFundingIntervalHours;
    double bid = 0.0;
    double ask = 0.0;
    double min_funding_rate = 0.0;
    double max_funding_rate = 0.0;

    bool operator==(const BitgetFundingTicker&) const = default;
};

struct BitgetBidAsk {
    double bid = 0.0;
    double ask = 0.0;
    bool operator==(const BitgetBidAsk&) const = default;
};
using BitgetTickerPrices = std::unordered_map<std::string, BitgetBidAsk>;

// Numbers are read from JSON texts (anything else is 0). A body that is not JSON gives
// "error decoding response body: {}"; an answer without a `data` array (a refusal) gives no rows.

// The rows of a current-funding answer in its order, bid and ask 0.
std::expected<std::vector<BitgetFundingTicker>, std::string> parse_bitget_current_funding(std::string_view body);
// symbol -> (bidPr, askPr) of a ticker-list answer; a later entry of a symbol replaces an earlier one.
std::expected<BitgetTickerPrices, std::string> parse_bitget_ticker_prices(std::string_view body);
// Fills each row's bid and ask from the prices by exact symbol; no row is dropped.
void join_bitget_ticker_prices(std::vector<BitgetFundingTicker>& rows, const BitgetTickerPrices& prices);

// The two lists, each read and parsed, or that list's error (transport or decoding); neither the
// HTTP status nor the answer's `code` is examined.
struct BitgetFundingLists {
    std::expected<std::vector<BitgetFundingTicker>, std::string> funding;
    std::expected<BitgetTickerPrices, std::string> tickers;
};
boost::asio::awaitable<BitgetFundingLists> fetch_bitget_funding_rates(net::HttpClient client, std::string product_type);

// Both lists at once, joined. Fails only with the current-funding list's error; a failed ticker
// list leaves bid and ask 0.
boost::asio::awaitable<std::expected<std::vector<BitgetFundingTicker>, std::string>> fetch_bitget_funding_tickers(
    net::HttpClient client, std::string product_type);

// The settlements of a history answer's `data` (fundingTime as unsigned digits, 0 otherwise;
// fundingRate), sorted by time ascending, equal times in the venue's order.
std::vector<FundingSettlement> parse_bitget_funding_history(const nlohmann::json& answer);

// One page (the first is 1). Failures name the path, symbol, product type and page:
// "HTTP {} from {} (symbol=.., productType=.., page=..): body_snippet={}" for a status outside
// 200 to 299, "JSON decode failed for {} (...): {}", "Bitget API error from {} (...): code={} msg={}",
// or the client's transport error.
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bitget_funding_history(
    net::HttpClient client, std::string symbol, std::string product_type, std::uint32_t page_size,
    std::uint32_t page_no);

// ---- The premium-index route, the spot listing and coin wallet status ----

// The premium route's reading for a product type ("USDT-FUTURES" unless asked): the interval (the
// asked one when not 0, else the current funding's, 8 without one), up to six pages of premium
// candles walked back from now until one interval is held, then the ticker and the funding's next
// settlement and caps. Errors: a page's transport text or its venue message ("unknown" without one).
boost::asio::awaitable<std::expected<PremiumIndexReading, std::string>> fetch_bitget_premium_reading(
    net::HttpClient client, std::string symbol, std::string category, std::optional<std::uint64_t> interval_hours);

// Whether the spot tickers list "{COIN}USDT" (code "00000" and a non-empty data list); false on any
// failure.
boost::asio::awaitable<bool> fetch_bitget_spot_listed(net::HttpClient client, std::string upper_coin);

// "/api/v2/spot/public/coins" as the coin-status route reads it: no status check, only the first
// element of data; a chain counts where "withdrawable"/"rechargeable" is the text "true"; the coin is
// a spot pair whenever that element exists.
CoinWalletStatus read_bitget_first_coin_status(const nlohmann::json& answer);
// The same answer as the deposit check reads it: "code" "00000" (else "Bitget coin info failed:
// {msg}"), the chains of every element of data, both flags absent when none lists a chain.
std::expected<ChainFlags, std::string> read_bitget_coin_chains(const nlohmann::json& answer);

// GET /api/v2/spot/public/coins?coin= read by each reader above; the status row is all unknown
// when the request fails.
boost::asio::awaitable<CoinWalletStatus> fetch_bitget_coin_status(net::HttpClient client, std::string coin);
boost::asio::awaitable<std::expected<ChainFlags, std::string>> fetch_bitget_coin_chains(net::HttpClient client,
                                                                                        std::string coin);

}  // namespace tolvek
