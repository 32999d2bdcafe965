#include "engine/fr_compare.hpp"

#include "coinw/funding_board.hpp"
#include "json/writer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tolvek {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSpotProductType = "SPOT";
constexpr std::string_view kUsdcFuturesProductType = "USDC-FUTURES";
constexpr double kMaxMidRatio = 10.0;
constexpr double kPeriodsPerYear = 1095.0;  // 8-hour periods

ExchangeType venue_of(std::string_view text) {
    return ExchangeType::from_id(text).value_or(ExchangeType::Grvt);
}

// The rows both key readers share; none for a key that the product type decides.
std::optional<FrCompareSide> fixed_side(std::string_view key) {
    if (key == "bitbank") return FrCompareSide{ExchangeType::Bitbank, false, std::string(kSpotProductType)};
    if (key == "binance_spot") return FrCompareSide{ExchangeType::BinanceSpot, true, std::string(kSpotProductType)};
    if (key == "binance_japan") return FrCompareSide{ExchangeType::BinanceJapan, true, std::string(kSpotProductType)};
    if (key == "bitget_uta_spot") return FrCompareSide{ExchangeType::BitgetUta, true, std::string(kSpotProductType)};
    if (key == "bitget_uta_usdc")
        return FrCompareSide{ExchangeType::BitgetUta, false, std::string(kUsdcFuturesProductType)};
    if (key.ends_with("_spot"))
        return FrCompareSide{venue_of(key.substr(0, key.size() - 5)), true, std::string(kSpotProductType)};
    return std::nullopt;
}

double per_8h(const FrCompareEntry& e) {
    return e.interval_hours != 0 ? 8.0 / static_cast<double>(e.interval_hours) * e.fr : 0.0;
}

bool unpriced(const FrCompareEntry& e) {
    return e.bid <= 0.0 && e.ask <= 0.0;
}

FundingBoard priced_with_funding(PerpBoard board) {
    if (board.without_funding.empty()) return std::move(board.entries);
    FundingBoard out;
    out.reserve(board.entries.size());
    for (std::size_t i = 0; i < board.entries.size(); ++i)
        if (i >= board.without_funding.size() || !board.without_funding[i]) out.push_back(std::move(board.entries[i]));
    return out;
}

asio::awaitable<FrCompareBoardResult> side_board(net::HttpClient client, FrCompareSide side) {
    if (side.spot) co_return co_await fetch_spot_board(std::move(client), side.venue);
    auto board = co_await fetch_marked_perp_board(std::move(client), side.venue, std::move(side.product_type));
    if (!board) co_return std::unexpected(std::move(board.error()));
    co_return priced_with_funding(std::move(*board));
}

}  // namespace

std::optional<std::string> ExchangePairQuery::*exchange_pair_query_field(std::string_view key) noexcept {
    if (key == "exchange_a") return &ExchangePairQuery::exchange_a;
    if (key == "exchange_b") return &ExchangePairQuery::exchange_b;
    return nullptr;
}

FrCompareSide parse_exchange_key(std::string_view key) {
    if (auto side = fixed_side(key)) return std::move(*side);
    return FrCompareSide{venue_of(key), false, std::string(kUsdtFuturesProductType)};
}

FrCompareSide resolve_token_side(std::string_view key, std::string_view product_type) {
    if (auto side = fixed_side(key)) return std::move(*side);
    if (product_type == kSpotProductType) return FrCompareSide{venue_of(key), true, std::string(kSpotProductType)};
    return FrCompareSide{venue_of(key), false, std::string(product_type)};
}

std::vector<FrCompareRow> join_fr_compare(const FundingBoard& a, const FundingBoard& b) {
    std::unordered_map<std::string_view, const FrCompareEntry*> by_base;
    by_base.reserve(b.size());
    for (const FrCompareEntry& e : b) by_base.insert_or_assign(e.underlying, &e);
    std::vector<FrCompareRow> rows;
    for (const FrCompareEntry& ea : a) {
        auto it = by_base.find(ea.underlying);
        if (it == by_base.end()) continue;
        const FrCompareEntry& eb = *it->second;
        if (unpriced(ea) || unpriced(eb)) continue;
        const double mid_a = (ea.bid + ea.ask) * 0.5;
        const double mid_b = (eb.bid + eb.ask) * 0.5;
        if (mid_a > 0.0 && mid_b > 0.0 && std::max(mid_a, mid_b) / std::min(mid_a, mid_b) > kMaxMidRatio) continue;
        FrCompareRow row;
        row.underlying = ea.underlying;
        row.symbol_a = ea.symbol;
        row.symbol_b = eb.symbol;
        row.fr_a = ea.fr;
        row.fr_b = eb.fr;
        row.fr_a_8h = per_8h(ea);
        row.fr_b_8h = per_8h(eb);
        row.interval_hours_a = ea.interval_hours;
        row.interval_hours_b = eb.interval_hours;
        row.annual_diff_pct = (row.fr_a_8h * kPeriodsPerYear - row.fr_b_8h * kPeriodsPerYear) * 100.0;
        row.next_settlement_a = ea.next_settlement;
        row.next_settlement_b = eb.next_settlement;
        row.bid_a = ea.bid;
        row.ask_a = ea.ask;
        row.bid_b = eb.bid;
        row.ask_b = eb.ask;
        row.edge1 = eb.bid > 0.0 ? (1.0 - ea.ask / eb.bid) * 100.0 : 0.0;
        row.edge2 = eb.ask > 0.0 ? (ea.bid / eb.ask - 1.0) * 100.0 : 0.0;
        row.fr_cap_lower_a = ea.fr_cap_lower;
        row.fr_cap_upper_a = ea.fr_cap_upper;
        row.fr_cap_lower_b = eb.fr_cap_lower;
        row.fr_cap_upper_b = eb.fr_cap_upper;
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const FrCompareRow& x, const FrCompareRow& y) {
        return std::fabs(x.annual_diff_pct) > std::fabs(y.annual_diff_pct);
    });
    return rows;
}

