// How both BingX streams open their WebSocket: the host's first IPv4 address only (TLS still checks
// the URL's host name, SNI on), no extra headers, no ALPN, the transport's handshake time-out. The
// stream kit connects with these options; a failure is worded here by its kind, never its text.
#pragma once

#include "net/ws_client.hpp"
#include "stream/link.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tolvek {

// The connect options of a BingX stream; `extra_ca_pem` is trusted beside the system store.
net::WsConnectOptions bingx_ws_connect_options(std::string extra_ca_pem = {});

// The text of a failed connect to `url`: "no host in URI" for an address without a host, "no IPv4
// address for {host}" when the host resolved to no IPv4 address, else the transport's text with
// every address cut down to its host (the private address carries the listen key).
std::string bingx_ws_connect_error(std::string_view url, const stream::ConnectError& error);

// Connects to `url` with `options`, first IPv4 address forced; a failure keeps its kind and carries
// the text above.
boost::asio::awaitable<net::WsConnectResult> connect_bingx_ws(std::string url, net::WsConnectOptions options);

}  // namespace tolvek
