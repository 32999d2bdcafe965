// What the Binance fill queries share: the query that names one order, and the fold of a trade
// list (the answer of "/api/v3/myTrades", "/fapi/v1/userTrades", "/papi/v1/margin/myTrades" and
// "/papi/v1/um/userTrades" alike) into one fill.
#pragma once

#include "exchange/query_types.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tolvek {

// "symbol={}&orderId={}", both percent-encoded (ordinary symbols and ids go out unchanged).
std::string binance_trade_query(std::string_view symbol, std::string_view order_id);

// How a fold names the fee currency.
enum class BinanceFeeAsset {
    FirstGiven,       // the first non-empty commissionAsset, as given
    FirstUpperCased,  // the same in upper case
    Fixed,            // never read from the trades
};

// Quantity-weighted price, summed quantity and the absolute value of the summed commissions (a
// charge and a rebate offset each other); the fee currency by `asset`, else `default_currency`.
// Anything but a list gives the empty fill with `default_currency`.
FillSummary fold_binance_trades(const nlohmann::json& trades, BinanceFeeAsset asset, std::string default_currency);

// The portfolio-margin fold: the first non-empty commission asset in upper case, "USDT" when none.
FillSummary summarize_binance_fills(const nlohmann::json& trades);

}  // namespace tolvek
