/*
 * Turns the engine state into a list of actions and later carries them out one by one. A pass
 * walks the trade configurations and sends each existing tab through decide_tab, whose checks run
 * in a fixed order and stop at the first that settles the tab; health checks of open breakers
 * follow. The decision half only reads the state, and appends actions and log lines to one
 * LoopDecisions. The execution half runs without the engine lock, so it finds tabs again by id and
 * changes them under short locks of its own. Two fields tie the halves together: last_trade_ms
 * opens the balancer window, and is_placing keeps a busy tab out of the next passes.
 */
#include "loop/loop_actions.hpp"

#include "base/clock.hpp"
#include "base/same_text.hpp"
#include "discord/discord.hpp"
#include "engine/jobs/job_threads.hpp"
#include "engine/orders/balancer.hpp"
#include "engine/orders/delta_lim.hpp"
#include "engine/orders/hyperliquid_steps.hpp"
#include "engine/orders/order_locks.hpp"
#include "engine/orders/pair_orders.hpp"
#include "engine/tasks/health_check.hpp"
#include "exchange/exchange.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server::tab_loop";

// Joins the lambdas of execute_loop_action into one overload set for std::visit. None of them is
// generic, so a new LoopAction alternative without its own lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Spelled out for compilers without aggregate deduction over a pack (clang 16).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void warn_later(LoopDecisions& out, std::string text) {
    out.lines.push_back({log::Level::warn, std::move(text)});
}

loop_action::PlaceOrder order_for(const TabState& tab, const TabTradeConfig& config, OrderDirection direction,
                                  bool close_only, bool is_liquidation_avoidance) {
    // Filled by position, in the field order of PlaceOrder; the literal true is is_auto. Three
    // bools stand side by side at the end, so swapping them in the struct would still compile and
    // change the meaning here.
    return {tab.id, config.max_pos_value,    config.delta_limit_multiplier, direction, close_only,
            true,   is_liquidation_avoidance};
}

// The automatic entries and reverse stops, tried in order; the first that fires decides.
bool decide_entry(const EngineState& state, const PositionEntry* position_a, const TabState& tab,
                  const TabTradeConfig& config, LoopDecisions& out) {
    const double ask_a = tab.book_a.best_ask_price;
    const double bid_a = tab.book_a.best_bid_price;
    const double ask_b = tab.book_b.best_ask_price;
    const double bid_b = tab.book_b.best_bid_price;
    // On a spot product, what side A can sell is read from the balance of the base coin, not only
    // from a position. A missing balance, or one of at most kQtyEpsilon, counts as holding
    // nothing.
    const bool spot_a = same_text(tab.product_type_a, "SPOT");
    bool holds_spot = false;
    if (spot_a) {
        const BalanceEntry* base = generic_base_balance(state, tab.account_id_a, tab.symbol_a);
        holds_spot = base != nullptr && base->equity > kQtyEpsilon;
    }
    const bool a_short = position_a != nullptr && same_text(position_a->side, "short") && position_a->size > 0.0;
    const bool a_long = position_a != nullptr && same_text(position_a->side, "long") && position_a->size > 0.0;
    // Gains in percent of B's price. Buying A at 100 and selling B at 101 gives edge1 = (1 -
    // 100/101) * 100, about 0.99; selling A at 101 and buying B at 100 gives edge2 = 1.0. A zero
    // price on B makes these infinite or NaN, which is why the conditions below test the prices as
    // well.
    const double edge1 = (1.0 - ask_a / bid_b) * 100.0;
    const double edge2 = (bid_a / ask_b - 1.0) * 100.0;
    const auto decide = [&](OrderDirection direction, bool close_only) {
        out.actions.emplace_back(order_for(tab, config, direction, close_only, false));
        return true;
    };

    // In close-only mode, buying A is allowed only against an existing short on A; otherwise the
    // position does not matter.
    const bool closes_short = !config.auto_trade1_close_only || a_short;
    // The close-only switch is enough to arm this entry, even with the enabled switch off. The
    // ask_a test matters because a zero ask would give edge1 = 100 and look like a huge gain. An
    // edge equal to the threshold does not fire.
    if ((config.auto_trade1_enabled || config.auto_trade1_close_only) && ask_a > 0.0 && bid_b > 0.0 && closes_short &&
        edge1 > tab.threshold1)
        return decide(OrderDirection::a_long_b_short, config.auto_trade1_close_only);
    // Selling A closes something only if the coin is held (spot) or the position is long (other
    // products).
    const bool closeable = spot_a ? holds_spot : a_long;
    const bool closes_long = !config.auto_trade2_close_only || closeable;
    if ((config.auto_trade2_enabled || config.auto_trade2_close_only) && ask_b > 0.0 && closes_long &&
        edge2 > tab.threshold2)
        return decide(OrderDirection::a_short_b_long, config.auto_trade2_close_only);
    // The stops are reached only when neither entry fired, and their orders are always close-only.
    // With a threshold of -0.5, an ask_a of 101 against a bid_b of 100 gives edge1 = -1.0 and
    // closes the short on A.
    if (config.reverse_stop1_enabled && ask_a > 0.0 && bid_b > 0.0 && a_short && edge1 < tab.reverse_stop1_threshold)
        return decide(OrderDirection::a_long_b_short, true);
    // The bid_a test is needed here: a zero bid gives edge2 = -100, which would fall below any
    // ordinary threshold and set off the stop.
    if (config.reverse_stop2_enabled && bid_a > 0.0 && ask_b > 0.0 && ((spot_a && holds_spot) || a_long) &&
        edge2 < tab.reverse_stop2_threshold)
        return decide(OrderDirection::a_short_b_long, true);
    return false;
}

