// The real server under abuse from loopback peers: a slowloris client in every connection slot,
// a thousand idle connections from one address, 10 MiB bodies, oversized WebSocket messages on
// /ws/state, malformed request lines and pipelined garbage. Throughout, a normal client on
// 127.0.0.1 keeps asking GET /api/health; every one of its requests must be answered with 200, and
// every abusive connection must be cut by the server itself (it closes or resets it). The normal
// client's latencies (max, p99) are printed as figures; nothing here is a timed assertion: each
// wait is for the event, with a limit far beyond the server's own deadlines only so that a broken
// server ends the test instead of hanging it.
#include "net/http_server.hpp"
#include "process_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond the server's longest deadline for a request head (10 s) and the body wait (30 s): a
// limit for a broken server, not a figure the test measures.
constexpr auto kCutLimit = 90s;

// One abusive connection, raw. `cut` once the server closed or reset it.
struct Peer {
    int fd = -1;
    bool cut = false;
    bool write_failed = false;
    std::string received;
    Clock::time_point opened;
    Clock::time_point cut_at;
};

int connect_from(const char* from, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all bytes (the socket is blocking); false when the peer closed or reset meanwhile.
bool write_all(Peer& p, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            p.write_failed = true;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads whatever arrived on the open peers within `wait`; marks the ones the server closed.
void poll_peers(std::vector<Peer>& peers, std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    std::vector<Peer*> owners;
    for (auto& p : peers)
        if (!p.cut) {
            fds.push_back({p.fd, POLLIN, 0});
            owners.push_back(&p);
        }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
    char buf[16384];
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Peer& p = *owners[i];
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            p.received.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            p.cut = true;
            p.cut_at = Clock::now();
        }
    }
}

std::size_t open_count(const std::vector<Peer>& peers) {
    return static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), [](const Peer& p) { return !p.cut; }));
}

// Polls until every peer is cut (true) or the limit passed; `each_second` runs about once a second.
bool wait_all_cut(std::vector<Peer>& peers, const std::function<void()>& each_second = nullptr) {
    const auto end = Clock::now() + kCutLimit;
    auto next_tick = Clock::now() + 1s;
    while (open_count(peers) > 0) {
        if (Clock::now() > end) return false;
        poll_peers(peers, 100ms);
        if (each_second && Clock::now() >= next_tick) {
            each_second();
            next_tick += 1s;
        }
    }
    return true;
}

void close_all(std::vector<Peer>& peers) {
    for (auto& p : peers)
        if (p.fd >= 0) ::close(std::exchange(p.fd, -1));
}

