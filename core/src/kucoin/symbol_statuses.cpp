#include "kucoin/symbol_statuses.hpp"

#include "base/log.hpp"
#include "kucoin/rest.hpp"
#include "net/url.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace dom = simdjson::dom;

std::optional<std::string_view> text_at(dom::object object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
}

std::optional<std::string> status_of(dom::object instrument) {
    dom::element status;
    if (instrument["tradingStatus"].get(status) != simdjson::SUCCESS) return std::nullopt;
    std::string_view text;
    if (status.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
    std::int64_t number = 0;
    if (status.is_int64() && status.get_int64().get(number) == simdjson::SUCCESS) return std::to_string(number);
    return std::nullopt;
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> parse_kucoin_symbol_statuses(std::string_view body) {
    dom::parser parser;
    dom::element doc;
    if (auto error = parser.parse(body.data(), body.size()).get(doc); error)
        return std::unexpected(fmt::format("error decoding response body: {}", simdjson::error_message(error)));
    dom::object answer;
    if (doc.get_object().get(answer) == simdjson::SUCCESS) {
        const auto code = text_at(answer, "code");
        if (code && *code != kKucoinSuccessCode)
            return std::unexpected(fmt::format("KuCoin unified instrument error: code={} msg={}", *code,
                                               text_at(answer, "msg").value_or("unknown error")));
    }

    std::map<std::string, std::string> statuses;
    dom::array list;
    if (doc["data"]["list"].get_array().get(list) != simdjson::SUCCESS &&
        doc["data"].get_array().get(list) != simdjson::SUCCESS)
        return statuses;
    for (dom::element item : list) {
        dom::object instrument;
        if (item.get_object().get(instrument) != simdjson::SUCCESS) continue;
        auto symbol = text_at(instrument, "symbol");
        if (!symbol) symbol = text_at(instrument, "instrument");
        if (!symbol || symbol->empty()) continue;
        auto status = status_of(instrument);
        if (!status || status->empty() || *status == kKucoinOpenTradingStatus) continue;
        statuses.insert_or_assign(std::string(*symbol), std::move(*status));
    }
    return statuses;
}

boost::asio::awaitable<std::expected<std::map<std::string, std::string>, std::string>> fetch_kucoin_symbol_statuses(
    net::HttpClient client) {
    const std::vector<std::pair<std::string, std::string>> query{{"tradeType", "FUTURES"}};
    const std::string url =
        fmt::format("{}{}?{}", kucoin_spot_rest_base(), kKucoinUnifiedInstrumentPath, net::form_encode(query));
    net::HttpRequest request(net::HttpMethod::Get, url);
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto statuses = parse_kucoin_symbol_statuses(response->body);
    if (statuses) log::info(kKucoinLogTarget, "Fetched KuCoin non-open symbol statuses: {}", statuses->size());
    co_return statuses;
}

}  // namespace tolvek