// Gives both sides of a tab one shape, so one function can judge either. The references point into
// the TabState, so a value of this type must not outlive the tab it was built from.
struct LiquidationSide {
    std::string_view label;  // "A" or "B"
    const std::string& account_id;
    const std::string& symbol;
    const std::string& exchange_type;
    const LegBook& book;
    bool side_a;
    const PositionEntry* position;  // the side's position, null when none
};

// An exchange id that ExchangeType does not know is shown as it stands.
std::string venue_name(const std::string& exchange_type) {
    const std::optional<ExchangeType> venue = ExchangeType::from_id(exchange_type);
    return venue ? std::string(venue->display_name()) : exchange_type;
}

// Gives true once it has queued something, which tells the caller to leave the other side alone.
// The size test is written as a negated >= so that a NaN size is turned away too.
bool decide_liquidation_side(const EngineState& state, const TabState& tab, const TabTradeConfig& config,
                             const LiquidationSide& s, LoopDecisions& out) {
    const PositionEntry* position = s.position;
    // A size below the quantity floor is no position, whatever liquidation price it still carries.
    if (position == nullptr || !(position->size >= kQtyEpsilon)) return false;
    const double mid = (s.book.best_ask_price + s.book.best_bid_price) * 0.5;
    const bool is_long = same_text(position->side, "long");
    // A long is in danger when its liquidation price lies above a third of the mid price, a short
    // when it lies below one and a half times the mid. At a mid of 3000 the limits are 1000 and
    // 4500, so a long with liquidation at 1200 and a short with liquidation at 4000 both count.
    // Any side other than "long" is judged as a short.
    const double threshold = is_long ? mid / 3.0 : mid * 1.5;
    const double liq = position->liquidation_price;
    // Without the test for liq above 0, a short carrying a zero liquidation price would always be
    // in danger.
    const bool danger = mid > 0.0 && liq > 0.0 && (is_long ? liq > threshold : liq < threshold);
    if (!danger) return false;

    const double notional = position->size * position->entry_price;
    // The amount that takes the position down to 1x, measured at the entry price: size 2 at 1500
    // is a notional of 3000, of which 600 is covered at 5x, leaving 2400 to add. At 1x the result
    // is 0 and at a leverage of 0 it is not a positive number, so both go on to the reduction
    // below.
    const double margin = notional - notional / position->leverage;
    if (is_hyperliquid_only_isolated(state, s.account_id, s.symbol) && margin > kMinIsolatedMarginUsd) {
        warn_later(out, fmt::format("精算回避: マージン追加 ({} {}) tab {} | coin={} | price={:.4f} | liq={:.4f} | "
                                    "threshold={:.4f} | lev={:.1f}x→1x | add=${:.2f}",
                                    s.label, position->side, tab.id, s.symbol, mid, liq, threshold, position->leverage,
                                    margin));
        out.actions.emplace_back(loop_action::AddIsolatedMargin{s.account_id, s.symbol, tab.id, margin, is_long});
        return true;
    }
    warn_later(out, fmt::format("精算回避: ポジション縮小 ({} {}) tab {} | coin={} | price={:.4f} | liq={:.4f} | "
                                "threshold={:.4f}",
                                s.label, position->side, tab.id, s.symbol, mid, liq, threshold));
    const std::string venue = venue_name(s.exchange_type);
    std::string warning =
        is_long
            ? fmt::format("{} {} {}側 {} long | 建値={:.4f} | 清算={:.4f} | 判定: liq({:.4f}) > mid({:.4f})/3={:.4f}",
                          kLiquidationNotePrefix, venue, s.label, s.symbol, position->entry_price, liq, liq, mid,
                          threshold)
            : fmt::format(
                  "{} {} {}側 {} short | 建値={:.4f} | 清算={:.4f} | 判定: liq({:.4f}) < "
                  "mid({:.4f})*1.5={:.4f}",
                  kLiquidationNotePrefix, venue, s.label, s.symbol, position->entry_price, liq, liq, mid, threshold);
    // Queued ahead of the order. The text has to begin with kLiquidationNotePrefix, because
    // execute_loop_action recognises the note by it and keeps a copy in liq_avoid_status.
    out.actions.emplace_back(loop_action::SetStatus{std::move(warning), tab.id});
    // The reducing direction: sell the long side (or buy back the short one), with the other leg.
    const bool sell_a = s.side_a == is_long;
    out.actions.emplace_back(
        order_for(tab, config, sell_a ? OrderDirection::a_short_b_long : OrderDirection::a_long_b_short, false, true));
    return true;
}

}  // namespace

