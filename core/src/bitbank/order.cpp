#include "bitbank/order.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bitbank/rest.hpp"
#include "json/writer.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

std::string bitbank_order_body(std::string_view pair, bool buy, double amount) {
    // The members in byte order of their names, as the signature and the venue have them.
    json::Writer body;
    body.reserve(96 + pair.size());
    body.begin_object();
    body.plain_key("amount");
    body.string_value(plain_decimal(amount));
    body.plain_key("pair");
    body.string_value(pair);
    body.plain_key("side");
    body.string_value(buy ? "buy" : "sell");
    body.plain_key("type");
    body.string_value("market");
    body.end_object();
    return body.take();
}

boost::asio::awaitable<OrderResponse> place_bitbank_order(net::HttpClient client, std::string api_key,
                                                          std::string secret, std::string pair, bool buy,
                                                          double amount) {
    log::info(kBitbankLogTarget, "Bitbank order: pair={} side={} amount={}", pair, buy ? "buy" : "sell",
              plain_decimal(amount));
    std::string body = bitbank_order_body(pair, buy, amount);
    co_return co_await bitbank_signed_post(std::move(client), std::string(kBitbankOrderPath), std::move(body),
                                           std::move(api_key), std::move(secret));
}

}  // namespace tolvek