std::string fr_compare_rows_json(const std::vector<FrCompareRow>& rows) {
    json::Writer w;
    w.begin_array();
    for (const FrCompareRow& r : rows) {
        w.begin_object();
        auto text = [&](std::string_view key, std::string_view value) {
            w.key(key);
            w.string_value(value);
        };
        auto number = [&](std::string_view key, double value) {
            w.key(key);
            w.double_value(value);
        };
        auto count = [&](std::string_view key, std::uint64_t value) {
            w.key(key);
            w.uint_value(value);
        };
        auto cap = [&](std::string_view key, double value) {
            if (value != 0.0) number(key, value);
        };
        text("underlying", r.underlying);
        text("symbol_a", r.symbol_a);
        text("symbol_b", r.symbol_b);
        number("fr_a", r.fr_a);
        number("fr_b", r.fr_b);
        number("fr_a_8h", r.fr_a_8h);
        number("fr_b_8h", r.fr_b_8h);
        count("interval_hours_a", r.interval_hours_a);
        count("interval_hours_b", r.interval_hours_b);
        number("annual_diff_pct", r.annual_diff_pct);
        count("next_settlement_a", r.next_settlement_a);
        count("next_settlement_b", r.next_settlement_b);
        number("bid_a", r.bid_a);
        number("ask_a", r.ask_a);
        number("bid_b", r.bid_b);
        number("ask_b", r.ask_b);
        number("edge1", r.edge1);
        number("edge2", r.edge2);
        cap("fr_cap_lower_a", r.fr_cap_lower_a);
        cap("fr_cap_upper_a", r.fr_cap_upper_a);
        cap("fr_cap_lower_b", r.fr_cap_lower_b);
        cap("fr_cap_upper_b", r.fr_cap_upper_b);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

asio::awaitable<std::pair<FrCompareBoardResult, FrCompareBoardResult>> fetch_fr_compare_pair(net::HttpClient client,
                                                                                             FrCompareSide a,
                                                                                             FrCompareSide b) {
    using namespace asio::experimental::awaitable_operators;
    auto a_job = side_board(client, std::move(a));
    auto b_job = side_board(client, std::move(b));
    auto [board_a, board_b] = co_await (std::move(a_job) && std::move(b_job));
    co_return std::pair{std::move(board_a), std::move(board_b)};
}

asio::awaitable<std::expected<std::vector<FrCompareRow>, std::string>> fetch_fr_compare_rows(net::HttpClient client,
                                                                                             FrCompareSide a,
                                                                                             FrCompareSide b) {
    auto [board_a, board_b] = co_await fetch_fr_compare_pair(std::move(client), std::move(a), std::move(b));
    if (!board_a) co_return std::unexpected(std::move(board_a.error()));
    if (!board_b) co_return std::unexpected(std::move(board_b.error()));
    co_return join_fr_compare(*board_a, *board_b);
}

asio::awaitable<std::expected<std::set<std::string>, std::string>> fetch_side_tokens(net::HttpClient client,
                                                                                     FrCompareSide side) {
    if (side.venue == ExchangeType::CoinW) co_return co_await fetch_coinw_online_names(std::move(client));
    FundingBoardResult board;
    if (side.spot)
        board = co_await fetch_spot_board(std::move(client), side.venue);
    else
        board = co_await fetch_perp_board(std::move(client), side.venue, std::move(side.product_type));
    if (!board) co_return std::unexpected(std::move(board.error()));
    std::set<std::string> tokens;
    for (FrCompareEntry& e : *board) tokens.insert(std::move(e.underlying));
    co_return tokens;
}

}  // namespace tolvek
