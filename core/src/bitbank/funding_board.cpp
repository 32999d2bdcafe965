#include "bitbank/funding_board.hpp"

#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"
#include "net/endpoints.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

FundingBoardResult build_bitbank_board(const Json& tickers, double jpy_per_usd) {
    const Json& data = json_member(tickers, "data");
    if (!data.is_array()) return std::unexpected("bitbank tickers: no data");
    FundingBoard board;
    for (const Json& item : data) {
        const auto pair = json_text(json_member(item, "pair"));
        if (!pair || !pair->ends_with("_jpy")) continue;
        FrCompareEntry entry;
        entry.symbol = std::string(*pair);
        entry.underlying = underlying_of_symbol(*pair, ExchangeType::Bitbank);
        entry.bid = json_str_f64(item, "buy") / jpy_per_usd;
        entry.ask = json_str_f64(item, "sell") / jpy_per_usd;
        board.push_back(std::move(entry));
    }
    return board;
}

boost::asio::awaitable<std::expected<Json, std::string>> fetch_bitbank_tickers(net::HttpClient client) {
    co_return co_await public_json_request(
        std::move(client), net::HttpRequest::get(public_query_url(net::endpoints::base(kBitbankPublicRestEndpoint),
                                                                  kBitbankTickersPath, {})));
}

}  // namespace tolvek
