#include "bitopro/usdtwd.hpp"

#include "base/clock.hpp"
#include "base/failure_log.hpp"
#include "base/log.hpp"
#include "bitopro/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "stream/job.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using RateResult = std::expected<double, std::string>;

constexpr std::string_view kNotFound = "USD/TWD rate not found in Yahoo Finance response";
// One read whose exception counts as a failed read. A pass is left to finish on its own when the
// stop comes, so it checks the stop before it writes.
asio::awaitable<RateResult> read_rate(const net::HttpClient& client) {
    try {
        co_return co_await fetch_usdtwd_rate(client);
    } catch (const std::exception&) {
        co_return RateResult(std::unexpected("USD/TWD read failed with an exception"));
    }
}

// What the job keeps for its whole life; shared with a read that a stop leaves running.
struct UsdtwdJob {
    UsdtwdJob(EngineStateHandle s, net::HttpClient c, std::stop_token t)
        : state(std::move(s)), client(std::move(c)), stop(std::move(t)) {}
    EngineStateHandle state;
    net::HttpClient client;
    std::stop_token stop;
    // A source that keeps failing is told once, then once a minute, then when it works again; the
    // fallback in use is named in the first line only.
    FailureLog failures{kBitoproLogTarget, "USD/TWD"};
};

asio::awaitable<void> first_read(std::shared_ptr<UsdtwdJob> job) {
    const RateResult first = co_await read_rate(job->client);
    if (job->stop.stop_requested()) co_return;
    {
        const std::uint64_t now = now_ms();
        auto guard = job->state->lock();
        apply_usdtwd_first_read(*guard, first, now);
    }
    if (first)
        log::info(kBitoproLogTarget, "USD/TWD initial rate: {:.4f} (Yahoo Finance)", *first);
    else
        job->failures.failed(fmt::format("USD/TWD initial fetch failed: {}. Using fallback 32.0", first.error()));
}

asio::awaitable<void> refresh_read(std::shared_ptr<UsdtwdJob> job) {
    const RateResult rate = co_await read_rate(job->client);
    if (job->stop.stop_requested()) co_return;
    if (rate) {
        const std::uint64_t now = now_ms();
        {
            auto guard = job->state->lock();
            apply_usdtwd_refresh(*guard, rate, now);
        }
        job->failures.succeeded();
    } else {
        job->failures.failed(fmt::format("USD/TWD update failed: {}", rate.error()));
    }
}

}  // namespace

net::HttpRequest build_usdtwd_request(std::string_view base) {
    net::HttpHeaders headers;
    headers.add("User-Agent", std::string(kUsdtwdUserAgent));
    return net::HttpRequest(net::HttpMethod::Get, fmt::format("{}{}?{}", base, kUsdtwdChartPath, kUsdtwdChartQuery),
                            std::move(headers));
}

std::expected<double, std::string> usdtwd_rate_from_body(std::string_view body) {
    auto reply = decode_bitopro_body(body);
    if (!reply) return std::unexpected(reply.error());
    const Json* node = &*reply;
    auto member = [&node](std::string_view name) {
        if (!node->is_object()) return false;
        auto it = node->find(name);
        if (it == node->end()) return false;
        node = &*it;
        return true;
    };
    if (!member("chart") || !member("result") || !node->is_array() || node->empty())
        return std::unexpected(std::string(kNotFound));
    node = &node->front();
    if (!member("meta") || !member("regularMarketPrice") || !node->is_number())
        return std::unexpected(std::string(kNotFound));
    const double price = node->get<double>();
    if (!(price > 0)) return std::unexpected("USD/TWD rate is zero or negative");
    // The quote is US dollars per Taiwan dollar.
    return 1.0 / price;
}

boost::asio::awaitable<std::expected<double, std::string>> fetch_usdtwd_rate(net::HttpClient client) {
    net::HttpRequest request = build_usdtwd_request(net::endpoints::base(kYahooFinanceEndpoint));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    co_return usdtwd_rate_from_body(response->body);
}

void apply_usdtwd_first_read(EngineState& state, const std::expected<double, std::string>& rate, std::uint64_t now) {
    if (rate) {
        apply_usdtwd_refresh(state, rate, now);
    } else {
        state.usdtwd_rate = kUsdtwdFallbackRate;
    }
}

void apply_usdtwd_refresh(EngineState& state, const std::expected<double, std::string>& rate, std::uint64_t now) {
    if (!rate) return;
    state.usdtwd_rate = *rate;
    state.usdtwd_updated_ms = now;
}

boost::asio::awaitable<void> run_usdtwd_refresh(EngineStateHandle state, std::stop_token stop,
                                                UsdtwdRefreshTimings timings) {
    net::HttpClientOptions options;
    options.timeout = timings.request_timeout;
    auto job = std::make_shared<UsdtwdJob>(std::move(state), net::HttpClient(std::move(options)), stop);
    constexpr std::string_view kName = "usdtwd_rate";
    // Named, not built inside the co_await: g++ 12 mis-destroys temporaries there.
    stream::JobPass first = [job] { return first_read(job); };
    if (!co_await stream::run_single_pass(std::string(kName), stop, std::move(first))) co_return;
    // The schedule starts when the first read is done: the first refresh one period later.
    stream::JobPlan plan;
    plan.name = std::string(kName);
    plan.pacing = stream::JobPacing::fixed_rate(timings.period).first_after(timings.period);
    plan.on_exception = stream::end_job_with;  // the job's thread logs it
    stream::JobStep refresh = stream::going_on([job] { return refresh_read(job); });
    co_await stream::run_job(std::move(plan), stop, std::move(refresh));
}

}  // namespace tolvek
