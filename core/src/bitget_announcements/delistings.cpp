#include "bitget_announcements/delistings.hpp"

#include "bitget/rest.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <utility>

namespace tolvek {
namespace {

namespace dom = simdjson::dom;

std::string_view text_or_empty(dom::object object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return {};
    return text;
}

std::expected<dom::element, std::string> parse_document(dom::parser& parser, std::string_view body) {
    dom::element doc;
    if (auto error = parser.parse(body.data(), body.size()).get(doc); error)
        return std::unexpected(fmt::format("error decoding response body: {}", simdjson::error_message(error)));
    return doc;
}

// The `code` and `msg` of a refusal: a `code` text other than "00000". An absent or non-text code
// passes.
struct Refusal {
    std::string_view code;
    std::string_view msg;
};
std::optional<Refusal> refusal(dom::element doc) {
    dom::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::string_view code;
    if (object["code"].get_string().get(code) != simdjson::SUCCESS || code == kBitgetSuccessCode) return std::nullopt;
    return Refusal{code, text_or_empty(object, "msg")};
}

// The pairs of the `data` array; none when it is absent or not an array.
std::vector<DelistingPair> data_pairs(dom::element doc) {
    std::vector<DelistingPair> pairs;
    dom::array data;
    if (doc["data"].get_array().get(data) != simdjson::SUCCESS) return pairs;
    for (dom::element item : data) {
        dom::object entry;
        if (item.get_object().get(entry) != simdjson::SUCCESS) continue;
        const std::string_view symbol = text_or_empty(entry, "symbol");
        if (symbol.empty()) continue;
        std::string_view off_time;
        if (entry["offTime"].get_string().get(off_time) != simdjson::SUCCESS) continue;  // numbers do not count
        if (const auto time = bitget_off_time(off_time)) pairs.push_back(DelistingPair{std::string(symbol), *time});
    }
    return pairs;
}

boost::asio::awaitable<std::expected<std::string, std::string>> get_body(net::HttpClient client,
                                                                         net::HttpRequest request) {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return std::move(response->body);
}

}  // namespace

std::optional<std::int64_t> bitget_off_time(std::string_view text) noexcept {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

std::expected<std::vector<DelistingPair>, std::string> parse_bitget_contract_delistings(std::string_view body,
                                                                                        std::string_view product_type) {
    dom::parser parser;
    auto doc = parse_document(parser, body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (const auto refused = refusal(*doc))
        return std::unexpected(
            fmt::format("Bitget Mix contracts error ({}): code={} msg={}", product_type, refused->code, refused->msg));
    return data_pairs(*doc);
}

std::expected<std::vector<DelistingPair>, std::string> parse_bitget_spot_delistings(std::string_view body) {
    dom::parser parser;
    auto doc = parse_document(parser, body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (const auto refused = refusal(*doc))
        return std::unexpected(fmt::format("Bitget Spot symbols error: code={} msg={}", refused->code, refused->msg));
    return data_pairs(*doc);
}

boost::asio::awaitable<std::expected<std::vector<DelistingPair>, std::string>> fetch_bitget_perp_delistings(
    net::HttpClient client) {
    const std::string base = bitget_rest_base();
    std::vector<DelistingPair> pairs;
    for (std::string_view product_type : kBitgetDelistingProductTypes) {
        const std::vector<std::pair<std::string, std::string>> query{{"productType", std::string(product_type)}};
        net::HttpRequest request = build_bitget_public_get(base, kBitgetMixContractsPath, query);
        auto body = co_await get_body(client, std::move(request));
        if (!body) co_return std::unexpected(std::move(body.error()));
        auto page = parse_bitget_contract_delistings(*body, product_type);
        if (!page) co_return std::unexpected(std::move(page.error()));
        for (DelistingPair& pair : *page) pairs.push_back(std::move(pair));
    }
    co_return pairs;
}

boost::asio::awaitable<std::expected<std::vector<DelistingPair>, std::string>> fetch_bitget_spot_delistings(
    net::HttpClient client) {
    net::HttpRequest request = build_bitget_public_get(bitget_rest_base(), kBitgetSpotSymbolsPath, {});
    auto body = co_await get_body(std::move(client), std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parse_bitget_spot_delistings(*body);
}

}  // namespace tolvek
