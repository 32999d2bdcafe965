/*
 * Turns the live engine state into the one record, and its JSON text, that clients are shown.
 * build_full_state holds three locks while tab_dto and account_dto copy each tab and account;
 * tab_dto wraps the two legs in SideViews, from which minimum order values, restriction texts and
 * depth-based edges are worked out. state_snapshot_text puts a cache in front of that build,
 * governed by the change counter that mark_state_changed raises and by the text's age. The JSON is
 * written after the engine locks are released, while the cache's own lock is still held.
 */
#include "loop/state_snapshot.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "engine/orders/delta_lim.hpp"
#include "engine/orders/min_notional.hpp"
#include "engine/orders/order_locks.hpp"
#include "engine/orders/pretrade_checks.hpp"
#include "exchange/exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace tolvek {

namespace {

// Depth that sums to the quantity within this much counts as enough.
constexpr double kDepthSumTolerance = 1e-12;

// One leg as the helpers below need it. It borrows the tab's strings and book instead of copying
// them, so it must not outlive the tab or the engine lock; tab_dto keeps both sides as locals.
struct SideView {
    const std::string& symbol;
    const std::string& product_type;
    const std::string& exchange_type;  // the tab's configured venue id
    const LegBook& book;
    std::string_view account_venue;  // empty when the account is unknown
    std::string_view label;          // "A" or "B"

