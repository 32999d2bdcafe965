#include "kucoin/account.hpp"

#include "base/clock.hpp"
#include "kucoin/rest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <tuple>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

const Json& member_of(const Json& object, std::string_view name) {
    static const Json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(name);
    return it == object.end() ? kNull : *it;
}

// JSON numbers only: a number sent as text, null or an absent member reads as 0.
double number(const Json& object, std::string_view name) {
    const Json& value = member_of(object, name);
    return value.is_number() ? value.get<double>() : 0.0;
}

bool is_dust(double value) {
    return std::fabs(value) < kKucoinDustThreshold;
}

boost::asio::awaitable<std::expected<std::vector<BalanceEntry>, std::string>> fetch_balances(net::HttpClient client,
                                                                                             std::string api_key,
                                                                                             std::string secret_key,
                                                                                             std::string passphrase) {
    auto reply =
        co_await kucoin_signed_get(std::move(client), std::move(api_key), std::move(secret_key), std::move(passphrase),
                                   std::string(kKucoinAccountOverviewPath), std::string(kKucoinAccountOverviewQuery));
    if (!reply) co_return std::unexpected(reply.error());
    co_return parse_kucoin_account_overview(*reply);
}

boost::asio::awaitable<std::expected<std::vector<PositionEntry>, std::string>> fetch_position_list(
    net::HttpClient client, std::string api_key, std::string secret_key, std::string passphrase) {
    auto reply = co_await kucoin_signed_get(client, std::move(api_key), std::move(secret_key), std::move(passphrase),
                                            std::string(kKucoinPositionsPath), std::string());
    if (!reply) co_return std::unexpected(reply.error());

    std::vector<PositionEntry> positions;
    const Json& list = member_of(*reply, "data");
    if (!list.is_array()) co_return positions;

    // Multipliers read during this call; a polling loop reads them again next time.
    std::map<std::string, double, std::less<>> multipliers;
    for (const Json& position : list) {
        if (is_dust(kucoin_position_quantity(position))) continue;
        std::optional<double> multiplier = kucoin_position_multiplier(position);
        if (!multiplier) {
            const Json& symbol_member = member_of(position, "symbol");
            std::string symbol = symbol_member.is_string() ? symbol_member.get<std::string>() : std::string();
            if (auto known = multipliers.find(symbol); known != multipliers.end()) {
                multiplier = known->second;
            } else {
                auto read = co_await fetch_kucoin_contract_multiplier(client, symbol);
                if (!read) co_return std::unexpected(read.error());
                multipliers.emplace(std::move(symbol), *read);
                multiplier = *read;
            }
        }
        positions.push_back(kucoin_position_entry(position, *multiplier, now_ms()));
    }
    co_return positions;
}

}  // namespace

std::vector<BalanceEntry> parse_kucoin_account_overview(const Json& reply) {
    const Json& data = member_of(reply, "data");
    const double equity = number(data, "accountEquity");
    const double unrealised = number(data, "unrealisedPNL");
    if (is_dust(equity) && is_dust(unrealised)) return {};
    return {BalanceEntry{"USDT", equity, number(data, "availableBalance"), unrealised}};
}

double kucoin_position_quantity(const Json& position) {
    return number(position, "currentQty");
}

std::optional<double> kucoin_position_multiplier(const Json& position) {
    const Json& value = member_of(position, "multiplier");
    if (!value.is_number()) return std::nullopt;
    const double multiplier = value.get<double>();
    if (!std::isfinite(multiplier) || multiplier <= 0) return std::nullopt;
    return multiplier;
}

PositionEntry kucoin_position_entry(const Json& position, double multiplier, std::uint64_t now) {
    const double quantity = kucoin_position_quantity(position);
    const Json& symbol = member_of(position, "symbol");
    const Json& cross = member_of(position, "crossMode");
    PositionEntry entry;
    entry.symbol = symbol.is_string() ? symbol.get<std::string>() : std::string();
    entry.side = quantity > 0 ? "long" : "short";
    entry.margin_mode = cross.is_boolean() && cross.get<bool>() ? "crossed" : "isolated";
    entry.size = multiplier * std::fabs(quantity);
    entry.entry_price = number(position, "avgEntryPrice");
    entry.unrealized_pnl = number(position, "unrealisedPnl");
    entry.realized_pnl = number(position, "realisedPnl");
    entry.leverage = number(position, "realLeverage");
    entry.liquidation_price = number(position, "liquidationPrice");
    entry.updated_ms = now;
    return entry;
}

boost::asio::awaitable<KucoinAccountOutcome> fetch_kucoin_positions(net::HttpClient client, std::string api_key,
                                                                    std::string secret_key, std::string passphrase) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto balances_job = fetch_balances(client, api_key, secret_key, passphrase);
    auto positions_job = fetch_position_list(client, api_key, secret_key, passphrase);
    auto [balances, positions] = co_await (std::move(balances_job) && std::move(positions_job));
    co_return KucoinAccountOutcome{std::move(balances), std::move(positions)};
}

std::expected<AccountSnapshot, std::string> kucoin_account_snapshot(KucoinAccountOutcome outcome) {
    if (!outcome.balances) return std::unexpected(std::move(outcome.balances.error()));
    if (!outcome.positions) return std::unexpected(std::move(outcome.positions.error()));
    AccountSnapshot snapshot;
    snapshot.balances = std::move(*outcome.balances);
    snapshot.positions = std::move(*outcome.positions);
    return snapshot;
}

}  // namespace tolvek
