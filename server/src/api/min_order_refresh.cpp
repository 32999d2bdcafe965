/*
 * Reads the order rules of both sides of a tab from their venues, writes them into the tab and
 * derives its two order sizes from them. A refresh copies the tab's symbols and product types
 * under the engine lock, lets the lock go for the network calls, then takes it again to write,
 * dropping the answer when the tab has changed in between. Sizes made before both books had prices
 * leave a wait, which settle_preset_size_waits later resolves through the same preset_order_size.
 * The start-up path shares the stale check and write_side but leaves sizes and validity flags
 * alone.
 */
#include "api/min_order_refresh.hpp"

#include "api/config_writeback.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "engine/arms/leverage_setup.hpp"
#include "engine/orders/min_notional.hpp"
#include "net/async.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace tolvek {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tolvek_server::api";

// One side's rules as the tab holds them.
struct SideRules {
    // Step 6 of refresh_min_order keeps these defaults when the tab is no longer found, so steps 7
    // and 8 still have numbers to work with.
    MinOrderInfo info = kDefaultMinOrderInfo;
    double multiplier = 1.0;
};

// What a refresh took from the tab before it asked the venues; the tab must still hold the same
// symbols and product types when the answer is written.
struct TabSides {
    std::string symbol_a;
    std::string symbol_b;
    std::string product_type_a;
    std::string product_type_b;
    // The defaulted comparison covers every member, so a field added here joins both the stale
    // check and the check of a wait in settle_preset_size_waits.
    bool operator==(const TabSides&) const = default;
};

TabSides sides_of(const TabState& tab) {
    // Both symbols come first, then both product types. All four are texts, so a swapped pair
    // would compile and make the stale check compare the wrong things.
    return TabSides{tab.symbol_a, tab.symbol_b, tab.product_type_a, tab.product_type_b};
}

// None while the tab still holds the fetched sides; else the line that says the answer is
// discarded, logged by the caller once the engine lock is released.
std::optional<std::string> stale_line(const TabState& tab, const TabSides& fetched, std::string_view what) {
    const TabSides current = sides_of(tab);
    if (current == fetched) return std::nullopt;
    return fmt::format("{}: stale (tab={}, current=({}/{}, {}/{}) fetched=({}/{}, {}/{})) → discard", what, tab.id,
                       current.symbol_a, current.symbol_b, current.product_type_a, current.product_type_b,
                       fetched.symbol_a, fetched.symbol_b, fetched.product_type_a, fetched.product_type_b);
}

// With only one best price known this gives half of it: a bid of 0 and an ask of 100 give 50.
// has_mid tells such a book from a complete one.
double mid_price(const LegBook& book) {
    return (book.best_bid_price + book.best_ask_price) * 0.5;
}

// A mid the sizes can be computed from: both best prices known.
bool has_mid(const LegBook& book) {
    return book.best_bid_price > 0.0 && book.best_ask_price > 0.0;
}

// The exchange id text a side is written under: the account's exchange when the account exists,
// else the tab's exchange-type text.
std::string written_venue_text(const EngineState& state, const std::string& account_id,
                               const std::string& exchange_type) {
    if (!account_id.empty()) {
        // An id that is set but names no stored account falls through to the tab's own text, just
        // as an empty id does.
        auto it = state.credentials.accounts.find(account_id);
        if (it != state.credentials.accounts.end()) return it->second.exchange;
    }
    return exchange_type;
}

// The counterpart of rules_of: a value added to SideRules has to go into both, or a refresh that
// carries the old rules over would lose it. The caller holds the engine lock.
void write_side(TabState& tab, bool side_a, const SideRules& rules) {
    (side_a ? tab.min_order_qty_a : tab.min_order_qty_b) = rules.info.min_qty;
    (side_a ? tab.min_notional_a : tab.min_notional_b) = rules.info.min_notional;
    (side_a ? tab.qty_step_a : tab.qty_step_b) = rules.info.qty_step;
    (side_a ? tab.contract_multiplier_a : tab.contract_multiplier_b) = rules.multiplier;
}

