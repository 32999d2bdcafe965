#include "bitget/klines.hpp"

#include "bitget/rest.hpp"
#include "exchange/public_rest.hpp"
#include "net/endpoints.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

std::string bitget_kline_granularity(std::string_view interval) {
    return interval == "1h" ? std::string("1H") : std::string(interval);
}

CloseSeriesResult read_bitget_klines(const nlohmann::json& answer) {
    const nlohmann::json& data = json_member(answer, "data");
    if (!data.is_array()) return std::unexpected("Bitget kline: no data");
    return read_text_candle_rows(data);
}

boost::asio::awaitable<CloseSeriesResult> fetch_bitget_close_series(net::HttpClient client, bool spot,
                                                                    std::string product_type, std::string symbol,
                                                                    std::string granularity, std::uint32_t limit) {
    QueryParams pairs;
    if (!spot) pairs.emplace_back("productType", product_type.empty() ? "USDT-FUTURES" : std::move(product_type));
    pairs.emplace_back("symbol", std::move(symbol));
    pairs.emplace_back("granularity", std::move(granularity));
    pairs.emplace_back("limit", std::to_string(limit));
    const std::string url = public_query_url(net::endpoints::base(kBitgetRestEndpoint),
                                             spot ? kBitgetSpotCandlesPath : kBitgetMixCandlesPath, pairs);
    auto answer = co_await public_json_request(std::move(client), net::HttpRequest::get(url));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_bitget_klines(*answer);
}

}  // namespace tolvek
