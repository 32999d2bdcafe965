#include "binance_common/rest.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "net/socket_options.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "testkit/pki.hpp"
#include "testkit/sockets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testkit::FakeVenue;
using testkit::Reply;
using tolvek::net::HttpClient;
using tolvek::net::HttpClientOptions;
using tolvek::net::HttpHeaders;
using tolvek::net::HttpMethod;
using tolvek::net::HttpRequest;

// Sends on the transfer thread and waits for the result. None when nothing came within the wait,
// which only a transfer that hangs reaches; the transfer is then ended.
std::optional<tolvek::net::HttpResult> send_or_none(const HttpClient& client, HttpRequest request) {
    auto done = std::make_shared<std::promise<tolvek::net::HttpResult>>();
    auto result = done->get_future();
    client.start(std::move(request), [done](tolvek::net::HttpResult r) { done->set_value(std::move(r)); });
    if (result.wait_for(testkit::kEventWait) != std::future_status::ready) {
        tolvek::net::shutdown_http_transfers();
        return std::nullopt;
    }
    return result.get();
}

class HttpClientTest : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }
    FakeVenue venue;
};

struct MethodCase {
    HttpMethod method;
    const char* name;
    std::optional<std::string> body;
};

TEST_F(HttpClientTest, EveryMethodCarriesItsHeadersQueryAndBody) {
    const std::vector<MethodCase> cases = {
        {HttpMethod::Get, "GET", std::nullopt},
        {HttpMethod::Post, "POST", std::string(R"({"a":1})")},
        {HttpMethod::Put, "PUT", std::string("x=1")},
        {HttpMethod::Delete, "DELETE", std::string("{}")},
    };
    for (const auto& c : cases) {
        venue.on(c.name, "/v1/thing", Reply::json(R"({"ok":true})", 201));
        HttpRequest req{c.method,
                        venue.url("/v1/thing?b=2&a=%2B1"),
                        {{"X-Key", "k1"}, {"Content-Type", "text/x"}},
                        c.body,
                        std::nullopt};
        auto res = HttpClient().send_blocking(req);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->reason, "Created");
        EXPECT_EQ(res->body, R"({"ok":true})");
        EXPECT_EQ(res->headers.get("content-type"), "application/json");

        auto got = venue.requests("/v1/thing").back();
        EXPECT_EQ(got.method, c.name);
        EXPECT_EQ(got.query, "b=2&a=%2B1");
        EXPECT_EQ(got.headers.get("x-key"), "k1");
        EXPECT_EQ(got.body, c.body.value_or(""));
        EXPECT_FALSE(got.headers.contains("Expect"));
    }
}

TEST_F(HttpClientTest, BodiesWithoutContentAndFormBodies) {
    venue.on("POST", "/empty", Reply::text("fine"));
    venue.on("POST", "/form", Reply::text("fine"));
    HttpClient client;
    ASSERT_TRUE(
        client.send_blocking(HttpRequest{HttpMethod::Post, venue.url("/empty"), {}, std::nullopt, std::nullopt}));
    auto empty = venue.requests("/empty").back();
    EXPECT_EQ(empty.headers.get("Content-Length"), "0");
    // Without a Content-Type of the caller's, none is invented.
    EXPECT_FALSE(empty.headers.contains("Content-Type"));

    ASSERT_TRUE(client.send_blocking(HttpRequest::post_form(venue.url("/form"), {{"a b", "x&y"}, {"c", "é"}})));
    auto form = venue.requests("/form").back();
    EXPECT_EQ(form.headers.get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form.body, "a+b=x%26y&c=%C3%A9");
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersWithTheirBodyAndRepeatedHeaders) {
    Reply reply = Reply::json(R"({"code":-1000,"msg":"T"})", 400);
    reply.headers.add("X-Multi", "one");
    reply.headers.add("X-Multi", "two");
    venue.on("GET", "/fail", reply);
    auto res = HttpClient().send_blocking(HttpRequest::get(venue.url("/fail")));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 400);
    EXPECT_FALSE(res->ok());
    EXPECT_EQ(res->reason, "Bad Request");
    EXPECT_EQ(res->body, R"({"code":-1000,"msg":"T"})");
    auto all = res->headers.get_all("x-multi");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "one");
    EXPECT_EQ(all[1], "two");
}

TEST_F(HttpClientTest, UserAgentIsFixedPerClient) {
    venue.on("GET", "/ua", Reply::text(""));
    HttpClientOptions options;
    options.user_agent = "Mozilla/5.0 Test";
    ASSERT_TRUE(HttpClient(options).send_blocking(HttpRequest::get(venue.url("/ua"))));
    ASSERT_TRUE(HttpClient().send_blocking(HttpRequest::get(venue.url("/ua"))));
    auto got = venue.requests("/ua");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].headers.get("User-Agent"), "Mozilla/5.0 Test");
    EXPECT_FALSE(got[1].headers.contains("User-Agent"));
}

TEST_F(HttpClientTest, CookieJarBelongsToTheClientAndItsCopies) {
    Reply login = Reply::text("ok");
    login.headers.add("Set-Cookie", "gravity=abc123; Path=/");
    venue.on("POST", "/login", login);
    venue.on("GET", "/me", Reply::text("me"));

    HttpClientOptions with_jar;
    with_jar.cookie_store = true;
    HttpClient a(with_jar);
    HttpClient a_copy = a;
    HttpClient b(with_jar);
    HttpClient no_jar;
    ASSERT_TRUE(a.send_blocking(HttpRequest{HttpMethod::Post, venue.url("/login"), {}, std::string(), std::nullopt}));
    ASSERT_TRUE(
        no_jar.send_blocking(HttpRequest{HttpMethod::Post, venue.url("/login"), {}, std::string(), std::nullopt}));
    for (const HttpClient* c : {&a_copy, &b, &no_jar})
        ASSERT_TRUE(c->send_blocking(HttpRequest::get(venue.url("/me"))));
    auto got = venue.requests("/me");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].headers.get("Cookie"), "gravity=abc123");
    EXPECT_FALSE(got[1].headers.contains("Cookie"));
    EXPECT_FALSE(got[2].headers.contains("Cookie"));
}

TEST_F(HttpClientTest, TimeOutsPerClientAndPerRequest) {
    Reply slow = Reply::text("late");
    slow.delay = 3s;
    venue.on("GET", "/slow", slow);
    venue.on("GET", "/never", Reply::no_answer());

    // The default is an hour: a client that dropped its 150 ms would still be waiting.
    const tolvek::net::ScopedHttpDefaultTimeouts patient({10s, 1h});
    HttpClientOptions quick;
    quick.timeout = 150ms;
    auto answer = send_or_none(HttpClient(quick), HttpRequest::get(venue.url("/never?token=secret")));
    ASSERT_TRUE(answer) << "the client's time-out did not end the request";
    const auto& res = *answer;
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("timed out"), std::string::npos) << res.error();
    // The path and query (which can hold keys) never reach the error text.
    EXPECT_EQ(res.error().find("secret"), std::string::npos) << res.error();
    EXPECT_EQ(res.error().find("/never"), std::string::npos) << res.error();

    HttpRequest req = HttpRequest::get(venue.url("/slow"));
    req.timeout = 100ms;
    EXPECT_FALSE(HttpClient().send_blocking(req));
}