SideRules rules_of(const TabState& tab, bool side_a) {
    // The inner braces fill minimum quantity, minimum value and step in that order; all are
    // numbers, so the compiler would not notice a swap.
    if (side_a) return {{tab.min_order_qty_a, tab.min_notional_a, tab.qty_step_a}, tab.contract_multiplier_a};
    return {{tab.min_order_qty_b, tab.min_notional_b, tab.qty_step_b}, tab.contract_multiplier_b};
}

// The larger of the side's minimum quantity and the quantity its minimum value buys at the mid.
double side_min_quantity(const MinOrderInfo& info, double mid) {
    double q = info.min_qty;
    // With a minimum quantity of 0.001, a minimum value of 100 and a mid of 50000, 100 / 50000 =
    // 0.002 wins. Without a mid or a minimum value the division is skipped and the minimum
    // quantity stands alone.
    if (mid > 0.0 && info.min_notional > 0.0) q = std::max(q, info.min_notional / mid);
    return q;
}

// The smallest quantity both sides take, on the coarser of the two steps.
double effective_quantity(const MinOrderInfo& a, const MinOrderInfo& b, double mid_a, double mid_b) {
    // Each side is converted at its own mid. Sides that need 0.002 and 0.001, with steps of 0.001
    // and 0.01, hand round_to_step the quantity 0.002 and the step 0.01.
    const double q = std::max(side_min_quantity(a, mid_a), side_min_quantity(b, mid_b));
    const double step = std::max(a.qty_step, b.qty_step);
    return round_to_step(q, step, true);
}

// The side's smallest order value in USDT (0 when it has none).
double side_min_value(const SideRules& rules, std::string_view venue_text, std::string_view product_type, double mid,
                      double usdjpy) {
    const bool kucoin = (venue_text == "kucoin" || venue_text == "kucoin_perp") && product_is_not_spot(product_type);
    // A KuCoin minimum outside spot is turned into contracts: 0.01 with a multiplier of 0.001
    // becomes 10. The flag travels with the quantity so that the callee knows its unit, and a
    // multiplier of 0 leaves the quantity undivided.
    const bool in_contracts = kucoin && rules.multiplier > 0.0;
    const double quantity = in_contracts ? rules.info.min_qty / rules.multiplier : rules.info.min_qty;
    return effective_min_notional_usdt(quantity, rules.multiplier, in_contracts, mid, rules.info.min_notional,
                                       venue_text, usdjpy)
        .value_or(0.0);
}

// A side whose venue keeps a lot cache in the engine (CoinW).
struct LotSide {
    ExchangeType venue;
    std::string symbol;
};

// Fills the lot cache of those sides, both at once; the outcome does not matter here.
asio::awaitable<void> refresh_lot_caches(const EngineStateHandle& engine, const net::HttpClient& client,
                                         std::vector<LotSide> sides) {
    using namespace asio::experimental::awaitable_operators;
    // refresh_min_order adds at most one entry per side, so two is the upper bound, and an empty
    // list returns without a request. The list is held by value and lives in the coroutine's frame
    // until the calls are done.
    if (sides.size() == 2) {
        (void)co_await (refresh_lot_cache(engine, sides[0].venue, sides[0].symbol, client) &&
                        refresh_lot_cache(engine, sides[1].venue, sides[1].symbol, client));
    } else if (sides.size() == 1) {
        (void)co_await refresh_lot_cache(engine, sides[0].venue, sides[0].symbol, client);
    }
}

// A fetch that got no answer from the venue at all: the symbol could not be checked.
bool unanswered(const MinOrderInfoResult& result) {
    // False for a success and for any other kind of error, so the tab can tell a side that is
    // invalid from one that could not be reached.
    return !result && net::is_http_send_error(result.error());
}

std::string kept_mark(bool ok) {
    return ok ? std::string() : std::string(" [kept]");
}

