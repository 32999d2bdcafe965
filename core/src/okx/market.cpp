#include "okx/market.hpp"

#include "base/helpers.hpp"
#include "net/url.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace tolvek {

std::vector<OkxCandle> parse_okx_candles(const nlohmann::json& answer) {
    std::vector<OkxCandle> candles;
    if (!answer.is_object()) return candles;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return candles;
    for (const auto& row : *data) {
        if (!row.is_array()) continue;
        std::uint64_t open_ms = 0;
        double close = 0.0;
        if (!row.empty() && row[0].is_string())
            open_ms = parse_u64_decimal(row[0].get_ref<const std::string&>()).value_or(0);
        if (row.size() >= 5 && row[4].is_string()) {
            const double value = parse_f64_decimal(row[4].get_ref<const std::string&>()).value_or(0.0);
            close = std::isfinite(value) ? value : 0.0;
        }
        candles.emplace_back(open_ms, close);
    }
    return candles;
}

boost::asio::awaitable<std::expected<std::vector<OkxCandle>, std::string>> fetch_okx_candles(
    net::HttpClient client, std::string inst_id, std::string bar, std::uint32_t limit, std::uint64_t after) {
    const std::vector<std::pair<std::string, std::string>> query = {
        {"instId", inst_id}, {"bar", bar}, {"limit", std::to_string(limit)}, {"after", std::to_string(after)}};
    std::string url = fmt::format("{}{}?{}", okx_rest_base(), kOkxCandlesPath, net::form_encode(query));
    net::HttpRequest request(net::HttpMethod::Get, std::move(url));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    auto answer = decode_okx_body(response->body);
    if (!answer) co_return std::unexpected(answer.error());
    co_return parse_okx_candles(*answer);
}

}  // namespace tolvek
