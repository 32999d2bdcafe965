// The collectors' venue requests for settled funding rates: the symbol conversions from the
// canonical form the history database stores, and one request function per venue and paging
// form, each the engine's collector read of that venue sent inside the venue's limiter. Nothing
// here retries, writes the database or picks the next page; failures come back as their texts.
#pragma once

#include "engine/arms/funding_history_pages.hpp"
#include "exchange/query_types.hpp"
#include "fr_history/mod.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// BTCUSDT -> BTC_USDT_Perp; none without a trailing USDT or without a base.
std::optional<std::string> grvt_instrument_name(std::string_view symbol);
// BTCUSDT -> XBTUSDTM, ETHUSDT -> ETHUSDTM; a symbol without a trailing USDT stays as it is.
std::string kucoin_contract_symbol(std::string_view symbol);
// The symbol without its trailing USDT (kPEPEUSDT -> kPEPE); without one the whole symbol.
std::string hyperliquid_coin_name(std::string_view symbol);

// "unsupported grvt canonical symbol: {}".
std::string grvt_unsupported_text(std::string_view symbol);

namespace fr_history {

using Settlements = std::vector<FundingSettlement>;
using SettlementsResult = std::expected<Settlements, std::string>;
template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::uint32_t kOkxHistoryMaxLimit = 400;
inline constexpr std::chrono::milliseconds kHyperliquidRangeChunkPause{500};

// Bybit "/v5/market/funding/history", end_ms 0: no end time; newest first.
Task<SettlementsResult> fetch_bybit_funding_history(FrHistoryContext ctx, std::string symbol, std::uint64_t end_ms,
                                                    std::uint32_t limit);
// Bitget UTA "/api/v3/market/history-fund-rate", one numbered page (from 1); newest first.
Task<SettlementsResult> fetch_bitget_uta_funding_history(FrHistoryContext ctx, std::string symbol, std::string category,
                                                         std::uint32_t limit, std::uint32_t cursor);
// KuCoin futures "/api/v1/contract/funding-rates" over [from_ms, to_ms]; newest first.
Task<SettlementsResult> fetch_kucoin_funding_history(FrHistoryContext ctx, std::string contract, std::uint64_t from_ms,
                                                     std::uint64_t to_ms);
// OKX "/api/v5/public/funding-rate-history" of the canonical symbol's swap, realised rates, in the
// venue's order; limit absent: 400, else min(limit, 400), at least 1.
Task<SettlementsResult> fetch_okx_funding_history(FrHistoryContext ctx, std::string symbol,
                                                  std::optional<std::uint64_t> before,
                                                  std::optional<std::uint64_t> after,
                                                  std::optional<std::uint32_t> limit);
// BingX "/openApi/swap/v2/quote/fundingRate", end_ms 0: no end time; in the venue's order.
Task<SettlementsResult> fetch_bingx_funding_history(FrHistoryContext ctx, std::string symbol, std::uint64_t end_ms,
                                                    std::uint32_t limit);

// The settlements of [start_ms, end_ms] (0: that bound absent; a start needs an end), newest first.
Task<SettlementsResult> fetch_bybit_funding_history_range(FrHistoryContext ctx, std::string symbol,
                                                          std::uint64_t start_ms, std::uint64_t end_ms,
                                                          std::uint32_t limit);
// The settlements from start_ms to end_ms, at most 1000, in the venue's order.
Task<SettlementsResult> fetch_bingx_funding_history_range(FrHistoryContext ctx, std::string symbol,
                                                          std::uint64_t start_ms, std::uint64_t end_ms);
// The settlements of [start_ms, end_ms] (0: now) in 21-day chunks with a pause between two, all
// under one permit; stops once max_entries are held and keeps the oldest max_entries, so that the
// next call goes on from the newest of them. Newest first.
Task<SettlementsResult> fetch_hyperliquid_funding_history_range(
    FrHistoryContext ctx, std::string coin, std::uint64_t start_ms, std::uint64_t end_ms, std::uint32_t max_entries,
    std::chrono::milliseconds chunk_pause = kHyperliquidRangeChunkPause);

// Hyperliquid's 21 days before before_ms (0: now), at most min(limit, 500), inside its limiter.
Task<SettlementsResult> fetch_hyperliquid_history_paced(FrHistoryContext ctx, std::string coin, std::uint64_t before_ms,
                                                        std::uint32_t limit);
// GRVT's settlements up to end_ms (0: now), inside its limiter.
Task<SettlementsResult> fetch_grvt_history_paced(FrHistoryContext ctx, std::string instrument, std::uint64_t end_ms,
                                                 std::uint32_t limit);
// Binance USD-M, one symbol: 1000 settlements up to end_ms (0: the newest), inside its limiter; a
// refusal of the address pauses the venue (note_binance_history_failure).
Task<SettlementsResult> fetch_binance_symbol_history(FrHistoryContext ctx, std::string symbol, std::uint64_t end_ms);
// Binance USD-M, every symbol of one time range (fetch_binance_funding_history_range_all), inside
// its limiter; a refusal of the address pauses the venue.
Task<FundingAllSymbolsResult> fetch_binance_history_range_all_paced(FrHistoryContext ctx, std::uint64_t start_ms,
                                                                    std::uint64_t end_ms, std::uint32_t limit);

// The records of an all-symbol answer per symbol, each list ascending by time with one settlement
// per time: of several with the same time the first in the answer stays.
using SymbolSettlements = std::map<std::string, Settlements, std::less<>>;
SymbolSettlements group_binance_records(const std::vector<FundingSymbolSettlement>& records);

}  // namespace fr_history
}  // namespace tolvek
