#include "bingx/account.hpp"

#include "bingx/rest.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "json/accessors.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

const Json* data_array(const Json& reply) {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find("data");
    if (it == reply.end() || !it->is_array()) return nullptr;
    return &*it;
}

std::string text_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A decimal text, or none when the member is missing, not text or unreadable.
std::optional<double> decimal_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return parse_f64_finite(it->get_ref<const std::string&>());
}

double integer_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return 0.0;
    if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return static_cast<double>(it->get<std::int64_t>());
    return 0.0;
}

double number_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

}  // namespace

std::vector<BalanceEntry> parse_bingx_balances(const Json& reply) {
    std::vector<BalanceEntry> out;
    const Json* data = data_array(reply);
    if (data == nullptr) return out;
    for (const Json& element : *data) {
        if (!element.is_object()) continue;
        std::string asset = text_member(element, "asset");
        if (asset.empty()) continue;
        out.push_back(BalanceEntry{std::move(asset), json_str_f64(element, "equity"),
                                   json_str_f64(element, "availableMargin"),
                                   json_str_f64(element, "unrealizedProfit")});
    }
    return out;
}

std::vector<PositionEntry> parse_bingx_positions(const Json& reply) {
    std::vector<PositionEntry> out;
    const Json* data = data_array(reply);
    if (data == nullptr) return out;
    for (const Json& element : *data) {
        if (!element.is_object()) continue;
        std::string symbol = text_member(element, "symbol");
        if (symbol.empty()) continue;
        const std::string side = text_member(element, "positionSide");
        if (side != "LONG" && side != "SHORT") continue;  // "BOTH" is one-way mode, which the hedges never use
        auto isolated = element.find("isolated");
        const bool is_isolated = isolated != element.end() && isolated->is_boolean() && isolated->get<bool>();
        const double realized =
            decimal_member(element, "realizedProfit").value_or(json_str_f64(element, "realisedProfit"));
        out.push_back(PositionEntry{std::move(symbol), side == "LONG" ? "long" : "short",
                                    is_isolated ? "isolated" : "crossed", json_str_f64(element, "positionAmt"),
                                    json_str_f64(element, "avgPrice"), json_str_f64(element, "unrealizedProfit"),
                                    realized, integer_member(element, "leverage"),
                                    number_member(element, "liquidationPrice"), now_ms()});
    }
    return out;
}

boost::asio::awaitable<BingxAccountReads> fetch_bingx_positions(std::string api_key, std::string secret) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto balances_job =
        bingx_signed_request(net::HttpMethod::Get, std::string(kBingxBalancePath), {}, api_key, secret, "balance");
    auto positions_job =
        bingx_signed_request(net::HttpMethod::Get, std::string(kBingxPositionsPath), {}, api_key, secret, "positions");
    auto [balances, positions] = co_await (std::move(balances_job) && std::move(positions_job));

    BingxAccountReads reads;
    if (balances)
        reads.balances = parse_bingx_balances(*balances);
    else
        reads.balances = std::unexpected(std::move(balances.error()));
    if (positions)
        reads.positions = parse_bingx_positions(*positions);
    else
        reads.positions = std::unexpected(std::move(positions.error()));
    co_return reads;
}

std::expected<AccountSnapshot, std::string> bingx_account_snapshot(BingxAccountReads reads) {
    if (!reads.balances) return std::unexpected(std::move(reads.balances.error()));
    if (!reads.positions) return std::unexpected(std::move(reads.positions.error()));
    AccountSnapshot snapshot;
    snapshot.balances = std::move(*reads.balances);
    snapshot.positions = std::move(*reads.positions);
    return snapshot;
}

boost::asio::awaitable<std::expected<AccountSnapshot, std::string>> fetch_bingx_account_snapshot(std::string api_key,
                                                                                                 std::string secret) {
    BingxAccountReads reads = co_await fetch_bingx_positions(std::move(api_key), std::move(secret));
    co_return bingx_account_snapshot(std::move(reads));
}

// ---- Position mode ----

PositionModeOutcome read_bingx_dual_side(const nlohmann::json& answer) {
    if (auto checked = check_bingx_response(answer, "positionSide/dual"); !checked)
        return std::unexpected(checked.error());
    constexpr std::string_view kMissing = "BingX positionSide/dual: missing dualSidePosition";
    if (!answer.is_object() || !answer.contains("data")) return std::unexpected(std::string(kMissing));
    return read_dual_side_position(answer.at("data"), kMissing);
}

boost::asio::awaitable<PositionModeOutcome> fetch_bingx_position_mode(net::HttpClient client, std::string api_key,
                                                                      std::string secret) {
    const QueryParams no_params;
    auto request = build_bingx_signed_request(net::HttpMethod::Get, bingx_rest_base(),
                                              "/openApi/swap/v1/positionSide/dual", no_params, api_key, secret);
    if (!request) co_return std::unexpected(request.error());
    auto answer = co_await client.send(std::move(*request));
    if (!answer) co_return std::unexpected(answer.error());
    auto body = decode_bingx_body(answer->body);
    if (!body) co_return std::unexpected(body.error());
    co_return read_bingx_dual_side(*body);
}

}  // namespace tolvek
