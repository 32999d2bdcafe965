#include "engine/orders/balancer.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/order_types_file.hpp"
#include "engine/arms/order_ids.hpp"
#include "engine/arms/place_order.hpp"
#include "engine/jobs/job_threads.hpp"
#include "engine/orders/min_notional.hpp"
#include "engine/orders/order_locks.hpp"
#include "engine/orders/pretrade_checks.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "trade_db/trade_db.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvek {

namespace {

constexpr std::string_view kLog = "tolvek_core::engine";
constexpr double kTol = kBalancerSizeTolerance;

const AccountCredentials* find_account(const EngineState& state, const std::string& account_id) {
    auto it = state.credentials.accounts.find(account_id);
    return it == state.credentials.accounts.end() ? nullptr : &it->second;
}

// The exchange id text of an account; empty when the account is unknown.
std::string account_exchange(const EngineState& state, const std::string& account_id) {
    const AccountCredentials* account = find_account(state, account_id);
    return account == nullptr ? std::string() : account->exchange;
}

std::string grvt_session(const EngineState& state, const std::string& account_id) {
    auto it = state.grvt_sessions.find(account_id);
    return it == state.grvt_sessions.end() ? std::string() : it->second;
}

std::string_view buy_word(bool is_buy) {
    return is_buy ? "long" : "short";
}

// Marks the tab busy with a balancer action that is about to order.
void start_action(TabState& tab, std::string_view status) {
    const std::uint64_t now = now_ms();
    tab.is_placing = true;
    tab.last_order_ms = now;
    tab.last_trade_ms = now;
    set_status(tab, status);
}

// Ends an action that turned out to need no order: the tab counts as balanced until its next trade.
void finish_without_order(TabState& tab, std::string_view status) {
    set_status(tab, status);
    tab.is_placing = false;
    tab.last_trade_ms = 0;
}

void finish_without_order(const EngineStateHandle& state, std::uint64_t tab_id, std::string_view status) {
    auto guard = state->lock();
    if (TabState* tab = guard->find_tab(tab_id)) finish_without_order(*tab, status);
}

struct ValueCheck {
    bool passes = true;
    double value = 0.0;
    double minimum = 0.0;
};

// The minimum order value test on a locked state: the larger best ask of the two books times the
// quantity against the largest of both minimum notionals (in USDT) and the floor. Without a price
// the test passes.
ValueCheck min_order_value(const EngineState& state, const TabState& tab, double qty) {
    const double price = std::max(tab.book_a.best_ask_price, tab.book_b.best_ask_price);
    if (!(price > 0.0)) return {};
    ValueCheck check;
    check.value = price * qty;
    check.minimum =
        std::max({min_notional_usdt(account_exchange(state, tab.account_id_a), tab.min_notional_a, state.usdjpy_rate),
                  min_notional_usdt(account_exchange(state, tab.account_id_b), tab.min_notional_b, state.usdjpy_rate),
                  kBalancerMinOrderValue});
    check.passes = !(check.minimum > check.value);
    return check;
}

// The test on the tab as it is now; a tab that has gone passes.
ValueCheck min_order_value(const EngineStateHandle& state, std::uint64_t tab_id, double qty) {
    auto guard = state->lock();
    const TabState* tab = guard->find_tab(tab_id);
    return tab == nullptr ? ValueCheck{} : min_order_value(*guard, *tab, qty);
}

// What both jobs take of the two sides, from the locked state.
struct SideInputs {
    AccountCredentials account_a, account_b;
    std::optional<ExchangeType> type_a, type_b;
    std::string session_a, session_b;
    std::string symbol_a, symbol_b, product_type_a, product_type_b;
};

SideInputs side_inputs(const EngineState& state, const TabState& tab) {
    SideInputs in;
    in.account_a = account_or_default(state, tab.account_id_a);
    in.account_b = account_or_default(state, tab.account_id_b);
    in.type_a = ExchangeType::from_id(in.account_a.exchange);
    in.type_b = ExchangeType::from_id(in.account_b.exchange);
    in.session_a = grvt_session(state, tab.account_id_a);
    in.session_b = grvt_session(state, tab.account_id_b);
    in.symbol_a = tab.symbol_a;
    in.symbol_b = tab.symbol_b;
    in.product_type_a = tab.product_type_a;
    in.product_type_b = tab.product_type_b;
    return in;
}

BalancerExecutionJob execution_job(std::uint64_t tab_id, const SideInputs& in) {
    BalancerExecutionJob job;
    job.tab_id = tab_id;
    job.account_a = in.account_a;
    job.account_b = in.account_b;
    job.exchange_type_a = in.type_a;
    job.exchange_type_b = in.type_b;
    job.grvt_session_a = in.session_a;
    job.grvt_session_b = in.session_b;
    job.symbol_b = in.symbol_b;
    job.product_type_b = in.product_type_b;
    return job;
}

BalancerCloseAJob close_a_job(std::uint64_t tab_id, const SideInputs& in) {
    BalancerCloseAJob job;
    job.tab_id = tab_id;
    job.account_a = in.account_a;
    job.exchange_type_a = in.type_a;
    job.exchange_type_b = in.type_b;
    job.grvt_session_a = in.session_a;
    job.symbol_a = in.symbol_a;
    job.symbol_b = in.symbol_b;
    job.product_type_a = in.product_type_a;
    job.product_type_b = in.product_type_b;
    return job;
}

// A job that never ran cannot clear the flag the decision set: do it here, so the tab does not
// stay frozen.
void job_not_started(const EngineStateHandle& state, std::uint64_t tab_id, const std::string& cause) {
    {
        auto guard = state->lock();
        if (TabState* tab = guard->find_tab(tab_id)) {
            tab->is_placing = false;
            set_status(*tab, fmt::format("バランサー失敗: {}", cause));
        }
    }
    log::error(kLog, "Balancer job could not start (tab {}): {}", tab_id, cause);
}

// The answer of a reduce-only order that was not sent because the position is already gone.
nlohmann::json skipped_answer() {
    return nlohmann::json{{"skipped", true}, {"reason", "reduce_only_cap_zero"}};
}

struct LegOrder {
    OrderResponse result;
    bool skipped = false;  // not sent: the result is the skipped answer
};

std::string order_id_of(std::optional<ExchangeType> exchange, const LegOrder& order) {
    if (!order.result || order.skipped || !exchange) return {};
    return extract_order_id(*exchange, *order.result).value_or(std::string());
}

std::string exchange_text(std::optional<ExchangeType> exchange) {
    return exchange ? std::string(exchange->as_str()) : std::string("unknown");
}

// The leg's book price now (the ask for a buy, the bid for a sell; 0 when the tab is gone) and the
// current USD/JPY rate.
std::pair<double, double> price_and_rate(const EngineStateHandle& state, std::uint64_t tab_id, bool side_a,
                                         bool is_buy) {
    auto guard = state->lock();
    double price = 0.0;
    if (const TabState* tab = guard->find_tab(tab_id)) {
        const LegBook& book = side_a ? tab->book_a : tab->book_b;
        price = is_buy ? book.best_ask_price : book.best_bid_price;
    }
    return {price, guard->usdjpy_rate};
}

double raw_price(std::string_view exchange_id, double price, double rate) {
    return is_jpy_exchange_id(exchange_id) && rate > 0.0 ? price * rate : price;
}

void insert_logged(const TradeDb& db, const TradeRecord& record, std::string_view what) {
    auto inserted = db.insert_trade(record);
    if (inserted) {
        log::info(kLog, "{} recorded (pending={}): id={}", what, record.pending, *inserted);
    } else {
        log::warn(kLog, "{} DB insert failed: {}", what, inserted.error());
    }
}

struct LegRequest {
    ExchangeType exchange;
    const AccountCredentials* account;
    std::string symbol, product_type, margin_mode, session;
    double qty = 0.0;
    bool is_buy = false;
    bool reduce_only = false;
};

boost::asio::awaitable<OrderResponse> send_leg(LegRequest leg, net::HttpClient client, EngineStateHandle engine) {
    OrderRequest request;
    request.exchange = leg.exchange;
    request.credentials = std::make_shared<const AccountCredentials>(*leg.account);
    request.client = std::move(client);
    request.engine = std::move(engine);
    request.symbol = std::move(leg.symbol);
    request.is_buy = leg.is_buy;
    request.quantity = leg.qty;
    request.reduce_only = leg.reduce_only;
    request.order_type = configured_order_type(leg.exchange, leg.product_type);
    request.margin_mode = std::move(leg.margin_mode);
    request.product_type = std::move(leg.product_type);
    if (!leg.session.empty()) request.grvt_cookie = std::move(leg.session);
    OrderResponse answer = co_await place_order(std::move(request));
    co_return answer;
}

}  // namespace