// The order size both of the tab's sizes take, from the rules the tab holds and the mids given:
// just above the larger smallest order value of the two sides (6 when neither has one), at least
// 100 JPY above it and the yen default on the trade page. None when the rules give no quantity.
// Engine lock held.
std::optional<double> preset_order_size(const EngineState& state, const TabState& tab, double mid_a, double mid_b) {
    // The rules are read back from the tab, so a refresh has to call write_side for both sides
    // before it comes here. A later settling then works from the same stored numbers.
    const SideRules a = rules_of(tab, true);
    const SideRules b = rules_of(tab, false);
    // Written as a negated comparison so that a NaN quantity ends here as well.
    if (!(effective_quantity(a.info, b.info, mid_a, mid_b) > 0.0)) return std::nullopt;
    const double usdjpy = state.usdjpy_rate;
    const std::string text_a = written_venue_text(state, tab.account_id_a, tab.exchange_type_a);
    const std::string text_b = written_venue_text(state, tab.account_id_b, tab.exchange_type_b);
    const double n_a = side_min_value(a, text_a, tab.product_type_a, mid_a, usdjpy);
    const double n_b = side_min_value(b, text_b, tab.product_type_b, mid_b, usdjpy);
    const double m = std::max(n_a, n_b);
    // A larger minimum of 5.5 gives ceil(6.5) = 7 and one of exactly 5 gives 6, so the size lies
    // at least 1 USDT above the minimum.
    double size = m > 0.0 ? std::ceil(m + 1.0) : 6.0;
    // At a rate of 150, a size of 7 and a yen default of 3000, 100 / 150 + 7 = 7.67 rounds up to
    // 8, but 3000 / 150 = 20 is larger and is used. A rate of 0 skips the step and so the
    // division.
    if (tab.page == "trade" && usdjpy > 0.0)
        size = std::max(std::ceil(100.0 / usdjpy + size), state.trade_defaults.size_jpy / usdjpy);
    return size;
}

// Every side that asked a venue: its failure through the shared log, or the end of its run.
void log_rules_result(const std::optional<ExchangeType>& venue, const std::string& symbol,
                      const MinOrderInfoResult& result, std::string_view line_prefix) {
    // A refresh gives such a side the defaults without asking anyone, so there is no run of
    // failures to begin or end. The test also has to come before the venue is read.
    if (!venue || symbol.empty()) return;
    if (result)
        rules_fetch_log().succeeded(*venue, symbol);
    else
        rules_fetch_log().failed(*venue, symbol, fmt::format("{} ({}): {}", line_prefix, symbol, result.error()));
}

}  // namespace

namespace {

// Venue ids hold no ':', so the first one ends the venue.
std::string rules_key(ExchangeType venue, const std::string& symbol) {
    // Failures and successes must build the same key, or a success would not end the run that its
    // failures began.
    return fmt::format("{}:{}", venue.as_str(), symbol);
}

}  // namespace

void RulesFetchLog::failed(ExchangeType venue, const std::string& symbol, std::string_view line) {
    logs_.failed(rules_key(venue, symbol), fmt::format("{} rules of {}", venue.as_str(), symbol), line);
}

void RulesFetchLog::succeeded(ExchangeType venue, const std::string& symbol) {
    logs_.succeeded(rules_key(venue, symbol));
}

RulesFetchLog& rules_fetch_log() {
    // Built on the first call; the language guarantees a single construction even when several
    // strands arrive at once.
    static RulesFetchLog log;
    return log;
}

// The parameters are taken by value because the coroutine outlives the call expression and needs
// them again after the pause.
asio::awaitable<MinOrderInfoResult> fetch_min_order_with_retry(net::HttpClient client,
                                                               std::optional<ExchangeType> venue, std::string symbol,
                                                               std::string product_type) {
    if (!venue || symbol.empty()) co_return kDefaultMinOrderInfo;
    auto first = co_await fetch_min_order_info(*venue, symbol, product_type, client);
    // Every kind of error leads to the second attempt, a refusal by the venue as much as a lost
    // connection.
    if (first) co_return first;
    co_await net::sleep_for(kMinOrderRetryDelay.get());
    co_return co_await fetch_min_order_info(*venue, std::move(symbol), std::move(product_type), std::move(client));
}

