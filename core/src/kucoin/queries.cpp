#include "kucoin/queries.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "exchange/http_status.hpp"
#include "exchange/public_rest.hpp"
#include "exchange/rate_limit.hpp"
#include "json/accessors.hpp"
#include "kucoin/rest.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace tolvek {
namespace {

using Json = nlohmann::json;
using JsonResult = std::expected<Json, std::string>;

constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kDefaultIntervalHours = 8;

boost::asio::awaitable<JsonResult> kucoin_public_json(net::HttpClient client, std::string url) {
    net::HttpRequest request(net::HttpMethod::Get, std::move(url));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return kucoin_checked_reply(response->body);
}

double number_or(const Json& object, std::string_view key, double fallback) {
    return json_number(json_member(object, key)).value_or(fallback);
}

}  // namespace

std::pair<double, double> kucoin_open_interest(const Json& contract_reply) {
    const Json& data = json_member(contract_reply, "data");
    const double oi = json_str_f64(data, "openInterest");
    const double quantity = oi * number_or(data, "multiplier", kKucoinDefaultMultiplier);
    return {number_or(data, "markPrice", 0.0) * quantity, quantity};
}

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_kucoin_open_interest(
    net::HttpClient client, std::string symbol) {
    JsonResult reply = co_await fetch_kucoin_contract(std::move(client), std::move(symbol));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return kucoin_open_interest(*reply);
}