std::string configured_order_type(ExchangeType exchange, std::string_view product_type) {
    const auto order_settings = load_order_settings();
    auto it = order_settings.find(fmt::format("{}:{}", exchange.as_str(), product_type));
    return it == order_settings.end() ? std::string("market") : it->second;
}

LegHolding balancer_leg_holding(const EngineState& state, const TabState& tab, bool side_a) {
    const std::string& account_id = side_a ? tab.account_id_a : tab.account_id_b;
    const std::string& symbol = side_a ? tab.symbol_a : tab.symbol_b;
    const std::string& product_type = side_a ? tab.product_type_a : tab.product_type_b;
    LegHolding holding;
    if (product_type != "SPOT") {
        auto it = state.positions.find(account_id);
        if (it == state.positions.end()) return holding;
        for (const PositionEntry& p : it->second) {
            if (p.symbol != symbol) continue;
            holding.size = p.size;
            holding.side = p.side;
            if (!side_a && !p.margin_mode.empty()) holding.margin_mode = p.margin_mode;
            return holding;
        }
        return holding;
    }
    std::string token;
    if (auto venue = ExchangeType::from_id(account_exchange(state, account_id))) {
        token = to_ascii_upper(token_from_symbol(*venue, symbol));
    }
    double amount = 0.0;
    auto it = state.balances.find(account_id);
    if (!token.empty() && it != state.balances.end()) {
        const std::string spot_token = token + "_SPOT";
        for (const BalanceEntry& b : it->second) {
            const std::string currency = to_ascii_upper(b.currency);
            if (currency == token || currency == spot_token) {
                amount = b.equity;
                break;
            }
        }
    }
    if (side_a) {
        const double min_qty = std::max(tab.min_order_qty_a, tab.min_order_qty_b);
        if (min_qty > 0.0 && amount < min_qty) amount = 0.0;
    }
    holding.size = amount;
    if (amount > kTol) holding.side = "long";
    return holding;
}