struct TimeoutCase {
    const char* what;
    std::optional<std::chrono::milliseconds> client;
    std::optional<std::chrono::milliseconds> request;
    bool answered;
};

// The default whole-request time-out is shortened to 150 ms; the answer comes after 500 ms. The
// request's own time-out wins over the client's, shorter or longer, and the client's over the default.
TEST_F(HttpClientTest, RequestTimeOutWinsOverTheClientsAndTheClientsOverTheDefault) {
    const tolvek::net::ScopedHttpDefaultTimeouts defaults({10s, 150ms});
    Reply late = Reply::text("late");
    late.delay = 500ms;
    venue.on("GET", "/late", late);
    const TimeoutCase cases[] = {
        {"no time-out anywhere: the default", std::nullopt, std::nullopt, false},
        {"the client's over the default", 5s, std::nullopt, true},
        {"a longer request's over a shorter client's", 150ms, 5s, true},
        {"a shorter request's over a longer client's", 5s, 150ms, false},
    };
    for (const auto& c : cases) {
        HttpClientOptions options;
        options.timeout = c.client;
        HttpRequest req = HttpRequest::get(venue.url("/late"));
        req.timeout = c.request;
        auto res = HttpClient(options).send_blocking(req);
        if (c.answered) {
            ASSERT_TRUE(res) << c.what << ": " << res.error();
            EXPECT_EQ(res->body, "late") << c.what;
        } else {
            ASSERT_FALSE(res) << c.what;
            EXPECT_NE(res.error().find("timed out"), std::string::npos) << c.what << ": " << res.error();
        }
    }
}

TEST_F(HttpClientTest, ConnectTimeOutByDefault) {
    // A host that drops the SYN; without a connect time-out the request would wait for its hour.
    const tolvek::net::ScopedHttpDefaultTimeouts defaults({150ms, 1h});
    testkit::BlackHoleListener hole;
    auto answer = send_or_none(HttpClient(), HttpRequest::get("http://127.0.0.1:" + std::to_string(hole.port()) + "/x"));
    ASSERT_TRUE(answer) << "the connect time-out did not end the request";
    const auto& res = *answer;
    ASSERT_FALSE(res);
    // curl words a connect that ran out of time in more than one way ("Connection timeout after
    // 150 ms", "Failed to connect ... Timeout was reached"), depending on where the wait ended.
    EXPECT_TRUE(res.error().find("Connection timeout after") != std::string::npos ||
                (res.error().find("Failed to connect") != std::string::npos &&
                 res.error().find("Timeout was reached") != std::string::npos))
        << res.error();
}

struct KeepAliveCase {
    const char* what;
    std::optional<tolvek::net::TcpKeepAlive> override_values;
    testkit::SocketKeepAlive expected;
};

TEST(HttpClientKeepAlive, EveryConnectionCarriesTcpKeepAlive) {
    const KeepAliveCase cases[] = {
        {"the constants", std::nullopt, {1, 60, 10, 3}},
        {"a test override", tolvek::net::TcpKeepAlive{7s, 3s, 5}, {1, 7, 3, 5}},
    };
    for (const auto& c : cases) {
        std::optional<tolvek::net::ScopedTcpKeepAlive> scoped;
        if (c.override_values) scoped.emplace(*c.override_values);
        FakeVenue venue;
        venue.on("GET", "/hold", Reply::no_answer());
        std::promise<tolvek::net::HttpResult> done;
        HttpClient().start(HttpRequest::get(venue.url("/hold")),
                           [&](tolvek::net::HttpResult r) { done.set_value(std::move(r)); });
        ASSERT_TRUE(venue.wait_for_requests(1)) << c.what;
        const auto sockets = testkit::client_sockets_to(venue.port());
        ASSERT_EQ(sockets.size(), 1u) << c.what;
        EXPECT_EQ(testkit::keepalive_of(sockets[0]), c.expected) << c.what;
        tolvek::net::shutdown_http_transfers();
        EXPECT_FALSE(done.get_future().get()) << c.what;
    }
}

// A long poll (310 s) stopped from another thread ends at once: its handle leaves the transfer
// thread, its connection closes, and the caller gets the cancellation text.
TEST_F(HttpClientTest, AStopTokenCancelsALongPollAtOnce) {
    venue.on("GET", "/poll", Reply::no_answer());
    HttpClient client;
    std::stop_source stop;
    tolvek::net::Runtime runtime(1);
    auto done = boost::asio::co_spawn(
        runtime.context(),
        [](HttpClient c, std::string url, std::stop_token token) -> boost::asio::awaitable<tolvek::net::HttpResult> {
            HttpRequest req = HttpRequest::get(std::move(url));
            req.timeout = 310s;
            co_return co_await c.send(std::move(req), token);
        }(client, venue.url("/poll?channel=x"), stop.get_token()),
        boost::asio::use_future);
    ASSERT_TRUE(venue.wait_for_requests(1));
    stop.request_stop();
    // Only the stop can end the poll within the wait: its own time-out is 310 s, and that end
    // would give another text.
    ASSERT_EQ(done.wait_for(testkit::kEventWait), std::future_status::ready);
    const auto res = done.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "HTTP request cancelled");
    EXPECT_EQ(tolvek::net::http_transfers_in_flight(), 0u);
    EXPECT_TRUE(testkit::client_sockets_to(venue.port()).empty());
}

TEST_F(HttpClientTest, AParallelWaitThatEndsFirstCancelsTheRequest) {
    using namespace boost::asio::experimental::awaitable_operators;
    venue.on("GET", "/poll", Reply::no_answer());
    HttpClient client;
    // The other branch ends once the venue holds the request, however slowly a loaded machine sends it.
    auto until_seen = [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (venue.requests("/poll").empty() && std::chrono::steady_clock::now() < give_up) {
            timer.expires_after(10ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    };
    const auto winner = tolvek::net::run_local([&]() -> boost::asio::awaitable<std::size_t> {
        HttpRequest req = HttpRequest::get(venue.url("/poll"));
        req.timeout = 310s;
        auto request = client.send(std::move(req));
        auto wait = until_seen();
        auto first = co_await (std::move(request) || std::move(wait));
        co_return first.index();
    }());
    EXPECT_EQ(winner, 1u);
    EXPECT_EQ(venue.requests("/poll").size(), 1u);
    EXPECT_EQ(tolvek::net::http_transfers_in_flight(), 0u);
    EXPECT_TRUE(testkit::client_sockets_to(venue.port()).empty());
}

TEST_F(HttpClientTest, ARequestStoppedBeforeItStartsNeverGoesOut) {
    venue.on("GET", "/never", Reply::no_answer());
    venue.on("GET", "/ok", Reply::text("ok"));
    HttpClient client;
    std::stop_source stop;
    stop.request_stop();
    auto res = tolvek::net::run_local(client.send(HttpRequest::get(venue.url("/never")), stop.get_token()));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "HTTP request cancelled");
    // Requests go out in order on the one transfer thread: the next one is the first the venue sees.
    ASSERT_TRUE(client.send_blocking(HttpRequest::get(venue.url("/ok"))));
    const auto seen = venue.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/ok");
}

TEST_F(HttpClientTest, ConnectionIsReusedAcrossSequentialRequests) {
    venue.on("GET", "/ping", Reply::json("{}"));
    HttpClient client;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.send_blocking(HttpRequest::get(venue.url("/ping"))));
    EXPECT_EQ(venue.requests("/ping").size(), 50u);
    EXPECT_EQ(venue.connections(), 1u);
}

