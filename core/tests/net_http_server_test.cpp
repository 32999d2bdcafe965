#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "net/ws_client.hpp"

#include <gtest/gtest.h>

namespace {

namespace net = tolvek::net;
namespace asio = boost::asio;

class HttpServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        server.stop();
        net::shutdown_http_transfers();
        runtime.stop();
    }
    net::Runtime runtime{2};
    net::HttpServer server{runtime.context(), net::HttpServerOptions{}};
};

TEST_F(HttpServerTest, HandlerSeesMethodPathQueryBodyAndPeer) {
    server.set_handler([](net::ServerRequest req) -> asio::awaitable<net::HttpResponse> {
        net::HttpResponse res(200, "OK", {{"Content-Type", "text/plain"}},
                              req.method + " " + req.path + " " + req.query + " " + req.body + " " + req.peer_address);
        co_return res;
    });
    auto port = server.start();
    ASSERT_TRUE(port) << port.error();
    auto res = net::HttpClient().send_blocking(
        net::HttpRequest::post_json("http://127.0.0.1:" + std::to_string(*port) + "/api/tabs%2F1?x=1", "{}"));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, "POST /api/tabs/1 x=1 {} 127.0.0.1");
}

TEST_F(HttpServerTest, RefusedUpgradeGetsTheFilterAnswer) {
    server.set_ws_handler(
        [](net::ServerRequest, std::shared_ptr<net::WsConnection>) -> asio::awaitable<void> { co_return; },
        [](const net::ServerRequest& req) -> asio::awaitable<std::optional<net::HttpResponse>> {
            if (req.path == "/ws/state") co_return std::nullopt;
            co_return net::HttpResponse(401, "Unauthorized", {}, R"({"error":"login"})");
        });
    auto port = server.start();
    ASSERT_TRUE(port);
    const std::string base = "ws://127.0.0.1:" + std::to_string(*port);
    auto refused = net::run_local(net::ws_connect(base + "/ws/other"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, net::WsConnectFailure::Handshake);
    EXPECT_NE(refused.error().message.find("401"), std::string::npos) << refused.error().message;
    // The accepted connection is dropped inside the job, so the local context runs out of work.
    bool accepted = net::run_local([&]() -> asio::awaitable<bool> {
        auto c = co_await net::ws_connect(base + "/ws/state");
        co_return c.has_value();
    }());
    EXPECT_TRUE(accepted);
}

TEST_F(HttpServerTest, StopClosesOpenConnections) {
    server.set_ws_handler([](net::ServerRequest, std::shared_ptr<net::WsConnection> c) -> asio::awaitable<void> {
        while (true) {
            auto f = co_await c->next();
            if (!f || !*f) co_return;
        }
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    bool ended = net::run_local([&]() -> asio::awaitable<bool> {
        auto c = co_await net::ws_connect("ws://127.0.0.1:" + std::to_string(*port) + "/x");
        if (!c) co_return false;
        server.stop();
        auto f = co_await (*c)->next();
        co_return !f || !*f;
    }());
    EXPECT_TRUE(ended);
}

}  // namespace
