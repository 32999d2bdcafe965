#include "coinw/account.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "coinw/rest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

std::string text_of(const Json& object, std::string_view key, std::string_view fallback = {}) {
    const Json& value = coinw_member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

bool is_dust(double value) {
    return std::fabs(value) < kCoinwDustThreshold;
}

boost::asio::awaitable<std::expected<std::vector<BalanceEntry>, std::string>> fetch_assets(net::HttpClient client,
                                                                                           std::string api_key,
                                                                                           std::string secret_key) {
    QueryParams query = {{"quote", "usdt"}};
    auto answer = co_await coinw_signed_get(std::move(client), std::string(kCoinwAssetsPath), std::move(query),
                                            std::move(api_key), std::move(secret_key));
    if (!answer) co_return std::unexpected(answer.error());
    co_return parse_coinw_assets(*answer);
}

boost::asio::awaitable<std::expected<std::vector<PositionEntry>, std::string>> fetch_position_rows(
    net::HttpClient client, std::string api_key, std::string secret_key) {
    auto answer = co_await coinw_signed_get(std::move(client), std::string(kCoinwAllPositionsPath), QueryParams{},
                                            std::move(api_key), std::move(secret_key));
    if (!answer) co_return std::unexpected(answer.error());
    co_return parse_coinw_positions(*answer, now_ms());
}

}  // namespace

std::vector<BalanceEntry> parse_coinw_assets(const Json& answer) {
    const Json& data = coinw_member(answer, "data");
    const double margin = coinw_f64(data, "availableMargin");
    const double available = coinw_f64(data, "availableUsdt");
    if (is_dust(margin) && is_dust(available)) return {};
    return {BalanceEntry{"USDT", margin, available, 0.0}};
}

std::vector<PositionEntry> parse_coinw_positions(const Json& answer, std::uint64_t now) {
    std::vector<PositionEntry> positions;
    const Json& data = coinw_member(answer, "data");
    if (!data.is_array()) return positions;
    for (const Json& row : data) {
        const std::string status = to_ascii_lower(text_of(row, "status", "open"));
        if (status == "close" || status == "cancel") continue;
        const double base = coinw_f64(row, "baseSize");
        if (is_dust(base)) continue;
        std::string side = to_ascii_lower(text_of(row, "direction"));
        if (side != "long" && side != "short") continue;
        PositionEntry entry;
        entry.symbol = coinw_instrument_name(text_of(row, "instrument"));
        entry.side = std::move(side);
        entry.margin_mode = coinw_i64(row, "positionModel") == 1 ? "crossed" : "isolated";
        entry.size = std::fabs(base);
        entry.entry_price = coinw_f64(row, "openPrice");
        entry.unrealized_pnl = coinw_f64(row, "profitUnreal");
        entry.realized_pnl = coinw_f64(row, "profitReal");
        entry.leverage = coinw_f64(row, "leverage");
        entry.liquidation_price = coinw_f64(row, "liquidationPrice");
        entry.updated_ms = std::max(coinw_u64(row, "updatedDate"), now);
        positions.push_back(std::move(entry));
    }
    return positions;
}

boost::asio::awaitable<CoinwAccountOutcome> fetch_coinw_positions(net::HttpClient client, std::string api_key,
                                                                  std::string secret_key) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto balances_job = fetch_assets(client, api_key, secret_key);
    auto positions_job = fetch_position_rows(client, api_key, secret_key);
    auto [balances, positions] = co_await (std::move(balances_job) && std::move(positions_job));
    co_return CoinwAccountOutcome{std::move(balances), std::move(positions)};
}

std::expected<AccountSnapshot, std::string> coinw_account_snapshot(CoinwAccountOutcome outcome) {
    if (!outcome.balances) return std::unexpected(std::move(outcome.balances.error()));
    if (!outcome.positions) return std::unexpected(std::move(outcome.positions.error()));
    AccountSnapshot snapshot;
    snapshot.balances = std::move(*outcome.balances);
    snapshot.positions = std::move(*outcome.positions);
    return snapshot;
}

std::string coinw_deal_order_id(const Json& row) {
    const Json& id = coinw_member(row, "orderId");
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    return {};
}

std::uint64_t coinw_deal_page_limit(std::uint64_t total) {
    if (total == 0) return 1;
    return std::min(total / kCoinwDealsPageSize + (total % kCoinwDealsPageSize != 0 ? 1 : 0), kCoinwDealsMaxPages);
}

boost::asio::awaitable<std::expected<std::vector<Json>, std::string>> fetch_coinw_order_fills(
    net::HttpClient client, std::string path, std::string symbol, std::string order_id, std::string api_key,
    std::string secret_key) {
    const std::string instrument = coinw_instrument_name(symbol);
    std::vector<Json> matches;
    for (std::uint64_t page = 1;; ++page) {
        QueryParams query = {{"instrument", instrument},
                             {"page", std::to_string(page)},
                             {"pageSize", std::to_string(kCoinwDealsPageSize)}};
        auto answer = co_await coinw_signed_get(client, path, std::move(query), api_key, secret_key);
        if (!answer) co_return std::unexpected(answer.error());
        const Json& data = coinw_member(*answer, "data");
        const Json& rows = coinw_member(data, "rows");
        bool had_rows = false;
        if (rows.is_array()) {
            had_rows = !rows.empty();
            for (const Json& row : rows)
                if (coinw_deal_order_id(row) == order_id) matches.push_back(row);
        }
        const std::uint64_t limit = coinw_deal_page_limit(coinw_u64(data, "total"));
        if (page >= limit || !had_rows) break;
    }
    co_return matches;
}

FillSummary coinw_fill_summary(const std::vector<Json>& rows) {
    double quantity = 0.0;
    double notional = 0.0;
    double fees = 0.0;
    for (const Json& row : rows) {
        if (to_ascii_lower(text_of(row, "orderStatus")) == "cancel") continue;
        const double qty = coinw_f64(row, "baseSize");
        double price = coinw_f64(row, "closePrice");
        if (!(price > 0)) price = coinw_f64(row, "openPrice");
        if (!(price > 0)) price = coinw_f64(row, "orderPrice");
        if (qty == 0 || !(price > 0)) continue;
        quantity += std::fabs(qty);
        notional += std::fabs(qty) * price;
        fees += std::fabs(coinw_f64(row, "fee"));
    }
    return FillSummary{"USDT", quantity > 0 ? notional / quantity : 0.0, quantity, fees};
}

boost::asio::awaitable<std::expected<FillSummary, std::string>> fetch_coinw_fill_summary(
    net::HttpClient client, std::string symbol, std::string order_id, std::string api_key, std::string secret_key) {
    auto rows =
        co_await fetch_coinw_order_fills(client, std::string(kCoinwDealsPath), symbol, order_id, api_key, secret_key);
    if (!rows) co_return std::unexpected(rows.error());
    if (rows->empty()) {
        rows = co_await fetch_coinw_order_fills(client, std::string(kCoinwDealsHistoryPath), symbol, order_id, api_key,
                                                secret_key);
        if (!rows) co_return std::unexpected(rows.error());
    }
    if (rows->empty()) co_return FillSummary{};
    co_return coinw_fill_summary(*rows);
}

}  // namespace tolvek
