// Refusals a client can read, on the real executable's port: a request the HTTP parser cannot
// frame gets a 400 with a one-line text and `Connection: close` before the close, and every 4xx
// under /api/ carries a JSON {"error":...} body, whatever refused it.
#include "process_fixture.hpp"
#include "testkit/sockets.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace server_test;
using json = nlohmann::json;

struct RawAnswer {
    int status = 0;
    std::string head;  // status line and fields, up to the blank line
    std::string body;
    bool closed = false;
};

// Sends the bytes on a fresh connection and reads until the server closes it.
RawAnswer round_trip(std::uint16_t port, const std::string& bytes) {
    testkit::RawConnection peer(port);
    RawAnswer out;
    if (!peer.connected() || !peer.send(bytes)) return out;
    out.closed = peer.wait_closed(testkit::kEventWait);
    const auto end = peer.received.find("\r\n\r\n");
    if (!peer.received.starts_with("HTTP/1.1 ") || end == std::string::npos) return out;
    out.status = std::atoi(peer.received.substr(9, 3).c_str());
    out.head = peer.received.substr(0, end + 2);
    out.body = peer.received.substr(end + 4);
    return out;
}

bool has_field(const RawAnswer& a, std::string_view line) {
    return a.head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// The "error" text of a JSON refusal, or none when the body is not one.
std::optional<std::string> json_error_text(const RawAnswer& a) {
    if (!has_field(a, "content-type: application/json") && !has_field(a, "Content-Type: application/json"))
        return std::nullopt;
    const json body = json::parse(a.body, nullptr, false);
    if (!body.is_object() || body.size() != 1 || !body.contains("error") || !body["error"].is_string())
        return std::nullopt;
    return body["error"].get<std::string>();
}

TEST_F(ServerProcess, RequestsTheParserCannotFrameGetA400LineBeforeTheClose) {
    start();
    ASSERT_TRUE(serving()) << out() << err();
    struct Case {
        const char* what;
        std::string bytes;
        const char* text;  // in the one-line answer
        bool json;         // the request line named a path under /api/
    };
    const Case cases[] = {
        {"unknown version", "GET / HTTP/9.9\r\n\r\n", "unsupported HTTP version", false},
        {"bad request line", "GARBAGE\r\n\r\n", "malformed request", false},
        {"blank inside the path", "GET /api/a b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "malformed request", false},
        {"Content-Length not a number", "POST /api/tabs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n",
         "invalid Content-Length", true},
        {"two different Content-Lengths",
         "POST /api/tabs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
         "conflicting Content-Length", true},
        {"Content-Length with Transfer-Encoding",
         "POST /api/tabs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
         "Transfer-Encoding with Content-Length", true},
        {"bad chunk in the body",
         "POST /page HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         "invalid chunked body", false},
    };
    for (const Case& c : cases) {
        const RawAnswer a = round_trip(port, c.bytes);
        EXPECT_TRUE(a.closed) << c.what;
        ASSERT_EQ(a.status, 400) << c.what << ": " << a.head << a.body;
        EXPECT_TRUE(a.head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.what << ": " << a.head;
        EXPECT_TRUE(has_field(a, "Connection: close")) << c.what << ": " << a.head;
        if (c.json) {
            const auto error = json_error_text(a);
            ASSERT_TRUE(error) << c.what << ": " << a.head << a.body;
            EXPECT_NE(error->find(c.text), std::string::npos) << c.what << ": " << *error;
        } else {
            EXPECT_TRUE(has_field(a, "Content-Type: text/plain; charset=utf-8")) << c.what << ": " << a.head;
            EXPECT_NE(a.body.find(c.text), std::string::npos) << c.what << ": " << a.body;
            // One line: the text and its line end.
            EXPECT_EQ(a.body.find('\n'), a.body.size() - 1) << c.what << ": " << a.body;
        }
    }
    // The server goes on serving.
    EXPECT_TRUE(serving(5s));
}

TEST_F(ServerProcess, EveryRefusalUnderApiCarriesAJsonError) {
    start();
    ASSERT_TRUE(serving()) << out() << err();
    const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
    const std::string big(3u << 20, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        const char* error;  // the whole "error" text
    };
    const Case cases[] = {
        {"unknown path", "GET /api/no-such-route HTTP/1.1\r\n" + host + "\r\n", 404, "not found"},
        {"unknown path, other method", "POST /api/no-such-route HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 404,
         "not found"},
        {"known path, wrong method", "PUT /api/state HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405,
         "method not allowed"},
        {"unknown account", "DELETE /api/accounts/nobody HTTP/1.1\r\n" + host + "\r\n", 404, "not found"},
        {"dot segment", "GET /api/%2e%2e/secret HTTP/1.1\r\n" + host + "\r\n", 400, "path contains a \"..\" segment"},
        {"NUL in the path", "GET /api/state%00 HTTP/1.1\r\n" + host + "\r\n", 400, "path contains a NUL byte"},
        {"body beyond the limit",
         "POST /api/tabs HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         413, "request body larger than 2097152 bytes"},
        {"upgrade to another path",
         "GET /api/other HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         404, "not found"},
    };
    for (const Case& c : cases) {
        const RawAnswer a = round_trip(port, c.bytes);
        ASSERT_EQ(a.status, c.status) << c.what << ": " << a.head << a.body.substr(0, 200);
        const auto error = json_error_text(a);
        ASSERT_TRUE(error) << c.what << ": " << a.head << a.body.substr(0, 200);
        EXPECT_EQ(*error, c.error) << c.what;
    }
    // The 405 still names what the path takes.
    const RawAnswer wrong = round_trip(port, "PUT /api/state HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
    EXPECT_NE(wrong.head.find("\r\nallow: GET"), std::string::npos) << wrong.head;
    // The body readers keep their own plain texts.
    const RawAnswer typed = round_trip(
        port, "POST /api/tabs HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(typed.status, 415);
    EXPECT_EQ(typed.body, "Expected request with `Content-Type: application/json`");
    // A page path that is not there is still the pages' plain 404.
    const RawAnswer page = round_trip(port, "GET /no-such-page.html HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(page.status, 404);
    EXPECT_FALSE(json_error_text(page));
}

}  // namespace
