/*
 * Turns parsed ticker JSON into bid/ask maps, board rows and single quotes. The list readers are
 * lenient: they skip an entry without a text symbol and give an empty result when the input is not
 * an array. The single-ticker path is strict: read_ticker_prices takes each side through
 * ticker_price_field, then both through positive_ticker, and stops at the first failure with a
 * message. Both paths look keys up through member, which makes a missing key read as null.
 */
#include "exchange/funding_board.hpp"

#include "base/helpers.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvek {
namespace {

using Json = nlohmann::json;

// List order decides and at most one suffix is removed; without a match the symbol comes back
// whole.
std::string strip_one_suffix(std::string_view symbol, std::initializer_list<std::string_view> suffixes) {
    for (std::string_view suffix : suffixes)
        if (symbol.ends_with(suffix)) return std::string(symbol.substr(0, symbol.size() - suffix.size()));
    return std::string(symbol);
}

// The reference points into object or to the shared static null, so object must outlive it.
// Callers can test the type at once without first asking whether the key exists.
const Json& member(const Json& object, std::string_view key) {
    static const Json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// A numeric text, else a JSON number, else 0.
double text_or_number(const Json& value) {
    // A result of 0 can thus mean a real zero or an unreadable price.
    return value_as_f64(value).value_or(0.0);
}

}  // namespace

std::string underlying_of_symbol(std::string_view symbol, ExchangeType venue) {
    switch (venue) {
        case ExchangeType::BinanceSpot:
        case ExchangeType::BingX:
            // Unlike token_from_symbol, this cuts the bare quote for BingX, so an undashed
            // "BTCUSDT" gives "BTC" here.
            return strip_one_suffix(symbol, {"USDT", "USDC"});
        case ExchangeType::Bitget:
        case ExchangeType::BitgetUta:
        case ExchangeType::Bybit:
        case ExchangeType::BinancePerp:
        case ExchangeType::BinancePm:
            return strip_one_suffix(symbol, {"USDT", "USDC", "PERP"});
        case ExchangeType::Grvt:
        case ExchangeType::BitoPro:
        case ExchangeType::Bitbank:
        case ExchangeType::Hyperliquid:
        case ExchangeType::Okx:
        case ExchangeType::KucoinPerp:
        case ExchangeType::BinanceJapan:
        case ExchangeType::CoinW:
            return token_from_symbol(venue, symbol);
    }
    return std::string(symbol);
}

std::unordered_map<std::string, BidAsk> parse_best_bid_ask_tickers(const Json& items) {
    std::unordered_map<std::string, BidAsk> out;
    if (!items.is_array()) return out;
    out.reserve(items.size());
    for (const Json& item : items) {
        const Json& symbol = member(item, "symbol");
        if (!symbol.is_string()) continue;
        // A later entry with the same symbol replaces the earlier one. A missing or unreadable
        // price keeps the entry, with 0 on that side.
        out.insert_or_assign(symbol.get<std::string>(), BidAsk{text_or_number(member(item, "bestBidPrice")),
                                                               text_or_number(member(item, "bestAskPrice"))});
    }
    return out;
}

std::unordered_map<std::string, std::pair<std::string, std::string>> parse_bid_ask_tickers(const Json& items) {
    std::unordered_map<std::string, std::pair<std::string, std::string>> out;
    if (!items.is_array()) return out;
    out.reserve(items.size());
    for (const Json& item : items) {
        const Json& symbol = member(item, "symbol");
        const Json& bid = member(item, "bidPrice");
        const Json& ask = member(item, "askPrice");
        // Stricter than parse_best_bid_ask_tickers: a price sent as a JSON number, or missing,
        // drops the whole entry. The price texts are passed on unparsed, digits as sent.
        if (!symbol.is_string() || !bid.is_string() || !ask.is_string()) continue;
        out.insert_or_assign(symbol.get<std::string>(), std::pair{bid.get<std::string>(), ask.get<std::string>()});
    }
    return out;
}

FundingBoard build_spot_ticker_board(const Json& list, ExchangeType venue, const SpotTickerRules& rules) {
    FundingBoard board;
    if (!list.is_array()) return board;
    board.reserve(list.size());
    for (const Json& item : list) {
        const Json& symbol = member(item, "symbol");
        if (!symbol.is_string()) continue;
        // get_ref needs the string check above; the reference avoids a copy for entries the quote
        // filter then drops.
        const std::string& text = symbol.get_ref<const std::string&>();
        if (!text.ends_with(rules.quote)) continue;
        // Scaled before the minimum test, so the limit applies to the price that is stored: with a
        // divisor of 100, a sent 250 is tested and kept as 2.5. The divisor must not be 0.
        const double bid = json_str_f64(item, rules.bid_key) / rules.divisor;
        const double ask = json_str_f64(item, rules.ask_key) / rules.divisor;
        // Both sides must be below the minimum for a drop; a one-sided quote stays on the board.
        if (rules.drop_unpriced && bid < kSpotBoardMinPrice && ask < kSpotBoardMinPrice) continue;
        FrCompareEntry entry;
        entry.symbol = text;
        entry.underlying = underlying_of_symbol(text, venue);
        entry.bid = bid;
        entry.ask = ask;
        board.push_back(std::move(entry));
    }
    return board;
}

// Text "1.5" and number 1.5 both give 1.5; null, booleans, arrays and objects give none, which
// lets callers tell an absent price from 0.
std::optional<double> value_as_f64(const Json& value) {
    if (value.is_string()) return parse_f64_finite(value.get_ref<const std::string&>());
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

std::expected<double, std::string> ticker_price_field(const Json& object, std::string_view key, ExchangeType venue,
                                                      std::string_view symbol) {
    // A missing key, a wrong type and unparsable text all end in the same message.
    if (auto price = value_as_f64(member(object, key))) return *price;
    return std::unexpected(
        fmt::format("{} single ticker parse error: {} is missing/invalid for {}", venue.display_name(), key, symbol));
}

std::expected<BidAsk, std::string> positive_ticker(ExchangeType venue, std::string_view symbol, double bid,
                                                   double ask) {
    // One bad side is enough to fail, and 0 counts as bad.
    if (bid <= 0.0 || ask <= 0.0)
        return std::unexpected(fmt::format("{} single ticker returned non-positive price for {}: bid={}, ask={}",
                                           venue.display_name(), symbol, plain_decimal(bid), plain_decimal(ask)));
    return BidAsk{bid, ask};
}

std::expected<BidAsk, std::string> read_ticker_prices(const Json& object, std::string_view bid_key,
                                                      std::string_view ask_key, ExchangeType venue,
                                                      std::string_view symbol) {
    // The bid is read first, so when both fields are unusable the error names the bid key.
    auto bid = ticker_price_field(object, bid_key, venue, symbol);
    if (!bid) return std::unexpected(std::move(bid.error()));
    auto ask = ticker_price_field(object, ask_key, venue, symbol);
    if (!ask) return std::unexpected(std::move(ask.error()));
    return positive_ticker(venue, symbol, *bid, *ask);
}

}  // namespace tolvek
