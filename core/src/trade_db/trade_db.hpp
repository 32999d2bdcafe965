// The trade database trades.db: recorded trades, spread history, real-time funding samples and the
// delisting tables. One SQLite connection behind one lock, shared by every copy of the handle; each
// operation holds the lock for its whole run and blocks its caller.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// The kind of a recorded trade, stored as the text of `direction`.
enum class TradeKind { a_buy_b_sell, a_sell_b_buy, balancer_a_buy, balancer_a_sell, balancer_b_buy, balancer_b_sell };

std::string_view trade_kind_text(TradeKind kind) noexcept;
std::optional<TradeKind> trade_kind_from_text(std::string_view text) noexcept;
// Balancer trades (and the close-out of side A) are the directions beginning with "balancer".
bool is_balancer_direction(std::string_view direction) noexcept;

// One row of `trades`, fields in the order of the insert and the selects.
struct TradeRecord {
    std::optional<std::int64_t> id;  // absent in a record to insert
    std::int64_t timestamp_ms = 0;
    std::string tab_name;
    std::string symbol_a;
    std::string symbol_b;
    std::string exchange_a;
    std::string exchange_b;
    std::string product_type_a;
    std::string product_type_b;
    std::string direction;  // a trade_kind_text
    double order_size = 0;
    double order_price_a = 0;  // USDT terms
    double order_price_b = 0;
    double order_price_a_raw = 0;  // the venue's own quote currency
    double order_price_b_raw = 0;
    double order_edge_pct = 0;
    double fill_size_a = 0;
    double fill_size_b = 0;
    double fill_price_a = 0;
    double fill_price_b = 0;
    double fill_edge_pct = 0;
    double fee_a = 0;
    double fee_b = 0;
    std::string fee_currency_a;
    std::string fee_currency_b;
    double usdjpy = 0;
    double pnl_usdt = 0;  // over the hedged (matched) quantity
    double pnl_jpy = 0;
    double pnl_usdt_all = 0;  // over the whole fills of both legs
    double pnl_jpy_all = 0;
    bool is_auto = false;
    std::string result_a;
    std::string result_b;
    std::string error;
    bool pending = false;
    bool pending_a = false;
    bool pending_b = false;
    std::string order_id_a;
    std::string order_id_b;
    std::string account_id_a;
    std::string account_id_b;

    bool operator==(const TradeRecord&) const = default;
};

// The fills of one leg as a fill update stores them (the four fields of the order-fill summary).
struct TradeFill {
    double filled_qty = 0;  // not greater than 0: nothing was filled
    double avg_price = 0;
    double fee = 0;  // positive amount
    std::string fee_currency;
};

// One real-time funding sample as read back.
struct FrRealtimeEntry {
    std::int64_t timestamp_ms = 0;
    double rate = 0;
    std::int64_t next_settlement_ms = 0;  // 0 when not stored
    std::int64_t interval_hours = 0;      // 0 when not stored
    std::optional<double> theoretical_fr;

    bool operator==(const FrRealtimeEntry&) const = default;
};

// One spread-history row as read back.
struct SpreadSample {
    std::int64_t timestamp_ms = 0;
    double edge1 = 0;
    double edge2 = 0;
    double oi_a = 0;
    double oi_b = 0;
    std::optional<double> edge_mark;

    bool operator==(const SpreadSample&) const = default;
};

// One spread-history row to insert: the pair's key, the time and the figures of one sample.
struct SpreadRow {
    std::string exchange_a;
    std::string product_type_a;
    std::string exchange_b;
    std::string product_type_b;
    std::string symbol_a;
    std::string symbol_b;
    std::int64_t timestamp_ms = 0;
    double edge1 = 0;
    double edge2 = 0;
    double oi_a = 0;
    double oi_b = 0;
    std::optional<double> edge_mark;  // NULL when absent

    bool operator==(const SpreadRow&) const = default;
};

// One row of a symbol delisting table: the symbol and its delisting (or delivery) time in ms.
struct DelistingPair {
    std::string symbol;
    std::int64_t time_ms = 0;

