#include "net/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tolvek::net {
namespace {

struct Current {
    std::mutex mutex;
    TcpKeepAlive values;
};

Current& current() {
    static Current c;
    return c;
}

std::expected<void, std::string> set_int(int fd, int level, int name, int value, const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
        return std::unexpected(std::string("cannot set ") + what + ": " + std::strerror(errno));
    return {};
}

}  // namespace

TcpKeepAlive tcp_keepalive() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    return c.values;
}

ScopedTcpKeepAlive::ScopedTcpKeepAlive(TcpKeepAlive values) {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    previous_ = c.values;
    c.values = values;
}

ScopedTcpKeepAlive::~ScopedTcpKeepAlive() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    c.values = previous_;
}

std::expected<void, std::string> set_tcp_keepalive(int fd, const TcpKeepAlive& values) {
    if (auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
    if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(values.idle.count()), "TCP_KEEPIDLE"); !r)
        return r;
    if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(values.interval.count()), "TCP_KEEPINTVL");
        !r)
        return r;
    return set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, values.probes, "TCP_KEEPCNT");
}

}  // namespace tolvek::net
