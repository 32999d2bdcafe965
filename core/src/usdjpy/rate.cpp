#include "usdjpy/rate.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::atomic<double> last_usdjpy_rate{0.0};

namespace {

std::optional<double> positive_decimal(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const auto value = parse_f64_decimal(*text);
    if (!value || !std::isfinite(*value) || !(*value > 0)) return std::nullopt;
    return value;
}

std::optional<std::string_view> text_member(const Json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

void store_last_usdjpy_rate(double rate) noexcept {
    if (std::isfinite(rate) && rate > 0) last_usdjpy_rate.store(rate, std::memory_order_relaxed);
}

std::optional<double> usable_last_usdjpy_rate() noexcept {
    const double rate = last_usdjpy_rate.load(std::memory_order_relaxed);
    if (std::isfinite(rate) && rate > 0) return rate;
    return std::nullopt;
}

std::optional<double> usdjpy_quote_mid(std::string_view symbol, std::optional<std::string_view> ask,
                                       std::optional<std::string_view> bid) {
    if (symbol != kUsdjpySymbol) return std::nullopt;
    const auto a = positive_decimal(ask);
    const auto b = positive_decimal(bid);
    if (!a || !b) return std::nullopt;
    return (*a + *b) * 0.5;
}

net::HttpRequest build_usdjpy_ticker_request(std::string_view base) {
    return net::HttpRequest(net::HttpMethod::Get, fmt::format("{}{}", base, kUsdjpyTickerPath));
}

std::expected<double, std::string> usdjpy_rate_from_body(std::string_view body) {
    Json reply;
    try {
        reply = Json::parse(body);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
    if (reply.is_object()) {
        if (auto data = reply.find("data"); data != reply.end() && data->is_array()) {
            for (const Json& element : *data) {
                if (!element.is_object()) continue;
                const auto symbol = text_member(element, "symbol");
                if (!symbol) continue;
                if (auto mid = usdjpy_quote_mid(*symbol, text_member(element, "ask"), text_member(element, "bid")))
                    return *mid;
            }
        }
    }
    return std::unexpected("USD_JPY not found in GMO FX response");
}

boost::asio::awaitable<std::expected<double, std::string>> fetch_usdjpy_rate(net::HttpClient client) {
    net::HttpRequest request = build_usdjpy_ticker_request(net::endpoints::base(kGmoFxRestEndpoint));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    auto rate = usdjpy_rate_from_body(response->body);
    if (rate) store_last_usdjpy_rate(*rate);
    co_return rate;
}

void apply_usdjpy_rate(EngineState& state, double rate, std::uint64_t now) {
    state.usdjpy_rate = rate;
    state.usdjpy_updated_ms = now;
}

boost::asio::awaitable<std::expected<double, std::string>> usdjpy_initial_read(
    EngineStateHandle state, std::chrono::milliseconds request_timeout) {
    net::HttpClientOptions options;
    options.timeout = request_timeout;
    const net::HttpClient client(std::move(options));
    auto rate = co_await fetch_usdjpy_rate(client);
    if (!rate) {
        log::warn(kUsdjpyLogTarget, "USD/JPY REST fetch failed: {}", rate.error());
        co_return rate;
    }
    {
        const std::uint64_t now = now_ms();
        auto guard = state->lock();
        apply_usdjpy_rate(*guard, *rate, now);
    }
    log::info(kUsdjpyLogTarget, "USD/JPY initial rate: {:.3f}", *rate);
    co_return rate;
}

}  // namespace tolvek