namespace {

// What the locked part of the decision leaves to do once the lock is released.
struct Plan {
    enum class Kind { none, close_b, close_a, adjust } kind = Kind::none;
    SideInputs in;
    LegHolding a, b;
};

Plan decide_locked(EngineState& state, std::uint64_t tab_id) {
    Plan plan;
    TabState* tab = state.find_tab(tab_id);
    // Another order or balancer action of the tab is in flight: it writes the status.
    if (tab == nullptr || tab->is_placing) return plan;

    const std::string exchange_a = account_exchange(state, tab->account_id_a);
    const std::string exchange_b = account_exchange(state, tab->account_id_b);
    if (auto reason = circuit_breaker_reason(state, exchange_a, exchange_b)) {
        set_status(*tab, *reason);
        return plan;
    }
    if (auto it = state.fetch_errors.find(tab->account_id_a); it != state.fetch_errors.end()) {
        set_status(*tab, fmt::format("バランサー停止: A側取得エラー ({})", it->second.text));
        return plan;
    }
    if (auto it = state.fetch_errors.find(tab->account_id_b); it != state.fetch_errors.end()) {
        set_status(*tab, fmt::format("バランサー停止: B側取得エラー ({})", it->second.text));
        return plan;
    }

    plan.a = balancer_leg_holding(state, *tab, true);
    plan.b = balancer_leg_holding(state, *tab, false);
    const LegHolding& a = plan.a;
    const LegHolding& b = plan.b;

    if (a.size < kTol && b.size < kTol) {
        set_status(*tab, "バランサー: 両側ポジションなし");
        tab->last_trade_ms = 0;
        return plan;
    }
    if (a.size < kTol) {
        start_action(*tab, "バランサー: A側なし → B側を全決済中...");
        plan.kind = Plan::Kind::close_b;
    } else if (b.size < kTol) {
        start_action(*tab, "バランサー: B側なし → A側を全決済中...");
        plan.kind = Plan::Kind::close_a;
    } else {
        const std::string_view expected_b = a.side == "long" ? "short" : "long";
        if (b.side == expected_b && std::abs(a.size - b.size) < kTol) {
            set_status(*tab, "バランサー: 既にデルタニュートラル");
            tab->last_trade_ms = 0;
            return plan;
        }
        start_action(*tab, "バランサー: 調整中...");
        plan.kind = Plan::Kind::adjust;
    }
    plan.in = side_inputs(state, *tab);
    return plan;
}

struct Adjustment {
    double difference = 0.0;
    bool is_reduce = false;
    bool is_buy = false;
};

// How B must move to mirror A again.
Adjustment adjustment(const LegHolding& a, const LegHolding& b) {
    const std::string_view expected_b = a.side == "long" ? "short" : "long";
    const bool buy_expected = expected_b == "long";
    if (b.side == expected_b) {
        if (a.size > b.size) return {a.size - b.size, false, buy_expected};  // B grows
        return {b.size - a.size, true, !buy_expected};                       // B shrinks
    }
    if (b.size < kTol || b.side.empty()) return {a.size, false, buy_expected};
    // B sits on A's side: it is closed whole, trading against its own side.
    return {b.size, true, b.side != "long"};
}

void adjust(const Engine& engine, std::uint64_t tab_id, const Plan& plan) {
    const EngineStateHandle& state = engine.state;
    const Adjustment adj = adjustment(plan.a, plan.b);

    double step_a = 0.0;
    double step_b = 0.0;
    {
        auto guard = state->lock();
        if (const TabState* tab = guard->find_tab(tab_id)) {
            step_a = tab->qty_step_a;
            step_b = tab->qty_step_b;
        }
    }
    const double step = adj.is_reduce ? std::max(step_b, step_a) : step_b;
    const double qty = step > 0.0 ? round_to_step(adj.difference, step, false) : adj.difference;

    if (qty < kTol && adj.is_reduce) {
        finish_without_order(state, tab_id, "バランサー: 調整不要");
        return;
    }
    if (qty < kTol) {
        // B cannot grow by less than its quantity step: reduce A by the difference instead.
        const double qty_a = step_a > 0.0 ? round_to_step(adj.difference, step_a, false) : adj.difference;
        if (qty_a < kTol) {
            finish_without_order(state, tab_id, "バランサー: 調整不要");
            return;
        }
        if (plan.in.product_type_a == "SPOT") {
            const ValueCheck check = min_order_value(state, tab_id, qty_a);
            if (!check.passes) {
                finish_without_order(
                    state, tab_id,
                    fmt::format("バランサー: 端数({:.6f})は最小注文金額未満のためスキップ (A側Spot)", qty_a));
                log::info(kLog, "バランサー: notional {:.4f} < min {:.4f} → 調整不要 (A側Spot)", check.value,
                          check.minimum);
                return;
            }
        }
        log::info(kLog, "Balancer fallback: B側最小単位不足({:.4f} → 0) → A側reduce {:.4f} に切り替え", adj.difference,
                  qty_a);
        BalancerCloseAJob job = close_a_job(tab_id, plan.in);
        job.qty = qty_a;
        job.is_buy = plan.a.side == "short";
        spawn_balancer_close_a(engine, std::move(job));
        return;
    }
    if (!adj.is_reduce || plan.in.product_type_b == "SPOT") {
        const ValueCheck check = min_order_value(state, tab_id, qty);
        if (!check.passes) {
            finish_without_order(state, tab_id,
                                 fmt::format("バランサー: 端数({:.6f})は最小注文金額未満のためスキップ", qty));
            log::info(kLog, "バランサー: notional {:.4f} < min {:.4f} → 調整不要", check.value, check.minimum);
            return;
        }
    }
    BalancerExecutionJob job = execution_job(tab_id, plan.in);
    job.qty = qty;
    job.is_buy = adj.is_buy;
    job.is_reduce = adj.is_reduce;
    job.margin_mode_b = plan.b.margin_mode;
    job.side_a = plan.a.side;
    job.size_a = plan.a.size;
    job.size_b = plan.b.size;
    spawn_balancer_execution(engine, std::move(job));
}

}  // namespace

