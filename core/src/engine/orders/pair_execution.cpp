/*
 * Places the two opposite orders of a pair trade together, then settles what follows from their
 * answers. run_pair_execution_thread spawns the work on an io_context, while execute_pair_legs
 * offers it to a caller that awaits it. Either way execute_steps sizes and sends the legs and
 * passes one Execution through the stages: counting failures, stopping automatic trading,
 * releasing the tab, recording the trade and posting messages. The switches go off before the
 * tab's placing flag is cleared, and the database and Discord come after it.
 */
#include "engine/orders/pair_execution.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "config/order_types_file.hpp"
#include "discord/discord.hpp"
#include "engine/arms/order_ids.hpp"
#include "engine/arms/place_order.hpp"
#include "engine/orders/trade_notify.hpp"
#include "net/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include "state/circuit_breaker.hpp"
#include "trade_db/trade_db.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kLog = "tolvek_core::engine";

// Guarded because jobs may copy the settings while a scoped override replaces them.
struct CurrentSettings {
    std::mutex mutex;
    PairOrderSettings settings;
};

CurrentSettings& current_settings() {
    static CurrentSettings c;
    return c;
}

std::string lower(std::string_view text) {
    return to_lower_unicode(text);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Used for the trade record, whose exchange columns are filled even for a leg without a venue.
std::string_view exchange_id_or_unknown(const LegRequest& leg) {
    return leg.exchange ? leg.exchange->as_str() : std::string_view("unknown");
}

// Goes further than stop_entries, which turns off just the two auto_trade enabled flags. The
// caller holds the engine lock, as the tab belongs to the shared state.
void clear_auto_switches(TabState& tab) {
    tab.auto_trade1_enabled = false;
    tab.auto_trade1_close_only = false;
    tab.auto_trade2_enabled = false;
    tab.auto_trade2_close_only = false;
    tab.reverse_stop1_enabled = false;
    tab.reverse_stop2_enabled = false;
}

// The size a leg starts from: the order size, capped to the held quantity for a reduce-only leg
// (with the capping note as the tab's status), then rounded down to the leg's step.
double leg_size(const PairExecutionJob& job, const LegRequest& leg, char letter) {
    double size = job.order_size;
    if (leg.reduce_only) {
        // An order of 1.0 against a held 0.6 becomes 0.6; with 2.0 held it stays 1.0.
        const double capped = std::min(job.order_size, leg.position_size);
        // A difference within 1e-12 is taken as floating-point noise and gets no note.
        if (std::fabs(capped - job.order_size) > 1e-12) {
            std::string text = fmt::format("PosCheck: {} qty capped {:.4f} → {:.4f} (pos={:.4f})", letter,
                                           job.order_size, capped, leg.position_size);
            log::info(kLog, "{}", text);
            auto guard = job.state->lock();
            if (TabState* tab = guard->find_tab(job.tab_id)) set_status(*tab, text);
        }
        size = capped;
    }
    // Rounding comes after the cap, so the result cannot exceed the held quantity: 0.6 with a step
    // of 0.25 gives 0.5. A small remainder can become 0, which place_leg handles.
    return round_to_step(size, leg.qty_step, false);
}

// The order type configured for the leg's venue and product ("market" when none is).
std::string order_type_of(const std::map<std::string, std::string>& order_settings, const LegRequest& leg) {
    // The value is only a filler here, since place_leg refuses a leg without a venue before using
    // it.
    if (!leg.exchange) return "market";
    auto setting = order_settings.find(fmt::format("{}:{}", leg.exchange->as_str(), leg.product_type));
    return setting == order_settings.end() ? std::string("market") : setting->second;
}

asio::awaitable<OrderResponse> place_leg(const PairExecutionJob& job, const LegRequest& leg, char letter, bool is_buy,
                                         std::string margin_mode, double size, std::string order_type,
                                         net::HttpClient client) {
    if (leg.reduce_only && size < 1e-12) {
        log::info(kLog, "Order {} skipped: capped size is 0 (pos={})", letter, plain_decimal(leg.position_size));
        // The skip is returned as a success, so the later stages treat this leg as placed: it
        // counts neither as a venue failure nor towards the one-sided limit.
        co_return Json{{"skipped", true}, {"reason", "reduce_only_cap_zero"}};
    }
    if (!leg.exchange) co_return std::unexpected(fmt::format("no exchange type for account {}", letter));

    OrderRequest request;
    request.exchange = *leg.exchange;
    // The request gets its own copy of the account and does not point into the job.
    request.credentials = std::make_shared<const AccountCredentials>(leg.account);
    request.client = std::move(client);
    request.engine = job.state;
    request.symbol = leg.symbol;
    request.is_buy = is_buy;
    request.quantity = size;
    request.reduce_only = leg.reduce_only;
    request.order_type = std::move(order_type);
    request.margin_mode = std::move(margin_mode);
    request.product_type = leg.product_type;
    if (!leg.grvt_session.empty()) request.grvt_cookie = leg.grvt_session;
    // Exceptions become error values, because the && in place_both_legs cancels the other leg when
    // one throws, and that other order may already be at the venue.
    try {
        auto placing = place_order(std::move(request));
        OrderResponse answer = co_await std::move(placing);
        co_return answer;
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

// A Discord message of the job, sent after the tab was released.
struct PendingMessage {
    std::string text;
};

}  // namespace

// Returns a copy, so a job keeps the values it read even if an override begins or ends meanwhile.
PairOrderSettings pair_order_settings() {
    auto& c = current_settings();
    std::lock_guard lock(c.mutex);
    return c.settings;
}

// Takes effect for jobs that read the settings from now on.
ScopedPairOrderSettings::ScopedPairOrderSettings(PairOrderSettings settings) {
    auto& c = current_settings();
    std::lock_guard lock(c.mutex);
    previous_ = c.settings;
    c.settings = settings;
}

// Overrides must end in reverse order of their creation, or an older value would be put back last.
ScopedPairOrderSettings::~ScopedPairOrderSettings() {
    auto& c = current_settings();
    std::lock_guard lock(c.mutex);
    c.settings = previous_;
}

// Lower-casing lets different spellings match: "reduceOnly is set" becomes "reduceonly is set",
// which holds both "reduce" and "only". A successful answer never matches.
bool is_reduce_only_error(const OrderResponse& result) {
    if (result) return false;
    const std::string text = lower(result.error());
    return contains(text, "reduce") && (contains(text, "only") || contains(text, "reducing"));
}

// Both parts must occur, in any order and at any place, so "Open interest is at cap" matches while
// "open interest" alone does not.
bool is_oi_cap_error(const OrderResponse& result) {
    if (result) return false;
    const std::string text = lower(result.error());
    return contains(text, "open interest") && contains(text, "cap");
}

asio::awaitable<std::pair<OrderResponse, OrderResponse>> place_both_legs(const PairExecutionJob& job, double size_a,
                                                                         double size_b, net::HttpClient client) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The order types are looked up once for both legs, before either starts: both see the same
    // state of the configuration file, and neither leg's request waits behind a read of it.
    std::string type_a;
    std::string type_b;
    {
        const auto order_settings = load_order_settings();
        type_a = order_type_of(order_settings, job.leg_a);
        type_b = order_type_of(order_settings, job.leg_b);
    }
    // Both legs' first requests leave together: leg A's waits while leg B builds and signs its own.
    auto ex = co_await asio::this_coro::executor;
    // Declared before the legs and kept in this coroutine's frame, so it stays alive until both
    // have answered.
    const net::SendTogether together(asio::query(ex, asio::execution::context));
    // A true direction means A sells and B buys, so the legs always take opposite sides. Leg A is
    // always sent as "crossed"; only leg B's margin mode comes from the job. The legs hold
    // references to the job, which stays valid because they are awaited here.
    auto leg_a = place_leg(job, job.leg_a, 'A', !job.direction, "crossed", size_a, std::move(type_a), client);
    auto leg_b = place_leg(job, job.leg_b, 'B', job.direction, job.margin_mode_b, size_b, std::move(type_b), client);
    // Resumes when both legs are finished, so a quick failure on one side does not hide the other
    // side's answer.
    auto [a, b] = co_await (std::move(leg_a) && std::move(leg_b));
    co_return std::pair<OrderResponse, OrderResponse>(std::move(a), std::move(b));
}

namespace {

// What the stages of one execution share: the job and both legs' answers, and what the stages
// gather on the way.
struct Execution {
    Execution(PairExecutionJob& job_in, OrderResponse a, OrderResponse b)
        : job(job_in), result_a(std::move(a)), result_b(std::move(b)) {}

    // A reference, not a copy: the job must outlive every stage.
    PairExecutionJob& job;
    OrderResponse result_a;
    OrderResponse result_b;
    std::vector<PendingMessage> messages;  // sent last, once the tab is released
    bool tab_found = false;                // whether the tab was still there to release
    std::string liq_avoid_status;          // the tab's liquidation-avoidance status at its release
};

// Failure count: only failures that point to an outage of a known venue.
void count_failures(const Execution& e) {
    const PairExecutionJob& job = e.job;
    // One time is taken for both legs, so two failures of the same pair carry the same moment.
    const std::uint64_t failed_at = now_ms();
    // A leg without a venue has no breaker to count against, and an error that is not retryable,
    // such as a plain refusal, is left out.
    if (!e.result_a && job.leg_a.exchange && is_retryable_order_error(e.result_a.error()))
        record_order_failure(*job.state, job.leg_a.exchange->as_str(), failed_at);
    if (!e.result_b && job.leg_b.exchange && is_retryable_order_error(e.result_b.error()))
        record_order_failure(*job.state, job.leg_b.exchange->as_str(), failed_at);
}

// The tab's status once the job is done.
std::string outcome_of(const Execution& e) {
    const PairExecutionJob& job = e.job;
    // Shows the size that was asked for; a leg's own size may be smaller after capping and
    // rounding.
    if (e.result_a && e.result_b) return fmt::format("発注完了 (size: {})", plain_decimal(job.order_size));
    if (!e.result_a && e.result_b) return fmt::format("A({})発注失敗: {}", job.leg_a.account.label, e.result_a.error());
    // Leg A succeeded here, and the case of two successes has already returned, so B is the one
    // that failed.
    if (e.result_a) return fmt::format("B({})発注失敗: {}", job.leg_b.account.label, e.result_b.error());
    return fmt::format("両方失敗 | A: {} | B: {}", e.result_a.error(), e.result_b.error());
}

// Reduce-only mode and the open-interest cap stop both automatic entries of the tab.
void stop_entries(Execution& e, bool a_matched, bool b_matched, std::string_view format_text) {
    if (!a_matched && !b_matched) return;
    const PairExecutionJob& job = e.job;
    // When both legs match, only A's account is named.
    const std::string& name = a_matched ? job.leg_a.account.label : job.leg_b.account.label;
    // The text is a parameter, so fmt checks it at run time: it may use up to two placeholders,
    // filled with account label and tab name in that order. One too many would throw.
    std::string text = fmt::format(fmt::runtime(format_text), name, job.tab_name);
    log::warn(kLog, "{}", text);
    {
        auto guard = job.state->lock();
        if (TabState* tab = guard->find_tab(job.tab_id)) {
            // The close-only and reverse-stop switches are left as they are.
            tab->auto_trade1_enabled = false;
            tab->auto_trade2_enabled = false;
        }
    }
    // Queued, not sent: posting here would keep the tab placing while Discord answers.
    e.messages.push_back({std::move(text)});
}

// Unsigned Bybit stock terms: every order on that account fails until the user signs, so all
// automatic trading of every tab stops.
void stop_on_bybit_terms(Execution& e) {
    const PairExecutionJob& job = e.job;
    // The error text alone decides, with the case of its letters respected; the leg's venue is not
    // looked at.
    const bool bybit_a = !e.result_a && contains(e.result_a.error(), "retCode=110126");
    const bool bybit_b = !e.result_b && contains(e.result_b.error(), "retCode=110126");
    if (!bybit_a && !bybit_b) return;
    const std::string& symbol = bybit_a ? job.leg_a.symbol : job.leg_b.symbol;
    std::string text = fmt::format(
        "BybitのStocks取引規約に同意していないため、自動売買を停止しました。Bybit公式サイトで{}"
        "を開き、取引利用規約に"
        "同意してください。同意するまで注文は通らないため、ポジションバランスが崩れるリスクがあります。",
        symbol);
    {
        auto guard = job.state->lock();
        // The other tabs lose their switches too, all under one lock, so no tab can be seen still
        // trading after another was stopped.
        for (TabState& tab : guard->tabs) clear_auto_switches(tab);
        if (TabState* tab = guard->find_tab(job.tab_id)) set_status(*tab, text);
    }
    log::warn(kLog, "{}", text);
    // Only the Discord copy carries the mention; the log line has the bare text.
    e.messages.push_back({fmt::format("@everyone {}", text)});
}

// Repeated one-sided results of automatic entries stop the tab's automatic trading at the limit.
void count_one_sided(Execution& e) {
    const PairExecutionJob& job = e.job;
    // Manual and liquidation-avoidance orders neither raise nor reset the count.
    if (!job.is_auto || job.is_liquidation_avoidance) return;
    std::uint32_t limit = 0;
    bool tripped = false;
    {
        auto guard = job.state->lock();
        limit = guard->single_side_abort_count;
        if (TabState* tab = guard->find_tab(job.tab_id)) {
            if (e.result_a && e.result_b) {
                // Only two successes reset the count. Every other result adds one, also when both
                // legs failed.
                tab->single_side_count = 0;
            } else {
                // Stops at the largest value; with the limit off the count could otherwise grow
                // until it wrapped to 0.
                if (tab->single_side_count < std::numeric_limits<std::uint32_t>::max()) ++tab->single_side_count;
                // A limit of 0 turns this stop off. With a limit of 3, two failures and a success
                // start again from 0, while three failures in a row trip it.
                if (limit >= 1 && tab->single_side_count >= limit) {
                    // Starting again from 0 gives the tab the full number of tries once automatic
                    // trading is switched back on.
                    tab->single_side_count = 0;
                    clear_auto_switches(*tab);
                    tripped = true;
                }
            }
        }
    }
    if (!tripped) return;
    std::string text = fmt::format(
        "⚠️ "
        "片側約定が連続{}回検出されました。A側かB側の発注が通らない異常が発生している可能性があります。"
        "自動売買を強制停止しました。（{}）",
        limit, notify_base_asset(job.leg_a.symbol));
    log::warn(kLog, "{}", text);
    e.messages.push_back({std::move(text)});
}

// The outcome becomes the tab's status and the tab stops placing; `released` turns true under the
// same lock, so that a failure after this point leaves the tab alone.
void release_tab(Execution& e, const std::string& outcome, bool& released) {
    const PairExecutionJob& job = e.job;
    auto guard = job.state->lock();
    if (TabState* tab = guard->find_tab(job.tab_id)) {
        e.tab_found = true;
        set_status(*tab, outcome);
        tab->is_placing = false;
        // The time moves when at least one leg succeeded; two failures leave it alone.
        if (e.result_a || e.result_b) tab->last_trade_ms = now_ms();
        // Copied while the lock is held, since the trade record is built later, when the tab may
        // have changed or closed.
        e.liq_avoid_status = tab->liq_avoid_status;
    }
    // Set even when the tab is gone, as there is then nothing left to release.
    released = true;
}

// The error column: each failed leg's text, then the liquidation-avoidance note of such an order.
std::string trade_error_of(const Execution& e) {
    // Parts are joined with " | " only where something stands before them. With both legs failed
    // on an avoidance order this gives "A: x | B: y | " and then the note.
    std::string error;
    if (!e.result_a) error = fmt::format("A: {}", e.result_a.error());
    if (!e.result_b) {
        if (!error.empty()) error += " | ";
        error += fmt::format("B: {}", e.result_b.error());
    }
    if (e.job.is_liquidation_avoidance) {
        if (!error.empty()) error += " | ";
        error += e.tab_found && !e.liq_avoid_status.empty() ? e.liq_avoid_status : std::string("清算回避注文");
    }
    return error;
}

// The trade as the finalizer picks it up: pending on each leg that has an order id.
TradeRecord trade_record_of(const Execution& e) {
    const PairExecutionJob& job = e.job;
    const double pa = job.order_price_a;
    const double pb = job.order_price_b;
    // The edge is the gain of selling over buying, in percent of B's price. Selling A at 101
    // against B at 100 gives 1, and buying A at 99 against B at 100 also gives 1. A B price of 0
    // or less gives 0 and avoids the division.
    const double edge = pb <= 0.0 ? 0.0 : (job.direction ? (pa / pb - 1.0) * 100.0 : (1.0 - pa / pb) * 100.0);
    // The rate at the time of recording, kept apart from usdjpy_at_order, which the raw prices
    // use. The lock lasts for this one read.
    const double usdjpy = job.state->lock()->usdjpy_rate;
    const auto raw_price = [&](const LegRequest& leg, double price) {
        const std::string_view id = leg.account.exchange;
        const bool jpy = id == "bitbank" || id == "binance_japan";
        // Turns a dollar price back into the venue's yen: 100 at a rate of 150 is stored as 15000.
        // Without a rate the price stays as it is.
        return jpy && job.usdjpy_at_order > 0.0 ? price * job.usdjpy_at_order : price;
    };
    // An empty id covers a failed leg, a missing venue and an answer without an id. Such a leg is
    // then not marked pending below.
    const auto order_id = [](const LegRequest& leg, const OrderResponse& result) -> std::string {
        if (!result || !leg.exchange) return {};
        return extract_order_id(*leg.exchange, *result).value_or(std::string());
    };

    TradeRecord record;
    record.timestamp_ms = static_cast<std::int64_t>(now_ms());
    record.tab_name = job.tab_name;
    record.symbol_a = job.leg_a.symbol;
    record.symbol_b = job.leg_b.symbol;
    record.exchange_a = std::string(exchange_id_or_unknown(job.leg_a));
    record.exchange_b = std::string(exchange_id_or_unknown(job.leg_b));
    record.product_type_a = job.leg_a.product_type;
    record.product_type_b = job.leg_b.product_type;
    record.direction = std::string(trade_kind_text(job.direction ? TradeKind::a_sell_b_buy : TradeKind::a_buy_b_sell));
    record.order_size = job.order_size;
    record.order_price_a = pa;
    record.order_price_b = pb;
    record.order_price_a_raw = raw_price(job.leg_a, pa);
    record.order_price_b_raw = raw_price(job.leg_b, pb);
    record.order_edge_pct = edge;
    record.usdjpy = usdjpy;
    record.is_auto = job.is_auto;
    record.result_a = e.result_a ? std::string("OK") : e.result_a.error();
    record.result_b = e.result_b ? std::string("OK") : e.result_b.error();
    record.error = trade_error_of(e);
    record.order_id_a = order_id(job.leg_a, e.result_a);
    record.order_id_b = order_id(job.leg_b, e.result_b);
    record.pending_a = !record.order_id_a.empty();
    record.pending_b = !record.order_id_b.empty();
    record.pending = record.pending_a || record.pending_b;
    record.account_id_a = job.leg_a.account.id;
    record.account_id_b = job.leg_b.account.id;
    return record;
}

void record_trade(const Execution& e) {
    const TradeRecord record = trade_record_of(e);
    auto inserted = e.job.trade_db->insert_trade(record);
    // A failed insert is only logged: the orders are already out and the tab is already released,
    // so there is nothing to undo.
    if (inserted) {
        log::info(kLog, "Trade recorded (pending={}): id={}", record.pending, *inserted);
    } else {
        log::warn(kLog, "Trade DB insert failed: {}", inserted.error());
    }
}

// The steps of execute_pair_legs; `released` turns true once the tab's placing flag is cleared.
asio::awaitable<void> execute_steps(PairExecutionJob& job, std::shared_ptr<bool> released) {
    net::HttpClientOptions options;
    options.timeout = pair_order_settings().request_timeout;
    // The legs and the Discord posts share this client, so they share its request time-out.
    const net::HttpClient client(std::move(options));

    // Sizes are settled before anything is sent; leg_size takes the engine lock itself, so it must
    // not be held here.
    const double size_a = leg_size(job, job.leg_a, 'A');
    const double size_b = leg_size(job, job.leg_b, 'B');
    auto legs = place_both_legs(job, size_a, size_b, client);
    std::pair<OrderResponse, OrderResponse> results = co_await std::move(legs);
    Execution e(job, std::move(results.first), std::move(results.second));

    // These stages run while the tab still counts as placing, so its automatic switches are
    // already off when release_tab lets it go.
    count_failures(e);
    const std::string outcome = outcome_of(e);
    stop_entries(e, is_reduce_only_error(e.result_a), is_reduce_only_error(e.result_b),
                 "⚠️ {}がreduce_onlyモードのため自動売買を停止しました（タブ: {}）");
    stop_entries(e, is_oi_cap_error(e.result_a), is_oi_cap_error(e.result_b),
                 "⚠️ {}のOI上限に到達したため自動売買を停止しました（タブ: {}）");
    stop_on_bybit_terms(e);
    count_one_sided(e);
    release_tab(e, outcome, *released);
    // Comes after the release so that the database does not hold up the tab, and because the
    // record needs the avoidance status that release_tab copied. A job without a database skips
    // it.
    if (job.trade_db) record_trade(e);

    // Without a webhook the messages are dropped here; their texts are already in the log.
    if (job.alert_webhook.empty()) co_return;
    for (PendingMessage& message : e.messages) {
        auto sending = send_discord_message(client, job.alert_webhook, std::move(message.text));
        (void)co_await std::move(sending);  // a failed post changes nothing and is not logged
    }
}

// execute_steps works on a reference, and the shared pointer in this frame keeps the job alive
// until it has finished.
asio::awaitable<void> execute_owned(std::shared_ptr<PairExecutionJob> job, std::shared_ptr<bool> released) {
    co_await execute_steps(*job, std::move(released));
}

}  // namespace

// The job sits in this coroutine's own frame, so the reference handed on stays valid. Nobody reads
// the flag here: an exception goes to the awaiting caller, and clearing the placing flag is then
// up to that caller.
asio::awaitable<void> execute_pair_legs(PairExecutionJob job) {
    auto released = std::make_shared<bool>(false);
    co_await execute_steps(job, std::move(released));
}

void run_pair_execution_thread(asio::io_context& context, PairExecutionJob job) {
    // Tab id and state are copied out before the job is moved away, because the completion handler
    // below still needs them.
    const std::uint64_t tab_id = job.tab_id;
    EngineStateHandle state = job.state;
    // Shared by the coroutine, which sets it, and the completion handler, which reads it after the
    // coroutine has ended.
    auto released = std::make_shared<bool>(false);
    auto owned = std::make_shared<PairExecutionJob>(std::move(job));
    asio::co_spawn(context, execute_owned(std::move(owned), released),
                   [tab_id, state, released](std::exception_ptr error) {
                       if (!error) return;
                       // Stays in use when the exception is not derived from std::exception.
                       std::string what = "unknown error";
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           what = e.what();
                       } catch (...) {
                       }
                       // The job cannot go on; the tab must not stay placing.
                       log::error(kLog, "Pair order execution failed (tab {}): {}", tab_id, what);
                       // A failure after the release, for example while recording the trade, must
                       // not touch the tab: it may already be placing its next order.
                       if (*released) return;
                       auto guard = state->lock();
                       if (TabState* tab = guard->find_tab(tab_id)) {
                           tab->is_placing = false;
                           set_status(*tab, fmt::format("発注中止: 実行エラー — {}", what));
                       }
                   });
}

}  // namespace tolvek
