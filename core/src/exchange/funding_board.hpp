// The funding board of one venue as the funding-rate comparison reads it: one entry per market
// with its funding (rate, next settlement, interval, rate bounds) and best prices, a number the
// venue does not give being 0. The venue readers build these lists; the comparison joins two of
// them on the base asset (engine/fr_compare.hpp). Also the base-asset rule of each venue, the
// two ticker maps the boards share, and the price readers of the single-ticker check.
#pragma once

#include "exchange/exchange.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvek {

inline constexpr std::string_view kFrCompareLogTarget = "tolvek_core::fr_compare";

struct FrCompareEntry {
    std::string symbol;      // as the venue writes it
    std::string underlying;  // the base asset: the join key
    double fr = 0.0;         // fraction per funding interval; 0 on spot sides
    std::uint64_t next_settlement = 0;
    std::uint64_t interval_hours = 0;
    double bid = 0.0;
    double ask = 0.0;
    double fr_cap_lower = 0.0;  // 0: none
    double fr_cap_upper = 0.0;

    bool operator==(const FrCompareEntry&) const = default;
};

using FundingBoard = std::vector<FrCompareEntry>;
using FundingBoardResult = std::expected<FundingBoard, std::string>;

// The base asset of a venue's symbol: GRVT the text before the first "_"; Bitget, Bitget UTA,
// Bybit, Binance Perp and PM a trailing "USDT", else "USDC", else "PERP" removed; Binance Spot and
// BingX "USDT", else "USDC" removed; BitoPro and bitbank the text before the first "_" upper-cased;
// Hyperliquid unchanged; OKX the text before the first "-"; KuCoin "USDTM" removed; Binance Japan
// "JPY" removed; CoinW the whole symbol upper-cased. At most one suffix, matched by case.
std::string underlying_of_symbol(std::string_view symbol, ExchangeType venue);

struct BidAsk {
    double bid = 0.0;
    double ask = 0.0;
    bool operator==(const BidAsk&) const = default;
};

// symbol -> (bestBidPrice, bestAskPrice) over an array of tickers: rows without a text `symbol`
// skipped; each price a numeric text, else a JSON number, else 0; a later row of a symbol wins.
// Anything but an array gives an empty map.
std::unordered_map<std::string, BidAsk> parse_best_bid_ask_tickers(const nlohmann::json& items);

// symbol -> (bidPrice text, askPrice text): only rows whose three members are all texts; a later
// row of a symbol wins. The caller parses the texts.
std::unordered_map<std::string, std::pair<std::string, std::string>> parse_bid_ask_tickers(const nlohmann::json& items);

// Spot markets whose prices are both below this are not listed where a board drops unpriced ones.
inline constexpr double kSpotBoardMinPrice = 1e-12;

// How a venue's spot ticker list becomes a board.
struct SpotTickerRules {
    std::string_view quote;  // kept symbols end in it ("USDT", "JPY")
    std::string_view bid_key;
    std::string_view ask_key;
    double divisor = 1.0;        // prices are divided by it (JPY per USD)
    bool drop_unpriced = false;  // leave out a market whose two prices are both below the minimum
};

// One entry per element of the list (an array; anything else gives none) whose text `symbol` ends
// in the quote: underlying by the venue's rule, prices numeric texts / divisor (0 when missing),
// funding fields 0.
FundingBoard build_spot_ticker_board(const nlohmann::json& list, ExchangeType venue, const SpotTickerRules& rules);

// A price of a single-ticker answer: a text that reads as a decimal number, else a JSON number;
// none for anything else.
std::optional<double> value_as_f64(const nlohmann::json& value);

// The member `key` of the object by value_as_f64, or "{venue} single ticker parse error: {key} is
// missing/invalid for {symbol}".
std::expected<double, std::string> ticker_price_field(const nlohmann::json& object, std::string_view key,
                                                      ExchangeType venue, std::string_view symbol);

// Both prices when each is above 0, else "{venue} single ticker returned non-positive price for
// {symbol}: bid={}, ask={}".
std::expected<BidAsk, std::string> positive_ticker(ExchangeType venue, std::string_view symbol, double bid, double ask);

// (bid, ask) read from the object by ticker_price_field, then checked by positive_ticker.
std::expected<BidAsk, std::string> read_ticker_prices(const nlohmann::json& object, std::string_view bid_key,
                                                      std::string_view ask_key, ExchangeType venue,
                                                      std::string_view symbol);

}  // namespace tolvek
