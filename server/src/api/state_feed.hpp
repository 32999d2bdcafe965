// The live state feed of the trading pages (/ws/state): one snapshot when the browser connects,
// then every snapshot the tab loop broadcasts, each a text frame of its own. The browser's frames
// are read and dropped; its close or the end of the connection ends the feed. Every open feed holds
// one receiver of the state broadcast, which is how the tab loop knows that somebody listens.
#pragma once

#include "net/async.hpp"
#include "net/broadcast.hpp"
#include "net/ws_client.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvek {

// The browser's end of one feed: the live feed puts its WebSocket behind these.
struct FeedPeer {
    // Sends one text frame and completes when it is written; an error ends the feed.
    std::function<net::awaitable<std::expected<void, std::string>>(std::string)> send_text;
    // Reads and drops what the browser sends; completes when it closed or the connection ended.
    std::function<net::awaitable<void>()> read_until_closed;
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
net::awaitable<void> run_feed(FeedPeer peer, std::optional<std::string> first, net::Broadcast<std::string>& broadcast);

}  // namespace tolvek