void run_balancer(const Engine& engine, std::uint64_t tab_id) {
    Plan plan;
    {
        auto guard = engine.state->lock();
        plan = decide_locked(*guard, tab_id);
    }
    switch (plan.kind) {
        case Plan::Kind::none:
            return;
        case Plan::Kind::close_b: {
            // Only B holds: close it whole, unrounded and without minimum checks.
            BalancerExecutionJob job = execution_job(tab_id, plan.in);
            job.qty = plan.b.size;
            job.is_reduce = true;
            job.is_buy = plan.b.side != "long";
            job.margin_mode_b = plan.b.margin_mode;
            job.side_a = plan.a.side;
            job.size_a = plan.a.size;
            job.size_b = plan.b.size;
            spawn_balancer_execution(engine, std::move(job));
            return;
        }
        case Plan::Kind::close_a: {
            BalancerCloseAJob job = close_a_job(tab_id, plan.in);
            job.qty = plan.a.size;
            job.is_buy = plan.a.side != "long";
            spawn_balancer_close_a(engine, std::move(job));
            return;
        }
        case Plan::Kind::adjust:
            adjust(engine, tab_id, plan);
            return;
    }
}

void spawn_balancer_execution(const Engine& engine, BalancerExecutionJob job) {
    job.engine = engine.state;
    job.trade_db = engine.trade_db;
    {
        auto guard = engine.state->lock();
        const TabState* tab = guard->find_tab(job.tab_id);
        job.tab_name = tab != nullptr ? tab->token : std::string();
        job.symbol_a = tab != nullptr ? tab->symbol_a : std::string();
        job.product_type_a = tab != nullptr ? tab->product_type_a : std::string();
        job.exchange_a = tab != nullptr ? account_exchange(*guard, tab->account_id_a) : std::string();
    }
    const EngineStateHandle state = engine.state;
    const std::uint64_t tab_id = job.tab_id;
    auto started = start_job_thread(
        [job = std::move(job)](boost::asio::io_context& context) mutable {
            boost::asio::co_spawn(context, balancer_execution(std::move(job)), boost::asio::detached);
        },
        [state, tab_id](const std::string& cause) { job_not_started(state, tab_id, cause); });
    if (!started) job_not_started(state, tab_id, started.error());
}

