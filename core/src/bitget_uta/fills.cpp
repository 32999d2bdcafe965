#include "bitget_uta/fills.hpp"

#include "bitget/rest.hpp"
#include "exchange/fill_fold.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tolvek {
namespace {

using Json = nlohmann::json;

const Json* array_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? &*it : nullptr;
}

std::string text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

FillSummary fold_bitget_uta_fills(const Json& answer) {
    const Json* list = nullptr;
    if (answer.is_object())
        if (auto data = answer.find("data"); data != answer.end()) list = array_member(*data, "list");
    if (list == nullptr) return empty_fill("");
    FillFold fold;
    std::string currency;
    double largest = 0.0;
    for (const Json& execution : *list) {
        fold.add(json_str_f64(execution, "execPrice"), json_str_f64(execution, "execQty"), 0.0);
        const Json* fees = array_member(execution, "feeDetail");
        if (fees == nullptr) continue;
        for (const Json& entry : *fees) {
            const double fee = json_str_f64(entry, "fee");
            fold.fees += fee;
            std::string coin = text_member(entry, "feeCoin");
            if (!coin.empty() && std::fabs(fee) >= largest) {
                largest = std::fabs(fee);
                currency = std::move(coin);
            }
        }
    }
    return fold.finish(std::move(currency));
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_bitget_uta_order_fills(
    net::HttpClient client, std::string api_key, std::string secret_key, std::string passphrase, std::string order_id) {
    std::string url = bitget_rest_base() + std::string(kBitgetUtaFillsPath);
    std::string query = "orderId=" + net::percent_encode(order_id);
    auto answer = co_await bitget_signed_get(std::move(client), std::move(url), std::move(query), std::move(api_key),
                                             std::move(secret_key), std::move(passphrase));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return fold_bitget_uta_fills(*answer);
}

}  // namespace tolvek
