// The trade-list fold every fills reader shares: executions added one by one (price, quantity in
// base units, fee with the venue's sign), then one FillSummary with the quantity-weighted price and
// the absolute value of the summed fees, so that a charge and a rebate offset each other. Readers
// whose venue sums absolute fees add the absolute value of each.
#pragma once

#include "exchange/query_types.hpp"

#include <cmath>
#include <string>

namespace tolvek {

struct FillFold {
    double notional = 0.0;
    double quantity = 0.0;
    double fees = 0.0;

    // An execution of quantity 0 adds nothing to the price, while its fee still counts.
    void add(double price, double qty, double fee) noexcept {
        notional += price * qty;
        quantity += qty;
        fees += fee;
    }

    FillSummary finish(std::string fee_currency) const {
        FillSummary summary;
        summary.fee_currency = std::move(fee_currency);
        summary.filled_qty = quantity;
        summary.avg_price = quantity > 0.0 ? notional / quantity : 0.0;
        summary.fee = std::fabs(fees);
        return summary;
    }
};

// The fill of an order the venue reports no execution for: a success, with the arm's currency.
inline FillSummary empty_fill(std::string fee_currency) {
    FillSummary summary;
    summary.fee_currency = std::move(fee_currency);
    return summary;
}

}  // namespace tolvek