    // The account venue, else the tab's configured one.
    std::string_view venue() const { return account_venue.empty() ? std::string_view(exchange_type) : account_venue; }
};

// One price to value a leg with: the midpoint when both sides are quoted, so bid 99 and ask 101
// give 100.
double leg_price(const LegBook& book) {
    const double bid = book.best_bid_price;
    const double ask = book.best_ask_price;
    if (bid > 0.0 && ask > 0.0) return (bid + ask) / 2.0;
    // At most one side is positive here, so the larger is the quoted one: bid 0 and ask 50 give
    // 50. With neither quoted the result is not positive.
    return bid > ask ? bid : ask;
}

BookDto book_dto(const LegBook& leg) {
    BookDto b;
    b.best_bid_price = leg.best_bid_price;
    b.best_bid_size = leg.best_bid_size;
    b.best_ask_price = leg.best_ask_price;
    b.best_ask_size = leg.best_ask_size;
    b.depth_bids = leg.depth_bids;
    b.depth_asks = leg.depth_asks;
    b.updated_ms = leg.updated_ms;
    b.open_interest_usdt = leg.open_interest_usdt;
    // A reported quantity wins. Otherwise it is derived from the USDT value at the best ask:
    // 1,000,000 USDT at an ask of 50 gives 20,000. With no value or no ask the field keeps its
    // default, which also avoids a division by zero.
    if (leg.open_interest_qty > 0.0) {
        b.open_interest_qty = leg.open_interest_qty;
    } else if (leg.open_interest_usdt > 0.0 && leg.best_ask_price > 0.0) {
        b.open_interest_qty = leg.open_interest_usdt / leg.best_ask_price;
    }
    b.oi_updated_ms = leg.oi_updated_ms;
    b.oi_from_ws = leg.oi_from_ws;
    b.mark_price = leg.mark_price;
    b.mark_price_from_ws = leg.mark_price_from_ws;
    return b;
}

// The values are matched to FundingDto's fields by position, so a change in the order of its
// fields must be repeated here.
FundingDto funding_dto(const FundingInfo& f) {
    return FundingDto{f.rate, f.next_settlement_ms, f.interval_hours, f.cap_upper, f.cap_lower, f.from_ws};
}

// The smallest order value in USDT that one side accepts, priced by leg_price. The venue falls
// back to the tab's configured one, so the figure can be given even when the account is unknown.
std::optional<double> effective_min(const SideView& side, double min_qty, double multiplier, double min_notional,
                                    double usdjpy_rate) {
    // A KuCoin minimum is handed on as a number of contracts, with the flag telling the callee so:
    // a minimum of 0.01 with a multiplier of 0.001 becomes 10 contracts. Without a positive
    // multiplier the quantity stays as it is, since the division would have no meaning.
    const bool in_contracts = is_kucoin_id(side.venue()) && multiplier > 0.0;
    const double quantity = in_contracts ? min_qty / multiplier : min_qty;
    return effective_min_notional_usdt(quantity, multiplier, in_contracts, leg_price(side.book), min_notional,
                                       side.venue(), usdjpy_rate);
}

double depth_sum(const std::vector<BookLevel>& levels) {
    double sum = 0.0;
    for (const BookLevel& level : levels) sum += level.size;
    return sum;
}

// The price one side gets for q: the depth walk on a KuCoin leg (none when its depth is short of
// q), the top of book on any other.
std::optional<double> side_price_for(bool kucoin, const std::vector<BookLevel>& levels, double top, double q) {
    // The top may be zero when the book is empty; effective_edges tests for that before it
    // divides.
    if (!kucoin) return top;
    // Summing level sizes leaves rounding residue: ten levels of 0.1 add up to slightly less than
    // 1.0, yet must satisfy a q of 1.0.
    if (depth_sum(levels) < q - kDepthSumTolerance) return std::nullopt;
    return vwap_for_qty(levels, top, q);
}

// Fills the edges that the configured order sizes would really get. Without a KuCoin leg both stay
// unset, because the top of book would be used on each side. An edge also stays unset when its
// quantity is zero, a price is missing or KuCoin depth is too short.
void effective_edges(TabDto& dto, const TabState& tab, const SideView& a, const SideView& b) {
    const bool a_kucoin = is_kucoin_id(a.venue());
    const bool b_kucoin = is_kucoin_id(b.venue());
    if (!a_kucoin && !b_kucoin) return;
    // Both legs trade the same quantity, so the coarser step decides: steps of 0.01 and 0.1 give
    // 0.1. When neither step is known the quantity is left unrounded.
    const double step = std::max(tab.qty_step_a, tab.qty_step_b);
    const auto to_step = [step](double q) { return step > 0.0 ? round_to_step(q, step, false) : q; };
    const double ask_a = tab.book_a.best_ask_price;
    const double bid_a = tab.book_a.best_bid_price;
    // Each size is turned into a quantity at leg A's price, for leg B too: a size of 1000 at an
    // ask of 50 gives 20. A missing price gives 0, which skips that direction.
    const double q1 = to_step(ask_a > 0.0 ? tab.size1 / ask_a : 0.0);
    const double q2 = to_step(bid_a > 0.0 ? tab.size2 / bid_a : 0.0);
    if (q1 > 0.0) {
        auto pa = side_price_for(a_kucoin, tab.book_a.depth_asks, ask_a, q1);
        auto pb = side_price_for(b_kucoin, tab.book_b.depth_bids, tab.book_b.best_bid_price, q1);
        // Direction 1 takes A's asks and B's bids. Paying 100 on A and getting 101 on B gives (1 -
        // 100/101) * 100, about 0.99 percent.
        if (pa && pb && *pa > 0.0 && *pb > 0.0) dto.edge1_eff = (1.0 - *pa / *pb) * 100.0;
    }
    if (q2 > 0.0) {
        auto pa = side_price_for(a_kucoin, tab.book_a.depth_bids, bid_a, q2);
        auto pb = side_price_for(b_kucoin, tab.book_b.depth_asks, tab.book_b.best_ask_price, q2);
        // Direction 2 takes A's bids and B's asks, with B's price as the base again: 101 on A
        // against 100 on B gives 1 percent.
        if (pa && pb && *pa > 0.0 && *pb > 0.0) dto.edge2_eff = (*pa / *pb - 1.0) * 100.0;
    }
}

bool is_one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
    for (std::string_view candidate : ids)
        if (id == candidate) return true;
    return false;
}

template <typename Set>
bool holds(const Set& set, const std::string& key) {
    return set.find(key) != set.end();
}

