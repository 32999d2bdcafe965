#include "binance/exchange_info.hpp"

#include "base/helpers.hpp"
#include "binance/rest.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

namespace tolvek {
namespace {

namespace dom = simdjson::dom;

constexpr std::string_view kExchangeInfoPath = "/fapi/v1/exchangeInfo";

std::optional<std::string_view> text_at(dom::object object, std::string_view key) {
    std::string_view text;
    if (object[key].get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
}

// A multiplier given as text; anything else, or text that is not a finite decimal number, is 0.
double multiplier(std::optional<std::string_view> text) {
    if (!text) return 0.0;
    const auto value = parse_f64_decimal(*text);
    return value && std::isfinite(*value) ? *value : 0.0;
}

// A JSON integer that fits 64 signed bits; anything else is 0.
std::int64_t integer_at(dom::object object, std::string_view key) {
    dom::element value;
    if (object[key].get(value) != simdjson::SUCCESS || !value.is_int64()) return 0;
    return value.get_int64().value_unsafe();
}

void read_filters(dom::object contract, const std::string& symbol, BinanceExchangeInfoCaches& caches) {
    dom::array filters;
    if (contract["filters"].get_array().get(filters) != simdjson::SUCCESS) return;
    for (dom::element item : filters) {
        dom::object filter;
        if (item.get_object().get(filter) != simdjson::SUCCESS) continue;
        const auto type = text_at(filter, "filterType");
        if (!type) continue;
        if (*type == "PERCENT_PRICE") {
            const double up = multiplier(text_at(filter, "multiplierUp"));
            const auto down_text = text_at(filter, "multiplierDown");
            if (!down_text) continue;
            const double down = multiplier(down_text);
            if (up > 0.0 && down > 0.0) caches.percent_price.insert_or_assign(symbol, BinancePercentPrice{up, down});
        } else if (*type == "POSITION_RISK_CONTROL") {
            const auto side = text_at(filter, "positionControlSide");
            if (!side || side->empty()) continue;
            if (*side != "NONE") caches.position_risk_control.insert_or_assign(symbol, std::string(*side));
        }
    }
}

void read_contract(dom::object contract, BinanceExchangeInfoCaches& caches) {
    const auto symbol_text = text_at(contract, "symbol");
    if (!symbol_text || symbol_text->empty()) return;
    const std::string symbol(*symbol_text);
    const std::string_view status = text_at(contract, "status").value_or("");
    if (!status.empty() && status != "TRADING") {
        caches.blocked.insert_or_assign(symbol, std::string(status));
    } else if (status == "TRADING" &&
               text_at(contract, "contractType") == std::optional<std::string_view>("PERPETUAL")) {
        const std::int64_t delivery = integer_at(contract, "deliveryDate");
        if (delivery > 0 && delivery < kBinanceNoDeliveryDateMs)
            caches.delivery_dates.insert_or_assign(symbol, delivery);
    }
    read_filters(contract, symbol, caches);
}

// The refusal text of an answer without a symbol list.
std::string missing_symbols_error(dom::element doc) {
    dom::object object;
    dom::element code;
    if (doc.get_object().get(object) == simdjson::SUCCESS && object["code"].get(code) == simdjson::SUCCESS &&
        code.is_int64()) {
        return fmt::format("Binance API error: code={} msg={}", code.get_int64().value_unsafe(),
                           text_at(object, "msg").value_or(""));
    }
    return "Binance exchangeInfo: missing symbols array";
}

}  // namespace

std::expected<BinanceExchangeInfoCaches, std::string> parse_binance_exchange_info_caches(std::string_view body) {
    dom::parser parser;
    dom::element doc;
    if (auto error = parser.parse(body.data(), body.size()).get(doc); error) {
        return std::unexpected(fmt::format("error decoding response body: {}", simdjson::error_message(error)));
    }
    dom::array symbols;
    if (doc["symbols"].get_array().get(symbols) != simdjson::SUCCESS)
        return std::unexpected(missing_symbols_error(doc));
    BinanceExchangeInfoCaches caches;
    for (dom::element item : symbols) {
        dom::object contract;
        if (item.get_object().get(contract) == simdjson::SUCCESS) read_contract(contract, caches);
    }
    return caches;
}

boost::asio::awaitable<std::expected<BinanceExchangeInfoCaches, std::string>> fetch_binance_exchange_info_caches(
    net::HttpClient client) {
    auto answer = co_await binance_public_get_response(std::move(client), binance_usdm_rest_base(),
                                                       std::string(kExchangeInfoPath), "", BinanceStatusCheck::Ignore);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_binance_exchange_info_caches(answer->body);
}

}  // namespace tolvek
