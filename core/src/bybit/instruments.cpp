#include "bybit/instruments.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bybit/rest.hpp"
#include "net/url.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace tolvek {
namespace {

namespace dom = simdjson::dom;

std::optional<std::string_view> text_at(dom::object object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
}

// An optional sign and decimal digits only, within 64 signed bits.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a leading '-' but not '+'.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// A ratio given as text; anything else, or text that is not a finite decimal number, is 0.
double ratio(std::optional<std::string_view> text) {
    if (!text) return 0.0;
    const auto value = parse_f64_decimal(*text);
    return value && std::isfinite(*value) ? *value : 0.0;
}

std::expected<dom::element, std::string> parse_document(dom::parser& parser, std::string_view body) {
    dom::element doc;
    if (auto error = parser.parse(body.data(), body.size()).get(doc); error)
        return std::unexpected(bybit_decode_error(simdjson::error_message(error)));
    return doc;
}

// The refusal of a reply whose `retCode` is an integer other than 0; a missing or non-integer
// `retCode` passes.
std::optional<std::string> ret_code_error(dom::element doc) {
    dom::object object;
    dom::element code;
    if (doc.get_object().get(object) != simdjson::SUCCESS || object["retCode"].get(code) != simdjson::SUCCESS)
        return std::nullopt;
    std::string code_text;
    if (code.is_int64()) {
        const std::int64_t value = code.get_int64().value_unsafe();
        if (value == 0) return std::nullopt;
        code_text = std::to_string(value);
    } else if (code.is_uint64()) {
        code_text = std::to_string(code.get_uint64().value_unsafe());
    } else {
        return std::nullopt;
    }
    return fmt::format("Bybit instruments-info error: code={} msg={}", code_text,
                       text_at(object, "retMsg").value_or(""));
}

// The checked document's result.list, or the failure of a reply that has none.
std::expected<dom::array, std::string> required_list(dom::element doc) {
    if (auto refused = ret_code_error(doc)) return std::unexpected(std::move(*refused));
    dom::array list;
    if (doc["result"]["list"].get_array().get(list) != simdjson::SUCCESS)
        return std::unexpected(std::string("Bybit instruments-info: missing result.list"));
    return list;
}

std::string instruments_url(const std::vector<std::pair<std::string, std::string>>& query) {
    return fmt::format("{}{}?{}", bybit_rest_base(), kBybitInstrumentsPath, net::form_encode(query));
}

// One GET of the instrument list; the body whatever the status, or the transport error.
boost::asio::awaitable<std::expected<std::string, std::string>> get_instruments(
    net::HttpClient client, std::vector<std::pair<std::string, std::string>> query) {
    net::HttpRequest request(net::HttpMethod::Get, instruments_url(query));
    auto result = co_await client.send(std::move(request));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return std::move(result->body);
}

}  // namespace

