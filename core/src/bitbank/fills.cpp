#include "bitbank/fills.hpp"

#include "bitbank/account.hpp"
#include "exchange/fill_fold.hpp"
#include "json/accessors.hpp"

#include <nlohmann/json.hpp>

namespace tolvek {

FillSummary fold_bitbank_trades(const nlohmann::json& reply) {
    const nlohmann::json* trades = nullptr;
    if (reply.is_object())
        if (auto data = reply.find("data"); data != reply.end() && data->is_object())
            if (auto it = data->find("trades"); it != data->end() && it->is_array()) trades = &*it;
    if (trades == nullptr) return empty_fill("JPY");
    FillFold fold;
    for (const auto& trade : *trades)
        fold.add(json_str_f64(trade, "price"), json_str_f64(trade, "amount"), json_str_f64(trade, "fee_amount_quote"));
    return fold.finish("JPY");
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_bitbank_order_fills(
    net::HttpClient client, std::string api_key, std::string secret, std::string pair, std::string order_id) {
    auto reply = co_await fetch_bitbank_trade_history(std::move(client), std::move(pair), std::move(order_id),
                                                      std::move(api_key), std::move(secret));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return fold_bitbank_trades(*reply);
}

}  // namespace tolvek
