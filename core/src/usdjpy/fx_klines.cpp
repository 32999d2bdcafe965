#include "usdjpy/fx_klines.hpp"

#include "exchange/public_rest.hpp"
#include "usdjpy/rate.hpp"

#include <nlohmann/json.hpp>

namespace tolvek {

using Json = nlohmann::json;

std::string gmo_fx_klines_url(std::string_view base, std::string_view interval, std::string_view date) {
    return public_query_url(base, kGmoFxKlinesPath,
                            {{"symbol", std::string(kUsdjpySymbol)},
                             {"priceType", "BID"},
                             {"interval", std::string(interval)},
                             {"date", std::string(date)}});
}

void append_gmo_fx_klines(const Json& answer, CloseSeries& out) {
    if (json_integer(json_member(answer, "status")) != std::optional<std::int64_t>(0)) return;
    const Json& data = json_member(answer, "data");
    if (!data.is_array()) return;
    for (const Json& item : data) {
        const std::int64_t time = json_text_i64(json_member(item, "openTime"));
        const double close = json_text_f64(json_member(item, "close"));
        if (time > 0 && close > 0.0) out.push_back({time, close});
    }
}

}  // namespace tolvek