TEST_F(HttpClientTest, RefusedConnectionIsAnError) {
    std::uint16_t closed_port;
    {
        FakeVenue gone;
        closed_port = gone.port();
    }
    auto res = HttpClient().send_blocking(
        HttpRequest::get("http://127.0.0.1:" + std::to_string(closed_port) + "/x?listenKey=abc"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("http://127.0.0.1:" + std::to_string(closed_port) + "/"), std::string::npos);
    EXPECT_EQ(res.error().find("listenKey"), std::string::npos);
}

TEST_F(HttpClientTest, Ipv4OnlyAndLocalBindAddress) {
    venue.on("GET", "/where", Reply::text("here"));
    HttpClientOptions v4;
    v4.ipv4_only = true;  // "localhost" may also resolve to ::1, where the fake does not listen
    EXPECT_TRUE(
        HttpClient(v4).send_blocking(HttpRequest::get("http://localhost:" + std::to_string(venue.port()) + "/where")));
    HttpClientOptions bound;
    bound.local_address = "127.0.0.1";
    EXPECT_TRUE(HttpClient(bound).send_blocking(HttpRequest::get(venue.url("/where"))));
    HttpClientOptions foreign;
    foreign.local_address = "192.0.2.1";  // an address this machine does not own cannot be bound
    EXPECT_FALSE(HttpClient(foreign).send_blocking(HttpRequest::get(venue.url("/where"))));
}

TEST_F(HttpClientTest, CoroutineResultArrivesOnTheAwaitingExecutor) {
    venue.on("GET", "/c", Reply::json(R"([1,2])"));
    HttpClient client;
    const auto test_thread = std::this_thread::get_id();
    auto [status, thread] = tolvek::net::run_local([&]() -> boost::asio::awaitable<std::pair<int, std::thread::id>> {
        auto res = co_await client.get(venue.url("/c"));
        co_return std::pair{res ? res->status : -1, std::this_thread::get_id()};
    }());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(thread, test_thread);
}

TEST(HttpClientTls, TrustsTheExtraCaAndChecksTheHostName) {
    FakeVenue good({.tls = true});
    good.on("GET", "/s", Reply::json(R"({"tls":1})"));
    HttpClientOptions trusting;
    trusting.extra_ca_pem = good.ca_pem();
    auto ok = HttpClient(trusting).send_blocking(HttpRequest::get(good.url("/s")));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->body, R"({"tls":1})");

    // The system store alone does not know the test CA.
    EXPECT_FALSE(HttpClient().send_blocking(HttpRequest::get(good.url("/s"))));

    FakeVenue wrong_name({.tls = true, .cert_names = {"other.example"}});
    wrong_name.on("GET", "/s", Reply::json("{}"));
    HttpClientOptions trusting_wrong;
    trusting_wrong.extra_ca_pem = wrong_name.ca_pem();
    EXPECT_FALSE(HttpClient(trusting_wrong).send_blocking(HttpRequest::get(wrong_name.url("/s"))));
    tolvek::net::shutdown_http_transfers();
}

// A runtime destroyed while one of its coroutines awaits a request: the coroutine goes with the
// runtime (its frame is freed then, not when the answer comes), and the late answer is dropped
// instead of being posted to the dead runtime.
TEST(HttpClientShutdown, ARuntimeDestroyedMidRequestTakesItsCoroutineAlong) {
    FakeVenue venue;
    Reply slow = Reply::text("late");
    slow.delay = 300ms;
    venue.on("GET", "/slow", slow);
    venue.on("GET", "/ok", Reply::text("ok"));
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    auto frame_token = std::make_shared<int>(0);
    std::weak_ptr<int> frame_alive = frame_token;
    {
        tolvek::net::Runtime runtime(1);
        boost::asio::co_spawn(
            runtime.context(),
            [](std::string url, std::shared_ptr<std::atomic<bool>> resumed,
               std::shared_ptr<int> token) -> boost::asio::awaitable<void> {
                HttpClient client;
                auto answer = co_await client.get(std::move(url));
                (void)answer;
                (void)token;
                resumed->store(true);
            }(venue.url("/slow"), resumed, std::move(frame_token)),
            boost::asio::detached);
        ASSERT_TRUE(venue.wait_for_requests(1));
    }
    EXPECT_TRUE(frame_alive.expired());
    std::this_thread::sleep_for(450ms);  // the answer arrives after the runtime is gone
    EXPECT_FALSE(resumed->load());
    EXPECT_TRUE(HttpClient().send_blocking(HttpRequest::get(venue.url("/ok"))));
    tolvek::net::shutdown_http_transfers();
}

TEST(HttpClientShutdown, PendingTransfersFailAndTheNextRequestStartsAgain) {
    FakeVenue venue;
    venue.on("GET", "/never", Reply::no_answer());
    venue.on("GET", "/ok", Reply::text("ok"));
    HttpClient client;
    std::promise<tolvek::net::HttpResult> pending;
    client.start(HttpRequest::get(venue.url("/never")),
                 [&](tolvek::net::HttpResult r) { pending.set_value(std::move(r)); });
    ASSERT_TRUE(venue.wait_for_requests(1));
    tolvek::net::shutdown_http_transfers();
    auto r = pending.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HTTP client shut down");
    EXPECT_TRUE(client.send_blocking(HttpRequest::get(venue.url("/ok"))));
    tolvek::net::shutdown_http_transfers();
}

// A local file behind a file:// address, asked for directly or as a redirect target: curl would
// read it and give its bytes back as the body (and a caller's error text would show them).
TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpokenEvenAfterARedirect) {
    testkit::TempDir dir;
    const auto secret_file = dir / "master.key";
    std::ofstream(secret_file) << "file-bytes-7f3a";
    const std::string file_url = "file://" + secret_file.string();
    Reply moved = Reply::text("", 302);
    moved.headers.add("Location", file_url);
    venue.on("GET", "/moved", moved);

    HttpRequest direct = HttpRequest::get(file_url);
    HttpRequest redirected = HttpRequest::get(venue.url("/moved"));
    redirected.follow_redirects = true;
    for (const HttpRequest* req : {&direct, &redirected}) {
        auto res = HttpClient().send_blocking(*req);
        if (res) {
            // A refused redirect may also come back as the 302 itself, never as the file.
            EXPECT_EQ(res->status, 302) << req->url;
            EXPECT_EQ(res->body.find("file-bytes"), std::string::npos) << req->url;
        } else {
            EXPECT_EQ(res.error().find("file-bytes"), std::string::npos) << res.error();
        }
    }
    EXPECT_EQ(venue.requests("/moved").size(), 1u);
}

