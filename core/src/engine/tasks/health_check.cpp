/*
 * Sends a zero-quantity order to a venue and turns the answer into a decision on that venue's
 * circuit breaker. run_health_check puts health_check_probe on a job thread; the probe copies an
 * account and session out of the engine state, awaits place_order and passes the response to
 * apply_health_check_result. The engine lock is taken twice, once to read the credentials and once
 * to close the breaker, and is not held while the order is under way.
 */
#include "engine/tasks/health_check.hpp"

#include "base/log.hpp"
#include "engine/arms/place_order.hpp"
#include "engine/jobs/job_threads.hpp"
#include "engine/orders/balancer.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

namespace tolvek {

namespace {

constexpr std::string_view kLog = "tolvek_core::engine";
constexpr std::string_view kProbeProductType = "USDT-FUTURES";

// Matched as substrings of text already lowered, so entries must be lower case: "param" also
// matches "Invalid Parameter".
constexpr std::array<std::string_view, 9> kReachableWords = {
    "400", "validation", "invalid", "minimum", "insufficient", "param", "size", "quantity", "order",
};

// Closes the breaker when it is still in the map; whether it was.
bool close_breaker(EngineState& state, const std::string& exchange_id) {
    // The caller holds the engine lock. find, unlike operator[], does not create a breaker for a
    // key that has gone.
    auto it = state.circuit_breakers.find(exchange_id);
    if (it == state.circuit_breakers.end()) return false;
    it->second.is_open = false;
    it->second.failure_times.clear();
    return true;
}

}  // namespace

std::string health_check_symbol(ExchangeType exchange) {
    return symbol_for_token(exchange, "BTC", kProbeProductType);
}

// The transport test must come before the word search. "HTTP 400: Invalid Size" passes on "400";
// "503 service unavailable" holds none of the words and fails.
bool health_check_refusal_passes(std::string_view error_text) {
    // A probe that got no answer at all (refused or dropped connection, time-out) is no refusal by
    // the venue, whatever its text holds: the address's port (127.0.0.1:40039 holds "400") or the
    // transport's own numbers.
    if (net::is_http_send_error(error_text)) return false;
    std::string lower(error_text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of non-ASCII text can have.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view word : kReachableWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

void apply_health_check_result(Shared<EngineState>& engine, const std::string& exchange_id,
                               const OrderResponse& result) {
    if (result) {
        auto guard = engine.lock();
        close_breaker(*guard, exchange_id);
        return;
    }
    if (health_check_refusal_passes(result.error())) {
        // Carried out of the locked block so that the log line is written after the lock is
        // released.
        bool closed = false;
        {
            auto guard = engine.lock();
            closed = close_breaker(*guard, exchange_id);
        }
        if (closed) log::info(kLog, "Circuit breaker CLOSED: {} (ヘルスチェック通過)", exchange_id);
        return;
    }
    log::warn(kLog, "ヘルスチェック失敗 {}: {} (まだ障害中)", exchange_id, result.error());
}

boost::asio::awaitable<std::optional<OrderResponse>> health_check_probe(std::string exchange_id,
                                                                        EngineStateHandle engine) {
    net::HttpClientOptions options;
    options.timeout = kHealthCheckTimeout;
    net::HttpClient client(std::move(options));

    const std::optional<ExchangeType> exchange = ExchangeType::from_id(exchange_id);
    if (!exchange) co_return std::nullopt;

    std::optional<AccountCredentials> account;
    std::string session;
    {
        // Account and session are copied under the lock because the order is built and awaited
        // after its release. Only the first account is tried.
        auto guard = engine->lock();
        const auto accounts = guard->credentials.accounts_for_exchange(exchange_id);
        if (!accounts.empty()) {
            account = *accounts.front();
            auto it = guard->grvt_sessions.find(account->id);
            if (it != guard->grvt_sessions.end()) session = it->second;
        }
    }
    if (!account) co_return std::nullopt;

    // A buy of nothing: no venue can fill it, and its refusal shows the order endpoint answers.
    OrderRequest request;
    request.exchange = *exchange;
    // The account is moved from here, so its id had to serve the session lookup earlier.
    request.credentials = std::make_shared<const AccountCredentials>(std::move(*account));
    request.client = client;
    request.engine = engine;
    request.symbol = health_check_symbol(*exchange);
    request.product_type = std::string(kProbeProductType);
    request.is_buy = true;
    request.quantity = 0.0;
    request.reduce_only = false;
    request.order_type = configured_order_type(*exchange, kProbeProductType);
    request.margin_mode = "crossed";
    // Without a stored session the cookie stays unset instead of being sent empty.
    if (!session.empty()) request.grvt_cookie = std::move(session);
    OrderResponse result = co_await place_order(std::move(request));
    apply_health_check_result(*engine, exchange_id, result);
    co_return result;
}

void run_health_check(std::string exchange_id, EngineStateHandle engine) {
    // Copied before exchange_id is moved into the thread body, since both failure paths below
    // still need the name.
    const std::string venue = exchange_id;
    auto not_started = [venue](const std::string& cause) {
        log::warn(kLog, "Health check of {} could not start: {}", venue, cause);
    };
    auto started = start_job_thread(
        [exchange_id = std::move(exchange_id), engine = std::move(engine)](boost::asio::io_context& context) mutable {
            // Detached drops the returned response; the probe has already applied it to the
            // breaker by then.
            boost::asio::co_spawn(context, health_check_probe(std::move(exchange_id), std::move(engine)),
                                  boost::asio::detached);
        },
        not_started);
    if (!started) not_started(started.error());
}

}  // namespace tolvek
