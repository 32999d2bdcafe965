#include "testkit/sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace testkit {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Listens on 127.0.0.1 at a free port with the given backlog; the descriptor and the port.
std::pair<int, std::uint16_t> listen_loopback(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("listen on 127.0.0.1 failed");
    }
    return {fd, ntohs(addr.sin_port)};
}

}  // namespace

SilentListener::SilentListener() {
    auto [fd, port] = listen_loopback(64);
    fd_ = fd;
    port_ = port;
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
}

BlackHoleListener::BlackHoleListener() {
    auto [fd, port] = listen_loopback(0);
    fd_ = fd;
    port_ = port;
    // A backlog of 0 holds one connection; fill it (and the half-open slot) so later SYNs are dropped.
    for (int i = 0; i < 3; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (c < 0) break;
        sockaddr_in addr = loopback(port_);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(c);
    }
    // Let the kernel finish the handshakes that fit before anyone relies on the queue being full.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

BlackHoleListener::~BlackHoleListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
}

std::vector<int> client_sockets_to(std::uint16_t port) {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        struct stat st {};
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (peer.ss_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        if (ntohs(in->sin_port) == port && ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK)
            out.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    return out;
}

SocketKeepAlive keepalive_of(int fd) {
    auto read = [fd](int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
    };
    SocketKeepAlive out;
    out.on = read(SOL_SOCKET, SO_KEEPALIVE);
    out.idle = read(IPPROTO_TCP, TCP_KEEPIDLE);
    out.interval = read(IPPROTO_TCP, TCP_KEEPINTVL);
    out.probes = read(IPPROTO_TCP, TCP_KEEPCNT);
    return out;
}

}  // namespace testkit
