#include "kucoin/funding_board.hpp"

#include "exchange/public_rest.hpp"
#include "kucoin/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

constexpr std::uint64_t kMsPerHour = 3'600'000;
constexpr std::uint64_t kDefaultIntervalHours = 8;

boost::asio::awaitable<std::expected<Json, std::string>> kucoin_public_get(net::HttpClient client,
                                                                           std::string_view path) {
    co_return co_await public_json_request(std::move(client),
                                           net::HttpRequest::get(public_query_url(kucoin_rest_base(), path, {})));
}

// Built outside the coroutines: g++ 12 mis-compiles braced lists of literals in a coroutine body.
net::HttpRequest ticker_request(std::string_view symbol) {
    return net::HttpRequest::get(
        public_query_url(kucoin_rest_base(), kKucoinTickerPath, {{"symbol", std::string(symbol)}}));
}

}  // namespace

FundingBoard build_kucoin_perp_board(const Json& contracts, const Json& tickers) {
    FundingBoard board;
    const Json& data = json_member(contracts, "data");
    if (!data.is_array()) return board;
    const auto prices = parse_best_bid_ask_tickers(json_member(tickers, "data"));
    board.reserve(data.size());
    for (const Json& item : data) {
        const std::string_view symbol = json_text(json_member(item, "symbol")).value_or("");
        if (json_member(item, "isInverse") == Json(true)) continue;
        if (!symbol.ends_with('M')) continue;
        if (json_text(json_member(item, "status")) != std::optional<std::string_view>("Open")) continue;
        FrCompareEntry entry;
        entry.symbol = std::string(symbol);
        entry.underlying = underlying_of_symbol(symbol, ExchangeType::KucoinPerp);
        entry.fr = json_number(json_member(item, "fundingFeeRate")).value_or(0.0);
        entry.next_settlement = json_unsigned(json_member(item, "nextFundingRateDateTime")).value_or(0);
        auto granularity = json_unsigned(json_member(item, "fundingRateGranularity"));
        if (!granularity) granularity = json_unsigned(json_member(item, "currentFundingRateGranularity"));
        entry.interval_hours = granularity ? *granularity / kMsPerHour : kDefaultIntervalHours;
        if (auto it = prices.find(entry.symbol); it != prices.end()) {
            entry.bid = it->second.bid;
            entry.ask = it->second.ask;
        }
        board.push_back(std::move(entry));
    }
    return board;
}

boost::asio::awaitable<FundingBoardResult> fetch_kucoin_perp_board(net::HttpClient client) {
    auto contracts = co_await kucoin_public_get(client, kKucoinActiveContractsPath);
    if (!contracts) co_return std::unexpected(std::move(contracts.error()));
    if (auto checked = check_kucoin_response(*contracts); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto tickers = co_await kucoin_public_get(client, kKucoinAllTickersPath);
    if (!tickers) co_return std::unexpected(std::move(tickers.error()));
    co_return build_kucoin_perp_board(*contracts, *tickers);
}

boost::asio::awaitable<FundingBoardResult> fetch_kucoin_funding_rates(net::HttpClient client) {
    co_return co_await fetch_kucoin_perp_board(std::move(client));
}

boost::asio::awaitable<std::expected<BidAsk, std::string>> fetch_kucoin_single_ticker(net::HttpClient client,
                                                                                      std::string symbol) {
    auto answer = co_await public_json_request(std::move(client), ticker_request(symbol));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const std::string_view code = json_text(json_member(*answer, "code")).value_or("");
    if (code != kKucoinSuccessCode) {
        const std::string_view msg = json_text(json_member(*answer, "msg")).value_or("");
        co_return std::unexpected(fmt::format("KuCoin single ticker failed for {}: code={} msg={}", symbol, code, msg));
    }
    co_return read_ticker_prices(json_member(*answer, "data"), "bestBidPrice", "bestAskPrice", ExchangeType::KucoinPerp,
                                 symbol);
}

}  // namespace tolvek
