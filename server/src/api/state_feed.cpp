#include "api/state_feed.hpp"
#include "base/leak_capture.hpp"

#include "http/access_gate.hpp"

#include "http/replies.hpp"
#include "http/router.hpp"
#include "loop/state_records.hpp"
#include "loop/state_snapshot.hpp"
#include "net/async.hpp"
#include "net/reason_phrases.hpp"

#include <atomic>

namespace tolvek {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kStateFeedPath = "/ws/state";

// What the feed's two coroutines share: the one wake-up of the forwarding loop (a broadcast or the
// browser's end) and whether the browser is gone.
struct FeedSignals {
    explicit FeedSignals(const asio::any_io_executor& ex) : wake(ex) {}
    net::AsyncNotify wake;
    std::atomic<bool> peer_gone{false};
};

net::awaitable<void> read_browser(std::function<net::awaitable<void>()> read_until_closed,
                                  std::shared_ptr<FeedSignals> signals) {
    co_await read_until_closed();
    signals->peer_gone.store(true);
    signals->wake.notify();
}

net::awaitable<void> drain_ws(std::shared_ptr<net::WsConnection> ws) {
    for (;;) {
        auto frame = co_await ws->read();
        if (frame && frame->end) co_return;
        // Text, binary, ping, pong and close frames are dropped (the transport answers pings and
        // the close); after an error the next read reports the end.
    }
}

}  // namespace

FeedPeer ws_feed_peer(std::shared_ptr<net::WsConnection> ws) {
    FeedPeer peer;
    peer.send_text = [ws](std::string text) { return ws->send_text(std::move(text)); };
    peer.read_until_closed = [ws] { return drain_ws(ws); };
    peer.drop = [weak = std::weak_ptr<net::WsConnection>(ws)] {
        if (auto c = weak.lock()) c->drop();
    };
    return peer;
}

net::awaitable<void> run_feed(FeedPeer peer, std::optional<std::string> first, net::Broadcast<std::string>& broadcast) {
    auto ex = co_await asio::this_coro::executor;
    auto signals = std::make_shared<FeedSignals>(ex);
    asio::co_spawn(ex, read_browser(peer.read_until_closed, signals), asio::detached);
    if (first) {
        leak_capture::frame("/ws/state", *first);
        auto sent = co_await peer.send_text(std::move(*first));
        if (!sent) {
            peer.drop();
            co_return;
        }
    }
    {
        auto rx = broadcast.subscribe();
        rx.set_waker([signals] { signals->wake.notify(); });
        while (!signals->peer_gone.load()) {
            auto got = rx.try_recv();
            if (got.status == net::BroadcastRecv<std::string>::Value) {
                leak_capture::frame("/ws/state", *got.value);
                auto sent = co_await peer.send_text(std::move(*got.value));
                if (!sent) break;
            } else if (got.status == net::BroadcastRecv<std::string>::Closed) {
                break;
            } else if (got.status == net::BroadcastRecv<std::string>::Empty) {
                co_await signals->wake.wait();
            }
            // Lagged: the texts it missed are gone; the next try gives the oldest one still kept.
        }
    }
    // Ended by a failed send or the broadcast's end: the browser's side is still open and its
    // reader still waiting, so the connection is closed here.
    if (!signals->peer_gone.load()) peer.drop();
}

net::HttpResponse get_state(AppState& state) {
    return json_response(200, std::string(*state_snapshot_text(state)));
}

net::awaitable<void> run_state_socket(AppStateHandle state, std::shared_ptr<net::WsConnection> ws) {
    std::string first = *state_snapshot_text(*state);
    // A named peer: g++ 12 destroys an aggregate temporary inside a co_await expression wrongly.
    FeedPeer peer = ws_feed_peer(std::move(ws));
    co_await run_feed(std::move(peer), std::move(first), state->state_tx);
}

net::WsFilter state_feed_filter(AppStateHandle state) {
    return [state](const net::ServerRequest& request) -> net::awaitable<std::optional<net::HttpResponse>> {
        if (target_path(request.target) != kStateFeedPath)
            co_return with_api_error_body(target_path(request.target),
                                          net::HttpResponse(404, std::string(net::reason_phrase(404)), {}, ""));
        // An upgrade never reaches the router, so the access gate and the Origin check run here.
        co_return upgrade_refusal(*state, request);
    };
}

net::WsHandler state_feed_handler(AppStateHandle state) {
    return [state](net::ServerRequest, std::shared_ptr<net::WsConnection> ws) -> net::awaitable<void> {
        co_await run_state_socket(state, std::move(ws));
    };
}

}  // namespace tolvek
