// The Discord text of a finished trade: what was ordered, what each venue filled, the fees, the FX
// rate and the profit, set in a code block under an @everyone mention. Also the venue labels and
// the base and quote currency rules of those texts, which the order and balancer messages share.
#pragma once

#include "trade_db/trade_db.hpp"

#include <string>
#include <string_view>

namespace tolvek {

// "Bybit", "Bitget" (bitget and bitget_uta), "Bitbank", "GRVT"; any other exchange id as it is.
std::string venue_notify_label(std::string_view exchange);
// The upper-cased symbol up to its first "_", else without the first of the endings USDT, USDC,
// JPY, BTC that it carries, else whole.
std::string notify_base_asset(std::string_view symbol);
// "JPY", "USDC" or "USDT", from the upper-cased symbol.
std::string_view notify_quote_currency(std::string_view symbol);
bool has_underscore(std::string_view symbol) noexcept;

// The message for a finalized trade row, showing the given profit pair (chosen by the caller) and
// the USD/JPY rate the caller used. The percentage after a pair trade's profit divides the USDT
// profit by the buying side's order amount converted to USDT with the two rates (a yen or Taiwan
// dollar amount would otherwise make it about a hundred times too small). Balancer kinds get the
// one-leg form. Reads the clock for the local time shown at the top; otherwise pure.
std::string format_trade_notification(const TradeRecord& trade, double pnl_usdt, double pnl_jpy, double usdjpy_rate,
                                      double usdtwd_rate);

}  // namespace tolvek