void spawn_balancer_close_a(const Engine& engine, BalancerCloseAJob job) {
    job.engine = engine.state;
    job.trade_db = engine.trade_db;
    ValueCheck failed_check;
    bool value_failed = false;
    {
        auto guard = engine.state->lock();
        TabState* tab = guard->find_tab(job.tab_id);
        const double step_a = tab != nullptr ? tab->qty_step_a : 0.0;
        if (step_a > 0.0) job.qty = round_to_step(job.qty, step_a, false);
        if (job.qty < kTol) {
            if (tab != nullptr) finish_without_order(*tab, "バランサー: A側最小単位未満のため調整不要");
            return;
        }
        if (job.product_type_a == "SPOT" && tab != nullptr) {
            failed_check = min_order_value(*guard, *tab, job.qty);
            if (!failed_check.passes) {
                finish_without_order(
                    *tab, fmt::format("バランサー: 端数({:.6f})は最小注文金額未満のためスキップ (A側Spot)", job.qty));
                value_failed = true;
            }
        }
        if (!value_failed) {
            job.exchange_a = tab != nullptr ? account_exchange(*guard, tab->account_id_a) : job.account_a.exchange;
            job.tab_name = tab != nullptr ? tab->token : std::string();
        }
    }
    if (value_failed) {
        log::info(kLog, "バランサー: notional {:.4f} < min {:.4f} → 調整不要 (A側Spot)", failed_check.value,
                  failed_check.minimum);
        return;
    }
    const EngineStateHandle state = engine.state;
    const std::uint64_t tab_id = job.tab_id;
    auto started = start_job_thread(
        [job = std::move(job)](boost::asio::io_context& context) mutable {
            boost::asio::co_spawn(context, balancer_close_a(std::move(job)), boost::asio::detached);
        },
        [state, tab_id](const std::string& cause) { job_not_started(state, tab_id, cause); });
    if (!started) job_not_started(state, tab_id, started.error());
}

