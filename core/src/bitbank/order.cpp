#include "bitbank/order.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bitbank/rest.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

std::string bitbank_order_body(std::string_view pair, bool buy, double amount) {
    // nlohmann's objects keep their members sorted by name, so dump() writes them in byte order.
    nlohmann::json body = nlohmann::json::object();
    body["pair"] = std::string(pair);
    body["side"] = buy ? "buy" : "sell";
    body["type"] = "market";
    body["amount"] = plain_decimal(amount);
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