    bool operator==(const DelistingPair&) const = default;
};

struct KucoinDelistingAnnouncement {
    std::int64_t id = 0;  // the venue's announcement id
    std::string title;
    std::string url;
    std::int64_t release_time_ms = 0;
    std::string description;
    std::vector<std::string> symbols;
    std::optional<std::int64_t> delisting_at_ms;

    bool operator==(const KucoinDelistingAnnouncement&) const = default;
};

struct BybitSpotDelistingAnnouncement {
    std::string title;
    std::string url;
    std::int64_t publish_time_ms = 0;
    std::vector<std::string> symbols;
    std::optional<std::int64_t> delisting_at_ms;

    bool operator==(const BybitSpotDelistingAnnouncement&) const = default;
};

// Converts a fee into the quote currency of the symbol: a fee paid in the base coin is multiplied
// by the leg's price; a fee in the quote, or in a currency that is neither, is returned as it is
// (the latter with a warning).
double fee_in_quote(double fee, std::string_view fee_currency, std::string_view symbol, double price,
                    std::string_view exchange);

// Where the database lives: trades.db beside the executable, or "trades.db" in the working folder
// when the executable's path is unknown or has no parent folder.
std::filesystem::path trade_db_path_for(const std::optional<std::filesystem::path>& executable);

class TradeDb {
public:
    template <typename T>
    using Result = std::expected<T, std::string>;

    // Opens (creating when missing) trades.db beside the running executable and brings its schema up
    // to date.
    static Result<TradeDb> open();
    // The same for a file of the caller's choosing.
    static Result<TradeDb> open(const std::filesystem::path& path);

    // ---- trades ----
    // Gives the new row id; the record's id is ignored.
    Result<std::int64_t> insert_trade(const TradeRecord& record) const;
    // Store one leg's fills and clear that leg's pending flag; a fill quantity not greater than 0
    // writes nothing and succeeds.
    Result<void> update_fill_a(std::int64_t trade_id, const TradeFill& fills) const;
    Result<void> update_fill_b(std::int64_t trade_id, const TradeFill& fills) const;
    // Accepts any fill summary record with the fields filled_qty, avg_price, fee and fee_currency.
    template <typename Fills>
    requires requires(const Fills& f) {
        f.filled_qty;
        f.avg_price;
        f.fee;
        f.fee_currency;
    }
    Result<void> update_fill_a(std::int64_t trade_id, const Fills& fills) const {
        return update_fill_a(trade_id, TradeFill{fills.filled_qty, fills.avg_price, fills.fee, fills.fee_currency});
    }
    template <typename Fills>
    requires requires(const Fills& f) {
        f.filled_qty;
        f.avg_price;
        f.fee;
        f.fee_currency;
    }
    Result<void> update_fill_b(std::int64_t trade_id, const Fills& fills) const {
        return update_fill_b(trade_id, TradeFill{fills.filled_qty, fills.avg_price, fills.fee, fills.fee_currency});
    }
    // Clears all three pending flags and stores the profit figures.
    Result<void> finalize_trade(std::int64_t trade_id, double fill_edge_pct, double pnl_usdt, double pnl_jpy,
                                double pnl_usdt_all, double pnl_jpy_all) const;
    // Trades waiting for finalization, in id order.
    Result<std::vector<TradeRecord>> pending_trades() const;
    // One page of trades, newest first by timestamp_ms.
    Result<std::vector<TradeRecord>> recent_trades(std::int64_t limit, std::int64_t offset) const;
    Result<std::int64_t> count_trades() const;
    // Summed (USDT, JPY) profit of the finalized trades: the all-fills columns when mode is exactly
    // "all", else the hedged ones.
    Result<std::pair<double, double>> pnl_totals(std::string_view mode) const;

