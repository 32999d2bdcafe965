/*
 * Reads Bybit's public tickers, either the whole spot category as a board or one linear symbol as
 * a bid and ask. Both coroutines get their request from tickers_request, send it without keys and
 * pass a request error on unchanged; the prices come from the same two fields, bid1Price and
 * ask1Price.
 */
#include "bybit/funding_board.hpp"

#include "bybit/queries.hpp"
#include "bybit/rest.hpp"
#include "exchange/public_rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {
namespace {

// Built outside the coroutines: g++ 12 mis-compiles braced lists of literals in a coroutine body.
net::HttpRequest tickers_request(std::string_view category, std::string_view symbol) {
    // An empty symbol is left out of the query, which then asks for the whole category; the spot
    // board relies on this.
    QueryParams pairs{{"category", std::string(category)}};
    if (!symbol.empty()) pairs.emplace_back("symbol", std::string(symbol));
    return net::HttpRequest::get(public_query_url(bybit_rest_base(), kBybitTickersPath, pairs));
}

}  // namespace

boost::asio::awaitable<FundingBoardResult> fetch_bybit_spot_board(net::HttpClient client) {
    auto answer = co_await public_json_request(std::move(client), tickers_request("spot", {}));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return build_spot_ticker_board(json_member(json_member(*answer, "result"), "list"), ExchangeType::Bybit,
                                      SpotTickerRules{"USDT", "bid1Price", "ask1Price"});
}

boost::asio::awaitable<std::expected<BidAsk, std::string>> fetch_bybit_single_ticker(net::HttpClient client,
                                                                                     std::string symbol) {
    auto answer = co_await public_json_request(std::move(client), tickers_request("linear", symbol));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The venue's own return code is tested before the list, so a refused request is reported with
    // its retCode and message and not as an empty result.list.
    const BybitRetStatus ret = read_bybit_ret(*answer);
    if (ret.code != 0)
        co_return std::unexpected(
            fmt::format("Bybit single ticker failed for {}: retCode={} msg={}", symbol, ret.code, ret.message));
    const nlohmann::json& first = json_first(json_member(*answer, "result"), "list");
    if (first.is_null())
        co_return std::unexpected(fmt::format("Bybit single ticker: empty result.list for {}", symbol));
    co_return read_ticker_prices(first, "bid1Price", "ask1Price", ExchangeType::Bybit, symbol);
}

}  // namespace tolvek
