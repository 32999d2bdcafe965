#include "bingx/fills.hpp"

#include "base/clock.hpp"
#include "bingx/rest.hpp"
#include "exchange/exchange.hpp"
#include "exchange/fill_fold.hpp"
#include "json/accessors.hpp"

#include <nlohmann/json.hpp>

namespace tolvek {

QueryParams bingx_fill_orders_params(std::string_view symbol, std::string_view order_id, std::uint64_t now) {
    const std::uint64_t start = now > kBingxFillsLookbackMs ? now - kBingxFillsLookbackMs : 0;
    return QueryParams{
        {"symbol", to_dash_symbol(symbol)},
        {"orderId", std::string(order_id)},
        {"tradingUnit", "COIN"},
        {"startTs", std::to_string(start)},
        {"endTs", std::to_string(now + kBingxFillsLookaheadMs)},
    };
}

FillSummary fold_bingx_fills(const nlohmann::json& reply) {
    const nlohmann::json* list = nullptr;
    if (reply.is_object()) {
        if (auto data = reply.find("data"); data != reply.end()) {
            if (data->is_array()) {
                list = &*data;
            } else if (data->is_object()) {
                if (auto it = data->find("fill_orders"); it != data->end() && it->is_array()) list = &*it;
            }
        }
    }
    if (list == nullptr) return empty_fill("USDT");
    FillFold fold;
    for (const auto& fill : *list)
        fold.add(json_str_f64(fill, "price"), json_str_f64(fill, "qty"), json_str_f64(fill, "fee"));
    return fold.finish("USDT");
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_bingx_order_fills(std::string api_key,
                                                                                        std::string secret,
                                                                                        std::string symbol,
                                                                                        std::string order_id) {
    QueryParams params = bingx_fill_orders_params(symbol, order_id, now_ms());
    auto reply = co_await bingx_signed_get(std::string(kBingxAllFillOrdersPath), std::move(params), std::move(api_key),
                                           std::move(secret));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return fold_bingx_fills(*reply);
}

}  // namespace tolvek
