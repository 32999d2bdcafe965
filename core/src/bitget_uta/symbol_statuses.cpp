#include "bitget_uta/symbol_statuses.hpp"

#include "base/log.hpp"
#include "bitget/rest.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tolvek {
namespace {

namespace dom = simdjson::dom;

std::string_view text_or_empty(dom::object object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return {};
    return text;
}

}  // namespace

std::expected<void, std::string> read_bitget_instrument_statuses(std::string_view body, std::string_view category,
                                                                 std::map<std::string, std::string>& statuses) {
    dom::parser parser;
    dom::element doc;
    if (auto error = parser.parse(body.data(), body.size()).get(doc); error)
        return std::unexpected(fmt::format("error decoding response body: {}", simdjson::error_message(error)));
    dom::object answer;
    if (doc.get_object().get(answer) == simdjson::SUCCESS) {
        std::string_view code;
        if (answer["code"].get_string().get(code) == simdjson::SUCCESS && code != kBitgetSuccessCode)
            return std::unexpected(fmt::format("Bitget instruments error ({}): code={} msg={}", category, code,
                                               text_or_empty(answer, "msg")));
    }
    dom::array data;
    if (doc["data"].get_array().get(data) != simdjson::SUCCESS) return {};
    for (dom::element item : data) {
        dom::object instrument;
        if (item.get_object().get(instrument) != simdjson::SUCCESS) continue;
        const std::string_view symbol = text_or_empty(instrument, "symbol");
        const std::string_view status = text_or_empty(instrument, "status");
        if (symbol.empty() || status.empty() || status == kBitgetOnlineStatus) continue;
        statuses.insert_or_assign(std::string(symbol), std::string(status));
    }
    return {};
}

boost::asio::awaitable<std::expected<std::map<std::string, std::string>, std::string>> fetch_bitget_symbol_statuses(
    net::HttpClient client) {
    const std::string base = bitget_rest_base();
    std::map<std::string, std::string> statuses;
    for (std::string_view category : kBitgetStatusCategories) {
        const std::vector<std::pair<std::string, std::string>> query{{"category", std::string(category)}};
        net::HttpRequest request = build_bitget_public_get(base, kBitgetInstrumentsPath, query);
        auto response = co_await client.send(std::move(request));
        if (!response) co_return std::unexpected(std::move(response.error()));
        if (auto read = read_bitget_instrument_statuses(response->body, category, statuses); !read)
            co_return std::unexpected(std::move(read.error()));
    }
    log::info(kBitgetUtaLogTarget, "Fetched Bitget non-online symbol statuses: {}", statuses.size());
    co_return statuses;
}

}  // namespace tolvek
