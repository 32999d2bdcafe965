#include "binance_common/order.hpp"

#include "base/helpers.hpp"
#include "binance_common/rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kUsdmBookPath = "/fapi/v1/ticker/bookTicker";
constexpr std::string_view kUsdmRulesPath = "/fapi/v1/exchangeInfo";
constexpr std::string_view kSpotBookPath = "/api/v3/ticker/bookTicker";
constexpr std::string_view kSpotRulesPath = "/api/v3/exchangeInfo";

std::string rules_text(const BinanceOrderRoute& route, std::string_view wording, std::string_view value) {
    return fmt::format("{} exchangeInfo: {}", route.texts.label, fmt::format(fmt::runtime(wording), value));
}

std::string tick_not_found(const BinanceOrderRoute& route, std::string_view symbol) {
    return rules_text(route, "PRICE_FILTER tickSize not found for {}", symbol);
}

// The first object of the list whose member `key` is the text `value`.
std::optional<simdjson::dom::object> first_match(simdjson::dom::array list, std::string_view key,
                                                 std::string_view value) {
    for (simdjson::dom::element item : list) {
        simdjson::dom::object object;
        std::string_view text;
        if (item.get_object().get(object) != simdjson::SUCCESS) continue;
        if (object[key].get_string().get(text) == simdjson::SUCCESS && text == value) return object;
    }
    return std::nullopt;
}

std::string symbol_query(std::string_view symbol) {
    return "symbol=" + net::percent_encode(symbol);
}

}  // namespace

BinanceMarketDataRoute binance_usdm_market_data() {
    return {binance_usdm_rest_base(), kUsdmBookPath, kUsdmRulesPath, false};
}

BinanceMarketDataRoute binance_spot_market_data() {
    return {binance_spot_rest_base(), kSpotBookPath, kSpotRulesPath, true};
}

std::string binance_order_params(const BinanceOrderRoute& route, std::string_view symbol, bool buy, double quantity,
                                 bool reduce_only, const std::optional<std::string>& price_text) {
    const std::string_view side = buy ? "BUY" : "SELL";
    std::string params = price_text
                             ? fmt::format("symbol={}&side={}&type=LIMIT&timeInForce=IOC&quantity={}&price={}",
                                           net::percent_encode(symbol), side, plain_decimal(quantity), *price_text)
                             : fmt::format("symbol={}&side={}&type=MARKET&quantity={}", net::percent_encode(symbol),
                                           side, plain_decimal(quantity));
    params += route.body_tail;
    if (route.sends_reduce_only && reduce_only) params += "&reduceOnly=true";
    return params;
}

std::expected<BinanceBook, std::string> read_binance_book(const BinanceOrderRoute& route, const Json& answer,
                                                          std::string_view symbol) {
    BinanceBook book{json_str_f64(answer, "bidPrice"), json_str_f64(answer, "askPrice")};
    if (!(book.bid > 0.0) || !(book.ask > 0.0)) {
        return std::unexpected(
            fmt::format("{} {} invalid bid/ask for {}", route.texts.label, route.market.book_path, symbol));
    }
    return book;
}

std::expected<BinanceTick, std::string> read_binance_tick(const BinanceOrderRoute& route, std::string_view body,
                                                          std::string_view symbol) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (auto error = parser.parse(body.data(), body.size()).get(doc); error)
        return std::unexpected(fmt::format("error decoding response body: {}", simdjson::error_message(error)));

    std::optional<simdjson::dom::object> entry;
    simdjson::dom::array symbols;
    if (doc["symbols"].get_array().get(symbols) == simdjson::SUCCESS) entry = first_match(symbols, "symbol", symbol);
    if (!entry) return std::unexpected(rules_text(route, route.texts.symbol_missing, symbol));
    simdjson::dom::array filters;
    if ((*entry)["filters"].get_array().get(filters) != simdjson::SUCCESS)
        return std::unexpected(rules_text(route, "no filters for {}", symbol));
    const auto price_filter = first_match(filters, "filterType", "PRICE_FILTER");
    if (!price_filter) return std::unexpected(tick_not_found(route, symbol));
    std::string_view text;
    if ((*price_filter)["tickSize"].get_string().get(text) != simdjson::SUCCESS)
        return std::unexpected(rules_text(route, route.texts.tick_missing, symbol));
    const auto tick = parse_f64_finite(text);
    if (!tick) return std::unexpected(rules_text(route, "invalid tickSize {}", text));
    // A tick of 0 would leave the price off every grid: the filter counts as absent.
    if (!(*tick > 0.0)) return std::unexpected(tick_not_found(route, symbol));
    return BinanceTick{*tick, step_decimals(text)};
}

std::expected<std::string, std::string> binance_ioc_price_text(const BinanceOrderRoute& route, std::string_view symbol,
                                                               bool buy, const BinanceBook& book,
                                                               const BinanceTick& tick) {
    const double raw = buy ? book.ask * kBinanceIocBuyFactor : book.bid * kBinanceIocSellFactor;
    const double price = round_to_step(raw, tick.tick, buy);
    if (!(price > 0.0)) {
        return std::unexpected(fmt::format("{} limit_ioc price became non-positive: symbol={} raw={} tick={}",
                                           route.texts.label, symbol, plain_decimal(raw), plain_decimal(tick.tick)));
    }
    return fmt::format("{:.{}f}", price, tick.decimals);
}

boost::asio::awaitable<OrderResponse> place_binance_route_order(net::HttpClient client, BinanceOrderRoute route,
                                                                BinanceOrderArgs args) {
    std::optional<std::string> price_text;
    if (args.order_type == kLimitIocOrderType) {
        auto book_answer = co_await binance_public_get(client, route.market.base, std::string(route.market.book_path),
                                                       symbol_query(args.symbol), BinanceStatusCheck::Ignore);
        if (!book_answer) co_return std::unexpected(std::move(book_answer.error()));
        auto book = read_binance_book(route, *book_answer, args.symbol);
        if (!book) co_return std::unexpected(std::move(book.error()));

        std::string rules_query = route.market.rules_by_symbol ? symbol_query(args.symbol) : std::string();
        auto rules_answer =
            co_await binance_public_get_response(client, route.market.base, std::string(route.market.rules_path),
                                                 std::move(rules_query), BinanceStatusCheck::Ignore);
        if (!rules_answer) co_return std::unexpected(std::move(rules_answer.error()));
        auto tick = read_binance_tick(route, rules_answer->body, args.symbol);
        if (!tick) co_return std::unexpected(std::move(tick.error()));

        auto price = binance_ioc_price_text(route, args.symbol, args.buy, *book, *tick);
        if (!price) co_return std::unexpected(std::move(price.error()));
        price_text = std::move(*price);
    }
    std::string params =
        binance_order_params(route, args.symbol, args.buy, args.quantity, args.reduce_only, price_text);
    co_return co_await binance_signed_post(std::move(client), std::move(route.base), std::string(route.order_path),
                                           std::move(params), std::move(args.api_key), std::move(args.secret));
}

}  // namespace tolvek
