#include "binance_common/user_stream.hpp"

#include "base/leak_capture.hpp"
#include "base/log.hpp"
#include "binance_common/futures_stream.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>

namespace tolvek {
namespace {

namespace asio = boost::asio;

// What one pass shares between its steps: the prepare step, the open step, the keep-alive job and
// the frame handler. The keep-alive job may outlive the pass by a moment, so it holds this by
// shared pointer and stops on `keepalive_stop`.
struct Pass {
    BinanceUserStreamPlan plan;
    std::string account_id;
    std::string api_key;
    net::HttpClient client;  // built for this connection, default settings
    stream::Millis keepalive_period{0};
    std::stop_source keepalive_stop;
    std::atomic<bool> read_failed{false};

    std::string listen_key_url() const { return plan.rest_base + plan.listen_key_path; }
};

asio::awaitable<std::expected<stream::Prepared, std::string>> obtain_listen_key(std::shared_ptr<Pass> pass,
                                                                                std::stop_token stop) {
    net::HttpRequest request =
        build_binance_listen_key_request(net::HttpMethod::Post, pass->listen_key_url(), pass->api_key);
    net::HttpResult answer = co_await pass->client.send(std::move(request), stop);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto key = parse_binance_listen_key(answer->body, pass->plan.no_key_error);
    if (!key) co_return std::unexpected(std::move(key.error()));
    stream::Prepared prepared;
    prepared.urls.push_back(
        binance_user_stream_url(net::endpoints::base(kBinanceUsdmWsEndpoint), pass->plan.stream_path, *key));
    co_return prepared;
}

// Renews the listen key every period until the pass ends; each attempt's answer or failure is
// dropped, and the line is logged after every attempt.
asio::awaitable<void> keep_listen_key_alive(std::shared_ptr<Pass> pass) {
    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<net::AsyncNotify>(executor);
    const std::stop_token stop = pass->keepalive_stop.get_token();
    std::stop_callback on_stop(stop, [wake] { wake->notify(); });
    stream::Timer timer(executor, wake);
    timer.periodic(pass->keepalive_period);
    for (;;) {
        if (stop.stop_requested()) co_return;
        if (!timer.take()) {
            co_await wake->wait();
            continue;
        }
        net::HttpRequest request =
            build_binance_listen_key_request(net::HttpMethod::Put, pass->listen_key_url(), pass->api_key);
        co_await pass->client.send(std::move(request), stop);
        if (stop.stop_requested()) co_return;
        log::info(pass->plan.log_target, "{}: listenKey keepalive sent", pass->plan.label);
    }
}

asio::awaitable<std::expected<void, std::string>> open_user_stream(std::shared_ptr<Pass> pass) {
    log::info(pass->plan.log_target, "{}: connected (account {})", pass->plan.label, pass->account_id);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, keep_listen_key_alive(pass), asio::detached);
    co_return std::expected<void, std::string>{};
}

}  // namespace

net::HttpRequest build_binance_listen_key_request(net::HttpMethod method, std::string_view url,
                                                  std::string_view api_key) {
    net::HttpHeaders headers;
    headers.add("X-MBX-APIKEY", std::string(api_key));
    return net::HttpRequest(method, std::string(url), std::move(headers));
}

std::expected<std::string, std::string> parse_binance_listen_key(std::string_view body, std::string_view no_key_error) {
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded())
        return std::unexpected(std::string("error decoding response body: the listenKey answer is not JSON"));
    if (answer.is_object())
        if (auto key = answer.find("listenKey"); key != answer.end() && key->is_string()) {
            std::string found = key->get<std::string>();
            leak_capture::secret(leak_capture::kListenKey, found);
            return found;
        }
    return std::unexpected(std::string(no_key_error));
}

std::string binance_user_stream_url(std::string_view stream_base, std::string_view stream_path,
                                    std::string_view listen_key) {
    return fmt::format("{}{}/{}", stream_base, stream_path, net::percent_encode(listen_key));
}

asio::awaitable<std::expected<void, std::string>> run_binance_user_stream(BinanceUserStreamPlan plan,
                                                                          std::string account_id, std::string api_key,
                                                                          std::stop_token stop) {
    auto pass = std::make_shared<Pass>();
    pass->plan = std::move(plan);
    pass->account_id = std::move(account_id);
    pass->api_key = std::move(api_key);
    pass->keepalive_period = kBinanceListenKeyKeepAlive.get();

    stream::PrivateStreamPlan kit;
    kit.prepare = [pass](std::stop_token prepare_stop) { return obtain_listen_key(pass, prepare_stop); };
    kit.link.name = "private";
    // The prepare step always gives the address; this one (without a key) is never connected to.
    kit.link.url = [pass](const std::vector<std::string>&) {
        return net::endpoints::base(kBinanceUsdmWsEndpoint) + pass->plan.stream_path;
    };
    kit.link.open = [pass](stream::OpenContext&) { return open_user_stream(pass); };
    kit.handler = [pass](const stream::Frame& frame, stream::FrameContext& context) {
        if (frame.type != net::WsFrameType::Text) return;
        if (pass->plan.on_text(frame.data) != BinanceUserFrame::ListenKeyExpired) return;
        log::warn(pass->plan.log_target, "{}: listenKey expired, reconnecting...", pass->plan.label);
        context.finish();
    };
    // The transport answers the server's pings itself; these unsolicited Pongs keep the stream
    // alive in between.
    kit.ping.interval = kBinanceUserStreamPong.get();
    kit.ping.frame = [] { return stream::Outgoing::ws_pong(); };
    kit.ping.server_interval = kBinanceUsdmServerPing.get();
    // Our own Pongs get no answer: only the venue's frames and pings count as life.
    kit.silence.limit = kit.ping.server_interval * 3;
    kit.frames_per_second = kBinanceUsdmFramesPerSecond;
    kit.connect_error = [](const stream::ConnectError& error) { return net::redact_urls_in_text(error.message); };
    kit.log.read_error = [pass](std::string_view) { pass->read_failed = true; };
    const std::string label = pass->plan.label;
    kit.silence_error = [label](stream::Millis limit) {
        return fmt::format("{}: no frame for {}s", label, limit.count() / 1000);
    };

    auto result = co_await stream::run_private_stream(std::move(kit), stop);
    pass->keepalive_stop.request_stop();
    // A read error ends the connection like the end of the stream: the thread's next pass starts
    // over with a new key.
    if (!result && pass->read_failed) co_return std::expected<void, std::string>{};
    co_return result;
}

}  // namespace tolvek
