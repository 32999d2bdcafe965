/*
 * Turns one state snapshot into a single compact JSON text. The entry point opens the outer object
 * and walks the tabs, accounts and circuit breakers in list order; the record writers below it
 * append to the same writer, so the order of the calls is the order of the keys in the text.
 * Nested records open and close their own object or array, and one left open would put whatever
 * follows inside it. Nothing is kept between calls except the length of the last text, which sizes
 * the next buffer.
 */
#include "loop/state_records.hpp"

#include "json/writer.hpp"

#include <atomic>
#include <string_view>

namespace tolvek {

namespace {

// Small helpers that write one member each, so the record writers below read like their tables.
// The keys are literals checked when the program is built, written without the escaping scan.
class Out {
public:
    // Key and value go out as a pair, so the caller must have an object open, not an array.
    void num(json::PlainKey key, double value) {
        w.plain_key(key);
        w.double_value(value);
    }
    void uint(json::PlainKey key, std::uint64_t value) {
        w.plain_key(key);
        w.uint_value(value);
    }
    void flag(json::PlainKey key, bool value) {
        w.plain_key(key);
        w.bool_value(value);
    }
    // Only the key skips the escaping scan; the value is run-time text and goes through the
    // writer's string call.
    void text(json::PlainKey key, std::string_view value) {
        w.plain_key(key);
        w.string_value(value);
    }
    // Always written: null when absent.
    void num_or_null(json::PlainKey key, const std::optional<double>& value) {
        // The key goes out before the test, so both branches owe it exactly one value.
        w.plain_key(key);
        if (value) {
            w.double_value(*value);
        } else {
            w.null_value();
        }
    }
    // Left out when absent.
    void num_if(json::PlainKey key, const std::optional<double>& value) {
        // The test comes before the key, since a key without a value would break the object. It
        // asks whether a value is present, not whether it is nonzero: a present 0.0 is still
        // written.
        if (value) num(key, *value);
    }

