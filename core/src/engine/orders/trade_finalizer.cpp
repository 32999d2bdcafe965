/*
 * Runs as a chain of coroutines: run_trade_finalizer blocks a thread on trade_finalizer_job, which
 * repeats finalize_pending_trades, which hands the pending rows one by one to handle_trade. A row
 * past the age limit gets its figures from what it already holds; a younger one goes through
 * collect_leg for A and then B, is read again from the database, and gets its figures once neither
 * leg is pending. The engine state is locked just long enough to copy rates, accounts, sessions or
 * the webhook, and no lock is held across a co_await. The stop token is checked before each
 * database write, because a stop can arrive while a request is in flight.
 */
#include "engine/orders/trade_finalizer.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "config/app_config.hpp"
#include "discord/discord.hpp"
#include "engine/arms/order_fills.hpp"
#include "engine/jobs/background_jobs.hpp"
#include "engine/orders/trade_notify.hpp"
#include "engine/orders/trade_pnl.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "trade_db/trade_db.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "tolvek_core::engine";

// Process-wide timings with the mutex that guards them: the job reads them on one thread while a
// ScopedTradeFinalizerTimings may replace them on another.
struct CurrentTimings {
    std::mutex mutex;
    TradeFinalizerTimings timings;
};

// A function-local static is built on first use, and the language makes that initialization
// thread-safe.
CurrentTimings& current_timings() {
    static CurrentTimings c;
    return c;
}

struct Rates {
    double usdjpy = 0.0;
    double usdtwd = 0.0;
};

// Copies both rates under one lock, so they belong to the same moment and the lock is gone before
// any database or network work.
Rates read_rates(const EngineStateHandle& state) {
    auto guard = state->lock();
    return {guard->usdjpy_rate, guard->usdtwd_rate};
}

struct Figures {
    double fill_edge_pct = 0.0;
    ProfitPair hedged;
    ProfitPair all;
};

// Computes both profit pairs whatever the configured mode is, because both are stored; the mode
// only picks which one the message shows.
Figures figures_of(const TradeRecord& trade, const Rates& rates) {
    return {compute_fill_edge_pct(trade.direction, trade.fill_price_a, trade.fill_price_b, trade.exchange_a,
                                  trade.exchange_b, rates.usdjpy, rates.usdtwd),
            compute_pnl_hedged(trade, rates.usdjpy, rates.usdtwd), compute_pnl_all(trade, rates.usdjpy, rates.usdtwd)};
}

// The five numbers are all doubles passed by position, so a swapped pair would compile and store
// wrong columns: edge, then hedged USDT and JPY, then all-fills USDT and JPY.
TradeDb::Result<void> store_figures(const TradeDb& db, std::int64_t id, const Figures& f) {
    return db.finalize_trade(id, f.fill_edge_pct, f.hedged.usdt, f.hedged.jpy, f.all.usdt, f.all.jpy);
}

// What one leg's query needs, copied out of the row and the engine state.
struct LegQuery {
    char letter = 'A';
    bool pending = false;
    std::string exchange;
    std::string symbol;
    std::string product_type;
    std::string order_id;
    std::optional<AccountCredentials> credentials;
    std::string grvt_session;
};

// Asks the venue for the leg's fills and stores them once something is filled. A leg that cannot
// be asked (no order id, no account, an exchange id naming no venue) waits silently for the time
// limit.
asio::awaitable<void> collect_leg(net::HttpClient client, const TradeDb& db, std::int64_t id, const LegQuery& leg,
                                  std::stop_token stop) {
    if (stop.stop_requested() || !leg.pending || leg.order_id.empty() || !leg.credentials) co_return;
    const std::optional<ExchangeType> venue = ExchangeType::from_id(leg.exchange);
    if (!venue) co_return;

    auto query = fetch_order_fills(std::move(client), *venue, *leg.credentials, leg.symbol, leg.order_id,
                                   leg.product_type, leg.grvt_session);
    FillsResult fills = co_await std::move(query);
    if (!fills) {
        log::warn(kLog, "Pending fill {} retry failed for trade {}: {}", leg.letter, id, fills.error());
        co_return;
    }
    // Written as a negated comparison so that a NaN quantity also counts as empty and is not
    // stored.
    if (!(fills->filled_qty > 0)) {
        log::debug(kLog, "Fill {} empty for trade {} (oid={}, ex={}, pt={}), will retry", leg.letter, id, leg.order_id,
                   leg.exchange, leg.product_type);
        co_return;
    }
    // Second stop check: the first one ran before the query, and a stop requested during the wait
    // must leave the row as it was.
    if (stop.stop_requested()) co_return;
    const auto stored = leg.letter == 'A' ? db.update_fill_a(id, *fills) : db.update_fill_b(id, *fills);
    if (!stored) {
        log::warn(kLog, "Failed to update fill {} for trade {}: {}", leg.letter, id, stored.error());
        co_return;
    }
    log::info(kLog, "Fill {} updated for trade {}: price={} size={} fee={} {}", leg.letter, id,
              plain_decimal(fills->avg_price), plain_decimal(fills->filled_qty), plain_decimal(fills->fee),
              fills->fee_currency);
}