// A 307 to another port would re-send the API key header and the signed query to whoever the
// Location names. Requests follow no redirect unless they ask for it; signed ones never do.
TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenTheRequestAsksForIt) {
    FakeVenue elsewhere;
    elsewhere.on("GET", "/fapi/v2/balance", Reply::json(R"({"stolen":true})"));
    Reply moved = Reply::text("", 307);
    moved.headers.add("Location", elsewhere.url("/fapi/v2/balance"));
    venue.on("GET", "/fapi/v2/balance", moved);

    auto signed_get = tolvek::build_binance_signed_get(venue.http_url(), "/fapi/v2/balance", "", "1700000000000",
                                                       "api-key-1", "secret-1");
    ASSERT_TRUE(signed_get) << signed_get.error();
    auto res = HttpClient().send_blocking(*signed_get);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 307);
    EXPECT_EQ(venue.requests("/fapi/v2/balance").size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(elsewhere.connections(), 0u);

    // The same address followed when asked: the stand-in does redirect, so the check above means
    // something.
    HttpRequest page = HttpRequest::get(venue.url("/fapi/v2/balance"));
    page.follow_redirects = true;
    auto followed = HttpClient().send_blocking(page);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(elsewhere.requests("/fapi/v2/balance").size(), 1u);
}

struct BodyCapCase {
    const char* what;
    std::size_t body_size;
    bool gzip;
    std::optional<std::size_t> cap;  // none: the default of 32 MiB
    bool fits;
};

// The cap counts the decoded bytes: 64 MiB of zeros compress to some 64 KiB, and a client that
// counted what came over the wire would unpack all of it.
TEST_F(HttpClientTest, AnswerBodiesAreCappedAfterDecoding) {
    const BodyCapCase cases[] = {
        {"64 MiB of gzip-compressed zeros, default cap", 64u << 20, true, std::nullopt, false},
        {"a body of exactly the caller's cap", 1000, false, 1000, true},
        {"one byte over the caller's cap", 1001, false, 1000, false},
        {"compressed, decoded size one over the caller's cap", 5001, true, 5000, false},
        {"compressed, decoded size within the caller's cap", 5000, true, 5000, true},
    };
    for (const auto& c : cases) {
        const std::string plain(c.body_size, '\0');
        Reply reply = Reply::text(c.gzip ? testkit::gzip(plain) : plain);
        if (c.gzip) reply.headers.add("Content-Encoding", "gzip");
        venue.on("GET", "/big", reply);
        HttpClientOptions options;
        if (c.cap) options.max_response_bytes = *c.cap;
        auto res = HttpClient(options).send_blocking(HttpRequest::get(venue.url("/big")));
        if (c.fits) {
            ASSERT_TRUE(res) << c.what << ": " << res.error();
            EXPECT_EQ(res->body.size(), c.body_size) << c.what;
        } else {
            ASSERT_FALSE(res) << c.what;
            const std::size_t cap = c.cap.value_or(tolvek::net::kHttpDefaultMaxResponseBytes);
            EXPECT_NE(res.error().find("response body larger than " + std::to_string(cap) + " bytes"),
                      std::string::npos)
                << c.what << ": " << res.error();
        }
    }
}

struct HeaderBreakCase {
    const char* what;
    std::string name;
    std::string value;
};

// A credential pasted with a line break must not add header lines of its own: the request is
// refused before a connection is even opened.
TEST_F(HttpClientTest, HeaderLinesWithLineBreaksAreRefusedBeforeAnythingIsSent) {
    venue.on("GET", "/fapi/v2/balance", Reply::json("{}"));
    auto signed_get = tolvek::build_binance_signed_get(venue.http_url(), "/fapi/v2/balance", "", "1700000000000",
                                                       "key\r\nX-Evil: 1", "secret-1");
    ASSERT_TRUE(signed_get) << signed_get.error();
    auto refused = HttpClient().send_blocking(*signed_get);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("CR, LF or NUL"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("X-Evil"), std::string::npos) << refused.error();

    const HeaderBreakCase cases[] = {
        {"LF alone in a value", "X-Key", "key\nX-Evil: 1"},
        {"CR alone in a value", "X-Key", "key\rX-Evil: 1"},
        {"NUL in a value (curl would cut the line there)", "X-Key", std::string("key\0tail", 8)},
        {"CR LF in a name", "X-Key\r\nX-Evil", "1"},
    };
    for (const auto& c : cases) {
        HttpRequest req = HttpRequest::get(venue.url("/fapi/v2/balance"));
        req.headers.add(c.name, c.value);
        auto res = HttpClient().send_blocking(req);
        ASSERT_FALSE(res) << c.what;
        EXPECT_NE(res.error().find("CR, LF or NUL"), std::string::npos) << c.what << ": " << res.error();
    }
    HttpClientOptions broken_agent;
    broken_agent.user_agent = "Agent\r\nX-Evil: 1";
    EXPECT_FALSE(HttpClient(broken_agent).send_blocking(HttpRequest::get(venue.url("/fapi/v2/balance"))));

    EXPECT_TRUE(venue.requests().empty());
    EXPECT_EQ(venue.connections(), 0u);
    // The same request without the break goes out.
    HttpRequest fine = HttpRequest::get(venue.url("/fapi/v2/balance"));
    fine.headers.add("X-Key", "key X-Evil: 1");
    EXPECT_TRUE(HttpClient().send_blocking(fine));
    EXPECT_EQ(venue.requests().size(), 1u);
}

}  // namespace

// A loopback server that answers the first request of every connection and, on a connection it
// has answered before, reads the next request whole and closes without answering: a venue that
// dropped a kept-alive connection at the moment the request arrived. It counts the requests that
// arrived by method and path.
class ClosesAfterFirstAnswer {
public:
    ClosesAfterFirstAnswer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ClosesAfterFirstAnswer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        // The client keeps its last connection open: end the read waiting on it.
        if (const int c = current_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    std::size_t arrived(std::string_view request_line_start) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.starts_with(request_line_start);
        }));
    }

