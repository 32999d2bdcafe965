// TCP keep-alive of every outgoing connection (WebSocket and HTTP): a peer that vanished without a
// word (a dropped route, a dead NAT entry) is found by the kernel even while nothing is sent, and
// the connection's next read fails instead of waiting for ever.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace tolvek::net {

// Idle time before the first probe, time between probes, unanswered probes before the kernel gives up.
inline constexpr std::chrono::seconds kTcpKeepAliveIdle{60};
inline constexpr std::chrono::seconds kTcpKeepAliveInterval{10};
inline constexpr int kTcpKeepAliveProbes = 3;

struct TcpKeepAlive {
    std::chrono::seconds idle = kTcpKeepAliveIdle;
    std::chrono::seconds interval = kTcpKeepAliveInterval;
    int probes = kTcpKeepAliveProbes;
};

// The values in force: the constants above unless a ScopedTcpKeepAlive is alive. Connections read
// them when they open.
TcpKeepAlive tcp_keepalive();

// Replaces the values for its lifetime (tests only); restores the previous ones after.
class ScopedTcpKeepAlive {
public:
    explicit ScopedTcpKeepAlive(TcpKeepAlive values);
    ~ScopedTcpKeepAlive();
    ScopedTcpKeepAlive(const ScopedTcpKeepAlive&) = delete;
    ScopedTcpKeepAlive& operator=(const ScopedTcpKeepAlive&) = delete;

private:
    TcpKeepAlive previous_;
};

// Turns keep-alive on for the socket with the given values (SO_KEEPALIVE, TCP_KEEPIDLE,
// TCP_KEEPINTVL, TCP_KEEPCNT); the failing option's error otherwise.
std::expected<void, std::string> set_tcp_keepalive(int fd, const TcpKeepAlive& values);

}  // namespace tolvek::net