    // ---- real-time funding samples ----
    Result<void> insert_fr_realtime(std::string_view exchange, std::string_view symbol, std::int64_t timestamp_ms,
                                    double rate, std::int64_t next_settlement_ms, std::int64_t interval_hours) const;
    // Deletes samples older than seven days; gives the number deleted.
    Result<std::uint64_t> prune_fr_realtime() const;
    // Samples of one venue and symbol (letter case ignored) at or after since_ms, oldest first.
    Result<std::vector<FrRealtimeEntry>> fr_realtime_history(std::string_view exchange, std::string_view symbol,
                                                             std::int64_t since_ms) const;
    // Fills in the theoretical rate of the samples at the given times that have none yet, all or
    // nothing; gives the number of samples changed.
    Result<std::uint64_t> backfill_theoretical_fr(std::string_view exchange, std::string_view symbol,
                                                  const std::vector<std::pair<std::int64_t, double>>& values) const;

    // ---- spread history ----
    Result<void> insert_spread_sample(std::string_view exchange_a, std::string_view product_type_a,
                                      std::string_view exchange_b, std::string_view product_type_b,
                                      std::string_view symbol_a, std::string_view symbol_b, std::int64_t timestamp_ms,
                                      double edge1, double edge2, double oi_a, double oi_b,
                                      std::optional<double> edge_mark) const;
    // The rows of one sampling round in one transaction under one hold of the lock. A row that fails
    // is left out and the others are still written; gives the number written, or the error of the
    // transaction itself (nothing written).
    Result<std::size_t> insert_spread_samples(const std::vector<SpreadRow>& rows) const;
    // Samples of one pair (letter case ignored) at or after since_ms, oldest first.
    Result<std::vector<SpreadSample>> spread_history(std::string_view exchange_a, std::string_view product_type_a,
                                                     std::string_view exchange_b, std::string_view product_type_b,
                                                     std::string_view symbol_a, std::string_view symbol_b,
                                                     std::int64_t since_ms) const;
    // Deletes samples older than one hour; gives the number deleted.
    Result<std::uint64_t> prune_spread_history() const;

    // ---- delisting tables ----
    // Each replacement swaps the whole stored list of its source in one transaction; on any failure
    // (a symbol listed twice, for one) the previous list stays.
    Result<void> replace_binance_spot_delistings(const std::vector<DelistingPair>& pairs) const;
    Result<void> replace_binance_perp_delistings(const std::vector<DelistingPair>& pairs) const;
    Result<void> replace_bybit_perp_delistings(const std::vector<DelistingPair>& pairs) const;
    Result<void> replace_bitget_perp_delistings(const std::vector<DelistingPair>& pairs) const;
    Result<void> replace_bitget_spot_delistings(const std::vector<DelistingPair>& pairs) const;
    Result<void> replace_okx_perp_delistings(const std::vector<DelistingPair>& pairs) const;
    // The stored lists, ascending by time.
    Result<std::vector<DelistingPair>> binance_spot_delistings() const;
    Result<std::vector<DelistingPair>> binance_perp_delistings() const;
    Result<std::vector<DelistingPair>> bybit_perp_delistings() const;
    Result<std::vector<DelistingPair>> bitget_perp_delistings() const;
    Result<std::vector<DelistingPair>> bitget_spot_delistings() const;
    Result<std::vector<DelistingPair>> okx_perp_delistings() const;

    // Keeps the first stored version of an announcement id.
    Result<void> insert_kucoin_delisting_announcement(const KucoinDelistingAnnouncement& announcement) const;
    // Newest release first; the larger id first at equal release times.
    Result<std::vector<KucoinDelistingAnnouncement>> kucoin_delisting_announcements() const;
    Result<std::optional<std::int64_t>> max_kucoin_announcement_id() const;
    // Keeps the latest version of an announcement url.
    Result<void> insert_bybit_spot_delisting_announcement(const BybitSpotDelistingAnnouncement& announcement) const;
    // Newest publication first.
    Result<std::vector<BybitSpotDelistingAnnouncement>> bybit_spot_delisting_announcements() const;

    // Closes the connection (the last one folds the write-ahead journal into the file and removes
    // it); every later call on any copy fails with "database is closed".
    void close() const;

private:
    struct Shared;
    explicit TradeDb(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace tolvek