// One side's restriction texts, each written only where the side before it left the key empty.
void restriction_reasons(TabDto& dto, const EngineState& state, const SideView& side) {
    if (!product_is_not_spot(side.product_type)) return;
    // The account's own venue is used here without the fallback of SideView::venue(), so a side
    // whose account is unknown gets no restriction text, even if the tab has a venue configured.
    const std::string_view venue = side.account_venue;
    // The text is passed as a callable so that it is formatted only when the key is still empty.
    const auto fill = [](std::string& key, auto&& make) {
        if (key.empty()) key = make();
    };
    if (venue == "hyperliquid") {
        // This set is looked up by coin, whereas the sets and maps of the other venues are looked
        // up by the full symbol.
        const std::string coin = token_from_symbol(ExchangeType::Hyperliquid, side.symbol);
        if (holds(state.hyperliquid_oi_capped, coin))
            fill(dto.oi_cap_reason, [&] { return fmt::format("{} {} — Hyperliquid OI上限到達", side.label, coin); });
    }
    if (venue == "bybit") {
        if (holds(state.bybit_prelaunch, side.symbol))
            fill(dto.prelaunch_reason,
                 [&] { return fmt::format("{} {} — Bybit オークションモード", side.label, side.symbol); });
        if (holds(state.bybit_price_limit, side.symbol))
            fill(dto.price_limit_reason,
                 [&] { return fmt::format("{} {} — 価格がBybit Price Cap/Floor外", side.label, side.symbol); });
    }
    if (is_binance_usdm_id(venue)) {
        if (holds(state.binance_percent_price, side.symbol))
            fill(dto.percent_price_reason,
                 [&] { return fmt::format("{} {} — 価格がマーク価格の許容範囲外", side.label, side.symbol); });
        if (auto it = state.binance_blocked.find(side.symbol); it != state.binance_blocked.end())
            fill(dto.binance_symbol_status_reason,
                 [&] { return binance_symbol_status_reason(side.label, side.symbol, it->second); });
    }
    if (is_one_of(venue, {"bitget", "bitget_uta"})) {
        if (auto it = state.bitget_blocked.find(side.symbol); it != state.bitget_blocked.end())
            fill(dto.bitget_symbol_status_reason,
                 [&] { return bitget_symbol_status_reason(side.label, side.symbol, it->second); });
    }
    if (is_kucoin_id(venue)) {
        if (auto it = state.kucoin_blocked.find(side.symbol); it != state.kucoin_blocked.end())
            fill(dto.kucoin_symbol_status_reason,
                 [&] { return kucoin_symbol_status_reason(side.label, side.symbol, it->second); });
    }
}

