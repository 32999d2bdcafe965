/*
 * Answers the trade-log and spread-history requests as JSON. Each handler parses its query,
 * returning the parser's own error reply if that fails, takes a shared pointer to the trade
 * database, works out the row limits or the time bound, and writes the rows it reads through a
 * json::Writer. A missing database gives 503 and a failed row read 500. trade_log_reply takes the
 * database and the calculation mode as arguments, so it needs no AppState.
 */
#include "api/trades.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "config/app_config.hpp"
#include "exchange/exchange.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "trade_db/trade_db.hpp"

#include <limits>

namespace tolvek {

namespace {

constexpr std::int64_t kMsPerMinute = 60'000;

void text_member(json::Writer& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string_value(value);
}
void number_member(json::Writer& w, std::string_view key, double value) {
    w.key(key);
    w.double_value(value);
}
void bool_member(json::Writer& w, std::string_view key, bool value) {
    w.key(key);
    w.bool_value(value);
}

// Keys in ascending byte order, as every free-form answer object of the API.
void write_trade_row(json::Writer& w, const TradeRecord& t) {
    // Nothing here sorts: the order of the calls is the order of the keys, so a new field goes in
    // at its sorted place, as `order_price_a` comes before `order_price_a_raw` and both before
    // `order_price_b`.
    w.begin_object();
    text_member(w, "direction", t.direction);
    text_member(w, "error", t.error);
    text_member(w, "exchange_a", t.exchange_a);
    text_member(w, "exchange_b", t.exchange_b);
    number_member(w, "fee_a", t.fee_a);
    number_member(w, "fee_b", t.fee_b);
    text_member(w, "fee_currency_a", t.fee_currency_a);
    text_member(w, "fee_currency_b", t.fee_currency_b);
    number_member(w, "fill_edge_pct", t.fill_edge_pct);
    number_member(w, "fill_price_a", t.fill_price_a);
    number_member(w, "fill_price_b", t.fill_price_b);
    number_member(w, "fill_size_a", t.fill_size_a);
    number_member(w, "fill_size_b", t.fill_size_b);
    w.key("id");
    w.int_value(t.id.value_or(0));
    bool_member(w, "is_auto", t.is_auto);
    number_member(w, "order_edge_pct", t.order_edge_pct);
    number_member(w, "order_price_a", t.order_price_a);
    number_member(w, "order_price_a_raw", t.order_price_a_raw);
    number_member(w, "order_price_b", t.order_price_b);
    number_member(w, "order_price_b_raw", t.order_price_b_raw);
    number_member(w, "order_size", t.order_size);
    bool_member(w, "pending", t.pending);
    bool_member(w, "pending_a", t.pending_a);
    bool_member(w, "pending_b", t.pending_b);
    number_member(w, "pnl_jpy", t.pnl_jpy);
    number_member(w, "pnl_jpy_all", t.pnl_jpy_all);
    number_member(w, "pnl_usdt", t.pnl_usdt);
    number_member(w, "pnl_usdt_all", t.pnl_usdt_all);
    text_member(w, "product_type_a", t.product_type_a);
    text_member(w, "product_type_b", t.product_type_b);
    text_member(w, "result_a", t.result_a);
    text_member(w, "result_b", t.result_b);
    text_member(w, "symbol_a", t.symbol_a);
    text_member(w, "symbol_b", t.symbol_b);
    text_member(w, "tab_name", t.tab_name);
    w.key("timestamp_ms");
    w.int_value(t.timestamp_ms);
    text_member(w, "token", trade_token(t));
    number_member(w, "usdjpy", t.usdjpy);
    w.end_object();
}

}  // namespace

std::int64_t trade_log_limit(std::optional<std::int64_t> limit) noexcept {
    const std::int64_t value = limit.value_or(kTradeLogDefaultLimit);
    // Zero and negative values land here along with 1, so -5 and 0 both ask for one row, while 250
    // passes unchanged.
    if (value < 2) return 1;
    return value > kTradeLogMaxLimit ? kTradeLogMaxLimit : value;
}

std::int64_t trade_log_offset(std::optional<std::int64_t> offset) noexcept {
    const std::int64_t value = offset.value_or(0);
    return value > 0 ? value : 0;
}

// The tab's name is used in two cases: from_id does not know the venue id, or token_from_symbol
// gives an empty string for the symbol.
std::string trade_token(const TradeRecord& record) {
    if (const auto venue = ExchangeType::from_id(record.exchange_a)) {
        std::string token = token_from_symbol(*venue, record.symbol_a);
        if (!token.empty()) return token;
    }
    return record.tab_name;
}

// With now at 1,000,000 and minutes "5" the span is 300,000 ms and the result 700,000. With now at
// 100,000 the result is -200,000: a bound below zero is returned as it is, not raised to 0.
std::int64_t spread_history_since(std::uint64_t now, std::optional<std::string_view> minutes) noexcept {
    std::uint64_t window = kSpreadHistoryDefaultMinutes;
    if (minutes) {
        if (const auto parsed = parse_u64_decimal(*minutes)) window = *parsed;
    }
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Capped before the cast, so that a value above the signed range does not turn negative.
    const std::int64_t now_signed = now > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(now);
    // now - window * 60000 without leaving the signed range: a window reaching past it is unbounded.
    if (window > static_cast<std::uint64_t>(kMax / kMsPerMinute)) return kMin;
    // The check above keeps window at or below 153,722,867,280,912, the signed maximum divided by
    // 60,000, so this product cannot overflow.
    const std::int64_t span = static_cast<std::int64_t>(window) * kMsPerMinute;
    if (now_signed < kMin + span) return kMin;
    return now_signed - span;
}

net::HttpResponse trade_log_reply(const TradeDb* db, const TradeLogQuery& query, std::string_view pnl_calc_mode) {
    const std::int64_t limit = trade_log_limit(query.limit);
    const std::int64_t offset = trade_log_offset(query.offset);
    if (db == nullptr) return json_error(503, "TradeDb not available");
    auto page = db->recent_trades(limit, offset);
    if (!page) return json_error(500, page.error());
    // Of the three reads only the page can fail the request. A failed count or sum falls back to 0
    // so that the rows still go out, which means a total of 0 can stand beside a filled list.
    const std::int64_t total = db->count_trades().value_or(0);
    const auto [pnl_usdt, pnl_jpy] = db->pnl_totals(pnl_calc_mode).value_or(std::pair{0.0, 0.0});

    json::Writer w;
    w.begin_object();
    w.key("total");
    w.int_value(total);
    number_member(w, "total_pnl_jpy", pnl_jpy);
    number_member(w, "total_pnl_usdt", pnl_usdt);
    w.key("trades");
    w.begin_array();
    for (const TradeRecord& record : *page) write_trade_row(w, record);
    w.end_array();
    w.end_object();
    return json_response(200, w.take());
}

net::HttpResponse list_trades(AppState& state, const net::ServerRequest& request) {
    auto query = read_query<TradeLogQuery>(request);
    if (!query) return std::move(query.error());
    // The copied pointer keeps the database alive until the answer is built, even if the engine's
    // own pointer is reset in the meantime.
    const std::shared_ptr<TradeDb> db = state.engine.trade_db;
    // The empty mode is never used, as a null database returns 503 before the totals are asked
    // for; the configuration is not loaded on this path.
    if (!db) return trade_log_reply(nullptr, *query, {});
    return trade_log_reply(db.get(), *query, load_config().pnl_calc_mode);
}

net::HttpResponse get_spread_history(AppState& state, const net::ServerRequest& request) {
    auto query = read_query<SpreadHistoryQuery>(request);
    if (!query) return std::move(query.error());
    const std::shared_ptr<TradeDb> db = state.engine.trade_db;
    if (!db) return json_error(503, "DB not available");
    // Gives a view into the string held by `query`, not a copy, so `query` must outlive the
    // database call below. An absent field and an empty one both reach the database as empty text.
    const auto text = [](const std::optional<std::string>& v) -> std::string_view {
        if (v) return *v;
        return {};
    };
    std::optional<std::string_view> minutes;
    if (query->minutes) minutes = *query->minutes;
    const std::int64_t since = spread_history_since(now_ms(), minutes);
    auto samples = db->spread_history(text(query->exchange_a), text(query->product_type_a), text(query->exchange_b),
                                      text(query->product_type_b), text(query->symbol_a), text(query->symbol_b), since);
    if (!samples) return json_error(500, samples.error());

    json::Writer w;
    w.begin_array();
    for (const SpreadSample& p : *samples) {
        w.begin_object();
        number_member(w, "edge1", p.edge1);
        number_member(w, "edge2", p.edge2);
        // The key is written for every sample, with null where there is no mark, which keeps a
        // missing mark apart from one of 0.
        w.key("edge_mark");
        if (p.edge_mark)
            w.double_value(*p.edge_mark);
        else
            w.null_value();
        number_member(w, "oi_a", p.oi_a);
        number_member(w, "oi_b", p.oi_b);
        w.key("timestamp_ms");
        w.int_value(p.timestamp_ms);
        w.end_object();
    }
    w.end_array();
    return json_response(200, w.take());
}

}  // namespace tolvek
