// The trade log and the spread history, both read from the trade database:
// GET /api/trades?limit=&offset= gives one page of trades (newest first) with the number of all
// trades and the summed profit of the finalized ones; GET /api/spread-history gives the recorded
// edges and open interest of one pair of legs over the last minutes. Neither takes the engine lock;
// the database is read under its own lock, one read at a time.
#pragma once

#include "app_state.hpp"
#include "json/record_fields.hpp"
#include "net/http_server.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

class TradeDb;
struct TradeRecord;

inline constexpr std::int64_t kTradeLogDefaultLimit = 100;
inline constexpr std::int64_t kTradeLogMaxLimit = 100'000;
inline constexpr std::uint64_t kSpreadHistoryDefaultMinutes = 60;

struct TradeLogQuery {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};

struct SpreadHistoryQuery {
    std::optional<std::string> exchange_a;
    std::optional<std::string> product_type_a;
    std::optional<std::string> exchange_b;
    std::optional<std::string> product_type_b;
    std::optional<std::string> symbol_a;
    std::optional<std::string> symbol_b;
    // Text on purpose: a value that is not an unsigned decimal (abc, -5) counts as the default.
    std::optional<std::string> minutes;
};

template <>
struct json::Record<TradeLogQuery> {
    static constexpr std::string_view name = "TradeLogQuery";
    static constexpr auto fields = std::tuple{
        json::field("limit", &TradeLogQuery::limit),
        json::field("offset", &TradeLogQuery::offset),
    };
};

template <>
struct json::Record<SpreadHistoryQuery> {
    static constexpr std::string_view name = "SpreadHistoryQuery";
    static constexpr auto fields = std::tuple{
        json::field("exchange_a", &SpreadHistoryQuery::exchange_a),
        json::field("product_type_a", &SpreadHistoryQuery::product_type_a),
        json::field("exchange_b", &SpreadHistoryQuery::exchange_b),
        json::field("product_type_b", &SpreadHistoryQuery::product_type_b),
        json::field("symbol_a", &SpreadHistoryQuery::symbol_a),
        json::field("symbol_b", &SpreadHistoryQuery::symbol_b),
        json::field("minutes", &SpreadHistoryQuery::minutes),
    };
};

// limit: absent 100, below 2 one row, above 100000 that many; offset: absent or not positive 0.
std::int64_t trade_log_limit(std::optional<std::int64_t> limit) noexcept;
std::int64_t trade_log_offset(std::optional<std::int64_t> offset) noexcept;

// The token of a row: token_from_symbol of side A's venue and symbol, else the tab's name.
std::string trade_token(const TradeRecord& record);

// The lower time bound of a spread-history window ending now; a window beyond the signed 64-bit
// range has none (the smallest value).
std::int64_t spread_history_since(std::uint64_t now, std::optional<std::string_view> minutes) noexcept;

// The answer of GET /api/trades from a database (null: 503 {"error":"TradeDb not available"}).
net::HttpResponse trade_log_reply(const TradeDb* db, const TradeLogQuery& query, std::string_view pnl_calc_mode);

net::HttpResponse list_trades(AppState& state, const net::ServerRequest& request);
net::HttpResponse get_spread_history(AppState& state, const net::ServerRequest& request);

}  // namespace tolvek
