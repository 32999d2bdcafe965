#include "kucoin/fills.hpp"

#include "base/helpers.hpp"
#include "exchange/fill_fold.hpp"
#include "kucoin/rest.hpp"
#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <vector>

namespace tolvek {
namespace {

using Json = nlohmann::json;

std::optional<double> as_number(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

std::optional<double> as_text_number(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return parse_f64_finite(value.get_ref<const std::string&>());
}

// The member read one way, else the other, else 0.
double lenient(const Json& object, std::string_view key, bool text_first) {
    auto it = object.find(key);
    if (it == object.end()) return 0.0;
    auto first = text_first ? as_text_number(*it) : as_number(*it);
    if (first) return *first;
    return (text_first ? as_number(*it) : as_text_number(*it)).value_or(0.0);
}

}  // namespace

KucoinFillItem read_kucoin_fill_item(const Json& item) {
    KucoinFillItem out;
    if (!item.is_object()) return out;
    if (auto it = item.find("symbol"); it != item.end() && it->is_string()) out.symbol = it->get<std::string>();
    out.price = lenient(item, "price", true);
    out.size = lenient(item, "size", false);
    out.fee = lenient(item, "fee", false);
    return out;
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_kucoin_order_fills(
    net::HttpClient client, std::string api_key, std::string secret_key, std::string passphrase, std::string order_id) {
    std::string query = "orderId=" + net::percent_encode(order_id);
    auto reply = co_await kucoin_signed_get(client, std::move(api_key), std::move(secret_key), std::move(passphrase),
                                            std::string(kKucoinFillsPath), std::move(query));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Json* items = nullptr;
    if (auto data = reply->find("data"); data != reply->end() && data->is_object())
        if (auto it = data->find("items"); it != data->end() && it->is_array()) items = &*it;
    if (items == nullptr) co_return empty_fill("USDT");

    std::vector<KucoinFillItem> fills;
    fills.reserve(items->size());
    for (const Json& item : *items) fills.push_back(read_kucoin_fill_item(item));

    // The multipliers of this call only: a contract can change between orders, never within one.
    std::map<std::string, double> multipliers;
    FillFold fold;
    for (const KucoinFillItem& fill : fills) {
        double multiplier = 1.0;
        if (!fill.symbol.empty()) {
            auto known = multipliers.find(fill.symbol);
            if (known == multipliers.end()) {
                auto read = co_await fetch_kucoin_contract_multiplier(client, fill.symbol);
                if (!read) co_return std::unexpected(std::move(read.error()));
                known = multipliers.emplace(fill.symbol, *read).first;
            }
            multiplier = known->second;
        }
        fold.add(fill.price, fill.size * multiplier, std::fabs(fill.fee));
    }
    co_return fold.finish("USDT");
}

}  // namespace tolvek
