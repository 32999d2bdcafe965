#include "hyperliquid/fills.hpp"

#include "exchange/fill_fold.hpp"
#include "hyperliquid/rest.hpp"
#include "json/accessors.hpp"

#include <nlohmann/json.hpp>

namespace tolvek {

using Json = nlohmann::json;

Json hyperliquid_user_fills_body(std::string_view user) {
    return Json{{"type", "userFills"}, {"user", user}};
}

bool hyperliquid_fill_of_order(const Json& fill, std::string_view order_id) {
    if (!fill.is_object()) return false;
    auto oid = fill.find("oid");
    if (oid == fill.end()) return false;
    if (oid->is_number_unsigned()) return std::to_string(oid->get<std::uint64_t>()) == order_id;
    if (oid->is_string()) return oid->get_ref<const std::string&>() == order_id;
    return false;
}

std::expected<FillSummary, std::string> fold_hyperliquid_user_fills(const Json& reply, std::string_view order_id) {
    if (!reply.is_array()) return std::unexpected(std::string("Hyperliquid userFills: expected array"));
    FillFold fold;
    std::string currency;
    for (const Json& fill : reply) {
        if (!hyperliquid_fill_of_order(fill, order_id)) continue;
        fold.add(json_str_f64(fill, "px"), json_str_f64(fill, "sz"), json_str_f64(fill, "fee"));
        if (!currency.empty()) continue;
        auto token = fill.find("feeToken");
        if (token == fill.end())
            currency = "USDC";
        else if (token->is_string())
            currency = token->get<std::string>();
    }
    return fold.finish(currency.empty() ? "USDC" : std::move(currency));
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_hyperliquid_order_fills(
    net::HttpClient client, std::string wallet_address, std::string order_id) {
    Json body = hyperliquid_user_fills_body(wallet_address);
    auto reply = co_await hyperliquid_info_post(client, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return fold_hyperliquid_user_fills(*reply, order_id);
}

}  // namespace tolvek
