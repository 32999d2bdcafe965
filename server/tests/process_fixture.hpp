// The real executable, started as the trader starts it: a copy in a temp folder (so trades.db
// lands beside it), a temp working folder and HOME, the listener on a free loopback port and every
// venue address at a local stand-in. Test files that drive the process include this fixture.
#pragma once

#include "http/password.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace server_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvek::net::HttpMethod;
using tolvek::net::HttpRequest;

// A loopback port for a server process to listen on. The kernel hands out the ports of its
// ephemeral range to every outgoing connection and to every bind to port 0, so a port found free
// there can be taken by another test's connection before the server binds it. The port is drawn at
// random below that range and checked free; only another explicit choice can collide, and two
// random draws from thousands of ports rarely do.
inline bool port_bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}
inline std::uint16_t free_port() {
    unsigned low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned lo = 0, hi = 0;
        if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 0) low = lo;
        std::fclose(f);
    }
    constexpr unsigned kLowest = 10000;
    if (low > kLowest + 1000) {
        static std::mt19937 draw{std::random_device{}()};
        static std::mutex draw_lock;
        std::uniform_int_distribution<unsigned> pick(kLowest, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            std::uint16_t port;
            {
                std::lock_guard lock(draw_lock);
                port = static_cast<std::uint16_t>(pick(draw));
            }
            if (port_bindable(port)) return port;
        }
    }
    // No room below the ephemeral range: a port the kernel picks.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Whether the process ended within the time; its exit status then.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The UI password the fixture seeds, so that requests from the loopback peer pass the gate.
inline constexpr std::string_view kSeedPassword = "seed-password-1";

// A password file for the password under `home`, in the form the set-up writes but with a
// thousand iterations: the server verifies at the count the file names, so the tests' logins do
// not cost half a second each.
inline void seed_password_file(const fs::path& home, std::string_view password = kSeedPassword) {
    fs::create_directories(home / ".tolvek");
    const tolvek::ScopedPasswordIterations cheap(1000);
    testkit::write_file(home / ".tolvek" / "password.hash", tolvek::password_file_text(password));
}
// A password file of the earlier form (a salt and one SHA-256), as older builds wrote it.
inline std::string seed_earlier_password_file(const fs::path& home, std::string_view password = kSeedPassword) {
    fs::create_directories(home / ".tolvek");
    const std::string salt = tolvek::random_alphanumeric(tolvek::kSaltLength);
    const std::string text = salt + ":" + tolvek::hash_password(password, salt);
    testkit::write_file(home / ".tolvek" / "password.hash", text);
    return text;
}

struct ServerProcess : testing::Test {
    testkit::TempDir install;
    testkit::TempDir work;
    testkit::TempDir home;
    testkit::FakeVenue venue;
    fs::path exe = install / "tolvek";
    std::uint16_t port = free_port();
    std::map<std::string, std::string> env;
    pid_t pid = -1;
    std::vector<pid_t> others;  // processes the server started itself

    ServerProcess() {
        fs::copy_file(TOLVEK_EXECUTABLE, exe);
        seed_password_file(home.path());
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv = *e;
            const auto eq = kv.find('=');
            // The server's own settings come from the test alone; the leak capture of a
            // whole-suite secret check (scripts/test-secrets) reaches every server started.
            if (eq != std::string::npos && (!kv.starts_with("TOLVEK_") || kv.starts_with("TOLVEK_LEAK_CAPTURE_DIR=")))
                env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env["HOME"] = home.str();
        env.erase("USERPROFILE");
        env["TOLVEK_LISTEN"] = "127.0.0.1:" + std::to_string(port);
        for (const auto& entry : tolvek::net::endpoints::entries()) {
            const bool ws = std::string_view(entry.default_url).starts_with("ws");
            env["TOLVEK_URL_" + std::string(entry.name)] = ws ? venue.ws_url() : venue.http_url();
        }
    }
    ~ServerProcess() override {
        for (pid_t p : others) ::kill(p, SIGKILL);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void start(std::vector<std::string> args = {}) {
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), exe.string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, work.str().c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (install / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, (install / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    std::string out() const { return testkit::read_file(install / "stdout.txt"); }
    std::string err() const { return testkit::read_file(install / "stderr.txt"); }
    fs::path password_file() const { return home / ".tolvek" / "password.hash"; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    tolvek::net::HttpResult send(HttpMethod method, const std::string& path) const {
        HttpRequest r(method, url(path), {}, method == HttpMethod::Post ? std::optional<std::string>("") : std::nullopt,
                      2000ms);
        return tolvek::net::HttpClient().send_blocking(r);
    }
    // The request with the given extra headers (and body, as JSON).
    // A request that may take the server's slow password digest takes a longer deadline.
    tolvek::net::HttpResult send(HttpMethod method, const std::string& path, tolvek::net::HttpHeaders headers,
                                 std::optional<std::string> json = std::nullopt,
                                 std::chrono::milliseconds deadline = 2000ms) const {
        if (json) headers.add("Content-Type", "application/json");
        if (!json && method == HttpMethod::Post) json = "";
        HttpRequest r(method, url(path), std::move(headers), std::move(json), deadline);
        return tolvek::net::HttpClient().send_blocking(r);
    }
    // Waits until GET /api/version answers. Start-up on a loaded two-core machine can take well
    // over ten seconds; only a server that never comes up waits the whole minute. The probe asks
    // the server to close its connection after the answer: a kept-alive one would hold one of the
    // server's connection slots for its idle time, which the slot-counting tests do not expect.
    bool serving(std::chrono::milliseconds timeout = 60s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            tolvek::net::HttpHeaders close;
            close.add("Connection", "close");
            auto r = send(HttpMethod::Get, "/api/version", std::move(close));
            if (r && r->status == 200) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Kills the server as a crash would (no shutdown steps, nothing flushed) and starts it again
    // on the same files.
    void restart() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        start();
        ASSERT_TRUE(serving()) << out() << err();
    }
    bool wait_output(const std::string& fragment, std::chrono::milliseconds timeout = 30s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (out().find(fragment) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

}  // namespace server_test