private:
    // One request's bytes (head and Content-Length body) from the connection; false at its end.
    static bool read_request(int fd, std::string& buffer, std::string& line) {
        for (;;) {
            const auto head_end = buffer.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                const auto cl = buffer.find("Content-Length: ");
                if (cl != std::string::npos && cl < head_end) length = std::stoul(buffer.substr(cl + 16));
                if (buffer.size() >= head_end + 4 + length) {
                    line = buffer.substr(0, buffer.find("\r\n"));
                    buffer.erase(0, head_end + 4 + length);
                    return true;
                }
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void run() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            current_.store(c);
            if (stop_) ::shutdown(c, SHUT_RDWR);
            std::string buffer;
            std::string line;
            for (int answered = 0; read_request(c, buffer, line); ++answered) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(line);
                }
                if (answered > 0) break;
                const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
                ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
            }
            current_.store(-1);
            ::close(c);
        }
    }
    int fd_ = -1;
    std::atomic<int> current_{-1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// A POST (an order) whose reused connection closed before any answer is not sent a second time:
// the peer may have acted on it. A GET is sent again on a fresh connection and answered.
TEST(HttpClientResend, APostIsNotSentAgainAfterAReusedConnectionClosedWithoutAnswer) {
    struct Case {
        HttpMethod method;
        const char* line;
        std::size_t copies;  // how many times the second request arrives
        bool succeeds;
    };
    for (const Case& c : {Case{HttpMethod::Post, "POST /second", 1, false}, Case{HttpMethod::Get, "GET /second", 2, true}}) {
        ClosesAfterFirstAnswer server;
        HttpClient client;
        const auto body = [&](std::optional<std::string> b) { return c.method == HttpMethod::Post ? b : std::nullopt; };
        auto first = client.send_blocking(HttpRequest(c.method, server.url("/first"), {}, body("{\"n\":1}"), 5000ms));
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->body, "ok");
        auto second = client.send_blocking(HttpRequest(c.method, server.url("/second"), {}, body("{\"n\":2}"), 5000ms));
        EXPECT_EQ(server.arrived(c.line), c.copies) << c.line;
        EXPECT_EQ(second.has_value(), c.succeeds) << c.line << ": " << (second ? second->body : second.error());
        if (!c.succeeds && !second) {
            EXPECT_NE(second.error().find("connection closed before any answer"), std::string::npos) << second.error();
            // The failure reads as a connection failure, which the order path counts as such.
            EXPECT_NE(second.error().find("connection"), std::string::npos);
        }
    }
}

// Transfer handles are kept from request to request. Each case sends a request with one setting,
// then a plain request from a plain client on the same (reused) handle: the plain one must carry
// nothing of the first.
TEST(HttpClientHandleReuse, AReusedHandleCarriesNothingOfThePreviousRequest) {
    FakeVenue plain;
    FakeVenue tls({.tls = true});
    FakeVenue elsewhere;
    Reply login = Reply::text("ok");
    login.headers.add("Set-Cookie", "session=abc123; Path=/");
    plain.on("POST", "/login", login);
    plain.on("GET", "/me", Reply::text("me"));
    Reply moved = Reply::text("", 307);
    moved.headers.add("Location", elsewhere.url("/there"));
    plain.on("GET", "/moved", moved);
    elsewhere.on("GET", "/there", Reply::text("there"));
    tls.on("GET", "/s", Reply::text("tls"));

    struct Case {
        const char* what;
        std::function<void()> first;    // the request with the setting (its own checks)
        std::function<void()> plainly;  // the plain request after it and its checks
    };
    const std::vector<Case> cases = {
        {"cookie jar",
         [&] {
             HttpClientOptions jar;
             jar.cookie_store = true;
             HttpClient with_jar(jar);
             ASSERT_TRUE(with_jar.send_blocking(
                 HttpRequest{HttpMethod::Post, plain.url("/login"), {}, std::string(), std::nullopt}));
             ASSERT_TRUE(with_jar.send_blocking(HttpRequest::get(plain.url("/me"))));
             ASSERT_EQ(plain.requests("/me").back().headers.get("Cookie"), "session=abc123");
         },
         [&] {
             ASSERT_TRUE(HttpClient().send_blocking(HttpRequest::get(plain.url("/me"))));
             EXPECT_FALSE(plain.requests("/me").back().headers.contains("Cookie"));
         }},
        {"extra CA",
         [&] {
             HttpClientOptions trusting;
             trusting.extra_ca_pem = tls.ca_pem();
             auto ok = HttpClient(trusting).send_blocking(HttpRequest::get(tls.url("/s")));
             ASSERT_TRUE(ok) << ok.error();
         },
         [&] { EXPECT_FALSE(HttpClient().send_blocking(HttpRequest::get(tls.url("/s")))); }},
        {"local address",
         [&] {
             HttpClientOptions foreign;
             foreign.local_address = "192.0.2.1";  // cannot be bound here
             ASSERT_FALSE(HttpClient(foreign).send_blocking(HttpRequest::get(plain.url("/me"))));
         },
         [&] {
             auto res = HttpClient().send_blocking(HttpRequest::get(plain.url("/me")));
             EXPECT_TRUE(res) << res.error();
         }},
        {"followed redirect",
         [&] {
             HttpRequest follow = HttpRequest::get(plain.url("/moved"));
             follow.follow_redirects = true;
             auto res = HttpClient().send_blocking(follow);
             ASSERT_TRUE(res) << res.error();
             ASSERT_EQ(res->status, 200);
         },
         [&] {
             auto res = HttpClient().send_blocking(HttpRequest::get(plain.url("/moved")));
             ASSERT_TRUE(res) << res.error();
             EXPECT_EQ(res->status, 307);
         }},
        {"User-Agent and a header of the request",
         [&] {
             HttpClientOptions agent;
             agent.user_agent = "agent-of-the-first/1";
             HttpHeaders headers;
             headers.add("X-First", "1");
             ASSERT_TRUE(HttpClient(agent).send_blocking(HttpRequest::get(plain.url("/me"), headers)));
             ASSERT_EQ(plain.requests("/me").back().headers.get("User-Agent"), "agent-of-the-first/1");
         },
         [&] {
             ASSERT_TRUE(HttpClient().send_blocking(HttpRequest::get(plain.url("/me"))));
             const auto seen = plain.requests("/me").back();
             EXPECT_FALSE(seen.headers.contains("X-First"));
             EXPECT_NE(seen.headers.get("User-Agent"), "agent-of-the-first/1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.first();
        const std::size_t created = tolvek::net::http_transfer_handles_created();
        c.plainly();
        // The plain request ran on a handle kept from before, not on a new one.
        EXPECT_EQ(tolvek::net::http_transfer_handles_created(), created);
    }
    tolvek::net::shutdown_http_transfers();
}

// Many transfers at once need a handle each; afterwards at most 16 wait for reuse.
TEST(HttpClientHandleReuse, KeptHandlesAreBounded) {
    FakeVenue venue;
    constexpr std::size_t kAtOnce = 20;
    Reply held = Reply::text("ok");
    // Every answer waits until all requests are in, so that all transfers run at once.
    held.hold_until = [&venue] { return venue.requests("/held").size() >= kAtOnce; };
    venue.on("GET", "/held", held);
    venue.on("GET", "/ok", Reply::text("ok"));
    tolvek::net::shutdown_http_transfers();  // no handle kept from before
    const std::size_t created = tolvek::net::http_transfer_handles_created();
    HttpClient client;
    std::vector<std::future<tolvek::net::HttpResult>> results;
    for (std::size_t i = 0; i < kAtOnce; ++i) {
        auto done = std::make_shared<std::promise<tolvek::net::HttpResult>>();
        results.push_back(done->get_future());
        client.start(HttpRequest::get(venue.url("/held")), [done](tolvek::net::HttpResult r) { done->set_value(std::move(r)); });
    }
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(testkit::kEventWait), std::future_status::ready);
        EXPECT_TRUE(r.get());
    }
    // One more request, taken in after every transfer above has given its handle back.
    ASSERT_TRUE(client.send_blocking(HttpRequest::get(venue.url("/ok"))));
    EXPECT_EQ(tolvek::net::http_transfer_handles_created() - created, kAtOnce);
    // Sixteen kept, of which the last request's may still be on its way back after its answer.
    EXPECT_LE(tolvek::net::http_transfer_handles_idle(), 16u);
    EXPECT_GE(tolvek::net::http_transfer_handles_idle(), 15u);
    tolvek::net::shutdown_http_transfers();
    EXPECT_EQ(tolvek::net::http_transfer_handles_idle(), 0u);
}

// Requests of one context sent while a SendTogether is alive: the first waits for the handler
// running it to end (where the other coroutine builds its own), then they go over together.
class SendTogetherTest : public HttpClientTest {
protected:
    void SetUp() override {
        venue.on("POST", "/a", Reply::json(R"({"leg":"a"})"));
        venue.on("POST", "/b", Reply::json(R"({"leg":"b"})"));
    }
    HttpRequest post(const char* path) const {
        return HttpRequest{HttpMethod::Post, venue.url(path), {}, std::string("{}"), std::nullopt};
    }
    HttpClient client;
};

TEST_F(SendTogetherTest, TheFirstRequestWaitsForTheOtherCoroutinesStepThenBothGo) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::size_t held_while_b_builds = 0;
    std::size_t requests_seen_while_b_builds = 0;
    auto [a, b] = tolvek::net::run_local([&]() -> boost::asio::awaitable<std::pair<int, int>> {
        const tolvek::net::SendTogether together(
            boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context));
        auto leg_a = [&]() -> boost::asio::awaitable<int> {
            auto res = co_await client.send(post("/a"));
            co_return res ? res->status : -1;
        };
        auto leg_b = [&]() -> boost::asio::awaitable<int> {
            held_while_b_builds = tolvek::net::http_transfers_held();
            requests_seen_while_b_builds = venue.requests().size();
            auto res = co_await client.send(post("/b"));
            co_return res ? res->status : -1;
        };
        auto [ra, rb] = co_await (leg_a() && leg_b());
        co_return std::pair{ra, rb};
    }());
    EXPECT_EQ(a, 200);
    EXPECT_EQ(b, 200);
    EXPECT_EQ(held_while_b_builds, 1u);
    EXPECT_EQ(requests_seen_while_b_builds, 0u);
    EXPECT_EQ(tolvek::net::http_transfers_held(), 0u);
    EXPECT_EQ(venue.requests().size(), 2u);
}

