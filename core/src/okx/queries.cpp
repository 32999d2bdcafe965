#include "okx/queries.hpp"

#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace tolvek {
namespace {

using Json = nlohmann::json;
using JsonResult = std::expected<Json, std::string>;

constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kDefaultIntervalHours = 8;

boost::asio::awaitable<JsonResult> okx_public_get(net::HttpClient client, std::string_view path, QueryParams pairs) {
    net::HttpRequest request = net::HttpRequest::get(public_query_url(okx_rest_base(), path, pairs));
    co_return co_await public_json_request(std::move(client), std::move(request));
}

std::string text_of(const Json& answer, std::string_view key) {
    return std::string(json_text(json_member(answer, key)).value_or(""));
}

// The answer's `code` text must be "0" (absent or not text reads as empty).
std::expected<void, std::string> check_code(const Json& answer, std::string_view what) {
    const std::string code = text_of(answer, "code");
    if (code == "0") return {};
    return std::unexpected(fmt::format("{}: code={} msg={}", what, code, text_of(answer, "msg")));
}

std::uint64_t text_u64(const Json& entry, std::string_view key) {
    return json_str_u64(entry, key).value_or(0);
}

}  // namespace

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_okx_open_interest(
    net::HttpClient client, std::string inst_id) {
    QueryParams pairs = {{"instType", "SWAP"}, {"instId", inst_id}};
    JsonResult answer = co_await okx_public_get(std::move(client), kOkxOpenInterestPath, std::move(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (auto ok = check_code(*answer, "OKX OI error"); !ok) co_return std::unexpected(std::move(ok.error()));
    const Json& entry = json_first(*answer, "data");
    if (entry.is_null()) co_return std::unexpected(fmt::format("OKX OI: no data for {}", inst_id));
    co_return std::pair{json_str_f64(entry, "oiUsd"), json_str_f64(entry, "oiCcy")};
}

std::uint64_t okx_funding_interval_hours(const Json& instrument, const Json& funding) {
    const std::uint64_t period = text_u64(instrument, "fundPeriod");
    if (period >= kHourMs) return period / kHourMs;
    const std::uint64_t time = text_u64(funding, "fundingTime");
    const std::uint64_t next = text_u64(funding, "nextFundingTime");
    if (time != 0 && next > time) return (next - time) / kHourMs;
    return kDefaultIntervalHours;
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_okx_funding_rate(net::HttpClient client,
                                                                                       std::string inst_id) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto funding_job = okx_public_get(client, kOkxFundingRatePath, QueryParams{{"instId", inst_id}});
    auto instruments_job =
        okx_public_get(client, kOkxInstrumentsPath, QueryParams{{"instType", "SWAP"}, {"instId", inst_id}});
    auto [funding, instruments] = co_await (std::move(funding_job) && std::move(instruments_job));
    if (!funding) co_return std::unexpected(std::move(funding.error()));
    if (!instruments) co_return std::unexpected(std::move(instruments.error()));
    const Json& entry = json_first(*funding, "data");
    if (entry.is_null()) co_return std::unexpected(fmt::format("OKX funding rate: no data for {}", inst_id));
    FundingInfo info;
    info.rate = json_str_f64(entry, "fundingRate");
    info.next_settlement_ms = text_u64(entry, "fundingTime");
    info.interval_hours = okx_funding_interval_hours(json_first(*instruments, "data"), entry);
    info.cap_upper = json_str_f64(entry, "maxFundingRate");
    info.cap_lower = json_str_f64(entry, "minFundingRate");
    info.from_ws = false;
    co_return info;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_okx_funding_history(
    net::HttpClient client, std::string inst_id, std::uint32_t count) {
    std::vector<FundingSettlement> collected;
    std::string cursor;
    while (collected.size() < count) {
        const auto remaining = static_cast<std::uint32_t>(count - collected.size());
        const std::uint32_t limit = std::min(remaining, kOkxFundingHistoryPageLimit);
        QueryParams pairs = {{"instId", inst_id}, {"limit", std::to_string(limit)}};
        if (!cursor.empty()) pairs.emplace_back("after", cursor);
        JsonResult answer = co_await okx_public_get(client, kOkxFundingHistoryPath, std::move(pairs));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (auto ok = check_code(*answer, "OKX FR history error"); !ok)
            co_return std::unexpected(std::move(ok.error()));
        const Json& data = json_member(*answer, "data");
        if (!data.is_array() || data.empty()) break;
        for (const Json& element : data)
            collected.push_back(
                FundingSettlement{text_u64(element, "fundingTime"), json_str_f64(element, "fundingRate")});
        cursor = std::to_string(collected.back().settlement_ms);
        if (data.size() < limit) break;
    }
    std::stable_sort(collected.begin(), collected.end(), [](const FundingSettlement& a, const FundingSettlement& b) {
        return a.settlement_ms > b.settlement_ms;
    });
    co_return collected;
}

boost::asio::awaitable<std::expected<MinOrderInfo, std::string>> fetch_okx_min_order_info(net::HttpClient client,
                                                                                          std::string inst_id) {
    QueryParams pairs = {{"instType", "SWAP"}, {"instId", inst_id}};
    JsonResult answer = co_await okx_public_get(std::move(client), kOkxInstrumentsPath, std::move(pairs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (auto ok = check_code(*answer, "OKX instruments error"); !ok) co_return std::unexpected(std::move(ok.error()));
    const Json& entry = json_first(*answer, "data");
    if (entry.is_null()) co_return std::unexpected(fmt::format("OKX instruments: no data for {}", inst_id));
    const double contract_value = json_str_f64(entry, "ctVal");
    MinOrderInfo info;
    info.min_qty = json_str_f64(entry, "minSz") * contract_value;
    info.min_notional = 0.0;
    info.qty_step = json_str_f64(entry, "lotSz") * contract_value;
    co_return info;
}

}  // namespace tolvek
