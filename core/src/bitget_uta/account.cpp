#include "bitget_uta/account.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "bitget/rest.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <tuple>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

constexpr double kDustThreshold = 1e-12;

// data -> member when `data` is an object and the member an array, else null.
const Json* data_list(const Json& answer, std::string_view member) {
    if (!answer.is_object()) return nullptr;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) return nullptr;
    auto list = data->find(member);
    if (list == data->end() || !list->is_array()) return nullptr;
    return &*list;
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
    if (!object.is_object()) return std::string(fallback);
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::string(fallback);
    return it->get<std::string>();
}

bool is_text(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool is_dust(double value) {
    return std::fabs(value) < kDustThreshold;
}

boost::asio::awaitable<std::expected<std::vector<BalanceEntry>, std::string>> fetch_balances(net::HttpClient client,
                                                                                             std::string api_key,
                                                                                             std::string secret_key,
                                                                                             std::string passphrase) {
    auto answer =
        co_await bitget_signed_get(std::move(client), fmt::format("{}{}", bitget_rest_base(), kBitgetUtaAssetsPath),
                                   std::string(), std::move(api_key), std::move(secret_key), std::move(passphrase));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return parse_bitget_uta_balances(*answer);
}

boost::asio::awaitable<std::expected<std::vector<PositionEntry>, std::string>> fetch_positions(net::HttpClient client,
                                                                                               std::string api_key,
                                                                                               std::string secret_key,
                                                                                               std::string passphrase) {
    std::vector<PositionEntry> positions;
    for (const std::string_view category : kBitgetUtaPositionCategories) {
        auto answer = co_await bitget_signed_get_classified(
            client, fmt::format("{}{}", bitget_rest_base(), kBitgetUtaCurrentPositionPath),
            fmt::format("category={}", category), api_key, secret_key, passphrase);
        if (!answer) {
            if (answer.error().kind != BitgetFailure::Code) co_return std::unexpected(std::move(answer.error().text));
            log::debug(kBitgetUtaLogTarget, "UTA positions {} skipped: {}", category, answer.error().text);
            continue;
        }
        for (auto& entry : parse_bitget_uta_positions(*answer)) positions.push_back(std::move(entry));
    }
    co_return positions;
}

}  // namespace

std::vector<BalanceEntry> parse_bitget_uta_balances(const Json& answer) {
    std::vector<BalanceEntry> out;
    if (const Json* assets = data_list(answer, "assets")) {
        for (const Json& item : *assets) {
            const double equity = json_str_f64(item, "equity");
            if (is_dust(equity)) continue;
            out.push_back(BalanceEntry{text_or(item, "coin", ""), equity, json_str_f64(item, "available"), 0.0});
        }
    }
    const Json* data = answer.is_object() && answer.contains("data") ? &answer["data"] : nullptr;
    const double unrealized = data != nullptr ? json_str_f64(*data, "unrealisedPnl") : 0.0;
    for (BalanceEntry& entry : out) {
        if (entry.currency == "USDT") {
            entry.unrealized_pnl = unrealized;
            break;
        }
    }
    return out;
}

std::vector<PositionEntry> parse_bitget_uta_positions(const Json& answer) {
    std::vector<PositionEntry> out;
    const Json* list = data_list(answer, "list");
    if (list == nullptr) return out;
    for (const Json& item : *list) {
        const double size = json_str_f64(item, "total");
        if (is_dust(size)) continue;
        double realized = json_str_f64(item, "curRealisedPnl");
        realized += json_str_f64(item, "totalFunding");
        realized += json_str_f64(item, "openFeeTotal");
        realized += json_str_f64(item, "closeFeeTotal");
        const double liquidation =
            is_text(item, "liquidationPrice") ? json_str_f64(item, "liquidationPrice") : json_str_f64(item, "liqPrice");
        out.push_back(PositionEntry{text_or(item, "symbol", ""), text_or(item, "posSide", ""),
                                    text_or(item, "marginMode", "crossed"), size, json_str_f64(item, "avgPrice"),
                                    json_str_f64(item, "unrealisedPnl"), realized, json_str_f64(item, "leverage"),
                                    liquidation, now_ms()});
    }
    return out;
}

boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_bitget_uta_positions(net::HttpClient client,
                                                                                               std::string api_key,
                                                                                               std::string secret_key,
                                                                                               std::string passphrase) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto balances_job = fetch_balances(client, api_key, secret_key, passphrase);
    auto positions_job = fetch_positions(client, api_key, secret_key, passphrase);
    auto [balances, positions] = co_await (std::move(balances_job) && std::move(positions_job));
    if (!balances) co_return std::unexpected(std::move(balances.error()));
    if (!positions) co_return std::unexpected(std::move(positions.error()));
    AccountSnapshot snapshot;
    snapshot.balances = std::move(*balances);
    snapshot.positions = std::move(*positions);
    co_return snapshot;
}

// ---- Position mode ----

PositionModeOutcome read_bitget_hold_mode(const nlohmann::json& answer) {
    const nlohmann::json& mode = json_member(json_member(answer, "data"), "holdMode");
    if (!mode.is_string()) return std::unexpected(std::string("Bitget UTA account/settings: missing holdMode"));
    const std::string& text = mode.get_ref<const std::string&>();
    if (text == "one_way_mode") return PositionMode::one_way;
    if (text == "hedge_mode") return PositionMode::hedge;
    return PositionMode::undetermined;
}

boost::asio::awaitable<PositionModeOutcome> fetch_bitget_uta_position_mode(net::HttpClient client, std::string api_key,
                                                                           std::string secret, std::string passphrase) {
    // Named locals: g++ 12 destroys temporaries built inside a co_await expression twice.
    std::string url = bitget_rest_base() + "/api/v3/account/settings";
    std::string no_query;
    auto answer = co_await bitget_signed_get(std::move(client), std::move(url), std::move(no_query), std::move(api_key),
                                             std::move(secret), std::move(passphrase));
    if (!answer) co_return std::unexpected(answer.error());
    co_return read_bitget_hold_mode(*answer);
}

}  // namespace tolvek