// Builds one tab's record. The caller holds the engine lock throughout, and the trade settings
// lock as well, since config points into those settings.
TabDto tab_dto(const EngineState& state, const PositionIndex& positions, const TabState& tab,
               const TabTradeConfig* config, const std::optional<double>& edge_mark, std::uint64_t now) {
    const SideView a{
        tab.symbol_a, tab.product_type_a, tab.exchange_type_a, tab.book_a, side_exchange_id(state, tab.account_id_a),
        "A"};
    const SideView b{
        tab.symbol_b, tab.product_type_b, tab.exchange_type_b, tab.book_b, side_exchange_id(state, tab.account_id_b),
        "B"};
    TabDto d;
    d.id = tab.id;
    d.name = tab.token;
    d.account_id_a = tab.account_id_a;
    d.account_id_b = tab.account_id_b;
    d.symbol_a = tab.symbol_a;
    d.symbol_b = tab.symbol_b;
    d.status = tab.status;
    d.status_updated_ms = tab.status_updated_ms;
    d.is_placing = tab.is_placing;
    d.book_a = book_dto(tab.book_a);
    d.book_b = book_dto(tab.book_b);
    d.funding_a = funding_dto(tab.funding_a);
    d.funding_b = funding_dto(tab.funding_b);
    d.order_size1 = tab.size1;
    d.order_size2 = tab.size2;
    d.auto_trade1_enabled = tab.auto_trade1_enabled;
    d.auto_trade1_threshold = tab.threshold1;
    d.auto_trade1_close_only = tab.auto_trade1_close_only;
    d.auto_trade2_enabled = tab.auto_trade2_enabled;
    d.auto_trade2_threshold = tab.threshold2;
    d.auto_trade2_close_only = tab.auto_trade2_close_only;
    d.reverse_stop1_enabled = tab.reverse_stop1_enabled;
    d.reverse_stop1_threshold = tab.reverse_stop1_threshold;
    d.reverse_stop2_enabled = tab.reverse_stop2_enabled;
    d.reverse_stop2_threshold = tab.reverse_stop2_threshold;
    d.last_trade_ms = tab.last_trade_ms;
    // A tab without trade settings keeps the record's default limits. This must come before the
    // delta limit reason below, which reads the multiplier from the record.
    if (config != nullptr) {
        d.max_pos_value = config->max_pos_value;
        d.delta_limit_multiplier = config->delta_limit_multiplier;
        d.auto_balancer_enabled = config->auto_balancer_enabled;
    }
    // For this and the other reason fields an empty text means that nothing stands in the way.
    d.data_stale_reason = rate_lock_reason(tab.book_a.updated_ms, tab.book_b.updated_ms, now).value_or("");
    d.delta_limit_reason =
        tab_delta_limit_reason(state, side_positions(positions, tab), tab, d.delta_limit_multiplier).value_or("");
    d.oi_a = tab.book_a.open_interest_usdt;
    d.oi_b = tab.book_b.open_interest_usdt;
    // These are the leg's own quantities, without the derivation book_dto makes: a leg that
    // reports only a USDT value has a quantity in book_a but not here.
    d.oi_qty_a = tab.book_a.open_interest_qty;
    d.oi_qty_b = tab.book_b.open_interest_qty;
    d.product_type_a = tab.product_type_a;
    d.product_type_b = tab.product_type_b;
    d.min_order_qty_a = tab.min_order_qty_a;
    d.min_order_qty_b = tab.min_order_qty_b;
    d.min_notional_a = tab.min_notional_a;
    d.min_notional_b = tab.min_notional_b;
    d.effective_min_notional_a_usdt =
        effective_min(a, tab.min_order_qty_a, tab.contract_multiplier_a, tab.min_notional_a, state.usdjpy_rate);
    d.effective_min_notional_b_usdt =
        effective_min(b, tab.min_order_qty_b, tab.contract_multiplier_b, tab.min_notional_b, state.usdjpy_rate);
    d.qty_step_a = tab.qty_step_a;
    d.qty_step_b = tab.qty_step_b;
    d.status_history.reserve(tab.status_history.size());
    for (const StatusEntry& e : tab.status_history) d.status_history.push_back({e.ms, e.text});
    d.symbol_a_valid = tab.symbol_a_valid;
    d.symbol_b_valid = tab.symbol_b_valid;
    d.symbol_a_unreachable = tab.symbol_a_unreachable;
    d.symbol_b_unreachable = tab.symbol_b_unreachable;
    d.page = tab.page;
    d.exchange_type_a = tab.exchange_type_a;
    d.exchange_type_b = tab.exchange_type_b;
    d.memo = tab.memo;
    // Side A goes first, so when both sides are restricted under the same key, A's text is the one
    // shown.
    restriction_reasons(d, state, a);
    restriction_reasons(d, state, b);
    effective_edges(d, tab, a, b);
    d.edge_mark = edge_mark;
    return d;
}

