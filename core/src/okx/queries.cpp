/*
 * Turns OKX's public REST answers into the program's own market types and keeps no state between
 * calls. Each fetch builds a query URL, awaits the JSON answer, hands a failed request's error
 * back unchanged and then picks fields out of the `data` array. The single-entry queries report an
 * answer without an entry as an error, while the list queries return an empty list. The two read
 * functions work on an already parsed answer, so they need no connection; their fetch counterparts
 * send the request and pass the reply on.
 */
#include "okx/queries.hpp"

#include "base/log.hpp"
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

// The parameters are held by value because fetch_okx_funding_rate creates two of these before it
// awaits either. `path` is only a view, so its text must outlive the await, as a string literal
// does.
boost::asio::awaitable<JsonResult> okx_public_get(net::HttpClient client, std::string_view path, QueryParams pairs) {
    net::HttpRequest request = net::HttpRequest::get(public_query_url(okx_rest_base(), path, pairs));
    co_return co_await public_json_request(std::move(client), std::move(request));
}

// Returns a copy, so the text stays usable after the answer is gone.
std::string text_of(const Json& answer, std::string_view key) {
    return std::string(json_text(json_member(answer, key)).value_or(""));
}

// The answer's `code` text must be "0" (absent or not text reads as empty).
std::expected<void, std::string> check_code(const Json& answer, std::string_view what) {
    const std::string code = text_of(answer, "code");
    if (code == "0") return {};
    // With code "1" and msg "bad" the open interest query yields "OKX OI error: code=1 msg=bad". A
    // missing code also ends here and prints as nothing after "code=".
    return std::unexpected(fmt::format("{}: code={} msg={}", what, code, text_of(answer, "msg")));
}

// Zero stands for a value that is absent or unreadable; okx_funding_interval_hours relies on this
// to move on to its next source.
std::uint64_t text_u64(const Json& entry, std::string_view key) {
    return json_str_u64(entry, key).value_or(0);
}

}  // namespace

boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> fetch_okx_open_interest(
    net::HttpClient client, std::string inst_id) {
    // inst_id is copied in rather than moved, because the no-data message below still needs it.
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
    // Whole hours only: 28,800,000 gives 8 and 5,400,000 gives 1. A missing period reads as 0 and
    // so falls through to the gap between settlements.
    if (period >= kHourMs) return period / kHourMs;
    const std::uint64_t time = text_u64(funding, "fundingTime");
    const std::uint64_t next = text_u64(funding, "nextFundingTime");
    // The order is tested before subtracting because unsigned values would wrap round. The zero
    // test keeps a missing fundingTime from turning all of nextFundingTime into the gap. Times of
    // 14,400,000 and 28,800,000 give 4.
    if (time != 0 && next > time) return (next - time) / kHourMs;
    return kDefaultIntervalHours;
}

boost::asio::awaitable<std::expected<FundingInfo, std::string>> fetch_okx_funding_rate(net::HttpClient client,
                                                                                       std::string inst_id) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Creating the awaitable sends nothing yet; both jobs start at the co_await below. Each job
    // gets its own copy of the client, so it must not be moved here.
    auto funding_job = okx_public_get(client, kOkxFundingRatePath, QueryParams{{"instId", inst_id}});
    auto instruments_job =
        okx_public_get(client, kOkxInstrumentsPath, QueryParams{{"instType", "SWAP"}, {"instId", inst_id}});
    // Waits for both jobs. A failed request arrives as a value in its own result, not as an
    // exception, so it does not cancel the other one. The jobs are moved because an awaitable
    // cannot be copied.
    auto [funding, instruments] = co_await (std::move(funding_job) && std::move(instruments_job));
    if (!funding) co_return std::unexpected(std::move(funding.error()));
    if (!instruments) co_return std::unexpected(std::move(instruments.error()));
    const Json& entry = json_first(*funding, "data");
    if (entry.is_null()) co_return std::unexpected(fmt::format("OKX funding rate: no data for {}", inst_id));
    FundingInfo info;
    info.rate = json_str_f64(entry, "fundingRate");
    info.next_settlement_ms = text_u64(entry, "fundingTime");
    // The instrument serves only to find the interval, which has fallbacks, so unlike the funding
    // entry it is not tested for null.
    info.interval_hours = okx_funding_interval_hours(json_first(*instruments, "data"), entry);
    info.cap_upper = json_str_f64(entry, "maxFundingRate");
    info.cap_lower = json_str_f64(entry, "minFundingRate");
    info.from_ws = false;
    co_return info;
}

