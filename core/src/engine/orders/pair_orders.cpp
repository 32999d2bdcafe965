#include "engine/orders/pair_orders.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "delisting/registry.hpp"
#include "engine/orders/delta_lim.hpp"
#include "engine/orders/order_locks.hpp"
#include "engine/orders/pair_execution.hpp"
#include "engine/orders/trade_notify.hpp"
#include "engine/tasks/forced_fetch.hpp"
#include "net/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tolvek {
namespace {

constexpr std::string_view kLog = "tolvek_core::engine";

// What the pass under the lock decided.
struct Refused {};  // status set (or nothing to do); nothing starts
struct Execute {
    PairExecutionJob job;
};
struct ForcedFetch {
    std::vector<ForcedFetchTarget> targets;
};
using Decision = std::variant<Refused, Execute, ForcedFetch>;

// Log lines decided under the engine lock, written after it is released.
struct Lines {
    std::vector<log::Deferred> lines;
    void info(std::string text) { lines.push_back({log::Level::info, std::move(text)}); }
    void warn(std::string text) { lines.push_back({log::Level::warn, std::move(text)}); }
    void flush() {
        for (const log::Deferred& line : lines) log::write(kLog, line.level, line.text);
    }
};

std::optional<std::string> grvt_session_of(const EngineState& state, const std::string& account_id) {
    auto it = state.grvt_sessions.find(account_id);
    if (it == state.grvt_sessions.end()) return std::nullopt;
    return it->second;
}

Refused refuse(TabState& tab, std::string_view text) {
    set_status(tab, text);
    return {};
}

Refused refuse_logged(TabState& tab, Lines& lines, std::string text) {
    set_status(tab, text);
    lines.warn(std::move(text));
    return {};
}

struct Args {
    std::uint64_t tab_id;
    OrderDirection direction;
    double max_position_value;
    bool close_only;
    bool is_auto;
    double delta_limit_multiplier;
    bool is_liquidation_avoidance;
};

// How fresh a side's holding is against the tab's last order, as the position check shows it.
struct Fresh {
    std::string text;
    bool fresh = true;
    double held = 0.0;
};

bool opposite(const PositionEntry* pos, bool buys) {
    return pos != nullptr && ((pos->side == "long" && !buys) || (pos->side == "short" && buys));
}

// One decision over one tab, under the engine lock. What the constructor reads from the tab and
// the state is only read; the stages write nothing into the state but the tab's status and its
// position check counters, each at the point where it decides, so a refusal leaves the tab as the
// stages before it left it.
struct OrderContext {
    OrderContext(EngineState& state_in, const Engine& engine_in, const Args& args_in, Lines& lines_in, TabState& tab_in)
        : state(state_in),
          engine(engine_in),
          args(args_in),
          lines(lines_in),
          tab(tab_in),
          now(now_ms()),
          ex_a(side_exchange_id(state, tab.account_id_a)),
          ex_b(side_exchange_id(state, tab.account_id_b)),
          jpy_a(is_jpy_exchange_id(ex_a)),
          jpy_b(is_jpy_exchange_id(ex_b)),
          a_kucoin(is_kucoin_id(ex_a)),
          b_kucoin(is_kucoin_id(ex_b)),
          edge1(args.direction == OrderDirection::a_long_b_short),
          a_buys(edge1),
          b_buys(!edge1),
          price_a(edge1 ? tab.book_a.best_ask_price : tab.book_a.best_bid_price),
          price_b(edge1 ? tab.book_b.best_bid_price : tab.book_b.best_ask_price),
          top_a(edge1 ? tab.book_a.best_ask_size : tab.book_a.best_bid_size),
          top_b(edge1 ? tab.book_b.best_bid_size : tab.book_b.best_ask_size),
          order_size(edge1 ? tab.size1 : tab.size2),
          threshold(edge1 ? tab.threshold1 : tab.threshold2),
          edge_now(price_b <= 0.0 ? 0.0
                                  : (edge1 ? (1.0 - price_a / price_b) * 100.0 : (price_a / price_b - 1.0) * 100.0)),
          side_a{"A", tab.account_id_a, tab.symbol_a, tab.product_type_a},
          side_b{"B", tab.account_id_b, tab.symbol_b, tab.product_type_b},
          pos_a(side_position(state, tab.account_id_a, tab.symbol_a)),
          pos_b(side_position(state, tab.account_id_b, tab.symbol_b)),
          base_a(generic_base_balance(state, tab.account_id_a, tab.symbol_a)),
          base_b(generic_base_balance(state, tab.account_id_b, tab.symbol_b)),
          venue_a(venue_base_balance(state, tab.account_id_a, tab.symbol_a)),
          venue_b(venue_base_balance(state, tab.account_id_b, tab.symbol_b)),
          is_closing(side_a.is_spot() ? !a_buys && base_a != nullptr && base_a->equity > 1e-12
                                      : opposite(pos_a, a_buys)),
          ro_a(args.close_only || opposite(pos_a, a_buys)),
          ro_b(args.close_only || opposite(pos_b, b_buys)),
          margin_mode_b(pos_b != nullptr ? pos_b->margin_mode : std::string("crossed")) {}