// One text for both the tab's status and the Discord message. The wording says that over a minute
// has passed since the last trade, so it has to follow kBalancerWindowEndMs if that changes.
std::string balancer_blocked_text(std::string_view tab_name) {
    return fmt::format(
        "@everyone ⚠️ バランサー阻止（タブ: {}）: "
        "最後の取引から1分以上経過しています。"
        "手動操作や送金によるポジション変動の可能性があるため、バランサーを停止しました。",
        tab_name);
}

// An unknown account or coin gives false, which sends a position in danger to the reduction
// instead of the margin top-up.
bool is_hyperliquid_only_isolated(const EngineState& state, const std::string& account_id, std::string_view symbol) {
    const AccountCredentials* account = side_account(state, account_id);
    if (account == nullptr || account->exchange != "hyperliquid") return false;
    auto it = state.hyperliquid_assets.find(std::string(symbol));
    return it != state.hyperliquid_assets.end() && it->second.only_isolated;
}

// Stopping after A matters because a reducing order trades both legs: with A long and B short,
// each side would ask for a_short_b_long and the same order would be queued twice.
bool decide_liquidation_avoidance(const EngineState& state, const SidePositions& positions, const TabState& tab,
                                  const TabTradeConfig& config, LoopDecisions& out) {
    const LiquidationSide a{"A", tab.account_id_a, tab.symbol_a, tab.exchange_type_a, tab.book_a, true, positions.a};
    if (decide_liquidation_side(state, tab, config, a, out)) return true;
    const LiquidationSide b{"B", tab.account_id_b, tab.symbol_b, tab.exchange_type_b, tab.book_b, false, positions.b};
    return decide_liquidation_side(state, tab, config, b, out);
}

TabSides tab_sides(const EngineState& state, const PositionIndex& index, const TabState& tab) {
    return {account_facts(state, tab.account_id_a), account_facts(state, tab.account_id_b), side_positions(index, tab)};
}

void decide_tab(const EngineState& state, const TabSides& sides, const TabState& tab, const TabTradeConfig& config,
                std::uint64_t now, LoopDecisions& out) {
    // Set while an operation on the tab is under way, such as the margin top-up started by
    // execute_loop_action; deciding again now could start a second one on top.
    if (tab.is_placing) return;
    // The lock texts are shown by the state snapshot; here they only keep the tab alone.
    if (rate_lock_reason(tab.book_a.updated_ms, tab.book_b.updated_ms, now)) return;
    // A stale or missing USD/JPY rate matters only when one of the sides is in yen, so other tabs
    // carry on without it.
    if ((sides.a.jpy || sides.b.jpy) && usdjpy_lock_reason(state.usdjpy_rate, state.usdjpy_updated_ms, now)) return;
    if (sides.a.fetch_error || sides.b.fetch_error) return;
    // Found once for the leg-size check, the entries and the liquidation avoidance.
    const SidePositions& positions = sides.positions;
    // Worked out here but used only for the entries further down; neither the balancer nor the
    // liquidation avoidance waits for it.
    const bool delta_exceeded =
        tab_delta_limit_reason(state, positions, tab, config.delta_limit_multiplier).has_value();
    // With a last trade at 1,000,000 the tab passes through until 1,029,999, runs the balancer
    // from 1,030,000 and is blocked from 1,060,000. A last_trade_ms of 0 means there is nothing to
    // balance. Adding to the old time, rather than subtracting it from now, keeps a trade stamped
    // after now from wrapping the unsigned difference.
    if (config.auto_balancer_enabled && tab.last_trade_ms != 0 && now >= tab.last_trade_ms + kBalancerWindowStartMs) {
        if (now < tab.last_trade_ms + kBalancerWindowEndMs) {
            out.actions.emplace_back(loop_action::RunBalancer{tab.id});
        } else {
            out.actions.emplace_back(loop_action::BalancerBlocked{balancer_blocked_text(tab.token), tab.id});
        }
        // A tab due for the balancer gets nothing else in this pass, neither an entry nor
        // liquidation avoidance.
        return;
    }
    // What circuit_breaker_reason would find: an open breaker of either side's exchange.
    if (sides.a.breaker_open || sides.b.breaker_open) return;
    // An exceeded delta limit holds back the reverse stops as well as the entries, since both are
    // in decide_entry. Liquidation avoidance still runs then, and also whenever no entry fired.
    if (!delta_exceeded && decide_entry(state, positions.a, tab, config, out)) return;
    decide_liquidation_avoidance(state, positions, tab, config, out);
}