// Carries the tab's id and not a pointer, because the tab can be closed while the coroutine is
// suspended; each locked block looks it up again. The guards sit in blocks of their own so that no
// lock is held across a co_await.
asio::awaitable<void> refresh_min_order(AppStateHandle state, std::uint64_t tab_id) {
    using namespace asio::experimental::awaitable_operators;
    const EngineStateHandle engine = state->engine.state;
    // 1. What the fetch asks for.
    TabSides fetched;
    std::optional<ExchangeType> venue_a;
    std::optional<ExchangeType> venue_b;
    {
        auto guard = engine->lock();
        const TabState* tab = guard->find_tab(tab_id);
        if (tab == nullptr) co_return;
        fetched = sides_of(*tab);
        // A side left without a venue gets the default rules, no lot cache refresh and no entry in
        // the failure log, and it counts as valid.
        venue_a = side_exchange(*guard, tab->account_id_a, tab->exchange_type_a);
        venue_b = side_exchange(*guard, tab->account_id_b, tab->exchange_type_b);
    }
    // 2, 3. Both sides at once, on a client of this run.
    const net::HttpClient client = tab_task_client(false);
    // The operator runs both fetches side by side and resumes once both are done, so a side that
    // has to retry also holds up the other one's result.
    auto [result_a, result_b] =
        co_await (fetch_min_order_with_retry(client, venue_a, fetched.symbol_a, fetched.product_type_a) &&
                  fetch_min_order_with_retry(client, venue_b, fetched.symbol_b, fetched.product_type_b));
    // 4.
    std::vector<LotSide> lot_sides;
    // Runs whatever the rules fetch gave and ahead of the stale check, since the lot cache belongs
    // to the engine and not to this tab.
    if (venue_a && keeps_lot_cache(*venue_a) && !fetched.symbol_a.empty())
        lot_sides.push_back(LotSide{*venue_a, fetched.symbol_a});
    if (venue_b && keeps_lot_cache(*venue_b) && !fetched.symbol_b.empty())
        lot_sides.push_back(LotSide{*venue_b, fetched.symbol_b});
    co_await refresh_lot_caches(engine, client, std::move(lot_sides));
    // 5.
    log_rules_result(venue_a, fetched.symbol_a, result_a, "Min order fetch failed A");
    log_rules_result(venue_b, fetched.symbol_b, result_b, "Min order fetch failed B");
    // 6. The rules and mids the tab holds now.
    SideRules current_a;
    SideRules current_b;
    double mid_a = 0.0;
    double mid_b = 0.0;
    bool mids_known = false;
    {
        // Read anew and not in step 1, because a retry alone waits a second: a side that failed
        // must keep the rules the tab holds by now, and the mids should be recent.
        auto guard = engine->lock();
        if (const TabState* tab = guard->find_tab(tab_id)) {
            current_a = rules_of(*tab, true);
            current_b = rules_of(*tab, false);
            mid_a = mid_price(tab->book_a);
            mid_b = mid_price(tab->book_b);
            mids_known = has_mid(tab->book_a) && has_mid(tab->book_b);
        }
    }
    // 7.
    SideRules next_a{result_a ? *result_a : current_a.info, 1.0};
    // A failed side carries its current rules forward, so the write below needs no branch per
    // side.
    SideRules next_b{result_b ? *result_b : current_b.info, 1.0};
    // Comes after the rules are chosen because it takes their step; it replaces the 1.0 set above.
    next_a.multiplier =
        contract_multiplier(venue_a, fetched.product_type_a, next_a.info.qty_step, current_a.multiplier);
    next_b.multiplier =
        contract_multiplier(venue_b, fetched.product_type_b, next_b.info.qty_step, current_b.multiplier);
    // Goes only into the log line; preset_order_size works out its own quantity from the tab.
    const double effective = effective_quantity(next_a.info, next_b.info, mid_a, mid_b);
    // 8.
    log::info(kTarget,
              "Min order info: A=(qty={}, notional={}, step={}{}) B=(qty={}, notional={}, step={}{}) effective={}",
              plain_decimal(next_a.info.min_qty), plain_decimal(next_a.info.min_notional),
              plain_decimal(next_a.info.qty_step), kept_mark(result_a.has_value()), plain_decimal(next_b.info.min_qty),
              plain_decimal(next_b.info.min_notional), plain_decimal(next_b.info.qty_step),
              kept_mark(result_b.has_value()), plain_decimal(effective));
    // 9 to 11.
    std::optional<std::string> stale;
    {
        auto guard = engine->lock();
        // Looked up, compared and written under one lock, so the tab cannot change between the
        // check and the write.
        TabState* tab = guard->find_tab(tab_id);
        if (tab == nullptr) co_return;
        stale = stale_line(*tab, fetched, "Min order fetch");
        if (!stale) {
            tab->symbol_a_valid = result_a.has_value();
            tab->symbol_b_valid = result_b.has_value();
            tab->symbol_a_unreachable = unanswered(result_a);
            tab->symbol_b_unreachable = unanswered(result_b);
            // Both writes must precede preset_order_size, which takes the rules from the tab.
            write_side(*tab, true, next_a);
            write_side(*tab, false, next_b);
            const std::optional<double> size = preset_order_size(*guard, *tab, mid_a, mid_b);
            if (size) {
                tab->size1 = *size;
                tab->size2 = *size;
            }
            // Sizes made without a price on both sides are made again once the books have one.
            auto waits = state->preset_size_waits.lock();
            // An earlier wait goes even when no new one follows, because it was left by a refresh
            // that this one supersedes.
            std::erase_if(*waits, [&](const PresetSizeWait& w) { return w.tab_id == tab_id; });
            // The size is recorded for both order sizes, so that the settling can see which of
            // them has been changed by then.
            if (size && !mids_known && !fetched.symbol_a.empty() && !fetched.symbol_b.empty())
                waits->push_back(PresetSizeWait{tab_id, fetched.symbol_a, fetched.symbol_b, fetched.product_type_a,
                                                fetched.product_type_b, *size, *size});
        }
    }
    // A stale answer wrote nothing, so the return also skips the configuration write.
    if (stale) {
        log::info(kTarget, "{}", *stale);
        co_return;
    }
    // 12.
    (void)persist_config(*state);
}

