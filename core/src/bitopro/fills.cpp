#include "bitopro/fills.hpp"

#include "base/log.hpp"
#include "bitopro/rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace tolvek {
namespace {

std::string text_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::string bitopro_order_path(std::string_view pair, std::string_view order_id) {
    return fmt::format("/orders/{}/{}", net::percent_encode(pair), net::percent_encode(order_id));
}

FillSummary bitopro_order_fill(const nlohmann::json& order) {
    const double avg_price = json_str_f64(order, "avgExecutionPrice");
    const double executed = json_str_f64(order, "executedAmount");
    const double fee = json_str_f64(order, "fee");
    const double bito_fee = json_str_f64(order, "bitoFee");
    std::string fee_symbol = text_member(order, "feeSymbol");
    const std::string action = text_member(order, "action");
    log::info(kBitoproLogTarget,
              "BitoPro fill detail: action={} fee={} bitoFee={} feeSymbol={} avgPrice={} execAmount={}", action, fee,
              bito_fee, fee_symbol, avg_price, executed);
    FillSummary summary;
    summary.fee_currency = std::move(fee_symbol);
    summary.avg_price = avg_price;
    summary.filled_qty = action == "BUY" && avg_price > 0.0 ? executed / avg_price : executed;
    summary.fee = std::fabs(fee);
    return summary;
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_bitopro_order_fills(
    net::HttpClient client, std::string api_key, std::string secret_key, std::string pair, std::string order_id) {
    std::string path = bitopro_order_path(pair, order_id);
    auto reply =
        co_await bitopro_signed_get(std::move(client), std::move(path), std::move(api_key), std::move(secret_key));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return bitopro_order_fill(*reply);
}

}  // namespace tolvek
