// g++ 12 reports operator delete on the coroutine frame itself when a frame that holds a
// std::vector of jobs is destroyed after inlining (a false positive: the frame is heap memory).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

#include "okx/close_series.hpp"

#include "base/log.hpp"
#include "exchange/public_rest.hpp"
#include "net/fan_out.hpp"
#include "okx/market.hpp"
#include "okx_auth/rest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tolvek {

using Json = nlohmann::json;

namespace {

struct BarLength {
    std::string_view bar;
    std::int64_t ms;
};

constexpr std::array<BarLength, 15> kBarLengths{{
    {"1m", 60'000},
    {"3m", 180'000},
    {"5m", 300'000},
    {"15m", 900'000},
    {"30m", 1'800'000},
    {"1H", 3'600'000},
    {"2H", 7'200'000},
    {"4H", 14'400'000},
    {"6H", 21'600'000},
    {"6Hutc", 21'600'000},
    {"12H", 43'200'000},
    {"12Hutc", 43'200'000},
    {"1D", 86'400'000},
    {"1Dutc", 86'400'000},
    {"", 60'000},
}};

void append_page(CloseSeries& out, const std::vector<OkxCandle>& page) {
    for (const auto& [open_ms, close] : page) out.push_back({static_cast<std::int64_t>(open_ms), close});
}

}  // namespace

std::string okx_kline_bar(std::string_view interval) {
    return interval == "1h" ? std::string("1H") : std::string(interval);
}

std::int64_t okx_bar_ms(std::string_view bar) noexcept {
    for (const BarLength& row : kBarLengths)
        if (row.bar == bar) return row.ms;
    return 60'000;
}

CloseSeriesResult read_okx_first_page(const Json& answer) {
    const std::string_view code = json_text(json_member(answer, "code")).value_or("");
    if (code != "0")
        return std::unexpected(
            fmt::format("OKX klines error: code={} msg={}", code, json_text(json_member(answer, "msg")).value_or("")));
    CloseSeries out;
    append_page(out, parse_okx_candles(answer));
    return out;
}

boost::asio::awaitable<CloseSeriesResult> fetch_okx_close_series(net::HttpClient client, std::string symbol,
                                                                 std::string bar, std::uint32_t limit) {
    const std::uint32_t total = std::min(limit, kOkxCloseSeriesMax);
    const std::uint32_t first = std::min(limit, kOkxCandlePage);
    const std::string url = public_query_url(okx_rest_base(), kOkxCandlesPath,
                                             {{"instId", symbol}, {"bar", bar}, {"limit", std::to_string(first)}});
    auto answer = co_await public_json_request(client, net::HttpRequest::get(url));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto series = read_okx_first_page(*answer);
    if (!series || series->empty() || total <= kOkxCandlePage) {
        if (series) sort_by_open_time(*series);
        co_return series;
    }

    const std::uint32_t rest = total - first;
    const std::uint32_t batches = (rest + kOkxCandlePage - 1) / kOkxCandlePage;
    const std::int64_t step = okx_bar_ms(bar) * kOkxCandlePage;
    const std::int64_t oldest =
        std::min_element(series->begin(), series->end(), [](const KlineClose& x, const KlineClose& y) {
            return x.open_time < y.open_time;
        })->open_time;
    std::vector<boost::asio::awaitable<std::expected<std::vector<OkxCandle>, std::string>>> jobs;
    jobs.reserve(batches);
    for (std::uint32_t i = 0; i < batches; ++i) {
        const std::uint32_t left = rest - kOkxCandlePage * i;
        const std::uint32_t size = i + 1 == batches && left <= kOkxCandlePage ? left : kOkxCandlePage;
        const std::int64_t after = std::max<std::int64_t>(oldest - static_cast<std::int64_t>(i) * step, 0);
        jobs.push_back(fetch_okx_candles(client, symbol, bar, size, static_cast<std::uint64_t>(after)));
    }
    auto pages = co_await net::gather_all(std::move(jobs));
    std::sort(pages.begin(), pages.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [index, page] : pages) {
        if (!page) {
            log::warn(kOkxLogTarget, "OKX klines batch error: {}", page.error());
            continue;
        }
        append_page(*series, *page);
    }
    sort_unique_by_open_time(*series);
    co_return series;
}

}  // namespace tolvek