    // Public because the record writers open and close objects and arrays on it directly, between
    // calls to the helpers.
    json::Writer w{json::Style::compact};
};

// Writes the levels as pairs in the order the list holds them, without sorting or cutting: {100.5,
// 2.5} and {100.4, 3.5} become [[100.5,2.5],[100.4,3.5]]. An empty list gives an empty array, so
// the key stays.
void write_levels(Out& o, json::PlainKey key, const std::vector<BookLevel>& levels) {
    o.w.plain_key(key);
    o.w.begin_array();
    for (const BookLevel& level : levels) {
        o.w.begin_array();
        o.w.double_value(level.price);
        o.w.double_value(level.size);
        o.w.end_array();
    }
    o.w.end_array();
}

// Adds the book as a nested object under the given key, which lets one function serve both legs of
// a tab. The caller's object must be open, and it is open again on return.
void write_book(Out& o, json::PlainKey key, const BookDto& b) {
    o.w.plain_key(key);
    o.w.begin_object();
    o.num("best_bid_price", b.best_bid_price);
    o.num("best_bid_size", b.best_bid_size);
    o.num("best_ask_price", b.best_ask_price);
    o.num("best_ask_size", b.best_ask_size);
    write_levels(o, "depth_bids", b.depth_bids);
    write_levels(o, "depth_asks", b.depth_asks);
    o.uint("updated_ms", b.updated_ms);
    o.num("open_interest_usdt", b.open_interest_usdt);
    o.num("open_interest_qty", b.open_interest_qty);
    o.uint("oi_updated_ms", b.oi_updated_ms);
    o.flag("oi_from_ws", b.oi_from_ws);
    o.num("mark_price", b.mark_price);
    o.flag("mark_price_from_ws", b.mark_price_from_ws);
    o.w.end_object();
}

// Nested in the same way as the book; a leg whose funding was left at its defaults still gets the
// full object, with zeros and false.
void write_funding(Out& o, json::PlainKey key, const FundingDto& f) {
    o.w.plain_key(key);
    o.w.begin_object();
    o.num("rate", f.rate);
    o.uint("next_settlement_ms", f.next_settlement_ms);
    o.uint("interval_hours", f.interval_hours);
    o.num("cap_upper", f.cap_upper);
    o.num("cap_lower", f.cap_lower);
    o.flag("from_ws", f.from_ws);
    o.w.end_object();
}

// Writes one element of the tabs array, hence no key of its own. A field added to TabDto counts in
// its defaulted equality at once but reaches the text only through a line here, so two snapshots
// can compare unequal and still give the same text.
void write_tab(Out& o, const TabDto& t) {
    o.w.begin_object();
    o.uint("id", t.id);
    o.text("name", t.name);
    o.text("account_id_a", t.account_id_a);
    o.text("account_id_b", t.account_id_b);
    o.text("symbol_a", t.symbol_a);
    o.text("symbol_b", t.symbol_b);
    o.text("status", t.status);
    o.uint("status_updated_ms", t.status_updated_ms);
    o.flag("is_placing", t.is_placing);
    write_book(o, "book_a", t.book_a);
    write_book(o, "book_b", t.book_b);
    write_funding(o, "funding_a", t.funding_a);
    write_funding(o, "funding_b", t.funding_b);
    o.num("order_size1", t.order_size1);
    o.num("order_size2", t.order_size2);
    o.flag("auto_trade1_enabled", t.auto_trade1_enabled);
    o.num("auto_trade1_threshold", t.auto_trade1_threshold);
    o.flag("auto_trade1_close_only", t.auto_trade1_close_only);
    o.flag("auto_trade2_enabled", t.auto_trade2_enabled);
    o.num("auto_trade2_threshold", t.auto_trade2_threshold);
    o.flag("auto_trade2_close_only", t.auto_trade2_close_only);
    o.flag("reverse_stop1_enabled", t.reverse_stop1_enabled);
    o.num("reverse_stop1_threshold", t.reverse_stop1_threshold);
    o.flag("reverse_stop2_enabled", t.reverse_stop2_enabled);
    o.num("reverse_stop2_threshold", t.reverse_stop2_threshold);
    o.flag("auto_balancer_enabled", t.auto_balancer_enabled);
    o.uint("last_trade_ms", t.last_trade_ms);
    o.num("max_pos_value", t.max_pos_value);
    o.text("data_stale_reason", t.data_stale_reason);
    o.text("delta_limit_reason", t.delta_limit_reason);
    o.num("delta_limit_multiplier", t.delta_limit_multiplier);
    o.num("oi_a", t.oi_a);
    o.num("oi_b", t.oi_b);
    o.num("oi_qty_a", t.oi_qty_a);
    o.num("oi_qty_b", t.oi_qty_b);
    o.text("product_type_a", t.product_type_a);
    o.text("product_type_b", t.product_type_b);
    o.num("min_order_qty_a", t.min_order_qty_a);
    o.num("min_order_qty_b", t.min_order_qty_b);
    o.num("min_notional_a", t.min_notional_a);
    o.num("min_notional_b", t.min_notional_b);
    // These two keys can be missing while the plain minimums above are present, with 0 when unset.
    o.num_if("effective_min_notional_a_usdt", t.effective_min_notional_a_usdt);
    o.num_if("effective_min_notional_b_usdt", t.effective_min_notional_b_usdt);
    o.num("qty_step_a", t.qty_step_a);
    o.num("qty_step_b", t.qty_step_b);
    // Written even without entries, as an empty array.
    o.w.plain_key("status_history");
    o.w.begin_array();
    for (const StatusEntryDto& e : t.status_history) {
        o.w.begin_object();
        o.uint("ms", e.ms);
        o.text("text", e.text);
        o.w.end_object();
    }
    o.w.end_array();
    o.flag("symbol_a_valid", t.symbol_a_valid);
    o.flag("symbol_b_valid", t.symbol_b_valid);
    // Written only when set, so that a snapshot of checked sides keeps its usual keys.
    if (t.symbol_a_unreachable) o.flag("symbol_a_unreachable", true);
    // A false flag gives no key at all, so to a reader a missing key means false, unlike the other
    // flags of the tab.
    if (t.symbol_b_unreachable) o.flag("symbol_b_unreachable", true);
    o.text("page", t.page);
    o.text("exchange_type_a", t.exchange_type_a);
    o.text("exchange_type_b", t.exchange_type_b);
    o.text("memo", t.memo);
    o.text("oi_cap_reason", t.oi_cap_reason);
    o.text("prelaunch_reason", t.prelaunch_reason);
    o.text("percent_price_reason", t.percent_price_reason);
    o.text("price_limit_reason", t.price_limit_reason);
    o.text("binance_symbol_status_reason", t.binance_symbol_status_reason);
    o.text("bitget_symbol_status_reason", t.bitget_symbol_status_reason);
    o.text("kucoin_symbol_status_reason", t.kucoin_symbol_status_reason);
    // Null keeps an absent edge apart from a real edge of 0.
    o.num_or_null("edge1_eff", t.edge1_eff);
    o.num_or_null("edge2_eff", t.edge2_eff);
    o.num_or_null("edge_mark", t.edge_mark);
    o.w.end_object();
}

// Writes one element of the accounts array. Balances and positions appear as empty arrays when
// there are none, while the leverages and the fetch error drop out entirely.
void write_account(Out& o, const AccountBalancesDto& a) {
    o.w.begin_object();
    o.text("account_id", a.account_id);
    o.text("label", a.label);
    o.text("exchange", a.exchange);
    o.w.plain_key("balances");
    o.w.begin_array();
    for (const BalanceDto& b : a.balances) {
        o.w.begin_object();
        o.text("currency", b.currency);
        o.num("equity", b.equity);
        o.num("available", b.available);
        o.num("unrealized_pnl", b.unrealized_pnl);
        o.w.end_object();
    }
    o.w.end_array();
    o.w.plain_key("positions");
    o.w.begin_array();
    for (const PositionDto& p : a.positions) {
        o.w.begin_object();
        o.text("symbol", p.symbol);
        o.text("side", p.side);
        o.num("size", p.size);
        o.num("entry_price", p.entry_price);
        o.num("unrealized_pnl", p.unrealized_pnl);
        o.num("realized_pnl", p.realized_pnl);
        o.num("leverage", p.leverage);
        o.num("liquidation_price", p.liquidation_price);
        o.w.end_object();
    }
    o.w.end_array();
    o.flag("bal_from_ws", a.bal_from_ws);
    o.flag("pos_from_ws", a.pos_from_ws);
    if (!a.symbol_leverages.empty()) {
        o.w.plain_key("symbol_leverages");
        o.w.begin_object();
        // The map iterates in symbol order, so equal maps give equal text however they were
        // filled.
        for (const auto& [symbol, leverage] : a.symbol_leverages) {
            // The symbol is known only at run time, so it cannot be a PlainKey, which takes
            // literals checked at build time.
            o.w.key(symbol);
            o.w.double_value(leverage);
        }
        o.w.end_object();
    }
    // One test guards both keys, so the error text and its time appear together or not at all.
    if (a.fetch_error) {
        o.text("fetch_error", a.fetch_error->text);
        o.uint("fetch_error_ms", a.fetch_error->ms);
    }
    o.w.end_object();
}

}  // namespace

// Builds the text in a local writer, so concurrent calls share only the atomic length below.
std::string full_state_to_json(const FullStateDto& state) {
    // The state text is written on every pass and is about as long as the last one: room for that
    // at once, instead of growing by doubling (each growth copies everything written so far).
    static std::atomic<std::size_t> last_bytes{0};
    Out o;
    // After a text of 200000 bytes this asks for 204096, so the next may grow by 4096 bytes before
    // the buffer has to; the first call asks for 4096. Relaxed order is enough because the number
    // is only a size hint: a stale one costs a reallocation or some spare room, not a wrong text.
    o.w.reserve(last_bytes.load(std::memory_order_relaxed) + 4096);
    o.w.begin_object();
    o.w.plain_key("tabs");
    o.w.begin_array();
    for (const TabDto& tab : state.tabs) write_tab(o, tab);
    o.w.end_array();
    o.w.plain_key("accounts");
    o.w.begin_array();
    for (const AccountBalancesDto& account : state.accounts) write_account(o, account);
    o.w.end_array();
    o.flag("restore_auto_on_restart", state.restore_auto_on_restart);
    o.uint("kucoin_depth_display_count", state.kucoin_depth_display_count);
    o.w.plain_key("circuit_breakers");
    o.w.begin_array();
    for (const CircuitBreakerDto& b : state.circuit_breakers) {
        o.w.begin_object();
        o.text("exchange", b.exchange);
        o.flag("is_open", b.is_open);
        o.uint("opened_at_ms", b.opened_at_ms);
        o.uint("failure_count", b.failure_count);
        o.w.end_object();
    }
    o.w.end_array();
    // Plain numbers, not optionals: rates left at their defaults show as 0, not as null or a
    // missing key.
    o.num("usdjpy_rate", state.usdjpy_rate);
    o.uint("usdjpy_updated_ms", state.usdjpy_updated_ms);
    o.num("usdtwd_rate", state.usdtwd_rate);
    o.uint("usdtwd_updated_ms", state.usdtwd_updated_ms);
    o.w.end_object();
    // Measured before take() hands the text over. The latest length replaces the old one even when
    // it is shorter, so the reservation follows the snapshot down as well as up.
    last_bytes.store(o.w.text().size(), std::memory_order_relaxed);
    return o.w.take();
}

}  // namespace tolvek
