#include "bitget/funding_board.hpp"

#include "bitget/queries.hpp"
#include "bitget/rest.hpp"
#include "exchange/public_rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {
namespace {

// Built outside the coroutines: g++ 12 mis-compiles braced lists of literals in a coroutine body.
net::HttpRequest single_ticker_request(std::string_view symbol) {
    return net::HttpRequest::get(public_query_url(bitget_rest_base(), kBitgetTickerPath,
                                                  {{"productType", "USDT-FUTURES"}, {"symbol", std::string(symbol)}}));
}

}  // namespace

boost::asio::awaitable<FundingBoardResult> fetch_bitget_spot_board(net::HttpClient client, ExchangeType venue) {
    auto answer = co_await public_json_request(
        std::move(client), net::HttpRequest::get(public_query_url(bitget_rest_base(), kBitgetSpotTickersPath, {})));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return build_spot_ticker_board(json_member(*answer, "data"), venue, SpotTickerRules{"USDT", "bidPr", "askPr"});
}

boost::asio::awaitable<std::expected<BidAsk, std::string>> fetch_bitget_single_ticker(net::HttpClient client,
                                                                                      ExchangeType venue,
                                                                                      std::string symbol) {
    auto answer = co_await public_json_request(std::move(client), single_ticker_request(symbol));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const std::string_view code = json_text(json_member(*answer, "code")).value_or("");
    if (code != "00000") {
        const std::string_view msg = json_text(json_member(*answer, "msg")).value_or("");
        co_return std::unexpected(fmt::format("Bitget single ticker failed for {}: code={} msg={}", symbol, code, msg));
    }
    const nlohmann::json& first = json_first(*answer, "data");
    if (first.is_null()) co_return std::unexpected(fmt::format("Bitget single ticker: empty data for {}", symbol));
    co_return read_ticker_prices(first, "bidPr", "askPr", venue, symbol);
}

}  // namespace tolvek
