#include "bybit/klines.hpp"

#include "bybit/rest.hpp"
#include "exchange/public_rest.hpp"
#include "net/endpoints.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

std::string_view bybit_kline_interval(std::string_view interval) noexcept {
    if (interval == "5m") return "5";
    if (interval == "15m") return "15";
    if (interval == "1h") return "60";
    return "1";
}

CloseSeriesResult read_bybit_klines(const nlohmann::json& answer) {
    const nlohmann::json& list = json_member(json_member(answer, "result"), "list");
    if (!list.is_array()) return std::unexpected("Bybit kline: no list");
    return read_text_candle_rows(list);
}

boost::asio::awaitable<CloseSeriesResult> fetch_bybit_close_series(net::HttpClient client, bool spot,
                                                                   std::string symbol, std::string interval,
                                                                   std::uint32_t limit) {
    const std::string url = public_query_url(net::endpoints::base(kBybitRestEndpoint), kBybitKlinePath,
                                             {{"category", spot ? "spot" : "linear"},
                                              {"symbol", std::move(symbol)},
                                              {"interval", std::move(interval)},
                                              {"limit", std::to_string(limit)}});
    auto answer = co_await public_json_request(std::move(client), net::HttpRequest::get(url));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_bybit_klines(*answer);
}

}  // namespace tolvek
