// Starting values the trading pages offer for a tab whose own values are still zero.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <tuple>

#include "json/reader.hpp"
#include "json/record_fields.hpp"

namespace tolvek {

struct TradeDefaults {
    double size_jpy = 5000.0;
    double threshold = 0.3;
    double max_pv_jpy = 50000.0;
    double delta_lim = 3.0;

    bool operator==(const TradeDefaults&) const = default;
};

template <>
struct json::Record<TradeDefaults> {
    static constexpr std::string_view name = "TradeDefaults";
    static constexpr auto fields = std::tuple{
        json::field("size_jpy", &TradeDefaults::size_jpy),
        json::field("threshold", &TradeDefaults::threshold),
        json::field("max_pv_jpy", &TradeDefaults::max_pv_jpy),
        json::field("delta_lim", &TradeDefaults::delta_lim),
    };
};

// The optional `trade_defaults` member of a settings request, given as its JSON value text: null
// means that no trade defaults were sent; an object is read like the file's member. A record that
// holds the member declares it as std::optional<TradeDefaults>, which reads the same way (an absent
// key is empty too) and reports errors under the path "trade_defaults".
std::expected<std::optional<TradeDefaults>, json::ReadError> deserialize_trade_defaults(std::string_view value_text);

}  // namespace tolvek
