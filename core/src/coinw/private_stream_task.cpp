// The CoinW private stream task on the stream kit: log in, subscribe the account channels, read
// pushes until the connection ends; one pass per call.
#include "base/log.hpp"
#include "coinw/private_stream.hpp"
#include "coinw/rest.hpp"
#include "coinw/ws_protocol.hpp"
#include "net/url.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"

#include <memory>
#include <string>
#include <utility>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using Opened = std::expected<void, std::string>;

constexpr std::string_view kClosedBeforeLogin = "CoinW private WS closed before login";

// Sends the login frame and waits for its answer within kCoinwLoginTimeout; frames of other
// channels are skipped without renewing the deadline. Anything but a text frame, the end of the
// stream or a read error before the answer closes the login. No error holds a secret.
asio::awaitable<Opened> log_in(stream::OpenContext& open, const std::string& api_key, const std::string& secret_key) {
    // The login frame carries both keys, so an error text about sending it is masked before it
    // goes up to the caller.
    auto sent = co_await open.send_text(coinw_ws_login_message(api_key, secret_key));
    if (!sent) co_return std::unexpected(coinw_mask_secrets(sent.error(), api_key, secret_key));
    // Fixed once, before the loop: with a fresh limit per read, a steady flow of other frames
    // could keep the login waiting without end.
    const auto deadline = stream::Clock::now() + kCoinwLoginTimeout.get();
    for (;;) {
        stream::OpenRead read = co_await open.next(deadline);
        switch (read.kind) {
            case stream::OpenRead::Kind::Frame: {
                if (read.frame.type != net::WsFrameType::Text)
                    co_return std::unexpected(std::string(kClosedBeforeLogin));
                CoinwLoginAnswer answer = check_coinw_login_answer(read.frame.data, api_key, secret_key);
                if (answer.verdict == CoinwLoginVerdict::Accept) co_return Opened{};
                if (answer.verdict == CoinwLoginVerdict::Refuse) co_return std::unexpected(std::move(answer.error));
                // Neither accepted nor refused means the frame was no login answer. This continue
                // belongs to the for loop, not the switch, so the next read runs against the same
                // deadline.
                continue;
            }
            case stream::OpenRead::Kind::TimedOut:
                co_return std::unexpected(std::string("CoinW private WS login timeout"));
            case stream::OpenRead::Kind::Closed:
            case stream::OpenRead::Kind::Error:
                co_return std::unexpected(std::string(kClosedBeforeLogin));
            case stream::OpenRead::Kind::Stopped:
                co_return std::unexpected(std::string("stopped"));
        }
    }
}

// Runs on each opened connection: log in first, then subscribe. The strings are taken by value
// because the coroutine frame must own them across its suspensions; log_in borrows them by
// reference while this frame waits for it.
asio::awaitable<Opened> open_private(stream::OpenContext& open, std::string account_id, std::string api_key,
                                     std::string secret_key, EngineStateHandle engine) {
    auto logged_in = co_await log_in(open, api_key, secret_key);
    if (!logged_in) co_return logged_in;
    // Cleared only after an accepted login, so a refused one leaves the account's earlier error
    // standing. The lock is a temporary that ends with this statement and is not held across the
    // sends below.
    clear_fetch_error(*engine->lock(), account_id);
    // The frames go out one by one, and the first failed send ends the opening. They are built
    // without arguments, so unlike the login frame they carry neither key.
    for (std::string& frame : coinw_private_subscribe_frames()) {
        auto sent = co_await open.send_text(std::move(frame));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    // Reached once every frame is sent; the exchange's answers to the subscriptions are not
    // awaited here.
    log::info(kCoinwLogTarget, "CoinW private WS subscribed (account {})", account_id);
    co_return Opened{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_coinw_private_stream(std::string account_id, std::string api_key,
                                                                           std::string secret_key,
                                                                           EngineStateHandle engine,
                                                                           std::stop_token stop) {
    net::WsConnectOptions ws;
    co_return co_await run_coinw_private_stream(std::move(account_id), std::move(api_key), std::move(secret_key),
                                                std::move(engine), stop, std::move(ws));
}

asio::awaitable<std::expected<void, std::string>> run_coinw_private_stream(std::string account_id, std::string api_key,
                                                                           std::string secret_key,
                                                                           EngineStateHandle engine,
                                                                           std::stop_token stop,
                                                                           net::WsConnectOptions ws) {
    stream::PrivateStreamPlan plan;
    plan.link.name = "private";
    // The URL is read once, while the plan is built, and the list passed to the callback has no
    // influence on it.
    plan.link.url = [url = coinw_ws_url()](const std::vector<std::string>&) { return url; };
    plan.link.options = std::move(ws);
    // Must follow the move above: assigned earlier, it would be overwritten by the caller's
    // options. This timeout therefore wins over one set in ws.
    plan.link.options.handshake_timeout = kCoinwConnectTimeout.get();
    // The lambda keeps its own copies and hands fresh ones to each open_private call, so the
    // coroutine does not depend on the lambda's captures.
    plan.link.open = [account_id, api_key, secret_key, engine](stream::OpenContext& open) {
        return open_private(open, account_id, api_key, secret_key, engine);
    };
    // Held by a shared pointer so that copies of the callback below work on one and the same
    // handler.
    auto handler = std::make_shared<CoinwPrivateHandler>();
    plan.handler = [handler, account_id, engine](const stream::Frame& frame, stream::FrameContext&) {
        if (frame.type == net::WsFrameType::Text) handler->handle_text(frame.data, account_id, *engine);
    };
    const stream::Millis ping_interval = kCoinwPingInterval.get();
    plan.ping.interval = ping_interval;
    plan.ping.frame = [] { return stream::Outgoing::text(coinw_ping_frame()); };
    // A connect error can quote the address it failed on, so URLs are redacted before the text is
    // passed on.
    plan.connect_error = [](const stream::ConnectError& error) { return net::redact_urls_in_text(error.message); };
    // A broken connection is reported to the account thread as an error (it backs off and logs it),
    // after the warning of its own.
    plan.log.read_error = [](std::string_view error) {
        log::warn(kCoinwLogTarget, "CoinW private WS read error: {}", error);
    };
    plan.read_error = [](std::string_view error) { return fmt::format("CoinW private WS read error: {}", error); };
    // Whole seconds, rounded down: a limit of 45500 ms reads as "45s".
    plan.silence_error = [](stream::Millis limit) {
        return fmt::format("CoinW private WS: no frame for {}s", limit.count() / 1000);
    };
    plan.log.closed = [] { log::warn(kCoinwLogTarget, "CoinW private WS closed"); };
    // The plan is moved away here, so every callback and option has to be set before this line.
    co_return co_await stream::run_private_stream(std::move(plan), stop);
}

}  // namespace tolvek
