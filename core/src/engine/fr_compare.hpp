// The funding-rate comparison of two venues (or two markets of venues): both boards fetched at
// once, joined on the base asset, filtered, extended with the 8-hour rates, the yearly difference
// and the two price edges, and sorted by the size of that difference. The GET /api/fr-compare
// handler, the common-token list and the edge monitor build on it.
#pragma once

#include "engine/arms/funding_boards.hpp"
#include "exchange/exchange.hpp"
#include "exchange/funding_board.hpp"
#include "json/record_fields.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// One side of a comparison: a venue, which of its boards, and the product type text. Has
// constructors on purpose: g++ 12 mis-destroys aggregate temporaries inside a co_await expression.
struct FrCompareSide {
    FrCompareSide() = default;
    FrCompareSide(ExchangeType v, bool s, std::string p) : venue(v), spot(s), product_type(std::move(p)) {}
    ExchangeType venue = ExchangeType::Grvt;
    bool spot = false;
    std::string product_type;
    bool operator==(const FrCompareSide&) const = default;
};

struct FrCompareRow {
    std::string underlying;
    std::string symbol_a;
    std::string symbol_b;
    double fr_a = 0.0;
    double fr_b = 0.0;
    double fr_a_8h = 0.0;
    double fr_b_8h = 0.0;
    std::uint64_t interval_hours_a = 0;
    std::uint64_t interval_hours_b = 0;
    double annual_diff_pct = 0.0;
    std::uint64_t next_settlement_a = 0;
    std::uint64_t next_settlement_b = 0;
    double bid_a = 0.0;
    double ask_a = 0.0;
    double bid_b = 0.0;
    double ask_b = 0.0;
    double edge1 = 0.0;
    double edge2 = 0.0;
    double fr_cap_lower_a = 0.0;
    double fr_cap_upper_a = 0.0;
    double fr_cap_lower_b = 0.0;
    double fr_cap_upper_b = 0.0;

    bool operator==(const FrCompareRow&) const = default;
};

// The query of a two-venue route (GET /api/fr-compare, the history's sync status): both texts
// optional; each route applies its own defaults.
struct ExchangePairQuery {
    std::optional<std::string> exchange_a;
    std::optional<std::string> exchange_b;
};

template <>
struct json::Record<ExchangePairQuery> {
    static constexpr std::string_view name = "ExchangePairQuery";
    static constexpr auto fields = std::tuple{
        json::field("exchange_a", &ExchangePairQuery::exchange_a),
        json::field("exchange_b", &ExchangePairQuery::exchange_b),
    };
};

// The member a key of a two-venue query fills: "exchange_a" the first, "exchange_b" the second;
// none for any other key (ignored).
std::optional<std::string> ExchangePairQuery::*exchange_pair_query_field(std::string_view key) noexcept;

inline constexpr std::string_view kFrCompareDefaultExchangeA = "grvt";
inline constexpr std::string_view kFrCompareDefaultExchangeB = "bitget";

// The side an exchange key names: "bitbank" the perpetual board with "SPOT"; "binance_spot",
// "binance_japan", "bitget_uta_spot" and any other "..._spot" the spot board; "bitget_uta_usdc"
// the perpetual board with "USDC-FUTURES"; anything else the perpetual board with "USDT-FUTURES".
// A text that names no venue reads as GRVT.
FrCompareSide parse_exchange_key(std::string_view key);

// As parse_exchange_key, but a key without a rule of its own goes to the spot board when the
// product type is exactly "SPOT", else to the perpetual board with the product type unchanged.
FrCompareSide resolve_token_side(std::string_view key, std::string_view product_type);

// The rows of two boards: B indexed by base asset (the later entry of a base wins), A walked in
// order; pairs with a side without any positive price, or whose mids differ more than tenfold, are
// left out; sorted stably by |annual_diff_pct|, largest first.
std::vector<FrCompareRow> join_fr_compare(const FundingBoard& a, const FundingBoard& b);

// The rows as a JSON array, keys in field order, a cap key only when its value is not 0.
std::string fr_compare_rows_json(const std::vector<FrCompareRow>& rows);

using FrCompareBoardResult = std::expected<FundingBoard, std::string>;

// Both boards at once, each run to its end. A perpetual side leaves out the markets whose
// funding read did not come back.
boost::asio::awaitable<std::pair<FrCompareBoardResult, FrCompareBoardResult>> fetch_fr_compare_pair(
    net::HttpClient client, FrCompareSide a, FrCompareSide b);

// The pair, then the join; A's error first, then B's.
boost::asio::awaitable<std::expected<std::vector<FrCompareRow>, std::string>> fetch_fr_compare_rows(
    net::HttpClient client, FrCompareSide a, FrCompareSide b);

// The base assets one side lists: CoinW its online instrument names whatever the board, else the
// side's board's underlyings.
boost::asio::awaitable<std::expected<std::set<std::string>, std::string>> fetch_side_tokens(net::HttpClient client,
                                                                                            FrCompareSide side);

}  // namespace tolvek