// Only the id, label and exchange are taken from the credentials entry; nothing else in it may
// enter a snapshot that goes to every client. Each lookup that finds nothing leaves its defaults,
// so an account with no data yet is still listed.
AccountBalancesDto account_dto(const EngineState& state, const AccountCredentials& account) {
    AccountBalancesDto d;
    d.account_id = account.id;
    d.label = account.label;
    d.exchange = account.exchange;
    if (auto it = state.balances.find(account.id); it != state.balances.end()) {
        d.balances.reserve(it->second.size());
        for (const BalanceEntry& b : it->second)
            d.balances.push_back({b.currency, b.equity, b.available, b.unrealized_pnl});
    }
    if (auto it = state.positions.find(account.id); it != state.positions.end()) {
        d.positions.reserve(it->second.size());
        for (const PositionEntry& p : it->second)
            d.positions.push_back({p.symbol, p.side, p.size, p.entry_price, p.unrealized_pnl, p.realized_pnl,
                                   p.leverage, p.liquidation_price});
    }
    if (auto it = state.from_ws.find(account.id); it != state.from_ws.end()) {
        d.bal_from_ws = it->second.bal_from_ws;
        d.pos_from_ws = it->second.pos_from_ws;
    }
    if (auto it = state.symbol_leverages.find(account.id); it != state.symbol_leverages.end())
        d.symbol_leverages = it->second;
    if (auto it = state.fetch_errors.find(account.id); it != state.fetch_errors.end())
        d.fetch_error = AccountFetchErrorDto{it->second.text, it->second.ms};
    return d;
}

}  // namespace

// The status is matched exactly, including case. Only SETTLING is described as stopping all
// trading; the others, the catch-all included, say that new entries are refused.
std::string binance_symbol_status_reason(std::string_view side, std::string_view symbol, std::string_view status) {
    if (status == "PRE_SETTLE")
        return fmt::format("⚠ Binance PRE_SETTLE: {} {} — 決済準備中（新規エントリー不可）", side, symbol);
    if (status == "PENDING_TRADING")
        return fmt::format("⚠ Binance PENDING_TRADING: {} {} — 取引開始待ち（新規エントリー不可）", side, symbol);
    if (status == "SETTLING") return fmt::format("⛔ Binance SETTLING: {} {} — 決済処理中（全取引不可）", side, symbol);
    return fmt::format("⚠ Binance {}: {} {} — 取引制限中（新規エントリー不可）", status, side, symbol);
}

// Here the catch-all takes the strict reading, that all trading is stopped; limit_open alone is
// described as limiting just new positions.
std::string bitget_symbol_status_reason(std::string_view side, std::string_view symbol, std::string_view status) {
    if (status == "limit_open") return fmt::format("⚠ Bitget limit_open: {} {} — 新規ポジション制限中", side, symbol);
    if (status == "limit_close")
        return fmt::format("⛔ Bitget limit_close: {} {} — 決済制限中（全取引不可）", side, symbol);
    if (status == "offline") return fmt::format("⛔ Bitget offline: {} {} — 取引停止中（全取引不可）", side, symbol);
    if (status == "listed") return fmt::format("⛔ Bitget listed: {} {} — 上場準備中（全取引不可）", side, symbol);
    if (status == "restrictedAPI")
        return fmt::format("⛔ Bitget restrictedAPI: {} {} — API制限中（全取引不可）", side, symbol);
    return fmt::format("⛔ Bitget {}: {} {} — 取引制限中（全取引不可）", status, side, symbol);
}

// The status is a number kept as text and compared as text. Only "6" still leaves closing open in
// its wording; an unlisted value such as "9" is shown as Status(9) with all trading stopped.
std::string kucoin_symbol_status_reason(std::string_view side, std::string_view symbol, std::string_view status) {
    if (status == "6") return fmt::format("⚠ KuCoin CancelOnly(6): {} {} — 新規エントリー不可", side, symbol);
    if (status == "0") return fmt::format("⛔ KuCoin Init(0): {} {} — 初期化中（全取引不可）", side, symbol);
    if (status == "2") return fmt::format("⛔ KuCoin BeingSettled(2): {} {} — 決済処理中（全取引不可）", side, symbol);
    if (status == "3") return fmt::format("⛔ KuCoin Settled(3): {} {} — 決済完了（全取引不可）", side, symbol);
    if (status == "4") return fmt::format("⛔ KuCoin Paused(4): {} {} — 一時停止中（全取引不可）", side, symbol);
    if (status == "5") return fmt::format("⛔ KuCoin Closed(5): {} {} — 取引終了（全取引不可）", side, symbol);
    return fmt::format("⛔ KuCoin Status({}): {} {} — 取引停止中（全取引不可）", status, side, symbol);
}

