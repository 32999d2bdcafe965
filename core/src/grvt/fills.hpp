// What a placed GRVT order really filled: the order's state by client order id (GetOrder), the
// sub-account's fill history of the last hour, and the order's own averages where no fill is found.
#pragma once

#include "exchange/query_types.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kGrvtOrderPath = "/full/v1/order";
inline constexpr std::string_view kGrvtFillHistoryPath = "/full/v1/fill_history";
// Keys of the "grvt" rate-limit registry.
inline constexpr std::string_view kGrvtOrderRateKey = "/api/v1/order";
inline constexpr std::string_view kGrvtFillHistoryRateKey = "/api/v1/fill_history";
inline constexpr std::string_view kGrvtClientOrderPrefix = "coid:";
// The fill history covers the hour before the query, one page of this many fills.
inline constexpr std::uint64_t kGrvtFillWindowNs = 3'600'000'000'000;
inline constexpr int kGrvtFillPageLimit = 50;

// POST base + path with the JSON body and "Cookie: gravity={session}".
net::HttpRequest build_grvt_private_post(std::string_view base, std::string_view path, std::string body,
                                         std::string_view session);

// {"client_order_id":..,"sub_account_id":..}, {"order_id":..,"sub_account_id":..} and
// {"end_time":..,"limit":50,"start_time":..,"sub_account_id":..} (start = end - 1 h, 0 at least).
std::string grvt_order_query_by_client_id(std::string_view client_order_id, std::string_view sub_account_id);
std::string grvt_order_query_by_id(std::string_view order_id, std::string_view sub_account_id);
std::string grvt_fill_history_query(std::uint64_t end_ns, std::string_view sub_account_id);

// The state an order query reports. Numbers come from JSON text; anything else counts as 0.
struct GrvtOrderState {
    std::string status = "UNKNOWN";  // result.state.status
    double traded_size = 0.0;        // result.state.traded_size[0]
    double avg_fill_price = 0.0;     // result.state.avg_fill_price[0]
    std::string order_id = "0x00";   // result.order_id
    bool operator==(const GrvtOrderState&) const = default;
};
GrvtOrderState read_grvt_order_state(const nlohmann::json& answer);

// Whether an order id names no order yet ("0x00", "0" or empty).
bool grvt_order_id_unassigned(std::string_view order_id) noexcept;

// The fills of the order in a fill-history answer folded together (fee "USDT", the absolute value
// of the summed fees); none when the answer holds no fill of that order with a size above 0.
std::optional<FillSummary> sum_grvt_fills(const nlohmann::json& answer, std::string_view order_id);

// The fills of one order: `order_ref` is "coid:" + client order id or a GRVT order id. Errors: the
// client's transport error, "Grvt GetOrder JSON parse error: {} body: {}", "Grvt order not yet
// filled (status={})", "Grvt order_id not yet assigned", "Grvt fill_history JSON parse error: {}",
// or the decoding error of the last order query.
boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_grvt_order_fills(net::HttpClient client,
                                                                                       std::string order_ref,
                                                                                       std::string sub_account_id,
                                                                                       std::string session);

}  // namespace tolvek