// A count of 250 asks for pages of 100, 100 and 50. A count of 0 sends nothing and returns an
// empty list.
boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_okx_funding_history(
    net::HttpClient client, std::string inst_id, std::uint32_t count) {
    std::vector<FundingSettlement> collected;
    std::string cursor;
    while (collected.size() < count) {
        // The loop condition keeps the size below count, so this cannot wrap and is at least 1.
        const auto remaining = static_cast<std::uint32_t>(count - collected.size());
        const std::uint32_t limit = std::min(remaining, kOkxFundingHistoryPageLimit);
        QueryParams pairs = {{"instId", inst_id}, {"limit", std::to_string(limit)}};
        if (!cursor.empty()) pairs.emplace_back("after", cursor);
        JsonResult answer = co_await okx_public_get(client, kOkxFundingHistoryPath, std::move(pairs));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (auto ok = check_code(*answer, "OKX FR history error"); !ok)
            co_return std::unexpected(std::move(ok.error()));
        const Json& data = json_member(*answer, "data");
        // This must come before collected.back() below, which is undefined on an empty list when
        // the first page has no rows.
        if (!data.is_array() || data.empty()) break;
        for (const Json& element : data)
            collected.push_back(
                FundingSettlement{text_u64(element, "fundingTime"), json_str_f64(element, "fundingRate")});
        // Takes the last row in the venue's own order, which is why sorting waits until the pages
        // are all in.
        cursor = std::to_string(collected.back().settlement_ms);
        // A page shorter than asked for is the last one: 37 rows for a limit of 100 end the read
        // without another request.
        if (data.size() < limit) break;
    }
    // Equal times keep the order in which they arrived.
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
    // Sizes in the answer count contracts, and ctVal converts them to base units. With ctVal 0.01
    // and minSz 0.1 the smallest order is 0.001.
    const double contract_value = json_str_f64(entry, "ctVal");
    MinOrderInfo info;
    info.min_qty = json_str_f64(entry, "minSz") * contract_value;
    info.min_notional = 0.0;
    info.qty_step = json_str_f64(entry, "lotSz") * contract_value;
    co_return info;
}

// An error code fails the whole read, but an unusable row costs only itself, so the list may be
// shorter than the page.
std::expected<std::vector<FundingSettlement>, std::string> read_okx_realized_funding(const nlohmann::json& reply,
                                                                                     std::string_view inst_id,
                                                                                     std::string_view canonical) {
    using Json = nlohmann::json;
    const std::string code(json_text(json_member(reply, "code")).value_or(""));
    if (code != "0")
        return std::unexpected(fmt::format("OKX FR history error: code={} msg={}", code,
                                           json_text(json_member(reply, "msg")).value_or("")));
    std::vector<FundingSettlement> list;
    const Json& data = json_member(reply, "data");
    if (!data.is_array()) return list;
    for (const Json& row : data) {
        // Kept as an optional, unlike text_u64, so an unreadable time is told apart from a real 0
        // and never enters the history.
        const auto time = json_str_u64(row, "fundingTime");
        if (!time) {
            log::warn(kOkxLogTarget,
                      "[okx] skip funding-rate-history row with invalid fundingTime: instId={} canonical={} row={}",
                      inst_id, canonical, row.dump());
            continue;
        }
        // A view into `reply`, used only while the row is at hand. A missing member and an empty
        // text share the warning below.
        const std::string_view realized = json_text(json_member(row, "realizedRate")).value_or("");
        if (realized.empty()) {
            log::warn(kOkxLogTarget,
                      "[okx] skip funding-rate-history row with empty realizedRate: instId={} canonical={} "
                      "funding_time={}",
                      inst_id, canonical, *time);
            continue;
        }
        // Text that does not parse as a decimal drops the row instead of being stored as a rate of
        // zero.
        const auto rate = parse_required_decimal(realized);
        if (!rate) {
            log::warn(kOkxLogTarget,
                      "[okx] skip funding-rate-history row with invalid realizedRate: instId={} canonical={} "
                      "funding_time={} realized_rate={}",
                      inst_id, canonical, *time, realized);
            continue;
        }
        list.push_back(FundingSettlement{*time, *rate});
    }
    return list;
}