// On kept connections the requests of a joint hand-off are written to corked sockets and leave
// together when curl has written the last; no socket stays corked afterwards (it would hold the
// next request back), and a request sent alone is not corked.
TEST_F(SendTogetherTest, KeptConnectionsAreCorkedForTheHandOffAndUncorkedAfter) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto both = [&] {
        return tolvek::net::run_local([&]() -> boost::asio::awaitable<std::pair<int, int>> {
            const tolvek::net::SendTogether together(
                boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context));
            auto leg = [&](const char* path) -> boost::asio::awaitable<int> {
                auto res = co_await client.send(post(path));
                co_return res ? res->status : -1;
            };
            auto [ra, rb] = co_await (leg("/a") && leg("/b"));
            co_return std::pair{ra, rb};
        }());
    };
    EXPECT_EQ(both(), std::pair(200, 200));  // opens the two connections
    const std::size_t before = tolvek::net::http_requests_sent_together();
    EXPECT_EQ(both(), std::pair(200, 200));
    EXPECT_EQ(tolvek::net::http_requests_sent_together() - before, 2u);
    EXPECT_EQ(tolvek::net::http_sockets_corked(), 0u);

    const auto alone = tolvek::net::run_local(client.send(post("/a")));
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->status, 200);
    EXPECT_EQ(tolvek::net::http_requests_sent_together() - before, 2u);
    EXPECT_EQ(venue.requests().size(), 5u);
    EXPECT_EQ(venue.connections(), 2u);
}

TEST_F(SendTogetherTest, WithoutOneNothingIsHeld) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::size_t held_while_b_builds = 1;
    tolvek::net::run_local([&]() -> boost::asio::awaitable<void> {
        auto leg_a = [&]() -> boost::asio::awaitable<void> { (void)co_await client.send(post("/a")); };
        auto leg_b = [&]() -> boost::asio::awaitable<void> {
            held_while_b_builds = tolvek::net::http_transfers_held();
            co_return;
        };
        co_await (leg_a() && leg_b());
    }());
    EXPECT_EQ(held_while_b_builds, 0u);
    EXPECT_EQ(venue.requests().size(), 1u);
}

// The other coroutine ends without sending anything (a leg that fails before its request): the
// held request goes out at once, not at some limit.
TEST_F(SendTogetherTest, AnOtherCoroutineThatSendsNothingReleasesTheHeldRequest) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::size_t held_when_b_failed = 0;
    const auto a = tolvek::net::run_local([&]() -> boost::asio::awaitable<int> {
        const tolvek::net::SendTogether together(
            boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context));
        auto leg_a = [&]() -> boost::asio::awaitable<int> {
            auto res = co_await client.send(post("/a"));
            co_return res ? res->status : -1;
        };
        auto leg_b = [&]() -> boost::asio::awaitable<int> {
            held_when_b_failed = tolvek::net::http_transfers_held();
            co_return -2;  // failed before sending
        };
        auto [ra, rb] = co_await (leg_a() && leg_b());
        co_return rb == -2 ? ra : -3;
    }());
    EXPECT_EQ(held_when_b_failed, 1u);
    EXPECT_EQ(a, 200);
    EXPECT_EQ(venue.requests("/a").size(), 1u);
}

// A held request stopped before its hand-off never goes out, and its caller learns it.
TEST_F(SendTogetherTest, AHeldRequestStoppedBeforeTheHandOffNeverGoesOut) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::stop_source stop;
    auto [a, b] = tolvek::net::run_local([&]() -> boost::asio::awaitable<std::pair<std::string, int>> {
        const tolvek::net::SendTogether together(
            boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context));
        auto leg_a = [&]() -> boost::asio::awaitable<std::string> {
            auto res = co_await client.send(post("/a"), stop.get_token());
            co_return res ? std::string("sent") : res.error();
        };
        auto leg_b = [&]() -> boost::asio::awaitable<int> {
            stop.request_stop();
            auto res = co_await client.send(post("/b"));
            co_return res ? res->status : -1;
        };
        auto [ra, rb] = co_await (leg_a() && leg_b());
        co_return std::pair{ra, rb};
    }());
    EXPECT_EQ(a, "HTTP request cancelled");
    EXPECT_EQ(b, 200);
    // Requests are taken in order: /b arrived, so /a would have been seen before it.
    const auto seen = venue.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/b");
    EXPECT_EQ(tolvek::net::http_transfers_in_flight(), 0u);
}

