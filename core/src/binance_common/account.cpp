#include "binance_common/account.hpp"

#include "binance_common/rest.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvek {
namespace {

std::string text_field(const nlohmann::json& object, std::string_view field) {
    if (!object.is_object()) return {};
    auto it = object.find(field);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::uint64_t binance_time_field(const nlohmann::json& object, std::string_view field) {
    if (!object.is_object()) return 0;
    auto it = object.find(field);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return 0;  // negative
    return json_str_u64(object, field).value_or(0);
}

std::map<std::string, double> binance_leverages_from_account(const nlohmann::json& account) {
    std::map<std::string, double> out;
    if (!account.is_object()) return out;
    auto positions = account.find("positions");
    if (positions == account.end() || !positions->is_array()) return out;
    for (const auto& p : *positions) {
        const double leverage = json_str_f64(p, "leverage");
        std::string symbol = text_field(p, "symbol");
        if (leverage > 0.0 && !symbol.empty()) out[std::move(symbol)] = leverage;
    }
    return out;
}

std::expected<AccountSnapshot, std::string> binance_account_snapshot(BinanceAccountReads reads) {
    auto& [balances, positions] = reads;
    if (!positions) return std::unexpected(std::move(positions.error()));
    if (!balances) return std::unexpected(std::move(balances.error()));
    AccountSnapshot snapshot;
    snapshot.balances = std::move(*balances);
    snapshot.positions = std::move(positions->positions);
    snapshot.symbol_leverages = std::move(positions->leverages);
    return snapshot;
}

std::string binance_leverage_params(std::string_view symbol, std::uint32_t leverage) {
    return fmt::format("symbol={}&leverage={}", net::percent_encode(symbol), leverage);
}

std::string binance_max_notional_text(const nlohmann::json& answer) {
    if (answer.is_object()) {
        if (auto it = answer.find("maxNotionalValue"); it != answer.end() && it->is_string())
            return it->get<std::string>();
    }
    return "?";
}

// ---- Position mode ----

boost::asio::awaitable<PositionModeOutcome> fetch_binance_position_mode(net::HttpClient client, bool portfolio_margin,
                                                                        std::string api_key, std::string secret) {
    // Named locals: g++ 12 destroys temporaries built inside a co_await expression twice.
    std::string base = portfolio_margin ? binance_pm_rest_base() : binance_usdm_rest_base();
    std::string path = portfolio_margin ? "/papi/v1/um/positionSide/dual" : "/fapi/v1/positionSide/dual";
    std::string no_query;
    auto answer = co_await binance_signed_get(std::move(client), std::move(base), std::move(path), std::move(no_query),
                                              std::move(api_key), std::move(secret));
    if (!answer) co_return std::unexpected(answer.error());
    co_return read_dual_side_position(*answer, portfolio_margin
                                                   ? "BinancePM positionSide/dual: missing dualSidePosition"
                                                   : "Binance positionSide/dual: missing dualSidePosition");
}

}  // namespace tolvek