std::string kucoin_current_funding_url(std::string_view base, std::string_view symbol) {
    return fmt::format("{}/api/v1/funding-rate/{}/current", base, net::percent_encode(symbol));
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_kucoin_funding_rate(net::HttpClient client,
                                                                                          std::string symbol) {
    std::string url = kucoin_current_funding_url(kucoin_rest_base(), symbol);
    JsonResult reply = co_await kucoin_public_json(std::move(client), std::move(url));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Json& data = json_member(*reply, "data");
    FundingInfo info;
    info.rate = number_or(data, "value", 0.0);
    info.next_settlement_ms = json_unsigned(json_member(data, "fundingTime")).value_or(0);
    const auto granularity = json_unsigned(json_member(data, "granularity"));
    info.interval_hours = granularity ? *granularity / kHourMs : kDefaultIntervalHours;
    info.cap_upper = number_or(data, "fundingRateCap", 0.0);
    info.cap_lower = number_or(data, "fundingRateFloor", 0.0);
    info.from_ws = false;
    co_return info;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_kucoin_funding_history(
    net::HttpClient client, std::string symbol, std::uint32_t count, std::uint64_t before_ms) {
    std::uint64_t to = before_ms;
    if (to == 0) {
        const std::int64_t reading = clock_reading_ms();
        if (reading < 0)
            co_return std::unexpected(fmt::format("system clock reads {} ms, before the Unix epoch", reading));
        to = static_cast<std::uint64_t>(reading);
    }
    const std::uint64_t window = static_cast<std::uint64_t>(count) * kKucoinFundingWindowPerSettlementMs;
    const std::uint64_t from = to > window ? to - window : 0;
    std::string url = fmt::format("{}{}?symbol={}&from={}&to={}", kucoin_rest_base(), kKucoinFundingHistoryPath,
                                  net::percent_encode(symbol), from, to);
    net::HttpResult answer = co_await client.send(net::HttpRequest(net::HttpMethod::Get, std::move(url)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    record_kucoin_rate_limit(kKucoinFundingHistoryPath, answer->headers);
    const std::string where = fmt::format("{} (symbol={})", kKucoinFundingHistoryPath, symbol);
    if (!answer->ok()) co_return std::unexpected(http_status_error(answer->status, where, answer->body));
    Json reply;
    try {
        reply = Json::parse(answer->body);
    } catch (const Json::exception& e) {
        co_return std::unexpected(fmt::format("JSON decode failed for {}: {}", where, e.what()));
    }
    if (auto ok = check_kucoin_response(reply); !ok) co_return std::unexpected(std::move(ok.error()));
    std::vector<FundingSettlement> list;
    const Json& data = json_member(reply, "data");
    if (data.is_array()) {
        for (const Json& element : data)
            list.push_back(FundingSettlement{json_unsigned(json_member(element, "timepoint")).value_or(0),
                                             number_or(element, "fundingRate", 0.0)});
    }
    sort_newest_first(list);
    co_return list;
}

MinOrderInfo kucoin_min_order_info(const Json& contract_reply) {
    const Json& data = json_member(contract_reply, "data");
    const double multiplier = number_or(data, "multiplier", kKucoinDefaultMultiplier);
    MinOrderInfo info;
    info.min_qty = number_or(data, "lotSize", 1.0) * multiplier;
    info.min_notional = number_or(data, "markPrice", 0.0) * info.min_qty;
    info.qty_step = multiplier;
    return info;
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_kucoin_min_order_info(net::HttpClient client,
                                                                                             std::string symbol) {
    JsonResult reply = co_await fetch_kucoin_contract(std::move(client), std::move(symbol));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return kucoin_min_order_info(*reply);
}

// ---- Coin wallet status and the spot listing ----

namespace {

struct TrueChains {
    bool seen = false;
    bool deposit = false;
    bool withdraw = false;
};

// Only the JSON boolean true counts here, not the text "true".
TrueChains fold_true_chains(const nlohmann::json& chains) {
    TrueChains out;
    if (!chains.is_array()) return out;
    for (const nlohmann::json& chain : chains) {
        out.seen = true;
        out.deposit = out.deposit || json_member(chain, "isDepositEnabled") == nlohmann::json(true);
        out.withdraw = out.withdraw || json_member(chain, "isWithdrawEnabled") == nlohmann::json(true);
    }
    return out;
}

std::string currency_url(std::string_view version, std::string_view coin) {
    return fmt::format("{}/api/{}/currencies/{}", kucoin_spot_rest_base(), version, net::percent_encode(coin));
}

}  // namespace

CoinWalletStatus read_kucoin_v2_currency_status(const nlohmann::json& answer) {
    CoinWalletStatus row;
    const nlohmann::json& data = json_member(answer, "data");
    row.spot_available = json_member(data, "currency").is_string();
    const nlohmann::json& chains = json_member(data, "chains");
    if (chains.is_array()) {
        const TrueChains fold = fold_true_chains(chains);
        row.withdraw_enabled = fold.withdraw;
        row.deposit_enabled = fold.deposit;
    }
    return row;
}

std::expected<ChainFlags, std::string> read_kucoin_v3_currency_chains(const nlohmann::json& answer) {
    if (json_text(json_member(answer, "code")) != std::optional<std::string_view>("200000"))
        return std::unexpected(
            fmt::format("KuCoin currency info failed: {}", json_text(json_member(answer, "msg")).value_or("")));
    const TrueChains fold = fold_true_chains(json_member(json_member(answer, "data"), "chains"));
    if (!fold.seen) return ChainFlags{};
    return ChainFlags{fold.deposit, fold.withdraw};
}

boost::asio::awaitable<CoinWalletStatus> fetch_kucoin_coin_status(net::HttpClient client, std::string coin) {
    auto answer = co_await public_json_request(std::move(client), net::HttpRequest::get(currency_url("v2", coin)));
    if (!answer) co_return CoinWalletStatus{};
    co_return read_kucoin_v2_currency_status(*answer);
}

boost::asio::awaitable<std::expected<ChainFlags, std::string>> fetch_kucoin_coin_chains(net::HttpClient client,
                                                                                        std::string coin) {
    auto answer = co_await public_json_request(std::move(client), net::HttpRequest::get(currency_url("v3", coin)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_kucoin_v3_currency_chains(*answer);
}

boost::asio::awaitable<bool> fetch_kucoin_spot_listed(net::HttpClient client, std::string upper_coin) {
    std::string url = fmt::format("{}/api/v1/market/orderbook/level1?symbol={}", kucoin_spot_rest_base(),
                                  net::percent_encode(upper_coin + "-USDT"));
    auto a = co_await public_json_request(std::move(client), net::HttpRequest::get(std::move(url)));
    if (!a) co_return false;
    co_return json_text(json_member(*a, "code")) == std::optional<std::string_view>("200000") &&
        !json_member(*a, "data").is_null();
}

namespace {

// Settlements before this time are venue placeholders, not rates.
constexpr std::uint64_t kMinSettlementMs = 1'500'000'000'000;

}  // namespace

std::expected<std::vector<FundingSettlement>, std::string> read_kucoin_funding_window(const net::HttpResponse& answer,
                                                                                      std::string_view contract) {
    const std::string where = fmt::format("{} (symbol={})", kKucoinFundingHistoryPath, contract);
    if (!answer.ok()) return std::unexpected(http_status_error(answer.status, where, answer.body));
    Json reply;
    try {
        reply = Json::parse(answer.body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("JSON decode failed for {}: {}", where, e.what()));
    }
    if (auto ok = check_kucoin_response(reply); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<FundingSettlement> list;
    const Json& data = json_member(reply, "data");
    if (data.is_array()) {
        for (const Json& element : data) {
            const Json& rate_field = json_member(element, "fundingRate");
            // A rate that is missing or unreadable skips the row: stored as 0 it would stand as a real
            // settlement that no later answer replaces.
            std::optional<double> rate = json_number(rate_field);
            if (!rate) {
                if (auto text = json_text(rate_field)) rate = parse_f64_finite(*text);
            }
            const auto time = json_unsigned(json_member(element, "timepoint")).or_else([&] {
                return json_str_u64(element, "timepoint");
            });
            if (!rate || !std::isfinite(*rate) || !time || *time < kMinSettlementMs) continue;
            list.push_back(FundingSettlement{*time, *rate});
        }
    }
    sort_newest_first(list);
    return list;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_kucoin_funding_window(
    net::HttpClient client, std::string contract, std::uint64_t from_ms, std::uint64_t to_ms) {
    const QueryParams pairs = {{"symbol", contract}, {"from", std::to_string(from_ms)}, {"to", std::to_string(to_ms)}};
    net::HttpResult answer = co_await client.send(
        net::HttpRequest::get(public_query_url(kucoin_rest_base(), kKucoinFundingHistoryPath, pairs)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    record_kucoin_rate_limit(kKucoinFundingHistoryPath, answer->headers);
    co_return read_kucoin_funding_window(*answer, contract);
}

std::optional<std::string> kucoin_canonical_symbol(std::string_view contract) {
    constexpr std::string_view suffix = "USDTM";
    if (!contract.ends_with(suffix)) return std::nullopt;
    std::string_view base = contract.substr(0, contract.size() - suffix.size());
    if (base.starts_with("XBT")) return fmt::format("BTC{}USDT", base.substr(3));
    return fmt::format("{}USDT", base);
}

std::string kucoin_contract_of(std::string_view canonical) {
    constexpr std::string_view kUsdt = "USDT";
    if (!canonical.ends_with(kUsdt)) return std::string(canonical);
    const std::string_view base = canonical.substr(0, canonical.size() - kUsdt.size());
    if (base.starts_with("BTC")) return fmt::format("XBT{}USDTM", base.substr(3));
    return fmt::format("{}USDTM", base);
}

}  // namespace tolvek
