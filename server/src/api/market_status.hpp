// Three read-only market views: the venues' recorded rate-limit counters, the KuCoin contracts on
// the newer funding algorithm, and a coin's deposit, withdrawal and spot status per venue.
#pragma once

#include "app_state.hpp"
#include "exchange/rate_limit.hpp"
#include "net/http_server.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace tolvek {

// [{"endpoint","limit","remaining","reset_timestamp_ms","updated_at_ms"}, ...] in list order.
std::string rate_limit_usage_list_to_json(const std::vector<RateLimitUsage>& list);

// GET /api/ratelimit: {"binance":[..],"bitget":[..],"bybit":[..],"grvt":[..],"kucoin":[..]}, each
// registry copied under its own lock in turn.
net::HttpResponse get_ratelimit();

// GET /api/kucoin-new-algo-list: {"phase1":[..],"phase2":[..],"phase2_ts_ms":1780300800000}.
net::HttpResponse get_kucoin_new_algo_list();

// GET /api/coin-status: every query key accepted (a repeated key keeps its last value), answered
// with what the coin-status service gives, status 200.
boost::asio::awaitable<net::HttpResponse> get_coin_status(AppStateHandle state, net::ServerRequest request);

}  // namespace tolvek
