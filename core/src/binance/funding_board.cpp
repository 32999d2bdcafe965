#include "binance/funding_board.hpp"

#include "binance_common/rest.hpp"
#include "exchange/public_rest.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

FundingBoard build_binance_perp_board(const std::vector<BinanceFundingRateRow>& rows, const Json& book) {
    const auto prices = parse_bid_ask_tickers(book);
    FundingBoard board;
    board.reserve(rows.size());
    for (const BinanceFundingRateRow& row : rows) {
        FrCompareEntry entry;
        entry.symbol = row.symbol;
        entry.underlying = underlying_of_symbol(row.symbol, ExchangeType::BinancePerp);
        entry.fr = row.rate;
        entry.next_settlement = row.next_settlement_ms;
        entry.interval_hours = row.interval_hours;
        if (auto it = prices.find(row.symbol); it != prices.end()) {
            entry.bid = parse_f64_finite(it->second.first).value_or(0.0);
            entry.ask = parse_f64_finite(it->second.second).value_or(0.0);
        }
        board.push_back(std::move(entry));
    }
    return board;
}

boost::asio::awaitable<FundingBoardResult> fetch_binance_perp_board(net::HttpClient client) {
    auto rows = co_await fetch_binance_funding_rates(client);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto book = co_await binance_public_get(client, binance_usdm_rest_base(), std::string(kBinanceUsdmBookTickerPath),
                                            {}, BinanceStatusCheck::Ignore);
    if (!book) co_return std::unexpected(std::move(book.error()));
    co_return build_binance_perp_board(*rows, *book);
}

boost::asio::awaitable<std::expected<Json, std::string>> fetch_binance_spot_book_tickers(net::HttpClient client) {
    co_return co_await binance_public_get(std::move(client), binance_spot_rest_base(),
                                          std::string(kBinanceSpotBookTickerPath), {}, BinanceStatusCheck::Ignore);
}

boost::asio::awaitable<std::expected<BidAsk, std::string>> fetch_binance_single_ticker(net::HttpClient client,
                                                                                       std::string symbol) {
    auto answer = co_await binance_public_get(
        std::move(client), binance_usdm_rest_base(), std::string(kBinanceUsdmBookTickerPath),
        fmt::format("symbol={}", net::percent_encode(symbol)), BinanceStatusCheck::Ignore);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (auto code = json_integer(json_member(*answer, "code")); code && *code < 0) {
        const auto msg = json_text(json_member(*answer, "msg")).value_or("");
        co_return std::unexpected(
            fmt::format("Binance single ticker failed for {}: code={} msg={}", symbol, *code, msg));
    }
    co_return read_ticker_prices(*answer, "bidPrice", "askPrice", ExchangeType::BinancePerp, symbol);
}

}  // namespace tolvek