std::expected<BybitDelistingPage, std::string> parse_bybit_perp_delisting_page(std::string_view body) {
    dom::parser parser;
    auto doc = parse_document(parser, body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (auto refused = ret_code_error(*doc)) return std::unexpected(std::move(*refused));

    BybitDelistingPage page;
    dom::array list;
    if ((*doc)["result"]["list"].get_array().get(list) == simdjson::SUCCESS) {
        for (dom::element item : list) {
            dom::object instrument;
            if (item.get_object().get(instrument) != simdjson::SUCCESS) continue;
            if (text_at(instrument, "contractType").value_or("") != "LinearPerpetual") continue;
            const std::string_view delivery = text_at(instrument, "deliveryTime").value_or("0");
            if (delivery.empty() || delivery == "0") continue;
            const auto time = signed_decimal(delivery);
            if (!time || *time <= 0) continue;
            const auto symbol = text_at(instrument, "symbol");
            if (!symbol) continue;
            page.pairs.push_back(DelistingPair{std::string(*symbol), *time});
        }
    }
    std::string_view cursor;
    if ((*doc)["result"]["nextPageCursor"].get_string().get(cursor) == simdjson::SUCCESS)
        page.next_cursor = std::string(cursor);
    return page;
}

std::expected<std::set<std::string>, std::string> parse_bybit_prelaunch_symbols(std::string_view body) {
    dom::parser parser;
    auto doc = parse_document(parser, body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto list = required_list(*doc);
    if (!list) return std::unexpected(std::move(list.error()));
    std::set<std::string> symbols;
    for (dom::element item : *list) {
        std::string_view symbol;
        if (item["symbol"].get_string().get(symbol) == simdjson::SUCCESS) symbols.emplace(symbol);
    }
    return symbols;
}

std::expected<std::map<std::string, BybitPriceLimit>, std::string> parse_bybit_price_limits(std::string_view body) {
    dom::parser parser;
    auto doc = parse_document(parser, body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto list = required_list(*doc);
    if (!list) return std::unexpected(std::move(list.error()));
    std::map<std::string, BybitPriceLimit> limits;
    for (dom::element item : *list) {
        dom::object instrument;
        if (item.get_object().get(instrument) != simdjson::SUCCESS) continue;
        const auto symbol = text_at(instrument, "symbol");
        if (!symbol) continue;
        dom::object risk;
        std::optional<std::string_view> x;
        std::optional<std::string_view> y;
        if (instrument["riskParameters"].get_object().get(risk) == simdjson::SUCCESS) {
            x = text_at(risk, "priceLimitRatioX");
            y = text_at(risk, "priceLimitRatioY");
        }
        const double ratio_x = ratio(x);
        const double ratio_y = ratio(y);
        if (ratio_x > 0.0 && ratio_y > 0.0)
            limits.insert_or_assign(std::string(*symbol), BybitPriceLimit{ratio_x, ratio_y});
    }
    return limits;
}

boost::asio::awaitable<std::expected<std::vector<DelistingPair>, std::string>> fetch_bybit_perp_delistings(
    net::HttpClient client) {
    std::vector<DelistingPair> pairs;
    std::string cursor;
    for (int page_number = 1;; ++page_number) {
        if (page_number > kBybitInstrumentsMaxPages)
            co_return std::unexpected(
                fmt::format("Bybit instruments-info pagination loop exceeded {}", kBybitInstrumentsMaxPages));
        std::vector<std::pair<std::string, std::string>> query{
            {"category", "linear"}, {"settleCoin", "USDT"}, {"limit", "1000"}};
        if (!cursor.empty()) query.emplace_back("cursor", cursor);
        auto body = co_await get_instruments(client, std::move(query));
        if (!body) co_return std::unexpected(std::move(body.error()));
        auto page = parse_bybit_perp_delisting_page(*body);
        if (!page) co_return std::unexpected(std::move(page.error()));
        for (DelistingPair& pair : page->pairs) pairs.push_back(std::move(pair));
        if (page->next_cursor.empty()) co_return std::move(pairs);
        cursor = std::move(page->next_cursor);
    }
}

boost::asio::awaitable<std::expected<std::set<std::string>, std::string>> fetch_bybit_prelaunch_symbols(
    net::HttpClient client) {
    std::vector<std::pair<std::string, std::string>> query{
        {"category", "linear"}, {"status", "PreLaunch"}, {"limit", "1000"}};
    auto body = co_await get_instruments(std::move(client), std::move(query));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parse_bybit_prelaunch_symbols(*body);
}

boost::asio::awaitable<std::expected<std::map<std::string, BybitPriceLimit>, std::string>> fetch_bybit_price_limits(
    net::HttpClient client) {
    std::vector<std::pair<std::string, std::string>> query{{"category", "linear"}, {"limit", "1000"}};
    auto body = co_await get_instruments(std::move(client), std::move(query));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto limits = parse_bybit_price_limits(*body);
    if (limits) log::info(kBybitLogTarget, "Fetched Bybit PriceLimit ratios for {} symbols", limits->size());
    co_return limits;
}

}  // namespace tolvek
