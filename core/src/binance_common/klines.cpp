#include "binance_common/klines.hpp"

#include "base/helpers.hpp"

#include <nlohmann/json.hpp>

namespace tolvek {

std::vector<std::pair<std::uint64_t, double>> parse_binance_klines(const nlohmann::json& answer) {
    std::vector<std::pair<std::uint64_t, double>> rows;
    if (!answer.is_array()) return rows;
    for (const auto& row : answer) {
        if (!row.is_array()) continue;
        std::uint64_t open_time = 0;
        if (!row.empty()) {
            const auto& first = row[0];
            if (first.is_number_unsigned()) {
                open_time = first.get<std::uint64_t>();
            } else if (first.is_number_integer() && first.get<std::int64_t>() >= 0) {
                open_time = static_cast<std::uint64_t>(first.get<std::int64_t>());
            }
        }
        double close = 0.0;
        if (row.size() >= 5 && row[4].is_string())
            close = parse_f64_finite(row[4].get_ref<const std::string&>()).value_or(0.0);
        rows.emplace_back(open_time, close);
    }
    return rows;
}

}  // namespace tolvek
