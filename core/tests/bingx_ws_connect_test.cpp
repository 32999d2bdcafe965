#include "bingx/ws_connect.hpp"

#include "net/async.hpp"
#include "stream_test_support.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolvek::net::WsConnectFailure;

TEST(BingxWsConnect, AddressesThatCannotBeUsedFailInTheirOwnWords) {
    struct Case {
        std::string url;
        WsConnectFailure kind;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wss:///swap-market", WsConnectFailure::NoHost, "no host in URI"},
        {"ws://[::1]:9/swap-market?listenKey=lk7secret", WsConnectFailure::NoIpv4Address, "no IPv4 address for ::1"},
    };
    for (const Case& c : cases) {
        // Options without ipv4_first: the connector forces it.
        auto result = tolvek::net::run_local(tolvek::connect_bingx_ws(c.url, tolvek::net::WsConnectOptions()));
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().kind, c.kind) << c.url;
        EXPECT_EQ(result.error().message, c.error) << c.url;
    }
}

TEST(BingxWsConnect, OtherFailuresKeepTheTransportsTextWithoutTheQuery) {
    testkit::FakeVenue venue;
    venue.refuse_ws("/swap-market", testkit::Reply::text("forbidden", 403));
    auto result = tolvek::net::run_local(
        tolvek::connect_bingx_ws(venue.ws_url() + "/swap-market?listenKey=lk7secret", tolvek::net::WsConnectOptions()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, WsConnectFailure::Handshake);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_EQ(result.error().message.find("lk7secret"), std::string::npos) << result.error().message;
}

TEST(BingxWsConnect, OverTlsWithTheTestAuthorityItConnects) {
    testkit::FakeVenue venue(testkit::FakeVenueOptions{.tls = true});
    ASSERT_TRUE(venue.ws_url().starts_with("wss://localhost:"));
    // The connection lives on the job's runtime, which outlives it.
    stream_test::Job<tolvek::net::WsConnectResult> job(
        tolvek::connect_bingx_ws(venue.ws_url() + "/swap-market", tolvek::bingx_ws_connect_options(venue.ca_pem())));
    ASSERT_TRUE(job.finished());
    {
        tolvek::net::WsConnectResult result = job.done.get();
        ASSERT_TRUE(result) << result.error().message;
        auto session = venue.wait_ws("/swap-market");
        ASSERT_TRUE(session);
        EXPECT_EQ(session->upgrade().target, "/swap-market");
    }

    // Without the test authority the same server is not trusted.
    auto untrusted = tolvek::net::run_local(
        tolvek::connect_bingx_ws(venue.ws_url() + "/swap-market", tolvek::net::WsConnectOptions()));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, WsConnectFailure::Tls);
}

}  // namespace
