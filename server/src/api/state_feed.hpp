// The live state feed of the trading pages (/ws/state): one snapshot when the browser connects,
// then every snapshot the tab loop broadcasts, each a text frame of its own. The browser's frames
// are read and dropped; its close or the end of the connection ends the feed. Every open feed holds
// one receiver of the state broadcast, which is how the tab loop knows that somebody listens.
#pragma once

#include "app_state.hpp"
#include "net/broadcast.hpp"
#include "net/http_server.hpp"
#include "net/ws_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvek {

// GET /api/state: the snapshot of the whole live state (state_snapshot_text), the same text a feed
// frame carries for the same state.
net::HttpResponse get_state(AppState& state);

// The browser's end of one feed: the live feed puts its WebSocket behind these.
struct FeedPeer {
    // Sends one text frame and completes when it is written; an error ends the feed.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string)> send_text;
    // Reads and drops what the browser sends; completes when it closed or the connection ended.
    std::function<boost::asio::awaitable<void>()> read_until_closed;
    // Ends the connection at once, sending nothing more.
    std::function<void()> drop;
};

// The peer of a WebSocket: its writes, and reads until the stream has ended (a Close frame is
// followed by the end of the handshake; a read error by the end at the next read).
FeedPeer ws_feed_peer(std::shared_ptr<net::WsConnection> ws);

// Runs one feed to its end. The browser is read from the start, beside everything else, so its
// pongs and its close are seen while a frame is being written. `first` (when there is one) is
// sent first; a failed send ends the feed before it ever subscribes. Then it subscribes and sends
// every broadcast text unchanged and in order; a receiver that fell behind skips silently to the
// oldest text still kept. It ends when the browser closed, a send failed or the broadcast is gone;
// its receiver goes with it. `broadcast` must outlive the call.
boost::asio::awaitable<void> run_feed(FeedPeer peer, std::optional<std::string> first,
                                      net::Broadcast<std::string>& broadcast);

// The task of one accepted /ws/state connection: a snapshot built now, then the tab loop's
// broadcasts (run_feed). Nothing is logged and nothing is said to the browser at the end.
boost::asio::awaitable<void> run_state_socket(AppStateHandle state, std::shared_ptr<net::WsConnection> ws);

// What the HTTP server is given for WebSocket upgrades: the filter takes exactly "/ws/state" (any
// other path is refused 404, before any upgrade) when the access gate and the Origin check let the
// request through, and the handler runs run_state_socket.
net::WsFilter state_feed_filter(AppStateHandle state);
net::WsHandler state_feed_handler(AppStateHandle state);

}  // namespace tolvek
