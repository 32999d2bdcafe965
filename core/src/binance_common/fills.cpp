#include "binance_common/fills.hpp"

#include "base/text.hpp"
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

std::string binance_trade_query(std::string_view symbol, std::string_view order_id) {
    return fmt::format("symbol={}&orderId={}", net::percent_encode(symbol), net::percent_encode(order_id));
}

FillSummary fold_binance_trades(const nlohmann::json& trades, BinanceFeeAsset asset, std::string default_currency) {
    FillSummary summary;
    summary.fee_currency = std::move(default_currency);
    if (!trades.is_array()) return summary;
    double notional = 0.0;
    double quantity = 0.0;
    double commission = 0.0;
    std::string fee_asset;
    for (const auto& trade : trades) {
        const double qty = json_str_f64(trade, "qty");
        notional += json_str_f64(trade, "price") * qty;
        quantity += qty;
        commission += json_str_f64(trade, "commission");
        if (asset != BinanceFeeAsset::Fixed && fee_asset.empty()) fee_asset = text_member(trade, "commissionAsset");
    }
    summary.avg_price = quantity > 0 ? notional / quantity : 0.0;
    summary.filled_qty = quantity;
    summary.fee = std::fabs(commission);
    if (asset == BinanceFeeAsset::FirstUpperCased) ascii_upper_in_place(fee_asset);
    if (!fee_asset.empty()) summary.fee_currency = std::move(fee_asset);
    return summary;
}

FillSummary summarize_binance_fills(const nlohmann::json& trades) {
    return fold_binance_trades(trades, BinanceFeeAsset::FirstUpperCased, "USDT");
}

}  // namespace tolvek