boost::asio::awaitable<void> balancer_execution(BalancerExecutionJob job) {
    net::HttpClient client;

    // Side B first.
    const double qty_b = job.is_reduce ? std::min(job.qty, job.size_b) : job.qty;
    if (job.is_reduce && std::abs(qty_b - job.qty) > kTol) {
        log::info(kLog, "Order qty capped (balancer B): {} -> {} (pos={})", plain_decimal(job.qty),
                  plain_decimal(qty_b), plain_decimal(job.size_b));
    }
    LegOrder leg_b;
    if (job.is_reduce && qty_b < kTol) {
        log::info(kLog, "Balancer B skipped: capped size is 0 (pos={})", plain_decimal(job.size_b));
        leg_b = {skipped_answer(), true};
    } else if (!job.exchange_type_b) {
        leg_b.result = std::unexpected(std::string("no exchange type for account B"));
    } else {
        LegRequest leg_request{*job.exchange_type_b, &job.account_b,     job.symbol_b, job.product_type_b,
                               job.margin_mode_b,    job.grvt_session_b, qty_b,        job.is_buy,
                               job.is_reduce};
        leg_b.result = co_await send_leg(std::move(leg_request), client, job.engine);
    }

    if (leg_b.result) {
        {
            auto guard = job.engine->lock();
            if (TabState* tab = guard->find_tab(job.tab_id)) {
                set_status(*tab, fmt::format("バランサー完了: B {} {:.4f} {}", job.is_reduce ? "close" : "open",
                                             job.qty, buy_word(job.is_buy)));
                tab->is_placing = false;
            }
        }
        if (job.trade_db == nullptr) co_return;
        const auto [price, rate] = price_and_rate(job.engine, job.tab_id, false, job.is_buy);
        const std::string order_id = order_id_of(job.exchange_type_b, leg_b);
        TradeRecord t;
        t.timestamp_ms = static_cast<std::int64_t>(now_ms());
        t.tab_name = job.tab_name;
        t.symbol_a = job.symbol_a;
        t.symbol_b = job.symbol_b;
        t.exchange_a = job.exchange_a;
        t.exchange_b = exchange_text(job.exchange_type_b);
        t.product_type_a = job.product_type_a;
        t.product_type_b = job.product_type_b;
        t.direction = trade_kind_text(job.is_buy ? TradeKind::balancer_b_buy : TradeKind::balancer_b_sell);
        t.order_size = job.qty;
        t.order_price_b = price;
        t.order_price_b_raw = price;
        t.usdjpy = rate;
        t.is_auto = true;
        t.result_b = "OK";
        t.pending = !order_id.empty();
        t.pending_b = t.pending;
        t.order_id_b = order_id;
        t.account_id_b = job.account_b.id;
        insert_logged(*job.trade_db, t, "Balancer trade");
        co_return;
    }

    log::info(kLog, "Balancer Leg2 failed, falling back to Leg1 (A side)");
    // Side A instead, trading the way the B order would have, so that the net exposure ends where
    // the B order would have left it: where B was to shrink A grows, where B was to grow A shrinks.
    const bool a_buy = job.is_buy;
    const bool a_reduce = !job.is_reduce;
    double qty_a = job.qty;
    if (a_reduce) {
        qty_a = std::min(job.qty, job.size_a);
        if (std::abs(qty_a - job.qty) > kTol) {
            log::info(kLog, "Order qty capped (balancer A fallback): {} -> {} (pos={})", plain_decimal(job.qty),
                      plain_decimal(qty_a), plain_decimal(job.size_a));
        }
    }
    LegOrder leg_a;
    if (a_reduce && qty_a < kTol) {
        log::info(kLog, "Balancer A fallback skipped: capped size is 0 (pos={})", plain_decimal(job.size_a));
        leg_a = {skipped_answer(), true};
    } else if (!job.exchange_type_a) {
        leg_a.result = std::unexpected(std::string("no exchange type for account A"));
    } else {
        LegRequest leg_request{*job.exchange_type_a,
                               &job.account_a,
                               job.symbol_a,
                               job.product_type_a,
                               "crossed",
                               job.grvt_session_a,
                               qty_a,
                               a_buy,
                               a_reduce};
        leg_a.result = co_await send_leg(std::move(leg_request), client, job.engine);
    }

    {
        auto guard = job.engine->lock();
        if (TabState* tab = guard->find_tab(job.tab_id)) {
            if (!leg_a.result) {
                set_status(
                    *tab, fmt::format("バランサー失敗(両Leg): B={}, A={}", leg_b.result.error(), leg_a.result.error()));
            } else {
                set_status(*tab, fmt::format("バランサー完了: A {} {:.4f} {} (Leg2失敗→Leg1)",
                                             a_reduce ? "close" : "open", job.qty, buy_word(a_buy)));
            }
            tab->is_placing = false;
        }
    }
    if (job.trade_db == nullptr) co_return;
    const auto [price, rate] = price_and_rate(job.engine, job.tab_id, true, a_buy);
    const std::string order_id = order_id_of(job.exchange_type_a, leg_a);
    const std::string exchange_a = exchange_text(job.exchange_type_a);
    TradeRecord t;
    t.timestamp_ms = static_cast<std::int64_t>(now_ms());
    t.tab_name = job.tab_name;
    t.symbol_a = job.symbol_a;
    t.symbol_b = job.symbol_b;
    t.exchange_a = exchange_a;
    t.exchange_b = exchange_text(job.exchange_type_b);
    t.product_type_a = job.product_type_a;
    t.product_type_b = job.product_type_b;
    t.direction = trade_kind_text(a_buy ? TradeKind::balancer_a_buy : TradeKind::balancer_a_sell);
    t.order_size = job.qty;
    t.order_price_a = price;
    t.order_price_a_raw = raw_price(exchange_a, price, rate);
    t.usdjpy = rate;
    t.is_auto = true;
    t.result_a = leg_a.result ? std::string("OK") : leg_a.result.error();
    t.error = leg_a.result ? std::string() : leg_a.result.error();
    t.pending = !order_id.empty();
    t.pending_a = t.pending;
    t.order_id_a = order_id;
    t.account_id_a = job.account_a.id;
    insert_logged(*job.trade_db, t, "Balancer Leg1 trade");
}

