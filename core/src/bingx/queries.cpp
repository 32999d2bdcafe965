/*
 * Turns market questions about BingX perpetuals into public GETs and their JSON replies into the
 * program's own structs. The fetch coroutines for one symbol share a course: dash the symbol, send
 * through bingx_public_json, hand back the request's error if there is one, test the reply's code,
 * then read fields out of `data`. fetch_bingx_usdt_contracts names no symbol and leaves both the
 * code test and the reading to read_bingx_usdt_contracts. Nothing is kept between calls, and the
 * functions that read a reply do no I/O, so they can be run on a stored answer.
 */
#include "bingx/queries.hpp"

#include "bingx/rest.hpp"
#include "exchange/exchange.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <cmath>

namespace tolvek {
namespace {

using Json = nlohmann::json;
using JsonResult = std::expected<Json, std::string>;

// Stands in when a premium-index entry has no usable fundingIntervalHours.
constexpr std::uint64_t kDefaultIntervalHours = 8;

// An awaitable's body runs only once it is awaited, so the coroutine owns its client and pairs by
// value. The path stays a view: callers must pass text that outlives the await, as the constexpr
// path constants do.
boost::asio::awaitable<JsonResult> bingx_public_json(net::HttpClient client, std::string_view path, QueryParams pairs) {
    net::HttpRequest request = net::HttpRequest::get(public_query_url(bingx_rest_base(), path, pairs));
    add_bingx_source_header(request);
    co_return co_await public_json_request(std::move(client), std::move(request));
}

}  // namespace

std::expected<void, std::string> check_bingx_query_code(const Json& reply, std::string_view operation,
                                                        std::string_view symbol) {
    const Json& code = json_member(reply, "code");
    // Comparing optionals makes a missing or non-integer code fail as well: an empty optional
    // never equals one holding 0. Only a real integer 0 passes.
    if (json_integer(code) == std::optional<std::int64_t>(0)) return {};
    return std::unexpected(fmt::format("BingX {}({}): code={} msg={}", operation, symbol, json_written(code),
                                       json_written(json_member(reply, "msg"))));
}

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_bingx_open_interest(
    net::HttpClient client, std::string symbol) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string dashed = to_dash_symbol(symbol);
    // Creating the two jobs sends nothing yet. Each gets its own copy of the client, because both
    // are in flight together.
    auto interest_job = bingx_public_json(client, kBingxOpenInterestPath, QueryParams{{"symbol", dashed}});
    auto premium_job = bingx_public_json(client, kBingxPremiumIndexPath, QueryParams{{"symbol", dashed}});
    // The && operator runs both requests concurrently and resumes when both are done, so the wait
    // is about that of the slower one. A failed request comes back as a value, not an exception,
    // so it does not cancel its partner. When both fail, the open-interest error is the one
    // reported.
    auto [interest, premium] = co_await (std::move(interest_job) && std::move(premium_job));
    if (!interest) co_return std::unexpected(std::move(interest.error()));
    if (!premium) co_return std::unexpected(std::move(premium.error()));
    if (auto ok = check_bingx_query_code(*interest, "openInterest", dashed); !ok)
        co_return std::unexpected(std::move(ok.error()));
    const double oi = json_str_f64(json_member(*interest, "data"), "openInterest");
    // The premium index may answer with a single object or with an array; for an array the mark
    // price is read from its first element.
    const Json& data = json_member(*premium, "data");
    const double mark =
        data.is_array() ? json_str_f64(json_first(*premium, "data"), "markPrice") : json_str_f64(data, "markPrice");
    // With a mark price of 60000 and an open interest of 2.5 the pair is (150000, 2.5): value
    // first, quantity second.
    co_return std::pair{mark * oi, oi};
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_bingx_funding_rate(net::HttpClient client,
                                                                                         std::string symbol) {
    const std::string dashed = to_dash_symbol(symbol);
    QueryParams pairs = {{"symbol", dashed}};
    JsonResult reply = co_await bingx_public_json(std::move(client), kBingxPremiumIndexPath, std::move(pairs));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto ok = check_bingx_query_code(*reply, "premiumIndex", dashed); !ok)
        co_return std::unexpected(std::move(ok.error()));
    const Json& data = json_member(*reply, "data");
    const Json& entry = data.is_array() ? json_first(*reply, "data") : data;
    // An array without a first element yields a null entry, which must stop here; otherwise the
    // defaults below would pass for a real funding rate.
    if (data.is_array() && entry.is_null())
        co_return std::unexpected(fmt::format("BingX premiumIndex: no data for {}", dashed));
    FundingInfo info;
    info.rate = json_str_f64(entry, "lastFundingRate");
    // 0 means that the reply named no next settlement time.
    info.next_settlement_ms = json_unsigned(json_member(entry, "nextFundingTime")).value_or(0);
    info.interval_hours = json_unsigned(json_member(entry, "fundingIntervalHours")).value_or(kDefaultIntervalHours);
    info.cap_upper = json_str_f64(entry, "maxFundingRate");
    info.cap_lower = json_str_f64(entry, "minFundingRate");
    info.from_ws = false;
    co_return info;
}