void decide_health_checks(const EngineState& state, std::uint64_t now, LoopDecisions& out) {
    for (const auto& [exchange_id, breaker] : state.circuit_breakers) {
        if (!breaker.is_open) continue;
        // Both times are unsigned, so a plain subtraction with a later last_check_ms would wrap to
        // a huge age and start a check at once.
        const std::uint64_t since = now > breaker.last_check_ms ? now - breaker.last_check_ms : 0;
        if (breaker.last_check_ms == 0 || since >= kHealthCheckPeriodMs)
            out.actions.emplace_back(loop_action::HealthCheck{exchange_id});
    }
}

// Finds every tab and side afresh. Both overloads judge a tab through decide_tab, so a rule
// changed there holds for both.
LoopDecisions decide_loop_actions(const EngineState& state, const std::vector<TabTradeConfig>& configs,
                                  std::uint64_t now) {
    LoopDecisions out;
    // Indexed once for the pass: every tab asks for its two sides' positions several times.
    const PositionIndex positions(state.positions);
    for (const TabTradeConfig& config : configs) {
        const TabState* tab = state.find_tab(config.tab_id);
        if (tab != nullptr) decide_tab(state, tab_sides(state, positions, *tab), *tab, config, now, out);
    }
    decide_health_checks(state, now, out);
    return out;
}

LoopDecisions decide_loop_actions(const EngineState& state, const std::vector<TabTradeConfig>& configs,
                                  std::uint64_t now, LoopLookups& lookups) {
    LoopDecisions out;
    // One pass object serves all tabs. Positions are handed on as pointers, so the state must stay
    // unchanged until the loop is done.
    SideLookups::Pass pass = lookups.sides.begin(state);
    for (std::size_t k = 0; k < configs.size(); ++k) {
        const TabTradeConfig& config = configs[k];
        TabHints& hints = lookups.hints(k, config.tab_id);
        const TabState* tab = LoopLookups::tab(state, hints);
        // A configuration may name a tab that no longer exists; it is passed over and the others
        // still get their turn.
        if (tab == nullptr) continue;
        const ResolvedSide a = pass.resolve(tab->account_id_a, tab->symbol_a, hints.a);
        const ResolvedSide b = pass.resolve(tab->account_id_b, tab->symbol_b, hints.b);
        decide_tab(state, TabSides{a.facts, b.facts, {a.position, b.position}}, *tab, config, now, out);
    }
    lookups.keep(configs.size());
    decide_health_checks(state, now, out);
    return out;
}

// Binds the real operations. execute_loop_action calls the members without testing them, and an
// empty std::function throws when called, so a new member has to be set here too.
LoopCalls engine_loop_calls() {
    LoopCalls calls;
    calls.place_pair_order = &place_pair_order;
    calls.run_balancer = &run_balancer;
    calls.run_health_check = &run_health_check;
    calls.add_isolated_margin = &spawn_add_hyperliquid_isolated_margin;
    calls.send_blocked_notice = &start_balancer_blocked_notice;
    return calls;
}

