// The real executable: version and manual, log filter, port taken, restart, applied update.
#include "base/helpers.hpp"
#include "process_fixture.hpp"
#include "updater/updater.hpp"

#include <regex>

namespace {

using namespace server_test;
using testkit::Reply;

// Drives the real executable through its life: a normal start, silence without the log variable, a
// taken port, a restart with and without its file on disk, and an update applied at start-up. Each
// test sets up the venue routes, environment and files first, since the process reads them once
// started, then judges it by its HTTP answers, exit status, output and the files it leaves. Tests
// that expect log lines set TOLVEK_LOG themselves.
TEST_F(ServerProcess, ServesTheVersionAndTheEmbeddedManual) {
    // An HTML page in place of the JSON makes the update check fail to parse, and the server must
    // log that and still come up.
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
    // This line may come after the first answer, so it is waited for instead of being sought in
    // the copy of the log taken above.
    EXPECT_TRUE(wait_output("No system tray on this platform")) << out();
    EXPECT_TRUE(fs::exists(install / "trades.db"));
    EXPECT_FALSE(fs::exists(work / "tolvek_config.json"));  // the built-in configuration, no file written
    EXPECT_EQ(err(), "");
}

TEST_F(ServerProcess, WithoutTheLogVariableNothingIsWrittenEvenWhenDotEnvSetsIt) {
    // The child runs in the work folder, so this is the .env in its working directory. The fixture
    // drops an inherited TOLVEK_LOG, which leaves this file as the one place that sets it.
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
    // On Linux a listening socket makes a second bind to the port fail even when both set
    // SO_REUSEADDR; a socket that is merely bound might not.
    ASSERT_EQ(::listen(holder, 1), 0);
    env["TOLVEK_LOG"] = "info";
    start();
    const auto status = wait_exit(pid, 15s);
    ::close(holder);
    ASSERT_TRUE(status.has_value());
    // wait_exit has already reaped the child, so its number may be reused; -1 keeps the fixture's
    // destructor from killing a stranger.
    pid = -1;
    EXPECT_EQ(*status, 1);
    // The line is logged even though the port is taken, so it doesn't prove that the server can be
    // reached.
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
    // Waiting for the old process to end first means that the later serving() can only be answered
    // by its successor.
    const auto status = wait_exit(pid, 10s);
    ASSERT_TRUE(status.has_value()) << out();
    EXPECT_EQ(*status, 0);
    pid = -1;
    std::smatch m;
    const std::string log = out();
    // The match keeps iterators into the searched string, so log must be a named string that
    // outlives m.
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(New process spawned successfully \(pid=(\d+)\))"))) << log;
    const pid_t child = static_cast<pid_t>(std::stol(m[1]));
    // The new process is a child of the old server, not of this test, so it can't be reaped here;
    // the destructor just kills it.
    others.push_back(child);
    EXPECT_TRUE(serving()) << out() << err();
    std::string cmdline = testkit::read_file("/proc/" + std::to_string(child) + "/cmdline");
    // The length is given because the literal holds NUL bytes and would otherwise end at the
    // first: 1 + 6 + 1 + 2 + 1 = 11. Linux ends each argument in cmdline with a NUL.
    EXPECT_EQ(cmdline, exe.string() + std::string("\0--keep\0me\0", 11));
}

TEST_F(ServerProcess, RestartWithTheExecutableDeletedKeepsServing) {
    env["TOLVEK_LOG"] = "info";
    start();
    ASSERT_TRUE(serving()) << out() << err();
    // Linux keeps a running program alive after its file is unlinked, so only the spawn of a
    // successor fails.
    fs::remove(exe);
    ASSERT_TRUE(send(HttpMethod::Post, "/api/restart").has_value());
    EXPECT_TRUE(wait_output("Failed to spawn new process " + exe.string() + ": ")) << out();
    EXPECT_TRUE(out().find("Corrected exe path (was deleted): " + exe.string()) != std::string::npos) << out();
    // No exit status within 200 ms means the process is still running.
    EXPECT_FALSE(wait_exit(pid, 200ms).has_value());
    EXPECT_TRUE(serving());
}

TEST_F(ServerProcess, AppliedUpdateEndsTheProcessWithZero) {
    // A build that does nothing when the swap script starts it, padded beyond the minimum size.
    const std::string build = "#!/bin/sh\nexit 0\n#" + std::string(1048576, 'p') + "\n";
    // The offered 0.10.98 is one above the running 0.10.97, and the hash is taken from the same
    // bytes that the next route serves.
    venue.on("GET", "/downloads/ZOZIruz2/version.json",
             Reply::json(R"({"version":"0.10.98","linux_x64_url":")" + venue.url("/files/tolvek") +
                         R"(","linux_x64_sha256":")" + tolvek::sha256_hex(build) + R"("})"));
    venue.on("GET", "/files/tolvek", Reply::text(build));
    env["TOLVEK_LOG"] = "info";
    start();
    // There is no serving() here, because the process is expected to exit before it listens.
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
