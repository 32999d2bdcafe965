#include "base/log.hpp"
#include "bingx/frames.hpp"
#include "bingx/private_stream.hpp"
#include "bingx/rest.hpp"
#include "bingx/timings.hpp"
#include "bingx/ws_connect.hpp"
#include "net/async.hpp"
#include "stream/kit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <memory>
#include <stop_token>
#include <string>

namespace tolvek {
namespace {

namespace asio = boost::asio;

// What the steps of one pass share: the prepare step learns the key, the open step starts the
// keep-alive job, the handler reads frames. The job may outlive the pass by one request, so it
// holds this by shared pointer and ends on `keepalive_stop`.
struct Pass {
    std::string account_id;
    std::string api_key;
    std::string listen_key;  // secret: never logged, never part of an error text
    stream::Millis keepalive{0};
    std::stop_source keepalive_stop;
    BingxPrivateHandler handler;
};

asio::awaitable<std::expected<stream::Prepared, std::string>> obtain_listen_key(std::shared_ptr<Pass> pass) {
    auto key = co_await create_bingx_listen_key(pass->api_key);
    if (!key) co_return std::unexpected(std::move(key.error()));
    pass->listen_key = std::move(*key);
    stream::Prepared prepared;
    prepared.urls.push_back(bingx_private_stream_url(pass->listen_key));
    co_return prepared;
}

// Extends the key one period after the connect and every period after that, until the pass ends.
// Each attempt waits for its answer (bounded by the client's time-out) and logs its outcome.
asio::awaitable<void> keep_listen_key_alive(std::shared_ptr<Pass> pass) {
    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<net::AsyncNotify>(executor);
    const std::stop_token stop = pass->keepalive_stop.get_token();
    std::stop_callback on_stop(stop, [wake] { wake->notify(); });
    stream::Timer timer(executor, wake);
    timer.periodic(pass->keepalive, pass->keepalive);
    for (;;) {
        if (stop.stop_requested()) co_return;
        if (!timer.take()) {
            co_await wake->wait();
            continue;
        }
        auto extended = co_await extend_bingx_listen_key(pass->api_key, pass->listen_key);
        if (stop.stop_requested()) co_return;
        if (extended)
            log::info(kBingxLogTarget, "BingX private WS: listenKey keepalive sent");
        else
            log::warn(kBingxLogTarget, "BingX private WS: listenKey extend failed: {}", extended.error());
    }
}

asio::awaitable<std::expected<void, std::string>> open_private_stream(std::shared_ptr<Pass> pass) {
    log::info(kBingxLogTarget, "BingX private WS: connected (account {})", pass->account_id);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, keep_listen_key_alive(pass), asio::detached);
    co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_bingx_private_stream(std::string account_id, std::string api_key,
                                                                           std::string secret_key,
                                                                           EngineStateHandle engine,
                                                                           std::stop_token stop) {
    co_return co_await run_bingx_private_stream(std::move(account_id), std::move(api_key), std::move(secret_key),
                                                std::move(engine), stop, std::string());
}

asio::awaitable<std::expected<void, std::string>> run_bingx_private_stream(std::string account_id, std::string api_key,
                                                                           std::string, EngineStateHandle engine,
                                                                           std::stop_token stop,
                                                                           std::string extra_ca_pem) {
    auto pass = std::make_shared<Pass>();
    pass->account_id = std::move(account_id);
    pass->api_key = std::move(api_key);
    pass->keepalive = kBingxListenKeyKeepAlive.get();
    // Without a key the address names no listen key; the prepare step always gives the real one.
    const std::string base_url = bingx_swap_market_url();

    stream::PrivateStreamPlan plan;
    plan.prepare = [pass](std::stop_token) { return obtain_listen_key(pass); };
    plan.link.name = "private";
    plan.link.url = [base_url](const std::vector<std::string>&) { return base_url; };
    plan.link.options = bingx_ws_connect_options(std::move(extra_ca_pem));
    plan.link.open = [pass](stream::OpenContext&) { return open_private_stream(pass); };
    plan.handler = [pass, engine](const stream::Frame& frame, stream::FrameContext& context) {
        BingxPrivateOutcome outcome;
        if (frame.type == net::WsFrameType::Text)
            outcome = pass->handler.handle_text(frame.data, pass->account_id, *engine);
        else if (frame.type == net::WsFrameType::Binary)
            outcome = pass->handler.handle_binary(frame.data, pass->account_id, *engine);
        else
            return;
        if (outcome.reply) context.reply_text(std::move(*outcome.reply));
        if (outcome.listen_key_expired) context.finish();
    };
    plan.connect_error = [base_url](const stream::ConnectError& error) {
        return bingx_ws_connect_error(base_url, error);
    };
    plan.read_error = [](std::string_view error) { return fmt::format("BingX private WS read error: {}", error); };

    auto result = co_await stream::run_private_stream(std::move(plan), stop);
    pass->keepalive_stop.request_stop();
    co_return result;
}

}  // namespace tolvek
