#include "grvt/funding_board.hpp"

#include "exchange/public_rest.hpp"
#include "grvt/queries.hpp"
#include "grvt/rest.hpp"
#include "net/endpoints.hpp"
#include "net/fan_out.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

namespace {

// A number, else a numeric text, else 0; the venue gives percent.
double percent_bound(const Json& item, std::string_view key) {
    const Json& value = json_member(item, key);
    if (auto n = json_number(value)) return *n / 100.0;
    if (value.is_string()) return parse_f64_finite(value.get_ref<const std::string&>()).value_or(0.0) / 100.0;
    return 0.0;
}

}  // namespace

std::string grvt_instruments_board_body() {
    return R"({"kind":["PERPETUAL"],"quote":["USDT"],"is_active":true})";
}

std::vector<GrvtInstrumentEntry> grvt_instrument_caps(const Json& items) {
    std::vector<GrvtInstrumentEntry> out;
    if (!items.is_array()) return out;
    for (const Json& item : items) {
        const auto name = json_text(json_member(item, "instrument"));
        if (!name) continue;
        out.push_back(GrvtInstrumentEntry{std::string(*name), percent_bound(item, "adjusted_funding_rate_cap"),
                                          percent_bound(item, "adjusted_funding_rate_floor")});
    }
    return out;
}

boost::asio::awaitable<FundingBoardResult> fetch_grvt_perp_board(net::HttpClient client) {
    net::HttpRequest request = net::HttpRequest::post_json(
        fmt::format("{}{}", net::endpoints::base(kGrvtMarketEndpoint), kGrvtInstrumentsPath),
        grvt_instruments_board_body());
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto document = decode_grvt_body(answer->body);
    if (!document) co_return std::unexpected(std::move(document.error()));
    const Json& result = json_member(*document, "result");
    if (!result.is_array()) co_return std::unexpected("instruments API: no result array");

    auto semaphore = std::make_shared<net::AsyncSemaphore>(kGrvtBoardConcurrency);
    std::vector<boost::asio::awaitable<GrvtTickerTaskResult>> jobs;
    for (GrvtInstrumentEntry& instrument : grvt_instrument_caps(result))
        jobs.push_back(fetch_grvt_ticker_funding(std::move(instrument), client, semaphore));
    auto done = co_await net::gather_all(std::move(jobs));
    std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    FundingBoard board;
    board.reserve(done.size());
    for (auto& [index, task] : done) {
        if (!task.result) continue;
        const GrvtTickerFunding& values = *task.result;
        FrCompareEntry entry;
        entry.underlying = underlying_of_symbol(task.entry.instrument, ExchangeType::Grvt);
        entry.symbol = std::move(task.entry.instrument);
        entry.fr = values.rate;
        entry.next_settlement = values.next_settlement_ms;
        entry.interval_hours = values.interval_hours;
        entry.bid = values.best_bid;
        entry.ask = values.best_ask;
        entry.fr_cap_lower = task.entry.funding_floor;
        entry.fr_cap_upper = task.entry.funding_cap;
        board.push_back(std::move(entry));
    }
    co_return board;
}

}  // namespace tolvek
