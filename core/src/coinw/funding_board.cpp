#include "coinw/funding_board.hpp"

#include "coinw/market.hpp"
#include "coinw/rest.hpp"
#include "exchange/public_rest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <unordered_map>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

// The upper-cased name of an online instrument; none for any other element.
std::optional<std::string> online_name(const Json& item) {
    if (json_text(json_member(item, "status")) != std::optional<std::string_view>("online")) return std::nullopt;
    const auto name = json_text(json_member(item, "name"));
    if (!name || name->empty()) return std::nullopt;
    return to_upper_unicode(*name);
}

}  // namespace

FundingBoard build_coinw_perp_board(const Json& instruments, const Json& tickers) {
    std::unordered_map<std::string, double> last_prices;
    if (const Json& list = json_member(tickers, "data"); list.is_array()) {
        for (const Json& item : list) {
            if (json_text(json_member(item, "quote_coin")) != std::optional<std::string_view>("usdt")) continue;
            const auto base = json_text(json_member(item, "base_coin"));
            const double last = coinw_f64(item, "last_price");
            if (!base || base->empty() || !(last > 0.0)) continue;
            last_prices.insert_or_assign(to_upper_unicode(*base), last);
        }
    }
    FundingBoard board;
    const Json& data = json_member(instruments, "data");
    if (!data.is_array()) return board;
    for (const Json& item : data) {
        auto name = online_name(item);
        if (!name) continue;
        FrCompareEntry entry;
        entry.fr = coinw_f64(item, "settlementRate");
        entry.next_settlement = coinw_u64(item, "settledAt");
        entry.interval_hours = coinw_u64(item, "settledPeriod");
        if (entry.interval_hours == 0) entry.interval_hours = 1;
        if (auto it = last_prices.find(*name); it != last_prices.end()) entry.bid = entry.ask = it->second;
        entry.underlying = *name;
        entry.symbol = std::move(*name);
        board.push_back(std::move(entry));
    }
    return board;
}

boost::asio::awaitable<FundingBoardResult> fetch_coinw_perp_board(net::HttpClient client) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto instruments_job = coinw_public_get(client, std::string(kCoinwInstrumentsPath), {});
    auto tickers_job = coinw_public_get(client, std::string(kCoinwTickersPath), {});
    auto [instruments, tickers] = co_await (std::move(instruments_job) && std::move(tickers_job));
    if (!instruments) co_return std::unexpected(std::move(instruments.error()));
    co_return build_coinw_perp_board(*instruments, tickers ? *tickers : Json());
}

std::set<std::string> coinw_online_names(const Json& instruments) {
    std::set<std::string> names;
    const Json& data = json_member(instruments, "data");
    if (!data.is_array()) return names;
    for (const Json& item : data)
        if (auto name = online_name(item)) names.insert(std::move(*name));
    return names;
}

boost::asio::awaitable<std::expected<std::set<std::string>, std::string>> fetch_coinw_online_names(
    net::HttpClient client) {
    auto instruments = co_await coinw_public_get(std::move(client), std::string(kCoinwInstrumentsPath), {});
    if (!instruments) co_return std::unexpected(std::move(instruments.error()));
    co_return coinw_online_names(*instruments);
}

}  // namespace tolvek
