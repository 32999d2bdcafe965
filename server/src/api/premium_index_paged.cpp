// The KuCoin premium-index route: its contract snapshot and the premium series of one interval
// walked back from now, both read by the engine.
#include "api/premium_index.hpp"

#include "api/premium_index_common.hpp"
#include "base/clock.hpp"
#include "http/replies.hpp"

#include <utility>

namespace tolvek {

namespace asio = boost::asio;
using namespace premium_detail;

asio::awaitable<net::HttpResponse> kucoin_premium_index_kline(AppStateHandle state, PremiumIndexQuery query) {
    const net::HttpClient& client = state->http_client;
    // The snapshot comes first because it supplies the interval and the separate premium symbol
    // that the series request needs. The asked interval is only an input to it: the answer uses
    // the one the snapshot returns.
    auto snapshot = co_await fetch_kucoin_contract_snapshot(query.interval_hours, client, query.symbol);
    if (!snapshot) co_return premium_error(snapshot.error());

    PremiumIndexAnswer a;
    a.symbol = query.symbol;
    a.interval_hours = snapshot->interval_hours;
    const std::int64_t now = static_cast<std::int64_t>(now_ms());
    // The series covers one funding interval back from now, so an interval of 8 hours starts
    // 28,800,000 ms earlier.
    const std::int64_t start = saturating_sub(now, interval_ms(a.interval_hours));
    a.data = co_await fetch_kucoin_premium_series(client, snapshot->premium_symbol, start, now);
    // Repeated times are removed before the cut, so duplicates do not take up places among the
    // newest points kept.
    sort_unique_by_time(a.data);
    keep_newest(a.data, points_wanted(a.interval_hours));
    a.mark_price = snapshot->mark_price;
    a.index_price = snapshot->index_price;
    a.current_fr = snapshot->funding_rate;
    a.next_funding_time = snapshot->next_funding_time;
    a.fr_cap_upper = snapshot->cap;
    a.fr_cap_lower = snapshot->floor;
    // Calculated from the snapshot's mark and index rather than from the last point, so it does
    // not depend on the series having data.
    a.premium_current = premium_of(a.mark_price, a.index_price);
    co_return json_response(200, premium_index_answer_json(a));
}

}  // namespace tolvek