void settle_preset_size_waits(AppState& state) {
    // The lock is a temporary that ends with this condition, so it is not held while the engine
    // lock is requested. A wait added just afterwards is met on the next pass.
    if (state.preset_size_waits.lock()->empty()) return;
    std::vector<std::string> lines;
    {
        auto guard = state.engine.state->lock();
        // The engine lock comes first, as in refresh_min_order; taking the two in opposite orders
        // could deadlock.
        auto waits = state.preset_size_waits.lock();
        // Returning true removes the wait, false keeps it for the next pass.
        std::erase_if(*waits, [&](const PresetSizeWait& w) {
            TabState* tab = guard->find_tab(w.tab_id);
            if (tab == nullptr) return true;
            const TabSides sides{w.symbol_a, w.symbol_b, w.product_type_a, w.product_type_b};
            if (sides_of(*tab) != sides) return true;
            // Exact comparison works because the refresh put the same double into the tab and the
            // wait. With 7 and 7 recorded and 7 and 25 in the tab, only the first size is
            // replaced; a size set back to 7 counts as unchanged.
            const bool keep1 = tab->size1 == w.size1;
            const bool keep2 = tab->size2 == w.size2;
            if (!keep1 && !keep2) return true;
            // The one case that keeps waiting. It follows the checks above so that a wait which
            // has lost its purpose ends even if prices never come.
            if (!has_mid(tab->book_a) || !has_mid(tab->book_b)) return false;
            const std::optional<double> size =
                preset_order_size(*guard, *tab, mid_price(tab->book_a), mid_price(tab->book_b));
            if (!size) return true;
            if (keep1) tab->size1 = *size;
            if (keep2) tab->size2 = *size;
            lines.push_back(fmt::format("Min order sizes of tab {} from the books' mid prices: size1={} size2={}",
                                        tab->id, plain_decimal(tab->size1), plain_decimal(tab->size2)));
            return true;
        });
    }
    // An entry exists exactly when a size was computed again, so the list also decides whether the
    // configuration is written.
    if (lines.empty()) return;
    for (const std::string& line : lines) log::info(kTarget, "{}", line);
    (void)persist_config(state);
}

