#include "binance_spot/user_data.hpp"

#include "binance/signing.hpp"
#include "json/accessors.hpp"
#include "state/account_state.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tolvek {
namespace {

using Json = nlohmann::json;

std::string text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

std::expected<std::string, std::string> binance_spot_subscribe_request(std::string_view api_key,
                                                                       std::string_view secret,
                                                                       std::uint64_t timestamp_ms) {
    auto signature = binance_sign(secret, fmt::format("apiKey={}&timestamp={}", api_key, timestamp_ms));
    if (!signature) return std::unexpected(std::move(signature.error()));
    Json request = {{"id", 1},
                    {"method", "userDataStream.subscribe.signature"},
                    {"params", {{"apiKey", api_key}, {"signature", *signature}, {"timestamp", timestamp_ms}}}};
    return request.dump();
}

std::string binance_spot_ping_request(std::uint64_t id) {
    Json request = {{"id", id}, {"method", "ping"}};
    return request.dump();
}

std::optional<BinanceSpotSubscribeAnswer> parse_binance_spot_subscribe_answer(std::string_view text) {
    const Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto id = value.find("id");
    if (id == value.end() || !id->is_number_integer()) return std::nullopt;
    if (id->is_number_unsigned() ? id->get<std::uint64_t>() != 1 : id->get<std::int64_t>() != 1) return std::nullopt;
    BinanceSpotSubscribeAnswer answer;
    if (auto status = value.find("status"); status != value.end() && status->is_number_unsigned())
        answer.status = status->get<std::uint64_t>();
    answer.error_msg = "unknown";
    if (auto error = value.find("error"); error != value.end() && error->is_object()) {
        if (auto msg = error->find("msg"); msg != error->end() && msg->is_string())
            answer.error_msg = msg->get<std::string>();
    }
    return answer;
}

std::optional<nlohmann::json> binance_spot_balance_changes(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    if (auto wrapped = value.find("event"); wrapped != value.end()) {
        Json event = std::move(*wrapped);
        value = std::move(event);
    }
    if (text_member(value, "e") != "outboundAccountPosition") return std::nullopt;
    auto changes = value.find("B");
    if (changes == value.end()) return Json();  // no list: nothing to merge, but still an account event
    return std::move(*changes);
}

void merge_binance_spot_balances(EngineState& state, const std::string& account_id, const nlohmann::json& changes) {
    if (!changes.is_array()) return;
    auto& list = live_balances(state, account_id);
    for (const auto& change : changes) {
        const std::string asset = text_member(change, "a");
        const double free = json_str_f64(change, "f");
        const double locked = json_str_f64(change, "l");
        const double total = free + locked;
        auto it = std::find_if(list.begin(), list.end(), [&](const BalanceEntry& e) { return e.currency == asset; });
        if (it != list.end()) {
            it->equity = total;
            it->available = free;
            it->unrealized_pnl = 0.0;
        } else if (std::fabs(total) > kBinanceSpotBalanceEpsilon) {
            list.push_back(BalanceEntry{asset, total, free, 0.0});
        }
    }
    mark_balances_from_ws(state, account_id);
}

FillSummary summarize_binance_fills(const nlohmann::json& trades) {
    FillSummary summary;
    summary.fee_currency = "USDT";
    if (!trades.is_array()) return summary;
    double notional = 0.0;
    double quantity = 0.0;
    double commission = 0.0;
    std::string fee_currency;
    for (const auto& trade : trades) {
        const double price = json_str_f64(trade, "price");
        const double qty = json_str_f64(trade, "qty");
        notional += price * qty;
        quantity += qty;
        commission += json_str_f64(trade, "commission");
        if (fee_currency.empty()) fee_currency = ascii_upper(text_member(trade, "commissionAsset"));
    }
    summary.avg_price = quantity > 0 ? notional / quantity : 0.0;
    summary.filled_qty = quantity;
    summary.fee = std::fabs(commission);
    if (!fee_currency.empty()) summary.fee_currency = std::move(fee_currency);
    return summary;
}

}  // namespace tolvek