// The state may have moved on since the decision, so a branch that changes a tab looks it up
// again. Locks are held in inner blocks that end before an operation is called, because the
// operations take the engine lock themselves.
void execute_loop_action(const Engine& engine, const LoopAction& action, const LoopCalls& calls) {
    std::visit(Overloaded{
                   [&](const loop_action::PlaceOrder& a) {
                       calls.place_pair_order(engine, a.tab_id, a.direction, a.max_pos_value, a.close_only, a.is_auto,
                                              a.delta_limit_multiplier, a.is_liquidation_avoidance);
                   },
                   [&](const loop_action::RunBalancer& a) { calls.run_balancer(engine, a.tab_id); },
                   [&](const loop_action::BalancerBlocked& a) {
                       std::string webhook;
                       {
                           auto state = engine.state->lock();
                           if (TabState* tab = state->find_tab(a.tab_id)) {
                               // Closes the balancer window. Otherwise decide_tab would find the
                               // tab blocked again on the next pass and repeat the notice each
                               // time.
                               tab->last_trade_ms = 0;
                               set_status(*tab, a.text);
                           }
                           // The error webhook comes first and the general one stands in for it;
                           // with both empty no message is sent. Copied out under the lock so that
                           // the sending happens without it.
                           webhook = state->error_webhook_url.empty() ? state->webhook_url : state->error_webhook_url;
                       }
                       if (!webhook.empty()) calls.send_blocked_notice(std::move(webhook), a.text);
                   },
                   [&](const loop_action::HealthCheck& a) {
                       {
                           auto state = engine.state->lock();
                           // Stamped before the check starts, so passes during a slow check see a
                           // recent time and do not queue another.
                           if (auto it = state->circuit_breakers.find(a.exchange_id);
                               it != state->circuit_breakers.end())
                               it->second.last_check_ms = now_ms();
                       }
                       calls.run_health_check(a.exchange_id, engine.state);
                   },
                   [&](const loop_action::SetStatus& a) {
                       auto state = engine.state->lock();
                       TabState* tab = state->find_tab(a.tab_id);
                       if (tab == nullptr) return;
                       // Only liquidation notes go into this field as well, so a later status text
                       // does not overwrite them there.
                       if (a.text.starts_with(kLiquidationNotePrefix)) tab->liq_avoid_status = a.text;
                       set_status(*tab, a.text);
                   },
                   [&](const loop_action::AddIsolatedMargin& a) {
                       std::optional<AccountCredentials> account;
                       {
                           auto state = engine.state->lock();
                           TabState* tab = state->find_tab(a.tab_id);
                           // Tested and set in one hold of the lock, so two actions cannot both
                           // claim the tab, even if it was free when they were decided.
                           if (tab == nullptr || tab->is_placing) return;
                           tab->is_placing = true;
                           set_status(*tab, fmt::format("マージン追加中... {} ${:.2f}", a.coin, a.amount_usd));
                           // Copies the credentials, since a pointer into the state could not be
                           // relied on once the lock is released.
                           if (const AccountCredentials* found = side_account(*state, a.account_id)) account = *found;
                       }
                       if (!account) {
                           log::warn(kTarget, "AddIsolatedMargin: account {} not found", a.account_id);
                           auto state = engine.state->lock();
                           // The claim has to be given back here, or decide_tab would go on
                           // skipping the tab. The lock was released in between, so the tab is
                           // looked up once more.
                           if (TabState* tab = state->find_tab(a.tab_id)) tab->is_placing = false;
                           return;
                       }
                       // The tab is handed over with is_placing still set; nothing in this
                       // function clears it after this call.
                       calls.add_isolated_margin(engine, a.tab_id, a.coin, credential_field(*account, "private_key"),
                                                 a.amount_usd, a.is_long);
                   },
               },
               action);
}

// Takes its strings by value because the coroutine can outlast the caller's arguments; the client
// likewise lives in the coroutine until the send is finished.
boost::asio::awaitable<void> send_balancer_blocked_notice(std::string webhook_url, std::string text) {
    const net::HttpClient client;
    auto sent = co_await send_discord_message(client, std::move(webhook_url), std::move(text));
    if (!sent) log::warn(kTarget, "Discord webhook error (balancer blocked): {}", sent.error());
}

void start_balancer_blocked_notice(std::string webhook_url, std::string text) {
    auto started = start_job_thread(
        [webhook_url = std::move(webhook_url), text = std::move(text)](boost::asio::io_context& context) {
            // The strings are copied into the coroutine, which therefore does not depend on this
            // lambda staying alive. It is detached, so a failed send is reported by its own log
            // line.
            boost::asio::co_spawn(context, send_balancer_blocked_notice(webhook_url, text), boost::asio::detached);
        },
        [](const std::string& cause) { log::warn(kTarget, "Discord webhook error (balancer blocked): {}", cause); });
    // Covers a thread that could not be started; the notice is then dropped with this one log
    // line.
    if (!started) log::warn(kTarget, "Discord webhook error (balancer blocked): {}", started.error());
}

}  // namespace tolvek
