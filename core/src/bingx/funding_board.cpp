#include "bingx/funding_board.hpp"

#include "bingx/queries.hpp"
#include "bingx/rest.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultIntervalHours = 8;

boost::asio::awaitable<std::expected<Json, std::string>> bingx_list(net::HttpClient client, std::string_view path) {
    net::HttpRequest request = net::HttpRequest::get(public_query_url(bingx_rest_base(), path, {}));
    add_bingx_source_header(request);
    co_return co_await public_json_request(std::move(client), std::move(request));
}

std::string without_dashes(std::string_view symbol) {
    std::string out;
    out.reserve(symbol.size());
    for (char c : symbol)
        if (c != '-') out.push_back(c);
    return out;
}

}  // namespace

FundingBoardResult build_bingx_perp_board(const Json& premium, const Json& tickers) {
    if (auto ok = check_bingx_query_code(premium, "premiumIndex", "all"); !ok) return std::unexpected(ok.error());
    std::unordered_map<std::string_view, BidAsk> prices;
    const Json& ticker_data = json_member(tickers, "data");
    if (json_integer(json_member(tickers, "code")) == std::optional<std::int64_t>(0) && ticker_data.is_array()) {
        prices.reserve(ticker_data.size());
        for (const Json& item : ticker_data) {
            const auto symbol = json_text(json_member(item, "symbol"));
            if (!symbol) continue;
            prices.insert_or_assign(*symbol, BidAsk{json_str_f64(item, "bidPrice"), json_str_f64(item, "askPrice")});
        }
    }
    FundingBoard board;
    const Json& data = json_member(premium, "data");
    if (!data.is_array()) return board;
    board.reserve(data.size());
    for (const Json& item : data) {
        const auto dashed = json_text(json_member(item, "symbol"));
        if (!dashed || !dashed->ends_with("-USDT")) continue;
        FrCompareEntry entry;
        entry.symbol = without_dashes(*dashed);
        entry.underlying = underlying_of_symbol(entry.symbol, ExchangeType::BingX);
        entry.fr = json_str_f64(item, "lastFundingRate");
        entry.next_settlement = json_unsigned(json_member(item, "nextFundingTime")).value_or(0);
        entry.interval_hours = json_unsigned(json_member(item, "fundingIntervalHours")).value_or(kDefaultIntervalHours);
        entry.fr_cap_lower = json_str_f64(item, "minFundingRate");
        entry.fr_cap_upper = json_str_f64(item, "maxFundingRate");
        if (auto it = prices.find(*dashed); it != prices.end()) {
            entry.bid = it->second.bid;
            entry.ask = it->second.ask;
        }
        board.push_back(std::move(entry));
    }
    return board;
}

boost::asio::awaitable<FundingBoardResult> fetch_bingx_perp_board(net::HttpClient client) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto premium_job = bingx_list(client, kBingxPremiumIndexPath);
    auto tickers_job = bingx_list(client, kBingxTickerPath);
    auto [premium, tickers] = co_await (std::move(premium_job) && std::move(tickers_job));
    if (!premium) co_return std::unexpected(std::move(premium.error()));
    if (!tickers) co_return std::unexpected(std::move(tickers.error()));
    co_return build_bingx_perp_board(*premium, *tickers);
}

}  // namespace tolvek