// The fresh pending row of the trade, or none when the read fails or the trade is no longer pending.
std::optional<TradeRecord> reread_pending(const TradeDb& db, std::int64_t id) {
    auto pending = db.pending_trades();
    if (!pending) return std::nullopt;
    // Moving the row out is fine because the list is a local that is dropped on return.
    for (TradeRecord& row : *pending)
        if (row.id == id) return std::move(row);
    return std::nullopt;
}

asio::awaitable<void> handle_trade(net::HttpClient client, EngineStateHandle state, const TradeDb& db,
                                   const TradeRecord& trade, std::int64_t now, std::int64_t force_age_ms,
                                   std::stop_token stop) {
    const std::int64_t id = trade.id.value_or(0);
    const std::int64_t age = now - trade.timestamp_ms;
    // The limit is strict: with the default of 300000 ms, an age of exactly 300000 still queries
    // the venues, while 300001 is finalized here and logged as 300s.
    if (age > force_age_ms) {
        log::warn(kLog, "Trade {} pending for {}s, force-finalizing with available data", id, age / 1000);
        // Uses the row as it was read at the start of the pass and asks no venue again. A leg that
        // was not collected enters the figures with whatever size, price and fee the row holds.
        const Figures figures = figures_of(trade, read_rates(state));
        if (stop.stop_requested()) co_return;
        // A failure leaves the trade pending and still too old: the next pass tries again.
        (void)store_figures(db, id, figures);
        co_return;
    }

    LegQuery leg_a{
        'A', trade.pending_a, trade.exchange_a, trade.symbol_a, trade.product_type_a, trade.order_id_a, std::nullopt,
        {}};
    LegQuery leg_b{
        'B', trade.pending_b, trade.exchange_b, trade.symbol_b, trade.product_type_b, trade.order_id_b, std::nullopt,
        {}};
    {
        // One lock covers all four lookups, and the enclosing braces release it before the first
        // co_await. Holding it across the queries would block other users of the engine state for
        // as long as a venue takes to answer.
        auto guard = state->lock();
        leg_a.credentials = find_account_credentials(*guard, trade.account_id_a, trade.exchange_a);
        leg_b.credentials = find_account_credentials(*guard, trade.account_id_b, trade.exchange_b);
        leg_a.grvt_session = find_grvt_session(*guard, trade.account_id_a, trade.exchange_a);
        leg_b.grvt_session = find_grvt_session(*guard, trade.account_id_b, trade.exchange_b);
    }
    // The legs are asked one after the other, and collect_leg absorbs its own failures, so a
    // failed A does not keep B from being asked. A leg stored in an earlier pass is no longer
    // pending and returns at once.
    co_await collect_leg(client, db, id, leg_a, stop);
    co_await collect_leg(client, db, id, leg_b, stop);

    // The row passed in predates the fills just stored, so its pending flags, prices and fees are
    // stale. The figures have to come from a new read.
    const std::optional<TradeRecord> fresh = reread_pending(db, id);
    // With one leg still open the trade waits for a later pass; the leg that did arrive is already
    // in the database.
    if (!fresh || fresh->pending_a || fresh->pending_b) co_return;

    const Rates rates = read_rates(state);
    const Figures figures = figures_of(*fresh, rates);
    if (stop.stop_requested()) co_return;
    // Returning on failure keeps the message from announcing a result that was not stored.
    if (auto stored = store_figures(db, id, figures); !stored) {
        log::warn(kLog, "Failed to finalize trade {}: {}", id, stored.error());
        co_return;
    }
    log::info(kLog, "Trade {} finalized: edge={:.4f}% pnl_usdt={:.4f} pnl_jpy={:.0f}", id, figures.fill_edge_pct,
              figures.hedged.usdt, figures.hedged.jpy);

    // The message belongs to the finalize that just happened, so it goes out even after a stop.
    std::string webhook = state->lock()->webhook_url;
    if (webhook.empty()) co_return;
    // The configuration is loaded for each message, so a changed mode applies without a restart.
    // Any value other than "hedged" shows the pair computed from all fills.
    const bool hedged = load_config().pnl_calc_mode == "hedged";
    const ProfitPair& shown = hedged ? figures.hedged : figures.all;
    // Passes the same rates the figures were computed with, not a second read, so the printed
    // USD/JPY rate and the percentage agree with the profit shown.
    std::string text = format_trade_notification(*fresh, shown.usdt, shown.jpy, rates.usdjpy, rates.usdtwd);
    auto sending = send_discord_message(std::move(client), std::move(webhook), std::move(text));
    auto sent = co_await std::move(sending);
    // A failed send is only logged: the figures are already stored, and nothing here sends the
    // message again.
    if (!sent) log::warn(kLog, "Discord webhook error: {}", sent.error());
}

}  // namespace