boost::asio::awaitable<std::expected<std::vector<FundingSettlement>, std::string>> fetch_okx_realized_funding_history(
    net::HttpClient client, std::string canonical, std::optional<std::uint64_t> before,
    std::optional<std::uint64_t> after, std::optional<std::uint32_t> limit) {
    constexpr std::string_view kUsdt = "USDT";
    if (!canonical.ends_with(kUsdt))
        co_return std::unexpected(fmt::format("OKX FR history invalid canonical symbol: {}", canonical));
    // Cuts the four characters of "USDT": BTCUSDT has seven, so "BTC" remains and the result is
    // "BTC-USDT-SWAP". The suffix check above keeps the subtraction from wrapping.
    const std::string inst_id =
        fmt::format("{}-USDT-SWAP", std::string_view(canonical).substr(0, canonical.size() - kUsdt.size()));
    // No limit gives 400, 1000 gives 400 and 0 gives 1.
    const std::uint32_t count =
        std::max<std::uint32_t>(std::min(limit.value_or(kOkxRealizedHistoryMaxLimit), kOkxRealizedHistoryMaxLimit), 1);
    QueryParams pairs = {{"instId", inst_id}, {"limit", std::to_string(count)}};
    // Tests presence, not value, so a cursor of 0 is still sent.
    if (before) pairs.emplace_back("before", std::to_string(*before));
    if (after) pairs.emplace_back("after", std::to_string(*after));
    auto reply = co_await public_json_request(
        std::move(client), net::HttpRequest::get(public_query_url(okx_rest_base(), kOkxFundingHistoryPath, pairs)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return read_okx_realized_funding(*reply, inst_id, canonical);
}

namespace {

// A live USDT-settled swap "BTC-USDT-SWAP" -> BTCUSDT. An instrument without a text state counts
// as live.
std::optional<std::string> okx_canonical(const nlohmann::json& instrument) {
    constexpr std::string_view kUsdt = "USDT";
    constexpr std::string_view suffix = "-USDT-SWAP";
    // A missing settleCcy is an empty optional, which never equals "USDT", so that instrument is
    // left out.
    if (json_text(json_member(instrument, "settleCcy")) != std::optional<std::string_view>(kUsdt)) return std::nullopt;
    const auto state = json_text(json_member(instrument, "state"));
    if (state && *state != "live") return std::nullopt;
    const std::string_view inst_id = json_text(json_member(instrument, "instId")).value_or("");
    if (!inst_id.ends_with(suffix)) return std::nullopt;
    // "BTC-USDT-SWAP" has 13 characters and the suffix 10, so "BTC" is kept and becomes "BTCUSDT".
    return fmt::format("{}USDT", inst_id.substr(0, inst_id.size() - suffix.size()));
}

// Built outside the coroutine: g++ 12 mis-compiles braced lists of literals in a coroutine body.
net::HttpRequest okx_swaps_request() {
    return net::HttpRequest::get(public_query_url(okx_rest_base(), kOkxInstrumentsPath, {{"instType", "SWAP"}}));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_okx_usdt_swaps(const nlohmann::json& reply) {
    const std::string_view code = json_text(json_member(reply, "code")).value_or("");
    if (code != "0")
        return std::unexpected(fmt::format("OKX instruments error: code={} msg={}", code,
                                           json_text(json_member(reply, "msg")).value_or("")));
    std::vector<std::string> out;
    const nlohmann::json& rows = json_member(reply, "data");
    if (!rows.is_array()) return out;
    // Instruments that okx_canonical turns down are left out without a log line, since a full list
    // normally holds many of them.
    for (const nlohmann::json& row : rows)
        if (auto symbol = okx_canonical(row)) out.push_back(std::move(*symbol));
    return out;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> fetch_okx_usdt_swaps(
    net::HttpClient client) {
    auto reply = co_await public_json_request(std::move(client), okx_swaps_request());
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return read_okx_usdt_swaps(*reply);
}

}  // namespace tolvek