std::vector<FundingSettlement> parse_bingx_funding_history(const Json& reply) {
    std::vector<FundingSettlement> out;
    const Json& data = json_member(reply, "data");
    if (!data.is_array()) return out;
    for (const Json& element : data) {
        // A missing or unreadable time becomes 0 and is skipped like a literal 0, so every
        // settlement returned has a non-zero time.
        const std::uint64_t time = json_unsigned(json_member(element, "fundingTime")).value_or(0);
        if (time == 0) continue;
        out.push_back(FundingSettlement{time, json_str_f64(element, "fundingRate")});
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_bingx_funding_history(
    net::HttpClient client, std::string symbol, std::uint32_t count, std::uint64_t start_ms, std::uint64_t end_ms) {
    const std::string dashed = to_dash_symbol(symbol);
    QueryParams pairs = {{"symbol", dashed}};
    // The limit is added at one of two places, and the opposite conditions on start_ms let it in
    // exactly once. Without a start the pairs are symbol, limit, endTime; with one, the limit
    // moves to the end. Keep the order when adding a parameter.
    if (start_ms != 0) pairs.emplace_back("startTime", std::to_string(start_ms));
    if (start_ms == 0) pairs.emplace_back("limit", std::to_string(count));
    if (end_ms != 0) pairs.emplace_back("endTime", std::to_string(end_ms));
    if (start_ms != 0) pairs.emplace_back("limit", std::to_string(count));
    JsonResult reply = co_await bingx_public_json(std::move(client), kBingxFundingRatePath, std::move(pairs));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto ok = check_bingx_query_code(*reply, "fundingRate", dashed); !ok)
        co_return std::unexpected(std::move(ok.error()));
    co_return parse_bingx_funding_history(*reply);
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_bingx_min_order_info(net::HttpClient client,
                                                                                            std::string symbol) {
    const std::string dashed = to_dash_symbol(symbol);
    QueryParams pairs = {{"symbol", dashed}};
    JsonResult reply = co_await bingx_public_json(std::move(client), kBingxContractsPath, std::move(pairs));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto ok = check_bingx_query_code(*reply, "contracts", dashed); !ok)
        co_return std::unexpected(std::move(ok.error()));
    const Json& entry = json_first(*reply, "data");
    if (entry.is_null()) co_return std::unexpected(fmt::format("BingX contracts: no data for {}", dashed));
    // The step is derived from a count of decimals: a precision of 3 gives 10^-3 = 0.001, and a
    // missing precision counts as 0, which gives a step of 1.
    const std::int64_t precision = json_integer(json_member(entry, "quantityPrecision")).value_or(0);
    MinOrderInfo info;
    // A missing minimum becomes 0, which amounts to no lower bound.
    info.min_qty = json_number(json_member(entry, "tradeMinQuantity")).value_or(0.0);
    info.min_notional = json_number(json_member(entry, "tradeMinUSDT")).value_or(0.0);
    info.qty_step = std::pow(10.0, -static_cast<double>(precision));
    co_return info;
}

namespace {

// A trading USDT contract "BTC-USDT" (status the JSON integer 1) -> BTCUSDT.
std::optional<std::string> bingx_canonical(const nlohmann::json& contract) {
    constexpr std::string_view kUsdt = "USDT";
    // The contract must pass three tests, and failing one gives nullopt, which the caller skips
    // without an error. Status and currency are compared as optionals, so an absent field or one
    // of another type fails too.
    if (json_integer(json_member(contract, "status")) != std::optional<std::int64_t>(1)) return std::nullopt;
    if (json_text(json_member(contract, "currency")) != std::optional<std::string_view>(kUsdt)) return std::nullopt;
    // A missing symbol becomes the empty string, which the suffix test below rejects. Every hyphen
    // is removed before that test, so it sees the canonical form.
    std::string symbol(json_text(json_member(contract, "symbol")).value_or(""));
    std::erase(symbol, '-');
    if (!symbol.ends_with(kUsdt)) return std::nullopt;
    return symbol;
}

// The same path as the minimum-order query, but without a symbol parameter, since the answer is
// read as a list of contracts.
net::HttpRequest bingx_contracts_request() {
    net::HttpRequest request = net::HttpRequest::get(bingx_rest_base() + std::string(kBingxContractsPath));
    add_bingx_source_header(request);
    return request;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_bingx_usdt_contracts(const nlohmann::json& reply) {
    // The code rule matches check_bingx_query_code, but the text differs: with no symbol to name,
    // the error has no parenthesised part.
    if (json_integer(json_member(reply, "code")) != std::optional<std::int64_t>(0))
        return std::unexpected(fmt::format("BingX contracts: code={} msg={}", json_written(json_member(reply, "code")),
                                           json_written(json_member(reply, "msg"))));
    std::vector<std::string> out;
    const nlohmann::json& rows = json_member(reply, "data");
    // A successful code without a `data` array gives an empty list, not an error, so callers must
    // be ready for zero symbols.
    if (!rows.is_array()) return out;
    for (const nlohmann::json& row : rows)
        if (auto symbol = bingx_canonical(row)) out.push_back(std::move(*symbol));
    return out;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> fetch_bingx_usdt_contracts(
    net::HttpClient client) {
    auto reply = co_await public_json_request(std::move(client), bingx_contracts_request());
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return read_bingx_usdt_contracts(*reply);
}

}  // namespace tolvek