// The cache lock is held through the build, so callers arriving together wait for one build and
// then share its text. The returned pointer keeps its text alive after a later build replaces it
// in the cache.
std::shared_ptr<const std::string> state_snapshot_text(AppState& app) {
    StateTextCache& cache = app.state_text;
    std::lock_guard hold(cache.lock);
    const auto now = cache.steady_now();
    // Read before the build: a change marked while it runs leaves the new text out of date.
    const std::uint64_t changes = cache.changes.load(std::memory_order_acquire);
    // A caller that read the clock before waiting for the lock may be behind the last build.
    const auto age = now > cache.built_at ? now - cache.built_at : std::chrono::steady_clock::duration::zero();
    // With a text built at 0 ms under count 7, a call at 60 ms gets it again if the count is still
    // 7; a count of 8, or a call at 100 ms, forces a new build.
    if (cache.text && cache.built_at_change == changes && age < kStateTextMaxAge) return cache.text;
    // The cache fields are written only after this succeeds, so an exception here leaves the
    // previous text and its stamps consistent.
    auto text = std::make_shared<const std::string>(full_state_to_json(build_full_state(app)));
    cache.text = text;
    // The count read before the build is stored, not the current one: if it went from 7 to 8
    // meanwhile, 7 is kept and the next call builds again.
    cache.built_at_change = changes;
    // This is the time before the build, so the time spent building counts towards the text's age.
    cache.built_at = now;
    ++cache.builds;
    return text;
}

// Takes no lock, so it may be called while any of the snapshot's locks are held. A counter needs
// no reset, so a mark cannot be lost to a build that is clearing it.
void mark_state_changed(AppState& app) noexcept {
    app.state_text.changes.fetch_add(1, std::memory_order_acq_rel);
}

// All three guards live until the return, so every tab and account is seen at the same moment.
// Code that takes more than one of these locks must keep this order, or two threads could
// deadlock.
FullStateDto build_full_state(AppState& app) {
    FullStateDto out;
    auto engine = app.engine.state->lock();
    auto configs = app.trade_configs.lock();
    auto marks = app.edge_mark.lock();
    const EngineState& state = *engine;
    // One reading serves all tabs, so their staleness is judged against the same time.
    const std::uint64_t now = now_ms();

    out.tabs.reserve(state.tabs.size());
    // Built once for the whole snapshot and shared by the tabs, under the same engine lock as the
    // positions it is made from.
    const PositionIndex positions(state.positions);
    for (const TabState& tab : state.tabs) {
        const TabTradeConfig* config = find_trade_config(*configs, tab.id);
        std::optional<double> mark;
        // The stored value is itself optional, so a tab not yet in the map and a tab whose mark is
        // absent both end up without one.
        if (auto it = marks->find(tab.id); it != marks->end()) mark = it->second;
        out.tabs.push_back(tab_dto(state, positions, tab, config, mark, now));
    }
    out.accounts.reserve(state.credentials.accounts.size());
    for (const auto& [id, account] : state.credentials.accounts) out.accounts.push_back(account_dto(state, account));
    out.restore_auto_on_restart = state.restore_auto_on_restart;
    out.kucoin_depth_display_count = state.kucoin_depth_display_count;
    out.circuit_breakers.reserve(state.circuit_breakers.size());
    for (const auto& [exchange, breaker] : state.circuit_breakers)
        out.circuit_breakers.push_back({exchange, breaker.is_open, breaker.opened_at_ms, breaker.failure_count()});
    out.usdjpy_rate = state.usdjpy_rate;
    out.usdjpy_updated_ms = state.usdjpy_updated_ms;
    out.usdtwd_rate = state.usdtwd_rate;
    out.usdtwd_updated_ms = state.usdtwd_updated_ms;
    // The guards release edge_mark, trade_configs and the engine lock in that order.
    return out;
}

}  // namespace tolvek
