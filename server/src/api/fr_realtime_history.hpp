// GET /api/fr-realtime-history: the recorded funding samples of one exchange and symbol, oldest
// first, each completed once with its theoretical funding rate (Bybit, Binance USD-M, Bitget and
// KuCoin), computed from one-minute premium-index candles and written back into the trade database.
#pragma once

#include "app_state.hpp"
#include "json/record_fields.hpp"
#include "net/http_server.hpp"
#include "net/http_types.hpp"
#include "trade_db/trade_db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// Without since_ms or since the samples of the last day are answered.
inline constexpr std::int64_t kFrRealtimeDefaultSpanMs = 86'400'000;

struct FrRealtimeHistoryQuery {
    std::string exchange;
    std::string symbol;
    std::optional<std::int64_t> since_ms;
    std::optional<std::int64_t> since;
};

template <>
struct json::Record<FrRealtimeHistoryQuery> {
    static constexpr std::string_view name = "FrRealtimeHistoryQuery";
    static constexpr auto fields = std::tuple{
        json::field("exchange", &FrRealtimeHistoryQuery::exchange).required(),
        json::field("symbol", &FrRealtimeHistoryQuery::symbol).required(),
        json::field("since_ms", &FrRealtimeHistoryQuery::since_ms),
        json::field("since", &FrRealtimeHistoryQuery::since),
    };
};

// The samples, with the theoretical rates of the samples that lacked one stored first where they
// could be computed. Never fails: a failure gives fewer rates (logged) or fewer samples.
boost::asio::awaitable<std::vector<FrRealtimeEntry>> fr_realtime_with_theoretical(AppStateHandle state,
                                                                                  FrRealtimeHistoryQuery query);

// [{"timestamp_ms","rate","next_settlement_ms","interval_hours","theoretical_fr"}, ...].
std::string fr_realtime_entries_json(const std::vector<FrRealtimeEntry>& entries);

boost::asio::awaitable<net::HttpResponse> get_fr_realtime_history(AppStateHandle state, FrRealtimeHistoryQuery query);
boost::asio::awaitable<net::HttpResponse> fr_realtime_history_route(AppStateHandle state, net::ServerRequest request);

}  // namespace tolvek
