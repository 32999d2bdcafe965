/*
 * Reads the executions of one order over the signed REST API and folds them into a single
 * FillSummary. The coroutine builds the query, awaits the signed GET and either passes its error
 * on or hands the JSON to the fold, which does no I/O of its own. Each execution feeds price,
 * quantity and fee into one FillFold, and finish closes it with the fee currency.
 */
#include "bybit/fills.hpp"

#include "bybit/rest.hpp"
#include "exchange/fill_fold.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvek {
namespace {

using Json = nlohmann::json;

std::string text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::string bybit_execution_query(std::string_view order_id, std::string_view product_type) {
    return fmt::format("category={}&orderId={}", product_type == "SPOT" ? "spot" : "linear",
                       net::percent_encode(order_id));
}

FillSummary fold_bybit_executions(const Json& answer) {
    const Json* list = nullptr;
    if (answer.is_object())
        if (auto result = answer.find("result"); result != answer.end() && result->is_object())
            if (auto it = result->find("list"); it != result->end() && it->is_array()) list = &*it;
    // An empty list does not leave here; it runs through the fold and is closed by finish with an
    // empty currency.
    if (list == nullptr) return empty_fill("");
    FillFold fold;
    std::string currency;
    for (const Json& execution : *list) {
        fold.add(json_str_f64(execution, "execPrice"), json_str_f64(execution, "execQty"),
                 json_str_f64(execution, "execFee"));
        // Fees are added for every execution, but the currency is kept from the first one that
        // names it: "", "BTC", "USDT" gives "BTC".
        if (currency.empty()) currency = text_member(execution, "feeCurrency");
    }
    return fold.finish(std::move(currency));
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_bybit_order_fills(net::HttpClient client,
                                                                                        std::string api_key,
                                                                                        std::string api_secret,
                                                                                        std::string order_id,
                                                                                        std::string product_type) {
    std::string query = bybit_execution_query(order_id, product_type);
    auto answer = co_await bybit_signed_get(std::move(client), std::string(kBybitExecutionListPath), std::move(query),
                                            std::move(api_key), std::move(api_secret));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return fold_bybit_executions(*answer);
}

}  // namespace tolvek
