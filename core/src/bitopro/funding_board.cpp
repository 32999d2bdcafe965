#include "bitopro/funding_board.hpp"

#include "base/helpers.hpp"
#include "bitopro/order.hpp"
#include "bitopro/rest.hpp"
#include "bitopro/usdtwd.hpp"
#include "exchange/public_rest.hpp"
#include "net/fan_out.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

std::optional<double> first_price(const Json& book, std::string_view side) {
    const Json& first = json_first(book, side);
    const auto text = json_text(json_member(first, "price"));
    if (!text) return std::nullopt;
    return parse_f64_finite(*text);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> bitopro_twd_pairs(const Json& items) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!items.is_array()) return out;
    for (const Json& item : items) {
        const auto pair = json_text(json_member(item, "pair"));
        if (!pair || !pair->ends_with("_twd")) continue;
        out.emplace_back(std::string(*pair), underlying_of_symbol(*pair, ExchangeType::BitoPro));
    }
    return out;
}

std::optional<BidAsk> read_bitopro_best_bid_ask(const Json& book) {
    const auto bid = first_price(book, "bids");
    const auto ask = first_price(book, "asks");
    if (!bid || !ask) return std::nullopt;
    return BidAsk{*bid, *ask};
}

boost::asio::awaitable<std::optional<BidAsk>> fetch_bitopro_best_bid_ask(std::string url, net::HttpClient client) {
    auto book = co_await public_json_request(std::move(client), net::HttpRequest::get(std::move(url)));
    if (!book) co_return std::nullopt;
    co_return read_bitopro_best_bid_ask(*book);
}

boost::asio::awaitable<FundingBoardResult> fetch_bitopro_board(net::HttpClient client) {
    const double twd_per_usd = (co_await fetch_usdtwd_rate(client)).value_or(kUsdtwdFallbackRate);
    auto tickers = co_await public_json_request(
        client, net::HttpRequest::get(bitopro_rest_base() + std::string(kBitoproTickersPath)));
    if (!tickers) co_return std::unexpected(std::move(tickers.error()));
    const auto pairs = bitopro_twd_pairs(json_member(*tickers, "data"));

    std::vector<boost::asio::awaitable<std::optional<BidAsk>>> jobs;
    jobs.reserve(pairs.size());
    for (const auto& [pair, base] : pairs)
        jobs.push_back(fetch_bitopro_best_bid_ask(bitopro_rest_base() + bitopro_order_book_path(pair), client));
    auto books = co_await net::gather_all(std::move(jobs));
    std::vector<std::optional<BidAsk>> by_pair(pairs.size());
    for (auto& [index, book] : books) by_pair[index] = book;

    FundingBoard board;
    board.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        FrCompareEntry entry;
        entry.symbol = pairs[i].first;
        entry.underlying = pairs[i].second;
        if (by_pair[i] && twd_per_usd > 0.0) {
            entry.bid = by_pair[i]->bid / twd_per_usd;
            entry.ask = by_pair[i]->ask / twd_per_usd;
        }
        board.push_back(std::move(entry));
    }
    co_return board;
}

}  // namespace tolvek