// The status code of the first answer in `text`, 0 when there is none.
int first_status(const std::string& text) {
    if (!text.starts_with("HTTP/1.1 ") || text.size() < 12) return 0;
    return std::atoi(text.substr(9, 3).c_str());
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A masked client frame header (FIN and opcode in `first`) for a payload of `length` bytes.
std::string client_frame_header(unsigned char first, std::uint64_t length) {
    std::string h;
    h.push_back(static_cast<char>(first));
    if (length < 126) {
        h.push_back(static_cast<char>(0x80 | length));
    } else if (length < 65536) {
        h.push_back(static_cast<char>(0x80 | 126));
        h.push_back(static_cast<char>(length >> 8));
        h.push_back(static_cast<char>(length & 0xff));
    } else {
        h.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    h.append("\x11\x22\x33\x44", 4);  // mask key; the payload is sent unmasked bytes XOR this, so any bytes do
    return h;
}

// The normal client: GET /api/health on a connection of its own, again and again, from 127.0.0.1.
class NormalClient {
public:
    explicit NormalClient(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
    ~NormalClient() { stop(); }

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // The phase the next requests are counted in.
    void set_phase(int phase) { phase_.store(phase); }

    struct Figures {
        std::size_t answered = 0;
        std::size_t failed = 0;
        std::map<int, std::size_t> answered_in_phase;
        std::vector<double> latencies_ms;
        std::map<int, double> max_in_phase;
        std::vector<std::string> failures;
    };
    Figures figures() const {
        std::lock_guard lock(mutex_);
        return figures_;
    }
    // Waits until at least n requests were answered in the phase (true) or the limit passed.
    bool wait_answered_in_phase(int phase, std::size_t n) const {
        const auto end = Clock::now() + kCutLimit;
        while (Clock::now() < end) {
            {
                std::lock_guard lock(mutex_);
                auto it = figures_.answered_in_phase.find(phase);
                if (it != figures_.answered_in_phase.end() && it->second >= n) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    void run() {
        while (!stop_.load()) {
            const int phase = phase_.load();
            const auto start = Clock::now();
            std::string error;
            Peer p;
            p.fd = connect_from("127.0.0.1", port_);
            if (p.fd < 0) {
                error = fmt::format("connect: {}", std::strerror(errno));
            } else {
                std::vector<Peer> one;
                one.push_back(p);
                write_all(one[0], fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                                              port_));
                // The answer's deadline is a client's patience, far beyond any figure: a request
                // that gets no answer at all counts as failed.
                const auto end = Clock::now() + 20s;
                while (!one[0].cut && Clock::now() < end) poll_peers(one, 50ms);
                if (!one[0].cut)
                    error = "no answer within 20 s";
                else if (first_status(one[0].received) != 200)
                    error = fmt::format("answer: {}", one[0].received.substr(0, 80));
                close_all(one);
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            {
                std::lock_guard lock(mutex_);
                if (error.empty()) {
                    ++figures_.answered;
                    ++figures_.answered_in_phase[phase];
                    figures_.latencies_ms.push_back(ms);
                    figures_.max_in_phase[phase] = std::max(figures_.max_in_phase[phase], ms);
                } else {
                    ++figures_.failed;
                    if (figures_.failures.size() < 10) figures_.failures.push_back(error);
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> phase_{0};
    mutable std::mutex mutex_;
    Figures figures_;
    std::thread thread_;
};

struct ServerAbuse : server_test::ServerProcess {
    void SetUp() override {
        env["TOLVEK_LOG"] = "warn";
        start();
        ASSERT_TRUE(serving()) << out() << err();
    }
    std::string host() const { return fmt::format("127.0.0.1:{}", port); }
    std::string head(std::string_view method, std::string_view path) const {
        return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, path, host());
    }
    Peer open_peer(const char* from) const {
        Peer p;
        p.fd = connect_from(from, port);
        p.opened = Clock::now();
        return p;
    }
};

void print_latencies(const NormalClient::Figures& f) {
    auto v = f.latencies_ms;
    std::sort(v.begin(), v.end());
    const double max = v.empty() ? 0 : v.back();
    const double p99 = v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
    const double p50 = v.empty() ? 0 : v[v.size() / 2];
    std::printf("normal client: %zu answered, %zu failed; latency ms p50 %.2f, p99 %.2f, max %.2f (figure: 100 ms)\n",
                f.answered, f.failed, p50, p99, max);
    static constexpr const char* kPhases[] = {"before", "slowloris", "idle", "bodies", "websocket", "malformed"};
    for (const auto& [phase, longest] : f.max_in_phase)
        std::printf("  max during %s: %.2f ms over %zu requests\n", kPhases[phase], longest, f.answered_in_phase.at(phase));
}

// Every abusive kind in turn with the normal client asking throughout; one test so that the
// client's figures cover every phase.
TEST_F(ServerAbuse, NormalClientIsAnsweredWhileEveryAbusiveConnectionIsCut) {
    NormalClient client(port);
    ASSERT_TRUE(client.wait_answered_in_phase(0, 1));

    // ---- 1. slowloris: every connection slot open to other loopback addresses, each sending its
    // request head one byte a second; the server's head deadline must cut each one.
    client.set_phase(1);
    {
        // The slots other addresses may take: the total less the owner's reserve, less whatever the
        // normal client holds at the moment. A few connections more than that are opened; the
        // ones beyond the cap are closed at once, before any slowloris connection reaches its
        // deadline, and get no byte.
        const std::size_t slots = tolvek::net::kHttpServerMaxConnections - tolvek::net::kHttpServerLoopbackReserve;
        const std::size_t per_peer = tolvek::net::kHttpServerMaxConnectionsPerPeer;
        constexpr std::size_t kBeyond = 4;
        std::vector<std::string> addresses;
        std::vector<Peer> peers;
        for (std::size_t i = 0; i < slots + kBeyond; ++i) {
            if (i % per_peer == 0) addresses.push_back(fmt::format("127.0.1.{}", 2 + i / per_peer));
            Peer p = open_peer(addresses.back().c_str());
            ASSERT_GE(p.fd, 0) << "connect " << i << ": " << std::strerror(errno);
            write_all(p, "G");
            peers.push_back(p);
        }
        const auto refused_by_cap = [&] { return peers.size() - open_count(peers); };
        const auto cap_end = Clock::now() + kCutLimit;
        while (refused_by_cap() < kBeyond && Clock::now() < cap_end) poll_peers(peers, 100ms);
        // Let any further refusal already on its way arrive, then look at what the cap closed.
        poll_peers(peers, 200ms);
        const std::size_t refused = refused_by_cap();
        EXPECT_GE(refused, kBeyond) << "connections beyond the cap were served";
        // The normal client holds at most one slot; more closed early means slots were lost.
        EXPECT_LE(refused, kBeyond + 1) << "slowloris connections were cut before their head deadline";
        std::size_t refused_with_bytes = 0;
        for (const auto& p : peers)
            if (p.cut && !p.received.empty()) ++refused_with_bytes;
        EXPECT_EQ(refused_with_bytes, 0u) << "a connection beyond the cap got an answer";
        const std::string rest = fmt::format("ET /api/health HTTP/1.1\r\nHost: {}\r\nX-Slow: {}\r\n", host(),
                                             std::string(200, 'a'));
        std::size_t sent = 0;
        // The normal client gets through while every other slot is held.
        EXPECT_TRUE(client.wait_answered_in_phase(1, 3));
        const bool all_cut = wait_all_cut(peers, [&] {
            if (sent < rest.size()) {
                for (auto& p : peers)
                    if (!p.cut) write_all(p, std::string_view(rest).substr(sent, 1));
                ++sent;
            }
        });
        EXPECT_TRUE(all_cut) << open_count(peers) << " slowloris connections still open";
        std::size_t answered_200 = 0;
        double longest = 0;
        for (const auto& p : peers) {
            if (first_status(p.received) == 200) ++answered_200;
            longest = std::max(longest, std::chrono::duration<double>(p.cut_at - p.opened).count());
        }
        EXPECT_EQ(answered_200, 0u) << "a slowloris request head was completed and answered";
        std::printf("slowloris: %zu connections from %zu addresses, %zu closed at once by the connection cap, %zu cut "
                    "by the head deadline (last after %.1f s, %zu head bytes sent each)\n",
                    peers.size(), addresses.size(), refused, peers.size() - refused - open_count(peers), longest, sent + 1);
        close_all(peers);
    }

    // ---- 2. a thousand idle connections from one address: beyond the per-address cap each is
    // closed at once; the ones admitted are cut by the head deadline.
    client.set_phase(2);
    {
        std::vector<Peer> peers;
        for (int i = 0; i < 1000; ++i) {
            Peer p = open_peer("127.0.2.2");
            ASSERT_GE(p.fd, 0) << "connect " << i << ": " << std::strerror(errno);
            peers.push_back(p);
        }
        // The refused ones close first; until the head deadline no more than the cap stay open.
        const auto end = Clock::now() + kCutLimit;
        while (open_count(peers) > tolvek::net::kHttpServerMaxConnectionsPerPeer && Clock::now() < end)
            poll_peers(peers, 100ms);
        const std::size_t held = open_count(peers);
        EXPECT_LE(held, tolvek::net::kHttpServerMaxConnectionsPerPeer);
        EXPECT_GT(held, 0u) << "every idle connection closed together: the per-address cap did not act";
        EXPECT_TRUE(client.wait_answered_in_phase(2, 3));
        EXPECT_TRUE(wait_all_cut(peers)) << open_count(peers) << " idle connections still open";
        std::size_t with_bytes = 0;
        for (const auto& p : peers)
            if (!p.received.empty() && first_status(p.received) != 408) ++with_bytes;
        EXPECT_EQ(with_bytes, 0u) << "an idle connection got an answer other than 408";
        std::printf("idle: 1000 connections from one address, %zu closed by the per-address cap, %zu by the head "
                    "deadline, %zu open at the end\n",
                    peers.size() - held, held, open_count(peers));
        close_all(peers);
    }

    // ---- 3. 10 MiB bodies, announced and chunked, from the owner's own address.
    client.set_phase(3);
    {
        const std::string mib(1u << 20, 'x');
        struct Case {
            const char* what;
            std::string head;
            bool chunked;
        };
        const std::vector<Case> cases{
            {"content-length", head("POST", "/api/tabs") + "Content-Type: application/json\r\nContent-Length: 10485760\r\n\r\n",
             false},
            {"chunked", head("POST", "/api/tabs") + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
             true},
            {"content-length on GET", head("GET", "/api/health") + "Content-Length: 10485760\r\n\r\n", false},
        };
        for (const auto& c : cases) {
            std::vector<Peer> one{open_peer("127.0.0.1")};
            ASSERT_GE(one[0].fd, 0);
            std::size_t mib_sent = 0;
            if (write_all(one[0], c.head)) {
                for (; mib_sent < 10; ++mib_sent) {
                    const std::string chunk = c.chunked ? fmt::format("{:x}\r\n{}\r\n", mib.size(), mib) : mib;
                    if (!write_all(one[0], chunk)) break;
                    poll_peers(one, 0ms);
                    if (one[0].cut) break;
                }
                if (c.chunked && !one[0].write_failed && !one[0].cut) write_all(one[0], "0\r\n\r\n");
            }
            EXPECT_TRUE(wait_all_cut(one)) << c.what << ": a 10 MiB body was read to its end and the connection kept";
            const int status = first_status(one[0].received);
            // The answer is 413 when it reached us; a reset that overtook it (the server stops
            // reading once it answered) counts as the same cut.
            EXPECT_TRUE(status == 413 || (status == 0 && one[0].write_failed)) << c.what << ": " << one[0].received;
            std::printf("body %s: cut after %zu MiB sent, answer %d\n", c.what, mib_sent, status);
            close_all(one);
        }
        EXPECT_TRUE(client.wait_answered_in_phase(3, 3));
    }

    // ---- 4. oversized WebSocket messages on /ws/state (the owner's address passes the gate).
    client.set_phase(4);
    {
        struct Case {
            const char* what;
            std::vector<std::string> frames;  // headers, each followed by its payload as given
            std::vector<std::size_t> payload;
        };
        const std::uint64_t over = tolvek::net::kWsServerMaxMessageBytes + 1024;
        const std::vector<Case> cases{
            {"one text frame beyond the cap", {client_frame_header(0x81, over)}, {over}},
            {"a frame announcing 1 GiB", {client_frame_header(0x82, 1ull << 30)}, {1u << 16}},
            {"fragments adding up beyond the cap",
             std::vector<std::string>{client_frame_header(0x01, 1u << 18), client_frame_header(0x00, 1u << 18),
                                      client_frame_header(0x00, 1u << 18), client_frame_header(0x00, 1u << 18),
                                      client_frame_header(0x80, 1u << 18)},
             {1u << 18, 1u << 18, 1u << 18, 1u << 18, 1u << 18}},
        };
        for (const auto& c : cases) {
            std::vector<Peer> one{open_peer("127.0.0.1")};
            ASSERT_GE(one[0].fd, 0);
            ASSERT_TRUE(write_all(one[0], head("GET", "/ws/state") +
                                              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
            const auto end = Clock::now() + kCutLimit;
            while (one[0].received.find("\r\n\r\n") == std::string::npos && !one[0].cut && Clock::now() < end)
                poll_peers(one, 50ms);
            ASSERT_EQ(first_status(one[0].received), 101) << c.what << ": " << one[0].received.substr(0, 200);
            // The first snapshot arrives as a text frame; wait for it so the cut below is the cap's.
            while (one[0].received.size() < one[0].received.find("\r\n\r\n") + 6 && !one[0].cut && Clock::now() < end)
                poll_peers(one, 50ms);
            const std::size_t before = one[0].received.size();
            for (std::size_t i = 0; i < c.frames.size() && !one[0].cut; ++i) {
                if (!write_all(one[0], c.frames[i])) break;
                const std::string block(1u << 16, 'y');
                bool ok = true;
                for (std::size_t left = c.payload[i]; left > 0 && ok;) {
                    const std::size_t n = std::min(left, block.size());
                    ok = write_all(one[0], std::string_view(block).substr(0, n));
                    left -= n;
                    poll_peers(one, 0ms);
                    if (one[0].cut) ok = false;
                }
                if (!ok) break;
            }
            EXPECT_TRUE(wait_all_cut(one)) << c.what << ": the connection stayed open";
            // What the server sent after the message, if it got out before the close: a Close
            // frame (opcode 8) with 1009 (message too big).
            const std::string after = one[0].received.substr(before);
            const auto close_at = after.find("\x88\x02\x03\xf1");
            std::printf("ws %s: cut%s\n", c.what, close_at != std::string::npos ? " with Close 1009" : "");
            close_all(one);
        }
        EXPECT_TRUE(client.wait_answered_in_phase(4, 3));
    }

    // ---- 5. malformed request lines, over-long lines and header blocks, pipelined garbage.
    client.set_phase(5);
    {
        struct Case {
            const char* what;
            std::string bytes;
            std::vector<int> statuses;  // answers expected in order before the cut (0: none or any)
        };
        const std::string pipelined_ok = head("GET", "/api/version") + "\r\n";
        const std::vector<Case> cases{
            {"no method", "/api/health HTTP/1.1\r\n\r\n", {400}},
            {"garbage line", "GARBAGE\r\n\r\n", {400}},
            {"binary bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00\xff\xfe", 14) + "\r\n\r\n", {400}},
            {"unknown version", "GET /api/health HTTP/9.9\r\nHost: x\r\n\r\n", {400}},
            {"NUL in the target", std::string("GET /api/\0health HTTP/1.1\r\n\r\n", 30), {400}},
            {"over-long request line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", {414}},
            {"over-long header block", head("GET", "/api/health") + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n", {431}},
            {"too many header fields",
             [&] {
                 std::string s = head("GET", "/api/health");
                 for (int i = 0; i < 300; ++i) s += fmt::format("X-F{}: v\r\n", i);
                 return s + "\r\n";
             }(),
             {431}},
            {"bad content-length", head("POST", "/api/tabs") + "Content-Length: -5\r\n\r\n", {400}},
            {"pipelined: a good request, then garbage", pipelined_ok + "\x01\x02\x03 GARBAGE\r\n\r\n", {200, 400}},
            {"pipelined: two good requests, then garbage", pipelined_ok + pipelined_ok + "JUNK JUNK JUNK\r\n\r\n",
             {200, 200, 400}},
            {"pipelined: a good request, then a head that never ends", pipelined_ok + "GET /api/health HTTP/1.1\r\nX: y",
             {200}},
        };
        std::size_t cut = 0;
        for (const auto& c : cases) {
            std::vector<Peer> one{open_peer("127.0.0.1")};
            ASSERT_GE(one[0].fd, 0);
            write_all(one[0], c.bytes);
            EXPECT_TRUE(wait_all_cut(one)) << c.what << ": the connection stayed open";
            if (one[0].cut) ++cut;
            std::vector<int> statuses;
            for (auto at = one[0].received.find("HTTP/1.1 "); at != std::string::npos;
                 at = one[0].received.find("HTTP/1.1 ", at + 9))
                statuses.push_back(std::atoi(one[0].received.substr(at + 9, 3).c_str()));
            // A reset may swallow the last answer (the server closes while unread garbage waits);
            // every answer that did arrive is the expected one, in order, and the good requests of a
            // pipeline are all answered.
            const std::size_t good = static_cast<std::size_t>(std::count(c.statuses.begin(), c.statuses.end(), 200));
            EXPECT_GE(statuses.size(), good) << c.what << ": " << one[0].received.substr(0, 300);
            for (std::size_t i = 0; i < statuses.size() && i < c.statuses.size(); ++i)
                EXPECT_EQ(statuses[i], c.statuses[i]) << c.what << " answer " << i;
            EXPECT_LE(statuses.size(), c.statuses.size()) << c.what << ": " << one[0].received.substr(0, 300);
            std::printf("malformed %s: cut, answers %s\n", c.what, fmt::format("{}", fmt::join(statuses, ",")).c_str());
            close_all(one);
        }
        std::printf("malformed: %zu of %zu connections cut\n", cut, cases.size());
        EXPECT_TRUE(client.wait_answered_in_phase(5, 3));
    }

    client.stop();
    const auto f = client.figures();
    print_latencies(f);
    EXPECT_EQ(f.failed, 0u) << fmt::format("{}", fmt::join(f.failures, "; "));
    EXPECT_EQ(count_of(out() + err(), "terminate called"), 0u);
    // The server is still there and serving after the abuse.
    EXPECT_FALSE(server_test::wait_exit(pid, 0ms).has_value()) << out() << err();
    EXPECT_TRUE(serving());
}

}  // namespace

int main(int argc, char** argv) {
    // Room for every abusive connection at once, here and in the server this process starts.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < std::min<rlim_t>(files.rlim_max, 8192)) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