boost::asio::awaitable<void> balancer_close_a(BalancerCloseAJob job) {
    net::HttpClient client;
    LegOrder leg;
    if (!job.exchange_type_a) {
        leg.result = std::unexpected(std::string("no exchange type for account A"));
    } else {
        LegRequest leg_request{*job.exchange_type_a,
                               &job.account_a,
                               job.symbol_a,
                               job.product_type_a,
                               "crossed",
                               job.grvt_session_a,
                               job.qty,
                               job.is_buy,
                               true};
        leg.result = co_await send_leg(std::move(leg_request), client, job.engine);
    }
    {
        auto guard = job.engine->lock();
        if (TabState* tab = guard->find_tab(job.tab_id)) {
            if (leg.result) {
                set_status(*tab, fmt::format("バランサー完了: A close {:.4f} {}", job.qty, buy_word(job.is_buy)));
            } else {
                set_status(*tab, fmt::format("バランサー失敗: A側決済エラー: {}", leg.result.error()));
            }
            tab->is_placing = false;
        }
    }
    if (job.trade_db == nullptr) co_return;
    const auto [price, rate] = price_and_rate(job.engine, job.tab_id, true, job.is_buy);
    const std::string order_id = order_id_of(job.exchange_type_a, leg);
    TradeRecord t;
    t.timestamp_ms = static_cast<std::int64_t>(now_ms());
    t.tab_name = job.tab_name;
    t.symbol_a = job.symbol_a;
    t.symbol_b = job.symbol_b;
    t.exchange_a = job.exchange_a;
    t.exchange_b = exchange_text(job.exchange_type_b);
    t.product_type_a = job.product_type_a;
    t.product_type_b = job.product_type_b;
    t.direction = trade_kind_text(job.is_buy ? TradeKind::balancer_a_buy : TradeKind::balancer_a_sell);
    t.order_size = job.qty;
    t.order_price_a = price;
    t.order_price_a_raw = raw_price(job.exchange_a, price, rate);
    t.usdjpy = rate;
    t.is_auto = true;
    t.result_a = leg.result ? std::string("OK") : leg.result.error();
    t.error = leg.result ? std::string() : leg.result.error();
    t.pending = !order_id.empty();
    t.pending_a = t.pending;
    t.order_id_a = order_id;
    t.account_id_a = job.account_a.id;
    insert_logged(*job.trade_db, t, "Balancer close-A trade");
}

void run_balancer_execution(BalancerExecutionJob job) {
    net::run_local(balancer_execution(std::move(job)));
}

void run_balancer_close_a(BalancerCloseAJob job) {
    net::run_local(balancer_close_a(std::move(job)));
}

}  // namespace tolvek
