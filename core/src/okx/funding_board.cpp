#include "okx/funding_board.hpp"

#include "base/log.hpp"
#include "exchange/public_rest.hpp"
#include "json/accessors.hpp"
#include "net/fan_out.hpp"
#include "net/semaphore.hpp"
#include "okx/queries.hpp"
#include "okx_auth/rest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <unordered_map>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

constexpr std::uint64_t kMsPerHour = 3'600'000;
constexpr std::uint64_t kDefaultIntervalHours = 8;

using JsonResult = std::expected<Json, std::string>;

// Built outside the coroutines: g++ 12 mis-compiles braced lists of literals in a coroutine body.
net::HttpRequest okx_request(std::string_view path, std::string_view key, std::string_view value) {
    return net::HttpRequest::get(public_query_url(okx_rest_base(), path, {{std::string(key), std::string(value)}}));
}

// One funding request; the permit is held while it talks to the venue.
boost::asio::awaitable<JsonResult> okx_funding(net::HttpClient client, std::string inst_id,
                                               std::shared_ptr<net::AsyncSemaphore> semaphore) {
    auto permit = co_await semaphore->acquire();
    co_return co_await public_json_request(std::move(client), okx_request(kOkxFundingRatePath, "instId", inst_id));
}

}  // namespace

OkxBoardEntry okx_board_entry(std::string inst_id, const JsonResult& funding, std::uint64_t period_hours,
                              BidAsk prices) {
    OkxBoardEntry out;
    FrCompareEntry& e = out.entry;
    e.underlying = underlying_of_symbol(inst_id, ExchangeType::Okx);
    e.bid = prices.bid;
    e.ask = prices.ask;
    double lower = 0.0;
    double upper = 0.0;
    std::uint64_t derived_hours = 0;
    if (!funding) {
        log::debug(kOkxLogTarget, "OKX FR fetch failed for {}", inst_id);
    } else if (json_text(json_member(*funding, "code")) == std::optional<std::string_view>("0") &&
               !json_first(*funding, "data").is_null()) {
        const Json& d = json_first(*funding, "data");
        out.funding_read = true;
        e.fr = json_str_f64(d, "fundingRate");
        const std::uint64_t settle = json_str_u64(d, "fundingTime").value_or(0);
        const std::uint64_t following = json_str_u64(d, "nextFundingTime").value_or(0);
        e.next_settlement = settle;
        if (settle != 0 && following > settle) derived_hours = (following - settle) / kMsPerHour;
        lower = json_str_f64(d, "minFundingRate");
        upper = json_str_f64(d, "maxFundingRate");
    }
    e.interval_hours = period_hours != 0 ? period_hours : derived_hours != 0 ? derived_hours : kDefaultIntervalHours;
    e.fr_cap_lower = lower != 0.0 ? lower : kOkxDefaultCapLower;
    e.fr_cap_upper = upper != 0.0 ? upper : kOkxDefaultCapUpper;
    e.symbol = std::move(inst_id);
    return out;
}

boost::asio::awaitable<std::expected<std::vector<OkxBoardEntry>, std::string>> fetch_okx_board_entries(
    net::HttpClient client) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto tickers_job = public_json_request(client, okx_request(kOkxTickersPath, "instType", "SWAP"));
    auto instruments_job = public_json_request(client, okx_request(kOkxInstrumentsPath, "instType", "SWAP"));
    auto [tickers, instruments] = co_await (std::move(tickers_job) && std::move(instruments_job));
    if (!tickers) co_return std::unexpected(std::move(tickers.error()));
    if (!instruments) co_return std::unexpected(std::move(instruments.error()));

    std::unordered_map<std::string, BidAsk> prices;
    if (const Json& data = json_member(*tickers, "data"); data.is_array()) {
        for (const Json& item : data)
            if (auto id = json_text(json_member(item, "instId")))
                prices.insert_or_assign(std::string(*id),
                                        BidAsk{json_str_f64(item, "bidPx"), json_str_f64(item, "askPx")});
    }
    std::vector<std::pair<std::string, std::uint64_t>> swaps;  // instId, period hours
    if (const Json& data = json_member(*instruments, "data"); data.is_array()) {
        for (const Json& item : data) {
            const auto id = json_text(json_member(item, "instId"));
            if (!id || !id->ends_with("-USDT-SWAP")) continue;
            swaps.emplace_back(std::string(*id), json_str_u64(item, "fundPeriod").value_or(0) / kMsPerHour);
        }
    }

    auto semaphore = std::make_shared<net::AsyncSemaphore>(kOkxBoardConcurrency);
    std::vector<boost::asio::awaitable<JsonResult>> jobs;
    jobs.reserve(swaps.size());
    for (const auto& [id, hours] : swaps) jobs.push_back(okx_funding(client, id, semaphore));
    auto replies = co_await net::gather_all(std::move(jobs));

    std::vector<OkxBoardEntry> out;
    out.reserve(replies.size());
    for (auto& [index, reply] : replies) {
        auto& [id, hours] = swaps[index];
        const auto price = prices.find(id);
        out.push_back(okx_board_entry(id, reply, hours, price == prices.end() ? BidAsk{} : price->second));
    }
    co_return out;
}

}  // namespace tolvek
