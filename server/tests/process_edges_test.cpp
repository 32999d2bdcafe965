// The real executable at its edges: the local user's reserve of connections, answers to oversized
// or unusual requests, the safety headers, the mode of the trade database, the start-up lines and
// the orderly end on a signal.
#include "process_fixture.hpp"
#include "testkit/sockets.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace {

using namespace server_test;
using testkit::RawConnection;

// The head of the first answer in a connection's text, and the rest after it.
std::string head_of(const std::string& text) {
    return text.substr(0, text.find("\r\n\r\n"));
}

TEST_F(ServerProcess, TheLocalUserIsAnsweredWhilePeersOnTheNetworkHoldEveryOtherSlot) {
    // 513 connections from eight other addresses (64 each, the per-peer cap) and one more.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    start();
    ASSERT_TRUE(serving()) << out() << err();
    std::vector<std::unique_ptr<RawConnection>> peers;
    for (int address = 2; address <= 10; ++address) {
        const std::string from = "127.0.0." + std::to_string(address);
        for (int i = 0; i < (address == 10 ? 1 : 64); ++i) {
            peers.push_back(std::make_unique<RawConnection>(port, from.c_str()));
            ASSERT_TRUE(peers.back()->connected()) << from << " " << i;
        }
    }
    // The server takes connections in the order they came: the owner's is taken after all of them.
    RawConnection owner(port, "127.0.0.1");
    ASSERT_TRUE(owner.send("GET /api/version HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(owner.wait_for("\"version\"", 10s)) << owner.received;
    EXPECT_TRUE(owner.received.starts_with("HTTP/1.1 200")) << owner.received;
    // The last network peers met the reserve: closed unanswered.
    ASSERT_TRUE(peers.back()->wait_closed(5s));
    EXPECT_EQ(peers.back()->received, "");
}

TEST_F(ServerProcess, OversizedHeadsUnusualMethodsAndHeadRequestsGetTheirOwnAnswers) {
    start();
    ASSERT_TRUE(serving()) << out() << err();
    struct Case {
        const char* what;
        std::string request;
        const char* status_line;
    };
    std::string many_fields = "GET /manual.html HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < 101; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
    many_fields += "\r\n";
    const Case cases[] = {
        {"a 9 KiB URL", "GET /" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 414 "},
        {"a header block over the limit",
         "GET /manual.html HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(9 * 1024, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"more than 100 header fields", many_fields, "HTTP/1.1 431 "},
        {"POST on a page", "POST /manual.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 "},
        {"PUT on a page", "PUT /manual.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
        {"DELETE on a page", "DELETE /manual.html HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 "},
        {"TRACE on a page", "TRACE /manual.html HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 "},
        {"OPTIONS on a page", "OPTIONS /manual.html HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 "},
    };
    for (const Case& c : cases) {
        RawConnection client(port);
        ASSERT_TRUE(client.send(c.request)) << c.what;
        EXPECT_TRUE(client.wait_for("\r\n\r\n", 5s)) << c.what << ": " << client.received;
        EXPECT_TRUE(client.received.starts_with(c.status_line)) << c.what << ": " << client.received;
        const std::string head = head_of(client.received);
        EXPECT_NE(head.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.what << ": " << head;
        if (std::string_view(c.status_line).find("405") != std::string_view::npos) {
            EXPECT_NE(head.find("Allow: GET, HEAD"), std::string::npos) << c.what << ": " << head;
        }
    }

    // HEAD gives the page's head with its length and no body; the same connection then serves a GET.
    RawConnection client(port);
    ASSERT_TRUE(client.send("HEAD /manual.html HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(client.wait_for("\r\n\r\n", 5s)) << client.received;
    const std::string head = head_of(client.received);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    const auto length_at = head.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << head;
    const std::size_t length = std::stoul(head.substr(length_at + 16));
    EXPECT_GT(length, 1000u);
    EXPECT_EQ(client.received.size(), head.size() + 4);  // nothing after the head
    client.received.clear();
    ASSERT_TRUE(client.send("GET /api/version HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(client.wait_for("\"version\"", 5s)) << client.received;
    EXPECT_TRUE(client.received.starts_with("HTTP/1.1 200 ")) << client.received;

    // Pages may not be framed by another site; every answer names its own media type.
    auto page = send(HttpMethod::Get, "/manual.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->body.size(), length);
    EXPECT_EQ(page->headers.get("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(page->headers.get("X-Frame-Options").value_or(""), "DENY");
    EXPECT_EQ(page->headers.get("Content-Security-Policy").value_or(""), "frame-ancestors 'none'");
    auto api = send(HttpMethod::Get, "/api/version");
    ASSERT_TRUE(api.has_value());
    EXPECT_EQ(api->headers.get("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_FALSE(api->headers.get("X-Frame-Options").has_value());
}

TEST_F(ServerProcess, TheTradeDatabaseIsTheOwnersAloneWhateverTheUmask) {
    const mode_t old = ::umask(022);
    start();
    ::umask(old);
    ASSERT_TRUE(serving()) << out() << err();
    for (const char* name : {"trades.db", "trades.db-wal", "trades.db-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((install / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(ServerProcess, StartUpLinesNameTheAddressAndATermSignalEndsTheProcessInOrder) {
    env["TOLVEK_LOG"] = "info";
    start();
    ASSERT_TRUE(serving()) << out() << err();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(wait_output("No system tray on this platform; open " + address + " in a browser")) << out();
    // A fresh install has no legacy thresholds to migrate.
    EXPECT_EQ(out().find("Migrated edge_monitor"), std::string::npos) << out();

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto status = wait_exit(pid, 15s);
    ASSERT_TRUE(status.has_value()) << out();
    pid = -1;
    EXPECT_EQ(*status, 0) << out() << err();
    const std::string log = out();
    std::size_t at = 0;
    for (const char* line : {"Received SIGTERM, shutting down", "Listener closed", "Tab loop stopped",
                             "Engine tasks stopped", "TradeDb closed"}) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    // The journal was folded into the file when the last connection closed.
    EXPECT_FALSE(fs::exists(install / "trades.db-wal"));
    EXPECT_EQ(err(), "");
}

TEST_F(ServerProcess, AnInterruptEndsTheProcessInOrderToo) {
    start();
    ASSERT_TRUE(serving()) << out() << err();
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    const auto status = wait_exit(pid, 15s);
    ASSERT_TRUE(status.has_value());
    pid = -1;
    EXPECT_EQ(*status, 0) << err();
    EXPECT_FALSE(fs::exists(install / "trades.db-wal"));
}

}  // namespace
