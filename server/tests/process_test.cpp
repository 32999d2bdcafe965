// The real executable, started as the trader starts it: a copy in a temp folder (so trades.db
// lands beside it), a temp working folder and HOME, the listener on a free loopback port and every
// venue address at a local stand-in.
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Reply;
using tolvek::net::HttpMethod;
using tolvek::net::HttpRequest;

std::uint16_t free_port() {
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
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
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
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos && !kv.starts_with("TOLVEK_")) env[kv.substr(0, eq)] = kv.substr(eq + 1);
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
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    tolvek::net::HttpResult send(HttpMethod method, const std::string& path) const {
        HttpRequest r(method, url(path), {}, method == HttpMethod::Post ? std::optional<std::string>("") : std::nullopt,
                      2000ms);
        return tolvek::net::HttpClient().send_blocking(r);
    }
    // Waits until GET /api/version answers.
    bool serving(std::chrono::milliseconds timeout = 15s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto r = send(HttpMethod::Get, "/api/version");
            if (r && r->status == 200) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool wait_output(const std::string& fragment, std::chrono::milliseconds timeout = 10s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (out().find(fragment) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST_F(ServerProcess, ServesTheVersionAndTheEmbeddedManual) {
    venue.on("GET", "/downloads/ZOZIruz2/version.json", Reply::text("<html>maintenance</html>"));
    env["TOLVEK_LOG"] = "info";
    start();
    ASSERT_TRUE(serving()) << out() << err();
    auto version = send(HttpMethod::Get, "/api/version");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->body, R"x({"version":"0.10.97 (06/06 11:53)"})x");
    auto manual = send(HttpMethod::Get, "/manual.html");
    ASSERT_TRUE(manual.has_value());
    EXPECT_EQ(manual->status, 200);
    EXPECT_EQ(manual->headers.get("content-type").value_or(""), "text/html");
    EXPECT_NE(manual->body.find("マニュアル"), std::string::npos);
    const std::string log = out();
    EXPECT_NE(log.find("Tolvek v0.10.97 (06/06 11:53)"), std::string::npos) << log;
    EXPECT_NE(log.find("Executable path: " + exe.string()), std::string::npos) << log;
    EXPECT_NE(log.find("Update check error: Failed to parse version.json: "), std::string::npos) << log;
    EXPECT_NE(log.find("Tolvek server listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
    EXPECT_TRUE(wait_output("No system tray on this platform")) << out();
    EXPECT_TRUE(fs::exists(install / "trades.db"));
    EXPECT_FALSE(fs::exists(work / "tolvek_config.json"));  // the built-in configuration, no file written
    EXPECT_EQ(err(), "");
}

TEST_F(ServerProcess, WithoutTheLogVariableNothingIsWrittenEvenWhenDotEnvSetsIt) {
    testkit::write_file(work / ".env", "TOLVEK_LOG=trace\n");
    start();
    ASSERT_TRUE(serving()) << err();
    ASSERT_TRUE(send(HttpMethod::Get, "/api/health").has_value());
    ASSERT_TRUE(send(HttpMethod::Get, "/nothing-here").has_value());
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "");
}

TEST_F(ServerProcess, PortTakenEndsWithAnErrorAfterTheListeningLine) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    env["TOLVEK_LOG"] = "info";
    start();
    const auto status = wait_exit(pid, 15s);
    ::close(holder);
    ASSERT_TRUE(status.has_value());
    pid = -1;
    EXPECT_EQ(*status, 1);
    EXPECT_NE(out().find("Tolvek server listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_TRUE(err().starts_with("Error: ")) << err();
    EXPECT_EQ(out().find("tray"), std::string::npos);  // the tray never started
}

TEST_F(ServerProcess, RestartStartsANewProcessWithTheSameArguments) {
    env["TOLVEK_LOG"] = "info";
    start({"--keep", "me"});
    ASSERT_TRUE(serving()) << out() << err();
    auto answer = send(HttpMethod::Post, "/api/restart");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, R"({"status":"restarting"})");
    const auto status = wait_exit(pid, 10s);
    ASSERT_TRUE(status.has_value()) << out();
    EXPECT_EQ(*status, 0);
    pid = -1;
    std::smatch m;
    const std::string log = out();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(New process spawned successfully \(pid=(\d+)\))"))) << log;
    const pid_t child = static_cast<pid_t>(std::stol(m[1]));
    others.push_back(child);
    EXPECT_TRUE(serving()) << out() << err();
    std::string cmdline = testkit::read_file("/proc/" + std::to_string(child) + "/cmdline");
    EXPECT_EQ(cmdline, exe.string() + std::string("\0--keep\0me\0", 11));
}

TEST_F(ServerProcess, RestartWithTheExecutableDeletedKeepsServing) {
    env["TOLVEK_LOG"] = "info";
    start();
    ASSERT_TRUE(serving()) << out() << err();
    fs::remove(exe);
    ASSERT_TRUE(send(HttpMethod::Post, "/api/restart").has_value());
    EXPECT_TRUE(wait_output("Failed to spawn new process " + exe.string() + ": ")) << out();
    EXPECT_TRUE(out().find("Corrected exe path (was deleted): " + exe.string()) != std::string::npos) << out();
    EXPECT_FALSE(wait_exit(pid, 200ms).has_value());
    EXPECT_TRUE(serving(2s));
}

TEST_F(ServerProcess, AppliedUpdateEndsTheProcessWithZero) {
    // A build that does nothing when the swap script starts it, padded beyond the minimum size.
    const std::string build = "#!/bin/sh\nexit 0\n#" + std::string(1048576, 'p') + "\n";
    venue.on("GET", "/downloads/ZOZIruz2/version.json",
             Reply::json(R"({"version":"0.10.98","linux_x64_url":")" + venue.url("/files/tolvek") +
                         R"(","linux_x64_sha256":")" + tolvek::sha256_hex(build) + R"("})"));
    venue.on("GET", "/files/tolvek", Reply::text(build));
    env["TOLVEK_LOG"] = "info";
    start();
    const auto status = wait_exit(pid, 15s);
    ASSERT_TRUE(status.has_value()) << out() << err();
    pid = -1;
    EXPECT_EQ(*status, 0);
    EXPECT_NE(out().find("Update applied. Restarting..."), std::string::npos) << out();
    EXPECT_EQ(out().find("listening"), std::string::npos);
    // The swap script waits 2 s before it moves anything.
    EXPECT_EQ(testkit::read_file(install / "tolvek.new"), build);
    EXPECT_TRUE(fs::exists(install / "tolvek.bak"));
    EXPECT_TRUE(fs::exists(install / "tolvek.update.sh"));
}

}  // namespace
