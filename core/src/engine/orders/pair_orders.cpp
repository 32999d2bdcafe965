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

Decision decide(EngineState& state, const Engine& engine, const Args& args, Lines& lines) {
    TabState* found = state.find_tab(args.tab_id);
    if (found == nullptr || found->is_placing) return Refused{};
    TabState& tab = *found;
    const std::uint64_t now = now_ms();

    if (auto reason = rate_lock_reason(tab.book_a.updated_ms, tab.book_b.updated_ms, now)) return refuse(tab, *reason);
    const std::string ex_a(side_exchange_id(state, tab.account_id_a));
    const std::string ex_b(side_exchange_id(state, tab.account_id_b));
    const bool jpy_a = is_jpy_exchange_id(ex_a);
    const bool jpy_b = is_jpy_exchange_id(ex_b);
    if (jpy_a || jpy_b) {
        if (auto reason = usdjpy_lock_reason(state.usdjpy_rate, state.usdjpy_updated_ms, now))
            return refuse(tab, *reason);
    }
    if (auto reason = circuit_breaker_reason(state, ex_a, ex_b)) return refuse(tab, *reason);

    const bool edge1 = args.direction == OrderDirection::a_long_b_short;
    const bool a_buys = edge1;
    const bool b_buys = !edge1;
    const double price_a = edge1 ? tab.book_a.best_ask_price : tab.book_a.best_bid_price;
    const double price_b = edge1 ? tab.book_b.best_bid_price : tab.book_b.best_ask_price;
    const double top_a = edge1 ? tab.book_a.best_ask_size : tab.book_a.best_bid_size;
    const double top_b = edge1 ? tab.book_b.best_bid_size : tab.book_b.best_ask_size;
    const double order_size = edge1 ? tab.size1 : tab.size2;
    const double threshold = edge1 ? tab.threshold1 : tab.threshold2;
    const double edge_now =
        price_b <= 0.0 ? 0.0 : (edge1 ? (1.0 - price_a / price_b) * 100.0 : (price_a / price_b - 1.0) * 100.0);

    // Sizing.
    double qty = price_a > 0.0 ? order_size / price_a : 0.0;
    const double step = std::max(tab.qty_step_a, tab.qty_step_b);
    if (step > 0.0) qty = round_to_step(qty, step, false);
    const double requested = qty;

    const bool a_kucoin = is_kucoin_id(ex_a);
    const bool b_kucoin = is_kucoin_id(ex_b);
    bool kucoin_shrunk = false;
    if ((a_kucoin || b_kucoin) && edge_now >= threshold && qty > 0.0 && std::isfinite(threshold)) {
        const auto edge_at = [&](double q) {
            return depth_edge_at_qty(args.direction, tab.book_a, tab.book_b, a_kucoin, b_kucoin, q);
        };
        if (edge_at(qty) < threshold) {
            double lo = 0.0;
            double hi = qty;
            for (int round = 0; round < 50; ++round) {
                const double mid = (lo + hi) * 0.5;
                if (edge_at(mid) >= threshold) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            const double adjusted = lo;
            if (requested > adjusted + 1e-12) {
                lines.info(fmt::format("KuCoin depth slippage: requested={} -> adjusted={} (edge>={}%)",
                                       plain_decimal(requested), plain_decimal(adjusted), plain_decimal(threshold)));
                qty = std::max(adjusted, 0.0);
                kucoin_shrunk = true;
            }
        }
    }

    std::optional<double> cap;
    if (!a_kucoin && !b_kucoin) {
        cap = std::min(top_a, top_b);
    } else if (a_kucoin && !b_kucoin) {
        cap = top_b;
    } else if (!a_kucoin && b_kucoin) {
        cap = top_a;
    }
    bool capped = false;
    if (cap && qty > *cap) {
        qty = *cap;
        capped = true;
    }
    const bool size_reduced = kucoin_shrunk || capped;

    // Minimum sizes.
    const auto minimum_of = [&](double min_qty, double min_notional, bool jpy, double price) {
        double notional = min_notional;
        if (jpy && state.usdjpy_rate > 0.0) notional /= state.usdjpy_rate;
        if (price > 0.0 && notional > 0.0) return std::max(min_qty, notional / price);
        return std::max(min_qty, 0.0);
    };
    const double minimum_a = minimum_of(tab.min_order_qty_a, tab.min_notional_a, jpy_a, price_a);
    const double minimum_b = minimum_of(tab.min_order_qty_b, tab.min_notional_b, jpy_b, price_b);
    if (minimum_a > 0.0 && minimum_a > qty) {
        if (kucoin_shrunk)
            return refuse(tab, fmt::format("発注中止(KuCoin板薄): shrink後A={:.6f} < 最小{:.6f} "
                                           "(Edge>={:.3f}%維持で取れる最大サイズが最小注文量未満)",
                                           qty, minimum_a, threshold));
        return refuse(tab, fmt::format("発注中止(MinSize): A={:.6f} < 最小{:.6f} (qty={}, notional={})", qty, minimum_a,
                                       plain_decimal(tab.min_order_qty_a), plain_decimal(tab.min_notional_a)));
    }
    if (minimum_b > 0.0 && minimum_b > qty) {
        if (kucoin_shrunk)
            return refuse(tab, fmt::format("発注中止(KuCoin板薄): shrink後B={:.6f} < 最小{:.6f} "
                                           "(Edge>={:.3f}%維持で取れる最大サイズが最小注文量未満)",
                                           qty, minimum_b, threshold));
        return refuse(tab, fmt::format("発注中止(MinSize): B={:.6f} < 最小{:.6f} (qty={}, notional={})", qty, minimum_b,
                                       plain_decimal(tab.min_order_qty_b), plain_decimal(tab.min_notional_b)));
    }
    if (minimum_a == 0.0 && minimum_b == 0.0) {
        const double p = std::max(price_a, price_b);
        if (qty * p < 5.0) return refuse(tab, fmt::format("発注中止: {:.4f}×{:.4f}={:.2f} USDT < 5", qty, p, qty * p));
    }

    const CheckedSide side_a{"A", tab.account_id_a, tab.symbol_a, tab.product_type_a};
    const CheckedSide side_b{"B", tab.account_id_b, tab.symbol_b, tab.product_type_b};
    const PositionEntry* pos_a = side_position(state, tab.account_id_a, tab.symbol_a);
    const PositionEntry* pos_b = side_position(state, tab.account_id_b, tab.symbol_b);
    const BalanceEntry* base_a = generic_base_balance(state, tab.account_id_a, tab.symbol_a);
    const BalanceEntry* base_b = generic_base_balance(state, tab.account_id_b, tab.symbol_b);

    // Whether side A's order reduces what A holds.
    bool is_closing = false;
    if (side_a.is_spot()) {
        is_closing = !a_buys && base_a != nullptr && base_a->equity > 1e-12;
    } else if (pos_a != nullptr) {
        is_closing = (pos_a->side == "long" && !a_buys) || (pos_a->side == "short" && a_buys);
    }

    // Maximum position value.
    if (args.max_position_value > 0.0 && !is_closing) {
        const double mid_a = (tab.book_a.best_ask_price + tab.book_a.best_bid_price) * 0.5;
        const double held = side_a.is_spot() ? (base_a ? base_a->equity : 0.0) : (pos_a ? pos_a->size : 0.0);
        double held_value = held * mid_a;
        double order_value = mid_a * qty;
        double total = held_value + order_value;
        std::string_view unit = "USDT";
        if (tab.page == "trade" && state.usdjpy_rate > 0.0) {
            held_value *= state.usdjpy_rate;
            order_value *= state.usdjpy_rate;
            total *= state.usdjpy_rate;
            unit = "JPY";
        }
        if (total > args.max_position_value) {
            if (!tab.status.starts_with("発注中止: PV"))
                set_status(tab, fmt::format("発注中止: PV {:.0f}+{:.0f}={:.0f} > MaxPV {:.0f} {}", held_value,
                                            order_value, total, args.max_position_value, unit));
            return Refused{};
        }
    }

    // Liquidation distance of a position the order adds to.
    const auto liquidation_reason = [](std::string_view label, const PositionEntry* pos, bool buys,
                                       const LegBook& book) -> std::optional<std::string> {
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
    };
    if (auto reason = liquidation_reason("A", pos_a, a_buys, tab.book_a)) return refuse(tab, *reason);
    if (auto reason = liquidation_reason("B", pos_b, b_buys, tab.book_b)) return refuse(tab, *reason);

    // Spot balances.
    const auto available_of = [&](const std::string& account_id, std::string_view asset) {
        auto list = state.balances.find(account_id);
        if (list == state.balances.end()) return 0.0;
        const std::string wanted = to_upper_unicode(asset);
        for (const BalanceEntry& b : list->second)
            if (to_upper_unicode(b.currency) == wanted) return b.available;
        return 0.0;
    };
    const auto spot_shortfall = [&](const CheckedSide& side, bool buys, double price) -> std::optional<std::string> {
        const std::string asset =
            buys ? std::string(notify_quote_currency(side.symbol)) : symbol_base_asset(side.symbol);
        const double required = buys ? qty * price : qty;
        const double available = available_of(side.account_id, asset);
        if (!(required > available)) return std::nullopt;
        return fmt::format("発注中止(残高不足): {} {} avail={:.4f} < 必要{:.4f}", side.label, asset, available,
                           required);
    };
    if (side_a.is_spot() && !is_closing) {
        if (auto reason = spot_shortfall(side_a, a_buys, price_a)) return refuse(tab, *reason);
    }
    if (side_b.is_spot() && !(!b_buys && base_b != nullptr && base_b->equity > 1e-12)) {
        if (auto reason = spot_shortfall(side_b, b_buys, price_b)) return refuse(tab, *reason);
    }

    // Leg flags and the close-only hand-off.
    const auto opposite = [](const PositionEntry* pos, bool buys) {
        return pos != nullptr && ((pos->side == "long" && !buys) || (pos->side == "short" && buys));
    };
    const bool ro_a = args.close_only || opposite(pos_a, a_buys);
    const bool ro_b = args.close_only || opposite(pos_b, b_buys);
    const std::string margin_mode_b = pos_b != nullptr ? pos_b->margin_mode : std::string("crossed");
    const BalanceEntry* venue_a = venue_base_balance(state, tab.account_id_a, tab.symbol_a);
    const BalanceEntry* venue_b = venue_base_balance(state, tab.account_id_b, tab.symbol_b);
    if (args.close_only) {
        const auto has = [](const CheckedSide& side, const BalanceEntry* venue_balance, const PositionEntry* pos) {
            if (side.is_spot()) return venue_balance != nullptr && venue_balance->equity > 1e-12;
            return pos != nullptr && pos->size > 1e-12;
        };
        const bool has_a = has(side_a, venue_a, pos_a);
        const bool has_b = has(side_b, venue_b, pos_b);
        if (!has_a || !has_b) {
            std::string text = fmt::format("発注中止(決済注文): A={} B={} — バランサーに委譲", has_a ? "あり" : "なし",
                                           has_b ? "あり" : "なし");
            lines.info(text);
            return refuse(tab, text);
        }
    }

    // Position freshness against the last order.
    struct Fresh {
        std::string text;
        bool fresh = true;
        double held = 0.0;
    };
    const auto freshness = [&](const CheckedSide& side, const BalanceEntry* venue_balance,
                               const PositionEntry* pos) -> Fresh {
        if (side.is_spot()) {
            const double held = venue_balance ? venue_balance->equity : 0.0;
            return {fmt::format("bal={:.4f}(Spot)", held), true, held};
        }
        if (pos == nullptr) return {"なし", true, 0.0};
        if (pos->updated_ms > tab.last_order_ms) return {fmt::format("pos={:.4f}(更新済)", pos->size), true, pos->size};
        return {fmt::format("pos={:.4f}(未更新)", pos->size), false, pos->size};
    };
    const Fresh fresh_a = freshness(side_a, venue_a, pos_a);
    const Fresh fresh_b = freshness(side_b, venue_b, pos_b);
    const std::string pos_check =
        fmt::format("PosCheck: A={}{} B={}{}", fresh_a.text, ro_a ? " RO" : "", fresh_b.text, ro_b ? " RO" : "");
    if (tab.status != pos_check) {
        lines.info(pos_check);
        set_status(tab, pos_check);
    }
    if (tab.pos_check_pending)
        return refuse(tab, fmt::format("PosCheck: 強制REST fetch完了待ち — A={} B={}", fresh_a.text, fresh_b.text));
    if (tab.last_order_ms == 0 || (fresh_a.fresh && fresh_b.fresh)) {
        tab.pos_check_misses = 0;
    } else {
        tab.pos_check_misses += 1;
        const std::uint32_t count = tab.pos_check_misses;
        if (count < kPosCheckForcedFetchMisses)
            return refuse_logged(tab, lines, fmt::format("発注中止(PosCheck): {} ({}/10)", pos_check, count));
        tab.pos_check_misses = 0;
        tab.pos_check_pending = true;
        std::string text = fmt::format("PosCheck: 未更新{}回連続 — 強制REST fetch実行", count);
        set_status(tab, text);
        lines.warn(std::move(text));
        ForcedFetch fetch;
        const auto add_target = [&](const CheckedSide& side, const Fresh& f) {
            if (side.is_spot() || f.fresh) return;
            const AccountCredentials* account = side_account(state, side.account_id);
            if (account == nullptr) return;
            const std::optional<ExchangeType> venue = ExchangeType::from_id(account->exchange);
            if (!venue) return;
            fetch.targets.push_back({side.account_id, *account, *venue, grvt_session_of(state, side.account_id)});
        };
        add_target(side_a, fresh_a);
        add_target(side_b, fresh_b);
        if (fetch.targets.empty()) tab.pos_check_pending = false;
        return fetch;
    }

    // DeltaLim.
    if (args.delta_limit_multiplier > 0.0) {
        if (auto reason = tab_delta_limit_reason(state, tab, args.delta_limit_multiplier))
            return refuse_logged(tab, lines, fmt::format("発注中止(DeltaLim): {}", *reason));
    }

    // Venue restrictions, side A before side B each time.
    const auto both = [&](auto&& check) -> std::optional<std::string> {
        if (auto reason = check(side_a, a_buys, ro_a)) return reason;
        return check(side_b, b_buys, ro_b);
    };
    if (!is_closing) {
        if (auto r = both([&](const CheckedSide& s, bool, bool) { return check_oi_cap(state, s); }))
            return refuse_logged(tab, lines, *r);
        if (auto r = both([&](const CheckedSide& s, bool, bool) { return check_prelaunch(state, s); }))
            return refuse_logged(tab, lines, *r);
        if (auto r = both([&](const CheckedSide& s, bool, bool) { return check_percent_price(state, s); }))
            return refuse_logged(tab, lines, *r);
    }
    if (auto r = both([&](const CheckedSide& s, bool, bool) { return check_price_limit(state, s); }))
        return refuse_logged(tab, lines, *r);
    if (auto r = both([&](const CheckedSide& s, bool, bool) { return check_binance_status(state, s, is_closing); }))
        return refuse_logged(tab, lines, *r);
    if (auto r = both(
            [&](const CheckedSide& s, bool buys, bool ro) { return check_position_risk_control(state, s, buys, ro); }))
        return refuse_logged(tab, lines, *r);
    if (auto r = both([&](const CheckedSide& s, bool, bool) { return check_bitget_status(state, s, is_closing); }))
        return refuse_logged(tab, lines, *r);
    if (auto r = both([&](const CheckedSide& s, bool, bool) { return check_kucoin_status(state, s, is_closing); }))
        return refuse_logged(tab, lines, *r);
    if (state.block_announced_delisting && !is_closing) {
        for (const DelistingSource& source : DELISTING_SOURCES) {
            auto entries = state.pending_delistings.find(std::string(source.key));
            if (entries == state.pending_delistings.end() || entries->second.empty()) continue;
            if (auto r =
                    both([&](const CheckedSide& s, bool, bool) { return check_delisting_schedule(state, s, source); }))
                return refuse_logged(tab, lines, *r);
        }
        if (!state.hyperliquid_delisted.empty()) {
            if (auto r = both([&](const CheckedSide& s, bool, bool) { return check_hyperliquid_delisted(state, s); }))
                return refuse_logged(tab, lines, *r);
        }
    }

    // Margin.
    if (!args.close_only && !args.is_liquidation_avoidance) {
        if (!side_a.is_spot() && !ro_a) {
            if (auto r = check_margin_balance(state, side_a, qty, price_a)) return refuse_logged(tab, lines, *r);
        }
        if (!side_b.is_spot() && !ro_b) {
            if (auto r = check_margin_balance(state, side_b, qty, price_b)) return refuse_logged(tab, lines, *r);
        }
    }

    // Spot sells capped to the holding; side B is checked with A's result.
    const auto spot_cap_refusal = [&](const CheckedSide& side, bool buys) -> std::optional<std::string> {
        SpotCap spot_cap = cap_spot_sell_to_balance(state, side, buys, qty);
        if (spot_cap.quantity < 1e-12) return spot_cap.text.value_or(std::string());
        if (spot_cap.text) lines.info(*spot_cap.text);
        qty = spot_cap.quantity;
        return std::nullopt;
    };
    if (auto r = spot_cap_refusal(side_a, a_buys)) return refuse_logged(tab, lines, *r);
    if (auto r = spot_cap_refusal(side_b, b_buys)) return refuse_logged(tab, lines, *r);

    const double final_minimum = std::max(tab.min_order_qty_a, tab.min_order_qty_b);
    if (final_minimum > 0.0 && final_minimum > qty) {
        if (kucoin_shrunk)
            return refuse(tab, fmt::format("発注中止(KuCoin板薄): shrink後{:.6f} < 最小{:.6f} (Spot残高反映後 / "
                                           "Edge>={:.3f}%維持で取れる最大サイズが最小注文量未満)",
                                           qty, final_minimum, threshold));
        if (size_reduced)
            return refuse(tab, fmt::format("発注中止(MinSize): 調整後{:.6f} < 最小{:.6f} (SpotBalanceキャップ後)", qty,
                                           final_minimum));
        return refuse(
            tab, fmt::format("発注中止(MinSize): {:.6f} < 最小{:.6f} (SpotBalanceキャップ後)", qty, final_minimum));
    }

    // Commit and hand over.
    tab.is_placing = true;
    tab.last_order_ms = now;
    set_status(tab, size_reduced ? fmt::format("発注中... (サイズ {} → {:.4f} に縮小)", plain_decimal(requested), qty)
                                 : std::string("発注中..."));

    Execute execute;
    PairExecutionJob& job = execute.job;
    job.tab_id = tab.id;
    job.tab_name = tab.token;
    job.alert_webhook = state.error_webhook_url.empty() ? state.webhook_url : state.error_webhook_url;
    const auto leg_of = [&](const CheckedSide& side, bool ro, double held, double qty_step) {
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
    };
    job.leg_a = leg_of(side_a, ro_a, fresh_a.held, tab.qty_step_a);
    job.leg_b = leg_of(side_b, ro_b, fresh_b.held, tab.qty_step_b);
    job.margin_mode_b = margin_mode_b;
    job.order_size = qty;
    job.direction = !edge1;
    job.order_price_a = price_a;
    job.order_price_b = price_b;
    job.usdjpy_at_order = state.usdjpy_rate;
    job.is_auto = args.is_auto;
    job.is_liquidation_avoidance = args.is_liquidation_avoidance;
    job.state = engine.state;
    job.trade_db = engine.trade_db;
    return execute;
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
