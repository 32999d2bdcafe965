// The product types a tab side may use on each venue, with their labels, default first.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

using ProductTypeOption = std::pair<std::string_view, std::string_view>;  // (product type, label)

// Matched on the whole exchange id (case-sensitive, with the aliases "binance" and "kucoin"); an
// unknown or empty id gives the empty list.
const std::vector<ProductTypeOption>& product_types(std::string_view exchange_id);

}  // namespace tolvek