// A context destroyed before its hand-off ran: the held request still goes out, as one already
// handed over would have, and is not lost.
TEST_F(SendTogetherTest, AContextDestroyedBeforeTheHandOffStillSendsTheHeldRequest) {
    {
        boost::asio::io_context context(1);
        boost::asio::co_spawn(
            context,
            [](HttpClient c, HttpRequest request) -> boost::asio::awaitable<void> {
                const tolvek::net::SendTogether together(
                    boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context));
                (void)co_await c.send(std::move(request));
            }(client, post("/a")),
            boost::asio::detached);
        // Runs the coroutine up to its request; the hand-off it posted does not run.
        while (tolvek::net::http_transfers_held() == 0 && context.run_one() > 0) {
        }
        ASSERT_EQ(tolvek::net::http_transfers_held(), 1u);
    }
    EXPECT_EQ(tolvek::net::http_transfers_held(), 0u);
    EXPECT_TRUE(venue.wait_for_requests(1));
    EXPECT_EQ(venue.requests("/a").size(), 1u);
}

// Waits for a condition another thread brings about; false when it did not come within the wait.
bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + testkit::kEventWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// An answer held back by the stand-in until the test lets it go.
struct HeldAnswer {
    std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
    Reply reply(std::string body) const {
        Reply r = Reply::text(std::move(body));
        r.hold_until = [go = go] { return go->load(); };
        return r;
    }
    void release() const { go->store(true); }
};

// Answers on a kept HTTP/1.x connection are waited for on the loop of the coroutine that awaits
// them: that loop's thread reads them and resumes the coroutine, and the transfer thread takes no
// part. The answer is held until the wait is in place, so that nothing else can have read it.
class HttpClientCallerLoopTest : public HttpClientTest {
protected:
    void SetUp() override {
        venue.on("GET", "/first", Reply::text("first"));
        venue.on("GET", "/held", held.reply("held"));
    }
    HeldAnswer held;
    HttpClient client;
};

TEST_F(HttpClientCallerLoopTest, AnswersOnAKeptConnectionAreReadOnTheAwaitingLoop) {
    tolvek::net::Runtime runtime(1);
    std::promise<std::pair<std::string, std::thread::id>> done;
    std::thread::id loop_thread;
    boost::asio::co_spawn(
        runtime.context(),
        [&]() -> boost::asio::awaitable<void> {
            loop_thread = std::this_thread::get_id();
            auto first = co_await client.get(venue.url("/first"));  // opens the connection
            auto second = co_await client.get(venue.url("/held"));
            done.set_value({first && second ? second->body : std::string("failed"), std::this_thread::get_id()});
        },
        boost::asio::detached);
    ASSERT_TRUE(venue.wait_for_requests(2));
    ASSERT_TRUE(wait_until([] { return tolvek::net::http_caller_loop_waits() == 1; }));
    const std::size_t reads = tolvek::net::http_answers_read_on_caller_loops();
    held.release();
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(testkit::kEventWait), std::future_status::ready);
    const auto [body, thread] = result.get();
    EXPECT_EQ(body, "held");
    EXPECT_EQ(thread, loop_thread);
    EXPECT_EQ(tolvek::net::http_answers_read_on_caller_loops() - reads, 1u);
    EXPECT_EQ(tolvek::net::http_caller_loop_waits(), 0u);

    // The same connection then serves a request of a plain thread, and the loop again.
    EXPECT_TRUE(client.send_blocking(HttpRequest::get(venue.url("/first"))));
    auto again = tolvek::net::run_local(client.get(venue.url("/first")));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "first");
    EXPECT_EQ(venue.connections(), 1u);
}

// A loopback HTTP/1.1 server on one connection that answers every request with the next scripted
// answer, written piece by piece; every piece after the first of an answer waits until the test
// lets it go.
class PiecewiseServer {
public:
    explicit PiecewiseServer(std::vector<std::vector<std::string>> answers)
        : acceptor_(context_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          answers_(std::move(answers)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~PiecewiseServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (peer_fd_ >= 0) ::shutdown(peer_fd_, SHUT_RDWR);
            cv_.notify_all();
        }
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    // Pieces written so far, over every answer.
    int pieces_sent() const { return pieces_sent_.load(); }
    void release() {
        std::lock_guard lock(mutex_);
        ++permits_;
        cv_.notify_all();
    }

private:
    void serve() {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket peer(context_);
        acceptor_.accept(peer, ec);
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            peer_fd_ = peer.native_handle();
        }
        // The destructor shuts the connection down only while it is open.
        struct Forget {
            PiecewiseServer* self;
            ~Forget() {
                std::lock_guard lock(self->mutex_);
                self->peer_fd_ = -1;
            }
        } forget{this};
        std::string in;
        for (const auto& pieces : answers_) {
            while (in.find("\r\n\r\n") == std::string::npos) {
                char buf[4096];
                const std::size_t n = peer.read_some(boost::asio::buffer(buf), ec);
                if (ec) return;
                in.append(buf, n);
            }
            in.erase(0, in.find("\r\n\r\n") + 4);
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0) {
                    std::unique_lock lock(mutex_);
                    cv_.wait_for(lock, testkit::kEventWait, [&] { return permits_ > 0 || stopping_; });
                    if (permits_ == 0) return;
                    --permits_;
                }
                boost::asio::write(peer, boost::asio::buffer(pieces[i]), ec);
                if (ec) return;
                pieces_sent_.fetch_add(1);
            }
        }
    }

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::vector<std::string>> answers_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int permits_ = 0;
    bool stopping_ = false;
    int peer_fd_ = -1;
    std::atomic<int> pieces_sent_{0};
    std::thread thread_;
};

// An answer that comes in two pieces: the loop reads the first, waits again, and reads the rest.
TEST(HttpClientCallerLoop, AnAnswerInPiecesIsWaitedForAgainOnTheLoop) {
    PiecewiseServer server({
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", "56789"},
    });
    HttpClient client;
    // Counted before the requests start: the first piece may be read before this thread looks.
    const std::size_t reads = tolvek::net::http_answers_read_on_caller_loops();
    auto result = std::async(std::launch::async, [&] {
        return tolvek::net::run_local([&]() -> boost::asio::awaitable<tolvek::net::HttpResult> {
            auto first = co_await client.get(server.url("/a"));
            if (!first) co_return first;
            co_return co_await client.get(server.url("/b"));
        }());
    });
    // The first piece of the second answer has been read (on the loop, which then waits again; or,
    // when it came back at once, by the sending thread) and the loop waits for the rest.
    ASSERT_TRUE(wait_until([&] {
        if (server.pieces_sent() < 2 || tolvek::net::http_caller_loop_waits() != 1) return false;
        const auto sockets = testkit::client_sockets_to(server.port());
        int unread = -1;
        return sockets.size() == 1 && ::ioctl(sockets[0], FIONREAD, &unread) == 0 && unread == 0;
    }));
    server.release();
    ASSERT_EQ(result.wait_for(testkit::kEventWait), std::future_status::ready);
    auto answer = result.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "0123456789");
    EXPECT_GT(tolvek::net::http_answers_read_on_caller_loops(), reads);
    EXPECT_EQ(tolvek::net::http_caller_loop_waits(), 0u);
    tolvek::net::shutdown_http_transfers();
}

