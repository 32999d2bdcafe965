#include "bitopro/account.hpp"

#include "base/helpers.hpp"
#include "bitopro/rest.hpp"
#include "exchange/exchange.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

double bitopro_decimal_or_zero(const Json& object, std::string_view member) {
    if (!object.is_object()) return 0.0;
    auto it = object.find(member);
    if (it == object.end() || !it->is_string()) return 0.0;
    const auto value = parse_f64_decimal(it->get_ref<const std::string&>());
    // "inf" and "nan" read as numbers but are no amount.
    return value && std::isfinite(*value) ? *value : 0.0;
}

bool bitopro_balance_kept(std::string_view currency, double amount) noexcept {
    return currency == "TWD" || amount > kBitoproDustAmount;
}

std::expected<std::vector<BalanceEntry>, std::string> bitopro_balances_from_reply(const Json& reply) {
    const Json* data = nullptr;
    if (reply.is_object()) {
        if (auto it = reply.find("data"); it != reply.end() && it->is_array()) data = &*it;
    }
    if (data == nullptr) return std::unexpected("no data array in balance response");

    std::vector<BalanceEntry> out;
    for (const Json& element : *data) {
        BalanceEntry entry;
        if (element.is_object()) {
            if (auto it = element.find("currency"); it != element.end() && it->is_string())
                entry.currency = to_upper_unicode(it->get_ref<const std::string&>());
        }
        entry.equity = bitopro_decimal_or_zero(element, "amount");
        entry.available = bitopro_decimal_or_zero(element, "available");
        if (bitopro_balance_kept(entry.currency, entry.equity)) out.push_back(std::move(entry));
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<BalanceEntry>, std::string>> fetch_bitopro_balances(
    net::HttpClient client, std::string api_key, std::string secret_key) {
    std::string path(kBitoproBalancePath);
    auto reply =
        co_await bitopro_signed_get(std::move(client), std::move(path), std::move(api_key), std::move(secret_key));
    if (!reply) co_return std::unexpected(reply.error());
    co_return bitopro_balances_from_reply(*reply);
}

}  // namespace tolvek