    EngineState& state;
    const Engine& engine;
    const Args& args;
    Lines& lines;
    TabState& tab;
    const std::uint64_t now;

    const std::string ex_a;
    const std::string ex_b;
    const bool jpy_a;
    const bool jpy_b;
    const bool a_kucoin;
    const bool b_kucoin;

    // The prices and sizes of the direction: edge 1 buys A at its ask and sells B at its bid.
    const bool edge1;
    const bool a_buys;
    const bool b_buys;
    const double price_a;
    const double price_b;
    const double top_a;
    const double top_b;
    const double order_size;
    const double threshold;
    const double edge_now;

    const CheckedSide side_a;
    const CheckedSide side_b;
    const PositionEntry* const pos_a;
    const PositionEntry* const pos_b;
    const BalanceEntry* const base_a;  // by the generic base asset of the symbol
    const BalanceEntry* const base_b;
    const BalanceEntry* const venue_a;  // by the venue's own base token
    const BalanceEntry* const venue_b;
    const bool is_closing;  // whether side A's order reduces what A holds
    const bool ro_a;        // the legs' reduce-only flags
    const bool ro_b;
    const std::string margin_mode_b;

    // Settled by the stages in turn.
    double qty = 0.0;        // the order quantity; sizing sets it and the spot caps lower it
    double requested = 0.0;  // the quantity before the KuCoin shrink and the top-of-book cap
    bool kucoin_shrunk = false;
    bool size_reduced = false;
    Fresh fresh_a;
    Fresh fresh_b;
};

// A stage gives nothing to let the next one run, or what the pass decided instead of an order.
using Halt = std::optional<Decision>;

Halt order_locks(OrderContext& c) {
    if (auto reason = rate_lock_reason(c.tab.book_a.updated_ms, c.tab.book_b.updated_ms, c.now))
        return refuse(c.tab, *reason);
    if (c.jpy_a || c.jpy_b) {
        if (auto reason = usdjpy_lock_reason(c.state.usdjpy_rate, c.state.usdjpy_updated_ms, c.now))
            return refuse(c.tab, *reason);
    }
    if (auto reason = circuit_breaker_reason(c.state, c.ex_a, c.ex_b)) return refuse(c.tab, *reason);
    return std::nullopt;
}

// The largest quantity up to `qty` whose edge through a KuCoin side's depth still reaches the
// threshold; `qty` itself when it does.
double kucoin_depth_quantity(const OrderContext& c, double qty) {
    const auto edge_at = [&](double q) {
        return depth_edge_at_qty(c.args.direction, c.tab.book_a, c.tab.book_b, c.a_kucoin, c.b_kucoin, q);
    };
    if (edge_at(qty) >= c.threshold) return qty;
    double lo = 0.0;
    double hi = qty;
    for (int round = 0; round < 50; ++round) {
        const double mid = (lo + hi) * 0.5;
        if (edge_at(mid) >= c.threshold) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The order size at A's price on the larger step, shrunk to a KuCoin side's depth and capped to
// the top of book of every side that is not KuCoin. Sizing never refuses.
Halt size_order(OrderContext& c) {
    const TabState& tab = c.tab;
    double qty = c.price_a > 0.0 ? c.order_size / c.price_a : 0.0;
    const double step = std::max(tab.qty_step_a, tab.qty_step_b);
    if (step > 0.0) qty = round_to_step(qty, step, false);
    c.requested = qty;

    if ((c.a_kucoin || c.b_kucoin) && c.edge_now >= c.threshold && qty > 0.0 && std::isfinite(c.threshold)) {
        const double adjusted = kucoin_depth_quantity(c, qty);
        if (c.requested > adjusted + 1e-12) {
            c.lines.info(fmt::format("KuCoin depth slippage: requested={} -> adjusted={} (edge>={}%)",
                                     plain_decimal(c.requested), plain_decimal(adjusted), plain_decimal(c.threshold)));
            qty = std::max(adjusted, 0.0);
            c.kucoin_shrunk = true;
        }
    }

    std::optional<double> cap;
    if (!c.a_kucoin && !c.b_kucoin) {
        cap = std::min(c.top_a, c.top_b);
    } else if (c.a_kucoin && !c.b_kucoin) {
        cap = c.top_b;
    } else if (!c.a_kucoin && c.b_kucoin) {
        cap = c.top_a;
    }
    bool capped = false;
    if (cap && qty > *cap) {
        qty = *cap;
        capped = true;
    }
    c.qty = qty;
    c.size_reduced = c.kucoin_shrunk || capped;
    return std::nullopt;
}

// A side's minimum quantity: its minimum order quantity, or its minimum notional (a yen side's in
// USD) at the side's price when that is larger.
double minimum_of(const EngineState& state, double min_qty, double min_notional, bool jpy, double price) {
    double notional = min_notional;
    if (jpy && state.usdjpy_rate > 0.0) notional /= state.usdjpy_rate;
    if (price > 0.0 && notional > 0.0) return std::max(min_qty, notional / price);
    return std::max(min_qty, 0.0);
}

Halt side_minimum(OrderContext& c, std::string_view label, double minimum, double min_qty, double min_notional) {
    if (!(minimum > 0.0 && minimum > c.qty)) return std::nullopt;
    if (c.kucoin_shrunk)
        return refuse(c.tab, fmt::format("発注中止(KuCoin板薄): shrink後{}={:.6f} < 最小{:.6f} "
                                         "(Edge>={:.3f}%維持で取れる最大サイズが最小注文量未満)",
                                         label, c.qty, minimum, c.threshold));
    return refuse(c.tab, fmt::format("発注中止(MinSize): {}={:.6f} < 最小{:.6f} (qty={}, notional={})", label, c.qty,
                                     minimum, plain_decimal(min_qty), plain_decimal(min_notional)));
}

// Side A's minimum, then B's; without either, the 5 USDT floor at the higher price.
Halt minimum_sizes(OrderContext& c) {
    const TabState& tab = c.tab;
    const double minimum_a = minimum_of(c.state, tab.min_order_qty_a, tab.min_notional_a, c.jpy_a, c.price_a);
    const double minimum_b = minimum_of(c.state, tab.min_order_qty_b, tab.min_notional_b, c.jpy_b, c.price_b);
    if (Halt halt = side_minimum(c, "A", minimum_a, tab.min_order_qty_a, tab.min_notional_a)) return halt;
    if (Halt halt = side_minimum(c, "B", minimum_b, tab.min_order_qty_b, tab.min_notional_b)) return halt;
    if (minimum_a == 0.0 && minimum_b == 0.0) {
        const double p = std::max(c.price_a, c.price_b);
        if (c.qty * p < 5.0)
            return refuse(c.tab, fmt::format("発注中止: {:.4f}×{:.4f}={:.2f} USDT < 5", c.qty, p, c.qty * p));
    }
    return std::nullopt;
}

// Side A's held value plus the order's against the maximum position value (in yen on the trade
// page); a closing order is never held back. An earlier PV refusal keeps its text.
Halt position_value(OrderContext& c) {
    if (!(c.args.max_position_value > 0.0) || c.is_closing) return std::nullopt;
    const TabState& tab = c.tab;
    const double mid_a = (tab.book_a.best_ask_price + tab.book_a.best_bid_price) * 0.5;
    const double held = c.side_a.is_spot() ? (c.base_a ? c.base_a->equity : 0.0) : (c.pos_a ? c.pos_a->size : 0.0);
    double held_value = held * mid_a;
    double order_value = mid_a * c.qty;
    double total = held_value + order_value;
    std::string_view unit = "USDT";
    if (tab.page == "trade" && c.state.usdjpy_rate > 0.0) {
        held_value *= c.state.usdjpy_rate;
        order_value *= c.state.usdjpy_rate;
        total *= c.state.usdjpy_rate;
        unit = "JPY";
    }
    if (!(total > c.args.max_position_value)) return std::nullopt;
    if (!c.tab.status.starts_with("発注中止: PV"))
        set_status(c.tab, fmt::format("発注中止: PV {:.0f}+{:.0f}={:.0f} > MaxPV {:.0f} {}", held_value, order_value,
                                      total, c.args.max_position_value, unit));
    return Refused{};
}

// The liquidation distance of a position the order adds to.
std::optional<std::string> liquidation_reason(std::string_view label, const PositionEntry* pos, bool buys,
                                              const LegBook& book) {
    if (pos == nullptr) return std::nullopt;
    const bool adds = (pos->side == "long" && buys) || (pos->side == "short" && !buys);
    const double liq = pos->liquidation_price;
    const double mid = (book.best_ask_price + book.best_bid_price) * 0.5;
    if (!adds || !(liq > 0.0) || !(mid > 0.0)) return std::nullopt;
    if (pos->side == "long" && liq > mid / 3.0)
        return fmt::format("発注中止(清算リスク): {} Long Liq {} > 価格の1/3 ({})", label, format_adaptive(liq),
                           format_adaptive(mid / 3.0));
    if (pos->side == "short" && liq < mid * 3.0)
        return fmt::format("発注中止(清算リスク): {} Short Liq {} < 価格の3倍 ({})", label, format_adaptive(liq),
                           format_adaptive(mid * 3.0));
    return std::nullopt;
}

Halt liquidation_distance(OrderContext& c) {
    if (auto reason = liquidation_reason("A", c.pos_a, c.a_buys, c.tab.book_a)) return refuse(c.tab, *reason);
    if (auto reason = liquidation_reason("B", c.pos_b, c.b_buys, c.tab.book_b)) return refuse(c.tab, *reason);
    return std::nullopt;
}

double available_of(const EngineState& state, const std::string& account_id, std::string_view asset) {
    auto list = state.balances.find(account_id);
    if (list == state.balances.end()) return 0.0;
    const std::string wanted = to_upper_unicode(asset);
    for (const BalanceEntry& b : list->second)
        if (to_upper_unicode(b.currency) == wanted) return b.available;
    return 0.0;
}

// What a spot side spends: the quote currency for a buy at its price, the base asset for a sell.
std::optional<std::string> spot_shortfall(const OrderContext& c, const CheckedSide& side, bool buys, double price) {
    const std::string asset = buys ? std::string(notify_quote_currency(side.symbol)) : symbol_base_asset(side.symbol);
    const double required = buys ? c.qty * price : c.qty;
    const double available = available_of(c.state, side.account_id, asset);
    if (!(required > available)) return std::nullopt;
    return fmt::format("発注中止(残高不足): {} {} avail={:.4f} < 必要{:.4f}", side.label, asset, available, required);
}

// A spot side that does not sell off what it holds must have what it spends.
Halt spot_balances(OrderContext& c) {
    if (c.side_a.is_spot() && !c.is_closing) {
        if (auto reason = spot_shortfall(c, c.side_a, c.a_buys, c.price_a)) return refuse(c.tab, *reason);
    }
    if (c.side_b.is_spot() && !(!c.b_buys && c.base_b != nullptr && c.base_b->equity > 1e-12)) {
        if (auto reason = spot_shortfall(c, c.side_b, c.b_buys, c.price_b)) return refuse(c.tab, *reason);
    }
    return std::nullopt;
}

// A close-only order needs something to close on both sides; otherwise the balancer takes over.
Halt close_only_hand_off(OrderContext& c) {
    if (!c.args.close_only) return std::nullopt;
    const auto has = [](const CheckedSide& side, const BalanceEntry* venue_balance, const PositionEntry* pos) {
        if (side.is_spot()) return venue_balance != nullptr && venue_balance->equity > 1e-12;
        return pos != nullptr && pos->size > 1e-12;
    };
    const bool has_a = has(c.side_a, c.venue_a, c.pos_a);
    const bool has_b = has(c.side_b, c.venue_b, c.pos_b);
    if (has_a && has_b) return std::nullopt;
    std::string text = fmt::format("発注中止(決済注文): A={} B={} — バランサーに委譲", has_a ? "あり" : "なし",
                                   has_b ? "あり" : "なし");
    c.lines.info(text);
    return refuse(c.tab, text);
}

Fresh freshness(const TabState& tab, const CheckedSide& side, const BalanceEntry* venue_balance,
                const PositionEntry* pos) {
    if (side.is_spot()) {
        const double held = venue_balance ? venue_balance->equity : 0.0;
        return {fmt::format("bal={:.4f}(Spot)", held), true, held};
    }
    if (pos == nullptr) return {"なし", true, 0.0};
    if (pos->updated_ms > tab.last_order_ms) return {fmt::format("pos={:.4f}(更新済)", pos->size), true, pos->size};
    return {fmt::format("pos={:.4f}(未更新)", pos->size), false, pos->size};
}

// The forced REST fetch of every stale side that is not spot and whose account names a venue.
ForcedFetch forced_fetch_of(const OrderContext& c) {
    ForcedFetch fetch;
    const auto add_target = [&](const CheckedSide& side, const Fresh& f) {
        if (side.is_spot() || f.fresh) return;
        const AccountCredentials* account = side_account(c.state, side.account_id);
        if (account == nullptr) return;
        const std::optional<ExchangeType> venue = ExchangeType::from_id(account->exchange);
        if (!venue) return;
        fetch.targets.push_back({side.account_id, *account, *venue, grvt_session_of(c.state, side.account_id)});
    };
    add_target(c.side_a, c.fresh_a);
    add_target(c.side_b, c.fresh_b);
    return fetch;
}

// The positions must have been updated since the last order: the check's text becomes the status,
// a stale one aborts, and after enough stale checks in a row the positions are fetched by REST
// while the tab waits.
Halt position_freshness(OrderContext& c) {
    TabState& tab = c.tab;
    c.fresh_a = freshness(tab, c.side_a, c.venue_a, c.pos_a);
    c.fresh_b = freshness(tab, c.side_b, c.venue_b, c.pos_b);
    const std::string pos_check = fmt::format("PosCheck: A={}{} B={}{}", c.fresh_a.text, c.ro_a ? " RO" : "",
                                              c.fresh_b.text, c.ro_b ? " RO" : "");
    if (tab.status != pos_check) {
        c.lines.info(pos_check);
        set_status(tab, pos_check);
    }
    if (tab.pos_check_pending)
        return refuse(tab, fmt::format("PosCheck: 強制REST fetch完了待ち — A={} B={}", c.fresh_a.text, c.fresh_b.text));
    if (tab.last_order_ms == 0 || (c.fresh_a.fresh && c.fresh_b.fresh)) {
        tab.pos_check_misses = 0;
        return std::nullopt;
    }
    tab.pos_check_misses += 1;
    const std::uint32_t count = tab.pos_check_misses;
    if (count < kPosCheckForcedFetchMisses)
        return refuse_logged(tab, c.lines, fmt::format("発注中止(PosCheck): {} ({}/10)", pos_check, count));
    tab.pos_check_misses = 0;
    tab.pos_check_pending = true;
    std::string text = fmt::format("PosCheck: 未更新{}回連続 — 強制REST fetch実行", count);
    set_status(tab, text);
    c.lines.warn(std::move(text));
    ForcedFetch fetch = forced_fetch_of(c);
    if (fetch.targets.empty()) tab.pos_check_pending = false;
    return fetch;
}

Halt delta_limit(OrderContext& c) {
    if (!(c.args.delta_limit_multiplier > 0.0)) return std::nullopt;
    if (auto reason = tab_delta_limit_reason(c.state, c.tab, c.args.delta_limit_multiplier))
        return refuse_logged(c.tab, c.lines, fmt::format("発注中止(DeltaLim): {}", *reason));
    return std::nullopt;
}

// One check over side A, then side B when A passes.
template <class Check>
std::optional<std::string> both_sides(const OrderContext& c, Check&& check) {
    if (auto reason = check(c.side_a, c.a_buys, c.ro_a)) return reason;
    return check(c.side_b, c.b_buys, c.ro_b);
}

// The announced delistings of every source with entries, then Hyperliquid's delisted coins.
std::optional<std::string> delisting_reason(const OrderContext& c) {
    const EngineState& state = c.state;
    for (const DelistingSource& source : DELISTING_SOURCES) {
        auto entries = state.pending_delistings.find(std::string(source.key));
        if (entries == state.pending_delistings.end() || entries->second.empty()) continue;
        if (auto r = both_sides(
                c, [&](const CheckedSide& s, bool, bool) { return check_delisting_schedule(state, s, source); }))
            return r;
    }
    if (state.hyperliquid_delisted.empty()) return std::nullopt;
    return both_sides(c, [&](const CheckedSide& s, bool, bool) { return check_hyperliquid_delisted(state, s); });
}

// The venue restrictions, each over side A before side B; the first found aborts.
std::optional<std::string> venue_restriction_reason(const OrderContext& c) {
    const EngineState& state = c.state;
    const bool closing = c.is_closing;
    if (!closing) {
        if (auto r = both_sides(c, [&](const CheckedSide& s, bool, bool) { return check_oi_cap(state, s); })) return r;
        if (auto r = both_sides(c, [&](const CheckedSide& s, bool, bool) { return check_prelaunch(state, s); }))
            return r;
        if (auto r = both_sides(c, [&](const CheckedSide& s, bool, bool) { return check_percent_price(state, s); }))
            return r;
    }
    if (auto r = both_sides(c, [&](const CheckedSide& s, bool, bool) { return check_price_limit(state, s); })) return r;
    if (auto r =
            both_sides(c, [&](const CheckedSide& s, bool, bool) { return check_binance_status(state, s, closing); }))
        return r;
    if (auto r = both_sides(c, [&](const CheckedSide& s, bool buys, bool ro) {
            return check_position_risk_control(state, s, buys, ro);
        }))
        return r;
    if (auto r =
            both_sides(c, [&](const CheckedSide& s, bool, bool) { return check_bitget_status(state, s, closing); }))
        return r;
    if (auto r =
            both_sides(c, [&](const CheckedSide& s, bool, bool) { return check_kucoin_status(state, s, closing); }))
        return r;
    if (state.block_announced_delisting && !closing) return delisting_reason(c);
    return std::nullopt;
}

Halt venue_restrictions(OrderContext& c) {
    if (auto r = venue_restriction_reason(c)) return refuse_logged(c.tab, c.lines, *r);
    return std::nullopt;
}

// The margin of each side that is not spot and adds to its position; close-only and liquidation
// avoidance orders skip it.
Halt margin(OrderContext& c) {
    if (c.args.close_only || c.args.is_liquidation_avoidance) return std::nullopt;
    if (!c.side_a.is_spot() && !c.ro_a) {
        if (auto r = check_margin_balance(c.state, c.side_a, c.qty, c.price_a))
            return refuse_logged(c.tab, c.lines, *r);
    }
    if (!c.side_b.is_spot() && !c.ro_b) {
        if (auto r = check_margin_balance(c.state, c.side_b, c.qty, c.price_b))
            return refuse_logged(c.tab, c.lines, *r);
    }
    return std::nullopt;
}

// Spot sells capped to the holding; side B is capped from A's result.
Halt spot_caps(OrderContext& c) {
    const auto cap_side = [&](const CheckedSide& side, bool buys) -> std::optional<std::string> {
        SpotCap spot_cap = cap_spot_sell_to_balance(c.state, side, buys, c.qty);
        if (spot_cap.quantity < 1e-12) return spot_cap.text.value_or(std::string());
        if (spot_cap.text) c.lines.info(*spot_cap.text);
        c.qty = spot_cap.quantity;
        return std::nullopt;
    };
    if (auto r = cap_side(c.side_a, c.a_buys)) return refuse_logged(c.tab, c.lines, *r);
    if (auto r = cap_side(c.side_b, c.b_buys)) return refuse_logged(c.tab, c.lines, *r);
    return std::nullopt;
}

// The larger minimum order quantity against the quantity after the spot caps.
Halt final_minimum(OrderContext& c) {
    const double minimum = std::max(c.tab.min_order_qty_a, c.tab.min_order_qty_b);
    if (!(minimum > 0.0 && minimum > c.qty)) return std::nullopt;
    if (c.kucoin_shrunk)
        return refuse(c.tab, fmt::format("発注中止(KuCoin板薄): shrink後{:.6f} < 最小{:.6f} (Spot残高反映後 / "
                                         "Edge>={:.3f}%維持で取れる最大サイズが最小注文量未満)",
                                         c.qty, minimum, c.threshold));
    if (c.size_reduced)
        return refuse(
            c.tab, fmt::format("発注中止(MinSize): 調整後{:.6f} < 最小{:.6f} (SpotBalanceキャップ後)", c.qty, minimum));
    return refuse(c.tab, fmt::format("発注中止(MinSize): {:.6f} < 最小{:.6f} (SpotBalanceキャップ後)", c.qty, minimum));
}

LegRequest leg_of(const EngineState& state, const CheckedSide& side, bool ro, double held, double qty_step) {
    LegRequest leg;
    leg.account = account_or_default(state, side.account_id);
    leg.exchange = ExchangeType::from_id(leg.account.exchange);
    leg.product_type = std::string(side.product_type);
    leg.symbol = std::string(side.symbol);
    leg.grvt_session = grvt_session_of(state, side.account_id).value_or(std::string());
    leg.reduce_only = ro;
    leg.position_size = held;
    leg.qty_step = qty_step;
    return leg;
}

// The tab is placing from here until its execution releases it.
Execute commit(OrderContext& c) {
    TabState& tab = c.tab;
    const EngineState& state = c.state;
    tab.is_placing = true;
    tab.last_order_ms = c.now;
    set_status(tab, c.size_reduced
                        ? fmt::format("発注中... (サイズ {} → {:.4f} に縮小)", plain_decimal(c.requested), c.qty)
                        : std::string("発注中..."));

    Execute execute;
    PairExecutionJob& job = execute.job;
    job.tab_id = tab.id;
    job.tab_name = tab.token;
    job.alert_webhook = state.error_webhook_url.empty() ? state.webhook_url : state.error_webhook_url;
    job.leg_a = leg_of(state, c.side_a, c.ro_a, c.fresh_a.held, tab.qty_step_a);
    job.leg_b = leg_of(state, c.side_b, c.ro_b, c.fresh_b.held, tab.qty_step_b);
    job.margin_mode_b = c.margin_mode_b;
    job.order_size = c.qty;
    job.direction = !c.edge1;
    job.order_price_a = c.price_a;
    job.order_price_b = c.price_b;
    job.usdjpy_at_order = state.usdjpy_rate;
    job.is_auto = c.args.is_auto;
    job.is_liquidation_avoidance = c.args.is_liquidation_avoidance;
    job.state = c.engine.state;
    job.trade_db = c.engine.trade_db;
    return execute;
}

// The stages in the order their refusals take precedence; each sees what the ones before settled.
constexpr Halt (*const kStages[])(OrderContext&) = {
    order_locks,   size_order,          minimum_sizes,      position_value, liquidation_distance,
    spot_balances, close_only_hand_off, position_freshness, delta_limit,    venue_restrictions,
    margin,        spot_caps,           final_minimum,
};

Decision decide(EngineState& state, const Engine& engine, const Args& args, Lines& lines) {
    TabState* found = state.find_tab(args.tab_id);
    if (found == nullptr || found->is_placing) return Refused{};
    OrderContext c(state, engine, args, lines, *found);
    for (const auto stage : kStages)
        if (Halt halt = stage(c)) return std::move(*halt);
    return commit(c);
}

// Raises what std::thread raises when the operating system refuses a thread, for the tests' hook.
void refuse_when_asked() {
    if (pair_order_settings().refuse_thread_start)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// The tab must not stay placing or waiting when its thread cannot be started.
void report_thread_failure(const Engine& engine, std::uint64_t tab_id, bool fetch, const std::exception& e) {
    std::string text = fmt::format("発注中止: スレッド起動失敗 — {}", e.what());
    {
        auto guard = engine.state->lock();
        if (TabState* tab = guard->find_tab(tab_id)) {
            if (fetch) {
                tab->pos_check_pending = false;
            } else {
                tab->is_placing = false;
            }
            set_status(*tab, text);
        }
    }
    log::error(kLog, "{}", text);
}

}  // namespace

void place_pair_order(const Engine& engine, std::uint64_t tab_id, OrderDirection direction, double max_position_value,
                      bool close_only, bool is_auto, double delta_limit_multiplier, bool is_liquidation_avoidance) {
    const Args args{
        tab_id, direction, max_position_value, close_only, is_auto, delta_limit_multiplier, is_liquidation_avoidance};
    Lines lines;
    Decision decision;
    {
        auto guard = engine.state->lock();
        decision = decide(*guard, engine, args, lines);
    }
    lines.flush();

    if (auto* execute = std::get_if<Execute>(&decision)) {
        try {
            refuse_when_asked();
            net::order_workers().run([job = std::move(execute->job)](boost::asio::io_context& context) mutable {
                run_pair_execution_thread(context, std::move(job));
            });
        } catch (const std::exception& e) {
            report_thread_failure(engine, tab_id, false, e);
        }
    } else if (auto* fetch = std::get_if<ForcedFetch>(&decision)) {
        if (fetch->targets.empty()) return;
        try {
            refuse_when_asked();
            net::order_workers().run([runtime = engine.runtime, state = engine.state, tab_id,
                                      targets = std::move(fetch->targets)](boost::asio::io_context&) mutable {
                run_forced_position_fetch(std::move(runtime), std::move(state), tab_id, std::move(targets));
            });
        } catch (const std::exception& e) {
            report_thread_failure(engine, tab_id, true, e);
        }
    }
}

}  // namespace tolvek
