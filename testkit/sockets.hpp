// Loopback TCP stand-ins for peers that never answer, a client that speaks raw bytes, and a look
// at this process's own client sockets (to check the options a client set on them).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// A listener on 127.0.0.1 that never accepts: connects complete in the kernel (up to its backlog),
// then nothing is read or answered, as with a peer whose process hangs before the handshake.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A listener on 127.0.0.1 whose accept queue is full: the kernel drops a new connect's SYN, so
// the connect hangs until the client's own time-out, as with a host that drops packets.
class BlackHoleListener {
public:
    BlackHoleListener();
    ~BlackHoleListener();
    BlackHoleListener(const BlackHoleListener&) = delete;
    BlackHoleListener& operator=(const BlackHoleListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

// A client that speaks raw bytes, for peers no HTTP library would play: slow, silent, malformed,
// or from another local address (`from`: the local address it binds before connecting to
// `to`:port).
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, const char* from = "127.0.0.1", const char* to = "127.0.0.1");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes);
    // Reads what arrives until the peer closes (true) or the time is up (false).
    bool wait_closed(std::chrono::milliseconds limit);
    // Reads until the text holds `fragment` or the time is up.
    bool wait_for(std::string_view fragment, std::chrono::milliseconds limit);

    std::string received;

private:
    // One read of what arrived within the time; false when the peer closed or the time is up.
    bool read_some(std::chrono::steady_clock::time_point until, bool& closed);
    int fd_ = -1;
    bool connected_ = false;
};

// The descriptors of this process's TCP sockets whose peer is 127.0.0.1:port (the client ends of
// connections to a local stand-in; the stand-in's own ends have that port locally), as seen from
// the calling thread's network namespace.
std::vector<int> client_sockets_to(std::uint16_t port);

// The keep-alive options in force on a TCP socket (-1 where one cannot be read).
struct SocketKeepAlive {
    int on = -1;  // SO_KEEPALIVE
    int idle = -1;
    int interval = -1;
    int probes = -1;
    bool operator==(const SocketKeepAlive&) const = default;
};
SocketKeepAlive keepalive_of(int fd);

}  // namespace testkit