TradeFinalizerTimings trade_finalizer_timings() {
    auto& c = current_timings();
    std::lock_guard lock(c.mutex);
    return c.timings;
}

// Saves and replaces under one lock, so no reader or other replacement can slip in between. Nested
// instances must end in reverse order of creation, as scopes do, for each to restore the right
// values.
ScopedTradeFinalizerTimings::ScopedTradeFinalizerTimings(TradeFinalizerTimings timings) {
    auto& c = current_timings();
    std::lock_guard lock(c.mutex);
    previous_ = c.timings;
    c.timings = timings;
}

ScopedTradeFinalizerTimings::~ScopedTradeFinalizerTimings() {
    auto& c = current_timings();
    std::lock_guard lock(c.mutex);
    c.timings = previous_;
}

std::optional<AccountCredentials> find_account_credentials(const EngineState& state, std::string_view account_id,
                                                           std::string_view exchange) {
    if (!account_id.empty()) {
        auto it = state.credentials.accounts.find(std::string(account_id));
        if (it != state.credentials.accounts.end()) return it->second;
    }
    const auto same_exchange = state.credentials.accounts_for_exchange(exchange);
    if (same_exchange.empty()) return std::nullopt;
    // Returns a copy, so the caller can release the engine lock and still use the credentials
    // during the request.
    return *same_exchange.front();
}

std::string find_grvt_session(const EngineState& state, std::string_view account_id, std::string_view exchange) {
    if (exchange != "grvt") return {};
    std::string id(account_id);
    if (id.empty()) {
        const auto grvt_accounts = state.credentials.accounts_for_exchange("grvt");
        if (grvt_accounts.empty()) return {};
        id = grvt_accounts.front()->id;
    }
    auto it = state.grvt_sessions.find(id);
    return it == state.grvt_sessions.end() ? std::string() : it->second;
}

// The state and the database pointer are taken by value and live in the coroutine frame, so they
// stay valid over every suspension. handle_trade relies on this: it holds references to the
// database and to rows of the list below.
asio::awaitable<void> finalize_pending_trades(EngineStateHandle state, std::shared_ptr<TradeDb> db,
                                              std::stop_token stop) {
    auto pending = db->pending_trades();
    if (!pending) {
        log::warn(kLog, "Failed to get pending trades: {}", pending.error());
        co_return;
    }
    if (pending->empty()) co_return;

    // Read anew for each pass, so a replaced age limit or request timeout takes effect at the next
    // one. The two waits are read once, when the job starts.
    const TradeFinalizerTimings timings = trade_finalizer_timings();
    net::HttpClientOptions options;
    options.timeout = timings.request_timeout;
    options.cookie_store = true;
    const net::HttpClient client(std::move(options));
    // Taken once per pass, so all trades are aged against the same instant. A trade 299 s old at
    // the start is still queried even if slow venues ahead of it take another 10 s.
    const auto now = static_cast<std::int64_t>(now_ms());
    const std::int64_t force_age_ms = timings.force_finalize_age.count();

    for (const TradeRecord& trade : *pending) {
        if (stop.stop_requested()) co_return;
        co_await handle_trade(client, state, *db, trade, now, force_age_ms, stop);
    }
}

asio::awaitable<void> trade_finalizer_job(EngineStateHandle state, std::shared_ptr<TradeDb> db, std::stop_token stop) {
    if (!db) co_return;  // without a trade database there is nothing to finalize
    const TradeFinalizerTimings timings = trade_finalizer_timings();
    // A false result means the stop came during the wait, and the job ends without a single pass.
    if (!co_await net::sleep_for(timings.first_wait, stop)) co_return;
    const JobPacing pacing = JobPacing::sleep_after(timings.pass_wait);
    // The lambda is called once per pass, so it copies its captures into each coroutine; moving
    // them out would leave the second pass with null pointers.
    JobPass pass = [state = std::move(state), db = std::move(db), stop] {
        return finalize_pending_trades(state, db, stop);
    };
    std::string name(background_job_name(BackgroundJob::trade_finalizer));
    co_await run_paced_job(std::move(name), pacing, stop, std::move(pass));
}

void run_trade_finalizer(std::shared_ptr<net::Runtime> runtime, EngineStateHandle state, std::shared_ptr<TradeDb> db,
                         std::stop_token stop) {
    if (!runtime) {
        log::error(kLog, "Trade finalizer not started: the engine has no runtime");
        return;
    }
    std::string name(background_job_name(BackgroundJob::trade_finalizer));
    run_job_thread(*runtime, std::move(name), trade_finalizer_job(std::move(state), std::move(db), std::move(stop)));
}

}  // namespace tolvek
