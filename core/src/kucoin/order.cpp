#include "kucoin/order.hpp"

#include "base/helpers.hpp"
#include "kucoin/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

constexpr double kBuyPriceFactor = 1.03;
constexpr double kSellPriceFactor = 0.97;

bool usable(double value) {
    return std::isfinite(value) && value > 0;
}

const Json& member_of(const Json& object, std::string_view name) {
    static const Json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(name);
    return it == object.end() ? kNull : *it;
}

}  // namespace

std::string kucoin_tick_text(const Json& tick_member, double tick) {
    if (tick_member.is_string()) return tick_member.get<std::string>();
    std::string text = fmt::format("{:.16f}", tick);
    if (text.find('.') != std::string::npos) {
        while (text.ends_with('0')) text.pop_back();
        if (text.ends_with('.')) text.pop_back();
    }
    return text;
}

std::size_t kucoin_tick_decimals(std::string_view tick_text) {
    const auto dot = tick_text.find('.');
    return dot == std::string_view::npos ? 0 : tick_text.size() - dot - 1;
}

std::int64_t kucoin_contract_count(double size, double multiplier) {
    const double quotient = size / multiplier;
    if (std::isnan(quotient)) return 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (quotient >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (quotient <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::llround(quotient));
}

Json build_kucoin_order_body(std::string_view client_oid, std::string_view symbol, bool buy, std::int64_t contracts,
                             bool reduce_only, const std::optional<std::string>& price) {
    Json body = Json::object();
    body["clientOid"] = client_oid;
    body["leverage"] = kKucoinOrderLeverage;
    body["marginMode"] = "CROSS";
    body["side"] = buy ? "buy" : "sell";
    body["size"] = contracts;
    body["symbol"] = symbol;
    if (price) {
        body["price"] = *price;
        body["timeInForce"] = "IOC";
        body["type"] = "limit";
    } else {
        body["type"] = "market";
    }
    if (reduce_only) body["reduceOnly"] = true;
    return body;
}

double kucoin_price_value(const Json& object, std::string_view member) {
    const Json& value = member_of(object, member);
    if (value.is_string()) return parse_f64_decimal(value.get_ref<const std::string&>()).value_or(0.0);
    if (value.is_number()) return value.get<double>();
    return 0.0;
}

std::expected<std::string, std::string> kucoin_limit_price(const Json& ticker_reply, std::string_view symbol, bool buy,
                                                           double tick, std::size_t decimals) {
    const Json& data = member_of(ticker_reply, "data");
    const double bid = kucoin_price_value(data, "bestBidPrice");
    const double ask = kucoin_price_value(data, "bestAskPrice");
    const double reference = buy ? ask : bid;
    if (!usable(reference)) {
        return std::unexpected(fmt::format("KuCoin: invalid best bid/ask for {} (bid={}, ask={})", symbol,
                                           plain_decimal(bid), plain_decimal(ask)));
    }
    const double raw = reference * (buy ? kBuyPriceFactor : kSellPriceFactor);
    const double price = round_to_step(raw, tick, buy);
    if (!usable(price)) {
        return std::unexpected(fmt::format("KuCoin limit_ioc price became non-positive: symbol={} raw={} tick={}",
                                           symbol, plain_decimal(raw), plain_decimal(tick)));
    }
    return fmt::format("{:.{}f}", price, decimals);
}

boost::asio::awaitable<OrderResponse> place_kucoin_order(net::HttpClient client, std::string api_key,
                                                         std::string secret_key, std::string passphrase,
                                                         std::string symbol, double size, bool buy, bool reduce_only,
                                                         std::string order_type) {
    auto contract = co_await fetch_kucoin_contract(client, symbol);
    if (!contract) co_return std::unexpected(contract.error());

    // Without a known multiplier the coin size cannot become contracts: guessing one made orders
    // a thousand times too large or too small.
    const auto multiplier = kucoin_contract_multiplier(*contract, true);
    if (!multiplier) co_return std::unexpected(kucoin_multiplier_unknown(symbol, kKucoinNoMultiplierReason));

    const Json& data = member_of(*contract, "data");
    const double tick = kucoin_price_value(data, "tickSize");
    const std::string tick_text = kucoin_tick_text(member_of(data, "tickSize"), tick);
    const std::size_t decimals = kucoin_tick_decimals(tick_text);

    const std::int64_t contracts = kucoin_contract_count(size, *multiplier);
    if (contracts < 1) {
        co_return std::unexpected(fmt::format("KuCoin: calculated contract size is 0 (size={}, multiplier={})",
                                              plain_decimal(size), plain_decimal(*multiplier)));
    }

    auto now = timestamp_ms_string();
    if (!now) co_return std::unexpected(now.error());
    const std::string client_oid = "tolvek_" + *now;

    std::optional<std::string> price;
    if (order_type == "limit_ioc") {
        if (!usable(tick)) {
            co_return std::unexpected(
                fmt::format("KuCoin: invalid tickSize for {} (tickSize={})", symbol, plain_decimal(tick)));
        }
        net::HttpRequest ticker_request(net::HttpMethod::Get, kucoin_ticker_url(kucoin_rest_base(), symbol));
        net::HttpResult ticker = co_await client.send(std::move(ticker_request));
        if (!ticker) co_return std::unexpected(ticker.error());
        auto ticker_reply = kucoin_checked_reply(ticker->body);
        if (!ticker_reply) co_return std::unexpected(ticker_reply.error());
        auto limit_price = kucoin_limit_price(*ticker_reply, symbol, buy, tick, decimals);
        if (!limit_price) co_return std::unexpected(limit_price.error());
        price = std::move(*limit_price);
    }

    Json body = build_kucoin_order_body(client_oid, symbol, buy, contracts, reduce_only, price);
    co_return co_await kucoin_signed_post(std::move(client), std::move(api_key), std::move(secret_key),
                                          std::move(passphrase), std::string(kKucoinOrdersPath), std::move(body));
}

}  // namespace tolvek
