#include "net/http_attempt_log.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "testkit/fake_venue.hpp"
#include "testkit/h2_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stop_token>

namespace {

using namespace std::chrono_literals;
using testkit::H2Act;
using testkit::H2Request;
using testkit::H2Server;
using tolvek::net::HttpClient;
using tolvek::net::HttpClientOptions;
using tolvek::net::HttpMethod;
using tolvek::net::HttpRequest;

HttpClient trusting(const H2Server& server) {
    HttpClientOptions options;
    options.extra_ca_pem = server.ca_pem();
    return HttpClient(options);
}

// The first connection answers its first request (stream 1); the next request on it (stream 3,
// on the reused connection) is met with a GOAWAY naming stream 1, and the connection closes
// without answering it. Later connections do as `later` says with every request.
H2Server::Rule goaway_on_the_reused_connection(H2Act later) {
    return [later](const H2Request& r) {
        if (r.connection > 1) return later;
        return r.stream == 1 ? H2Act::Answer : H2Act::GoAway;
    };
}

HttpRequest second_request(HttpMethod method, const H2Server& server) {
    std::optional<std::string> body;
    if (method == HttpMethod::Post) body = R"({"n":2})";
    return HttpRequest(method, server.url("/second"), {}, body, 20000ms);
}

// A request on a reused HTTP/2 connection that the peer ended gracefully before answering it: a
// GET is sent once more on a fresh connection, a POST (an order, which the peer may have acted
// on) is not, and neither goes out a third time. The second attempt has only what is left of the
// request's time-out.
TEST(HttpClientHttp2, ARequestLeftUnansweredByAGoawayIsSentAgainOnceUnlessAPost) {
    struct Case {
        const char* what;
        HttpMethod method;
        H2Act later;
        bool succeeds;
        std::size_t copies;       // how many times the second request arrives
        std::size_t connections;  // accepted by the server in all
        const char* error;        // a piece of the failure text
    };
    const Case cases[] = {
        {"GET, answered on a fresh connection", HttpMethod::Get, H2Act::Answer, true, 2, 2, ""},
        {"POST, not sent again", HttpMethod::Post, H2Act::Answer, false, 1, 1,
         "connection closed before any answer (a POST is not sent again)"},
        {"GET, the fresh connection ends it too", HttpMethod::Get, H2Act::GoAway, false, 2, 2,
         "Error in the HTTP2 framing layer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        H2Server server(goaway_on_the_reused_connection(c.later));
        HttpClient client = trusting(server);
        tolvek::net::ScopedHttpAttemptLog log;
        auto first = client.send_blocking(
            HttpRequest(c.method, server.url("/first"), {},
                        c.method == HttpMethod::Post ? std::optional<std::string>("{}") : std::nullopt, 20000ms));
        ASSERT_TRUE(first) << first.error();
        ASSERT_EQ(first->status, 200);
        auto second = client.send_blocking(second_request(c.method, server));
        EXPECT_EQ(second.has_value(), c.succeeds) << (second ? second->body : second.error());
        if (second) {
            EXPECT_EQ(second->status, 200);
            EXPECT_EQ(second->body, "ok");
        } else {
            EXPECT_NE(second.error().find(c.error), std::string::npos) << second.error();
        }
        const auto method = c.method == HttpMethod::Post ? "POST" : "GET";
        EXPECT_EQ(server.arrived(method, "/second"), c.copies);
        EXPECT_EQ(server.connections(), c.connections);
        for (const H2Request& r : server.requests()) {
            if (r.path != "/second") continue;
            EXPECT_EQ(r.body, c.method == HttpMethod::Post ? R"({"n":2})" : "");
        }

        // Each attempt the transfer thread handed to curl, the first request's first; a second
        // attempt of the second request ends no later than its first one's time-out does.
        const std::vector<tolvek::net::HttpAttemptRecord> attempts = log.records();
        EXPECT_EQ(attempts.size(), 1 + c.copies);
        if (attempts.size() == 1 + c.copies) {
            EXPECT_EQ(attempts[1].attempt, 1u);
            EXPECT_EQ(attempts[1].timeout, 20000ms);
            if (c.copies == 2) {
                EXPECT_EQ(attempts[2].attempt, 2u);
                EXPECT_LT(attempts[2].timeout, attempts[1].timeout);
                EXPECT_LE(attempts[2].started + attempts[2].timeout, attempts[1].started + attempts[1].timeout);
            }
        }
        tolvek::net::shutdown_http_transfers();
        EXPECT_EQ(tolvek::net::http_transfers_in_flight(), 0u);
    }
}

// While the second attempt waits for its answer, a stop of the caller's token still ends it at
// once, and so does the end of the transfer thread.
TEST(HttpClientHttp2, TheSecondAttemptCanBeCancelledAndShutDown) {
    for (const bool by_stop : {true, false}) {
        SCOPED_TRACE(by_stop ? "stop token" : "shutdown");
        H2Server server(goaway_on_the_reused_connection(H2Act::Hold));
        HttpClient client = trusting(server);
        ASSERT_TRUE(client.send_blocking(HttpRequest::get(server.url("/first"))));
        std::stop_source stop;
        tolvek::net::Runtime runtime(1);
        auto done = boost::asio::co_spawn(
            runtime.context(),
            [](HttpClient c, HttpRequest req,
               std::stop_token token) -> boost::asio::awaitable<tolvek::net::HttpResult> {
                co_return co_await c.send(std::move(req), token);
            }(client, second_request(HttpMethod::Get, server), stop.get_token()),
            boost::asio::use_future);
        // The second copy has arrived on the fresh connection and is held there.
        ASSERT_TRUE(server.wait_arrived("GET", "/second", 2, testkit::kEventWait));
        if (by_stop)
            stop.request_stop();
        else
            tolvek::net::shutdown_http_transfers();
        // Its own time-out is 20 s; only the stop or the shutdown ends it within the wait.
        ASSERT_EQ(done.wait_for(testkit::kEventWait), std::future_status::ready);
        const auto res = done.get();
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error(), by_stop ? "HTTP request cancelled" : "HTTP client shut down");
        EXPECT_EQ(tolvek::net::http_transfers_in_flight(), 0u);
        tolvek::net::shutdown_http_transfers();
    }
}

}  // namespace
