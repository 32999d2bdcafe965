#include "testkit/sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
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
    // The kernel's table of TCP sockets names the connections whose remote end is 127.0.0.1:port by
    // socket inode; the links in /proc/self/fd map inodes to this process's descriptors. Nothing
    // here calls into a descriptor, so a stand-in thread closing its own sockets meanwhile races
    // with nothing.
    // The table of the calling thread's network namespace (a thread may have moved into a private
    // one); the process's where the kernel has no per-thread view.
    std::set<unsigned long> inodes;
    std::FILE* table = std::fopen("/proc/thread-self/net/tcp", "r");
    if (!table) table = std::fopen("/proc/self/net/tcp", "r");
    if (table) {
        char line[512];
        (void)std::fgets(line, sizeof line, table);  // the heading
        while (std::fgets(line, sizeof line, table)) {
            unsigned local_addr = 0, local_port = 0, remote_addr = 0, remote_port = 0, state = 0;
            unsigned long inode = 0;
            if (std::sscanf(line, " %*u: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local_addr, &local_port,
                            &remote_addr, &remote_port, &state, &inode) != 6)
                continue;
            // Addresses are printed as the 32-bit word in network byte order, read as a host number.
            if (remote_port == port && remote_addr == htonl(INADDR_LOOPBACK) && inode != 0) inodes.insert(inode);
        }
        std::fclose(table);
    }
    std::vector<int> out;
    if (inodes.empty()) return out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        const std::string link_path = std::string("/proc/self/fd/") + entry->d_name;
        char target[64] = {};
        const ssize_t n = ::readlink(link_path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.contains(inode))
            out.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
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

RawConnection::RawConnection(std::uint16_t port, const char* from, const char* to) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawConnection::read_some(std::chrono::steady_clock::time_point until, bool& closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
        closed = true;
    else
        received.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool RawConnection::wait_closed(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool closed = false;
    while (!closed)
        if (!read_some(until, closed)) return false;
    return true;
}

bool RawConnection::wait_for(std::string_view fragment, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool closed = false;
    while (received.find(fragment) == std::string::npos) {
        if (closed || !read_some(until, closed)) return false;
    }
    return true;
}

}  // namespace testkit
