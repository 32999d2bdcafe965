#include "discord/discord.hpp"
#include "net/async.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using testkit::FakeVenue;
using testkit::Reply;
using tolvek::net::HttpClient;

constexpr const char* kPath = "/api/webhooks/1234/s3cr3t-t0ken";

class DiscordTest : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    static std::expected<void, std::string> send(std::string url, std::string text) {
        return tolvek::net::run_local(tolvek::send_discord_message(HttpClient(), std::move(url), std::move(text)));
    }

    FakeVenue venue;
};

TEST_F(DiscordTest, EmptyWebhookSendsNothing) {
    auto result = send("", "hello");
    EXPECT_TRUE(result);
    EXPECT_TRUE(venue.requests().empty());
    EXPECT_EQ(venue.connections(), 0u);
}

struct StatusCase {
    int status;
    std::string body;
    std::optional<std::string> error;  // none: success
};

TEST_F(DiscordTest, AnyNon2xxAnswerFailsWithItsBodyAndIsNotRetried) {
    const std::vector<StatusCase> cases = {
        {204, "", std::nullopt},
        {200, R"({"id":"1"})", std::nullopt},
        {404, "nope", "Discord webhook failed: nope"},
        {429, R"({"retry_after":0.5})", R"(Discord webhook failed: {"retry_after":0.5})"},
        {500, "", "Discord webhook failed: "},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        Reply reply = Reply::text(c.body, c.status);
        if (c.status == 429) reply.headers.add("Retry-After", "1");
        venue.on("POST", kPath, reply);
        auto result = send(venue.url(kPath), "hi");
        if (c.error) {
            ASSERT_FALSE(result) << c.status;
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result) << c.status << ": " << result.error();
        }
        auto requests = venue.requests(kPath);
        ASSERT_EQ(requests.size(), 1u) << c.status;
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
        EXPECT_EQ(requests[0].body, R"({"content":"hi"})");
    }
}

TEST_F(DiscordTest, TextArrivesUnchangedAsTheOnlyKey) {
    venue.on("POST", kPath, Reply::text("", 204));
    const std::string text = "約定 \"BTC\" C:\\path\n```\ncode\n```\t<@123> 😀";
    ASSERT_TRUE(send(venue.url(kPath), text));
    auto requests = venue.requests(kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{\"content\":\"約定 \\\"BTC\\\" C:\\\\path\\n```\\ncode\\n```\\t<@123> 😀\"}");
    const auto parsed = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(parsed, (nlohmann::json{{"content", text}}));
    EXPECT_EQ(tolvek::discord_message_body(""), R"({"content":""})");
}

TEST_F(DiscordTest, ErrorsNeverShowTheWebhookPath) {
    // Nothing listens on port 1 of the loopback address.
    auto refused = send(std::string("http://127.0.0.1:1") + kPath, "hi");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().find("s3cr3t"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("webhooks"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("http://127.0.0.1:1/"), std::string::npos) << refused.error();

    venue.on("POST", kPath, Reply::text("Unknown Webhook", 401));
    auto refused_by_peer = send(venue.url(kPath), "hi");
    ASSERT_FALSE(refused_by_peer);
    EXPECT_EQ(refused_by_peer.error(), "Discord webhook failed: Unknown Webhook");
}

// The webhook address comes from the settings, which the web UI writes: a file address must not
// make the client read the file (its bytes would come back in the error text), and a plain http
// address would send the token across the network in the clear.
TEST_F(DiscordTest, OnlyHttpsWebhooksAreSentToAndHttpOnlyToLoopback) {
    const std::string hostname = [] {
        std::string text;
        if (auto bytes = std::ifstream("/etc/hostname"); bytes) std::getline(bytes, text);
        return text;
    }();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"file:///etc/hostname", "Discord webhook address refused: unsupported URL scheme: file"},
        {"http://discord.example/api/webhooks/1/s3cr3t-t0ken",
         "Discord webhook address refused: http is accepted for loopback hosts only"},
        {"ftp://127.0.0.1/api/webhooks/1/s3cr3t-t0ken", "Discord webhook address refused: unsupported URL scheme: ftp"},
    };
    for (const auto& [url, error] : refused) {
        auto result = send(url, "hi");
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error(), error) << url;
        if (hostname.size() > 3) {
            EXPECT_EQ(result.error().find(hostname), std::string::npos) << url;
        }
    }
    EXPECT_TRUE(venue.requests().empty());

    // A loopback stand-in over http is still reached.
    venue.on("POST", kPath, Reply::text("", 204));
    EXPECT_TRUE(send(venue.url(kPath), "hi"));
    EXPECT_EQ(venue.requests(kPath).size(), 1u);
}

}  // namespace