void spawn_refresh_min_order(const asio::any_io_executor& executor, AppStateHandle state, std::uint64_t tab_id) {
    // A strand of its own: the two sides' fetches are branches of one operation.
    asio::co_spawn(asio::make_strand(executor), refresh_min_order(std::move(state), tab_id),
                   [tab_id](std::exception_ptr error) {
                       // A null pointer means a normal end. Nobody awaits this task, so an
                       // exception not logged here would go unnoticed.
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           log::error(kTarget, "Min order refresh of tab {} ended abnormally: {}", tab_id, e.what());
                       }
                   });
}

std::vector<StartupMinOrderRecord> startup_min_order_records(const EngineState& state) {
    std::vector<StartupMinOrderRecord> out;
    out.reserve(state.tabs.size());
    // An empty or unknown account id gives no venue; the tab's exchange-type text is not consulted
    // here, unlike in a refresh.
    auto account_venue = [&](const std::string& account_id) -> std::optional<ExchangeType> {
        auto it = state.credentials.accounts.find(account_id);
        if (it == state.credentials.accounts.end()) return std::nullopt;
        return ExchangeType::from_id(it->second.exchange);
    };
    // The record goes symbol, product type, symbol, product type, while TabSides groups the two
    // symbols first; mixing up the two orders would compile.
    for (const TabState& tab : state.tabs)
        out.push_back(StartupMinOrderRecord{tab.id, tab.symbol_a, tab.product_type_a, tab.symbol_b, tab.product_type_b,
                                            account_venue(tab.account_id_a), account_venue(tab.account_id_b)});
    return out;
}

asio::awaitable<void> startup_min_order_fetch(Engine engine, StartupMinOrderRecord record) {
    const net::HttpClient client = tab_task_client(false);
    // The lambda and the client it refers to are locals of this coroutine, so they outlive the
    // calls awaited below.
    auto fetch = [&](const std::optional<ExchangeType>& venue, const std::string& symbol,
                     const std::string& product_type) -> asio::awaitable<MinOrderInfoResult> {
        // Counts as an answer, so the defaults are written over the rules this side held.
        if (!venue) co_return kDefaultMinOrderInfo;
        co_return co_await fetch_min_order_info(*venue, symbol, product_type, client);
    };
    const MinOrderInfoResult result_a = co_await fetch(record.venue_a, record.symbol_a, record.product_type_a);
    const MinOrderInfoResult result_b = co_await fetch(record.venue_b, record.symbol_b, record.product_type_b);
    log_rules_result(record.venue_a, record.symbol_a, result_a, "Startup min order fetch failed A");
    log_rules_result(record.venue_b, record.symbol_b, result_b, "Startup min order fetch failed B");
    const TabSides fetched{record.symbol_a, record.symbol_b, record.product_type_a, record.product_type_b};
    std::optional<std::string> stale;
    {
        auto guard = engine.state->lock();
        TabState* tab = guard->find_tab(record.tab_id);
        if (tab == nullptr) co_return;
        stale = stale_line(*tab, fetched, "Startup min order fetch");
        // Each side is written on its own: one that failed keeps its restored rules and does not
        // hold back the other. The multiplier is derived from 1.0, not from the tab's present
        // value.
        if (!stale && result_a)
            write_side(
                *tab, true,
                {*result_a, contract_multiplier(record.venue_a, record.product_type_a, result_a->qty_step, 1.0)});
        if (!stale && result_b)
            write_side(
                *tab, false,
                {*result_b, contract_multiplier(record.venue_b, record.product_type_b, result_b->qty_step, 1.0)});
    }
    if (stale) log::info(kTarget, "{}", *stale);
}

void spawn_startup_min_order_fetches(const asio::any_io_executor& executor, const Engine& engine) {
    std::vector<StartupMinOrderRecord> records;
    {
        auto guard = engine.state->lock();
        // The records are copies, so the engine lock is released before any task starts.
        records = startup_min_order_records(*guard);
    }
    for (StartupMinOrderRecord& record : records)
        asio::co_spawn(asio::make_strand(executor), startup_min_order_fetch(engine, std::move(record)), asio::detached);
}

}  // namespace tolvek
