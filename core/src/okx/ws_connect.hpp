// How both OKX streams open their WebSocket: the host is resolved once and only its first IPv4
// address is connected (later addresses are not tried), with a plain handshake (no extra headers,
// no sub-protocol, no ALPN), the system trust store with SNI and the host-name check, and the
// transport's handshake time-out. The stream kit connects with these options; a failure is worded
// here.
#pragma once

#include "net/ws_client.hpp"
#include "stream/link.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tolvek {

// The connect options of an OKX stream; `extra_ca_pem` is trusted beside the system store.
net::WsConnectOptions okx_ws_connect_options(std::string extra_ca_pem = {});

// The error text of a failed connect to `url`: "no IPv4 address found for {host}" when the host
// resolved to no IPv4 address, the transport's message for every other failure.
std::string okx_ws_connect_error(std::string_view url, const stream::ConnectError& error);

// A limit of the OKX streams for their texts: whole seconds as "75s", anything else as "1200ms".
std::string okx_duration_text(std::chrono::milliseconds duration);

}  // namespace tolvek
