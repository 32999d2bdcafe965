#include "bitopro/usdtwd.hpp"

#include "base/clock.hpp"
#include "base/failure_log.hpp"
#include "base/log.hpp"
#include "bitopro/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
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
// Longer than the job lives; a wait for the stop alone.
constexpr auto kForever = std::chrono::hours(24 * 365);

// One read raced against the stop. The read runs as a task of its own, so a stop ends the wait at
// once; the read then finishes by itself (bounded by the client's time-out) and its result is
// dropped. None when the stop came first.
asio::awaitable<std::optional<RateResult>> read_unless_stopped(asio::awaitable<RateResult> read,
                                                               const std::stop_token& stop) {
    auto ex = co_await asio::this_coro::executor;
    struct Slot {
        explicit Slot(const asio::any_io_executor& e) : wake(e) {}
        net::AsyncNotify wake;
        RateResult value;
        std::atomic<bool> done{false};
    };
    auto slot = std::make_shared<Slot>(ex);
    asio::co_spawn(ex, std::move(read), [slot](std::exception_ptr error, RateResult value) {
        slot->value = error ? RateResult(std::unexpected("USD/TWD read failed with an exception")) : std::move(value);
        slot->done.store(true, std::memory_order_release);
        slot->wake.notify();
    });
    std::stop_callback on_stop(stop, [slot] { slot->wake.notify(); });
    while (!slot->done.load(std::memory_order_acquire)) {
        if (stop.stop_requested()) co_return std::nullopt;
        co_await slot->wake.wait();
    }
    if (stop.stop_requested()) co_return std::nullopt;
    co_return std::move(slot->value);
}

// The interval's next tick; false when the stop came first.
asio::awaitable<bool> next_tick(net::Interval& interval, const std::stop_token& stop) {
    using namespace asio::experimental::awaitable_operators;
    if (stop.stop_requested()) co_return false;
    auto tick = interval.tick();
    auto stopped = net::sleep_for(kForever, stop);
    co_await (std::move(tick) || std::move(stopped));
    co_return !stop.stop_requested();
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
    const net::HttpClient client(std::move(options));

    auto first_read = fetch_usdtwd_rate(client);
    const auto first = co_await read_unless_stopped(std::move(first_read), stop);
    if (!first) co_return;
    {
        const std::uint64_t now = now_ms();
        auto guard = state->lock();
        apply_usdtwd_first_read(*guard, *first, now);
    }
    // A source that keeps failing is told once, then once a minute, then when it works again; the
    // fallback in use is named in the first line only.
    FailureLog failures(kBitoproLogTarget, "USD/TWD");
    if (*first)
        log::info(kBitoproLogTarget, "USD/TWD initial rate: {:.4f} (Yahoo Finance)", **first);
    else
        failures.failed(fmt::format("USD/TWD initial fetch failed: {}. Using fallback 32.0", first->error()));

    net::Interval interval(co_await asio::this_coro::executor, timings.period);
    co_await interval.tick();  // due at once: the schedule starts when the first read is done
    for (;;) {
        if (!co_await next_tick(interval, stop)) co_return;
        auto read = fetch_usdtwd_rate(client);
        const auto rate = co_await read_unless_stopped(std::move(read), stop);
        if (!rate) co_return;
        if (*rate) {
            const std::uint64_t now = now_ms();
            {
                auto guard = state->lock();
                apply_usdtwd_refresh(*guard, *rate, now);
            }
            failures.succeeded();
        } else {
            failures.failed(fmt::format("USD/TWD update failed: {}", rate->error()));
        }
    }
}

}  // namespace tolvek