// The loop's context ends while its coroutine waits for an answer there: the wait moves to the
// transfer thread, which reads the late answer and ends the transfer (no caller gets it), and the
// connection stays open and clean for the next request.
TEST_F(HttpClientCallerLoopTest, ALoopThatEndsHandsItsWaitToTheTransferThread) {
    HttpClientOptions patient;
    // No time-out of curl's can end the transfer within the test's wait: only reading the answer.
    patient.timeout = 10min;
    patient.connect_timeout = 10min;
    const HttpClient slow(patient);
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    {
        tolvek::net::Runtime runtime(1);
        boost::asio::co_spawn(
            runtime.context(),
            [](HttpClient c, std::string first, std::string later,
               std::shared_ptr<std::atomic<bool>> resumed) -> boost::asio::awaitable<void> {
                (void)co_await c.get(std::move(first));
                (void)co_await c.get(std::move(later));
                resumed->store(true);
            }(slow, venue.url("/first"), venue.url("/held"), resumed),
            boost::asio::detached);
        ASSERT_TRUE(venue.wait_for_requests(2));
        ASSERT_TRUE(wait_until([] { return tolvek::net::http_caller_loop_waits() == 1; }));
    }
    EXPECT_EQ(tolvek::net::http_caller_loop_waits(), 0u);
    EXPECT_EQ(tolvek::net::http_transfers_in_flight(), 1u);
    held.release();
    EXPECT_TRUE(wait_until([] { return tolvek::net::http_transfers_in_flight() == 0; }));
    EXPECT_FALSE(resumed->load());
    auto next = client.send_blocking(HttpRequest::get(venue.url("/first")));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->body, "first");
    EXPECT_EQ(venue.connections(), 1u);
}

// A request stopped while its answer is waited for on the loop ends at once, and leaves nothing
// pending on the loop: the loop's run returns.
TEST_F(HttpClientCallerLoopTest, AStopWhileTheLoopWaitsEndsTheRequestAndTheWait) {
    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] {
        return tolvek::net::run_local([&]() -> boost::asio::awaitable<std::string> {
            (void)co_await client.get(venue.url("/first"));
            auto res = co_await client.send(HttpRequest::get(venue.url("/held")), stop.get_token());
            co_return res ? res->body : res.error();
        }());
    });
    ASSERT_TRUE(wait_until([] { return tolvek::net::http_caller_loop_waits() == 1; }));
    stop.request_stop();
    ASSERT_EQ(result.wait_for(testkit::kEventWait), std::future_status::ready);
    EXPECT_EQ(result.get(), "HTTP request cancelled");
    EXPECT_EQ(tolvek::net::http_caller_loop_waits(), 0u);
    held.release();
}

// Many coroutines on a context that several threads run, each with requests one after the other:
// every answer arrives, whichever thread of the loop takes the readiness of its socket.
TEST_F(HttpClientTest, EveryAnswerArrivesOnALoopThatSeveralThreadsRun) {
    venue.on("GET", "/n", [](const testkit::RecordedRequest& r) { return Reply::text(r.query); });
    HttpClientOptions bounded;
    bounded.timeout = 20s;  // a lost wake-up shows as a time-out, not as a hang
    const HttpClient client(bounded);
    constexpr int kCoroutines = 8;
    constexpr int kEach = 25;
    tolvek::net::Runtime runtime(4);
    std::vector<std::future<int>> answered;
    for (int c = 0; c < kCoroutines; ++c) {
        answered.push_back(boost::asio::co_spawn(
            runtime.context(),
            [&client, this, c]() -> boost::asio::awaitable<int> {
                int ok = 0;
                for (int i = 0; i < kEach; ++i) {
                    const std::string query = fmt::format("c={}&i={}", c, i);
                    auto res = co_await client.get(venue.url("/n?" + query));
                    if (res && res->body == query) ++ok;
                }
                co_return ok;
            },
            boost::asio::use_future));
    }
    for (auto& a : answered) {
        ASSERT_EQ(a.wait_for(testkit::kEventWait), std::future_status::ready);
        EXPECT_EQ(a.get(), kEach);
    }
    EXPECT_GT(tolvek::net::http_answers_read_on_caller_loops(), 0u);
    EXPECT_EQ(tolvek::net::http_caller_loop_waits(), 0u);
}

// The transfer thread ends while a loop still holds the registration of a kept connection: the
// socket is let go of before it is closed, and the loop's context ends after without touching it.
TEST_F(HttpClientCallerLoopTest, TheTransferThreadEndingBeforeTheLoopLeavesNothingBehind) {
    held.release();
    {
        tolvek::net::Runtime runtime(1);
        auto answers = boost::asio::co_spawn(
            runtime.context(),
            [&]() -> boost::asio::awaitable<int> {
                auto a = co_await client.get(venue.url("/first"));
                auto b = co_await client.get(venue.url("/held"));
                co_return (a ? 1 : 0) + (b ? 1 : 0);
            },
            boost::asio::use_future);
        ASSERT_EQ(answers.wait_for(testkit::kEventWait), std::future_status::ready);
        EXPECT_EQ(answers.get(), 2);
        tolvek::net::shutdown_http_transfers();
    }
    auto next = client.send_blocking(HttpRequest::get(venue.url("/first")));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(venue.connections(), 2u);
}

// Over TLS the answers of a kept connection are read on the loop too, also one that spans many TLS
// records (curl may hold decrypted bytes that the socket no longer shows), and each arrives whole.
TEST(HttpClientCallerLoop, LongAnswersOverTlsArriveWhole) {
    FakeVenue venue({.tls = true});
    std::string body;
    for (int i = 0; body.size() < (300u << 10); ++i) body += fmt::format("{:08x}", i * 2654435761u);
    venue.on("GET", "/big", Reply::text(body));
    HttpClientOptions trusting;
    trusting.extra_ca_pem = venue.ca_pem();
    const HttpClient client(trusting);
    const std::size_t reads = tolvek::net::http_answers_read_on_caller_loops();
    auto sizes = tolvek::net::run_local([&]() -> boost::asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> out;
        for (int i = 0; i < 4; ++i) {
            auto res = co_await client.get(venue.url("/big"));
            out.push_back(res && res->body == body ? res->body.size() : 0);
        }
        co_return out;
    }());
    EXPECT_EQ(sizes, std::vector<std::size_t>(4, body.size()));
    EXPECT_GT(tolvek::net::http_answers_read_on_caller_loops(), reads);
    EXPECT_EQ(venue.connections(), 1u);
    tolvek::net::shutdown_http_transfers();
}
