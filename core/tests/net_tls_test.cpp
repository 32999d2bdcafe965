/*
 * Checks two TLS rules without any network traffic. Client and server contexts must carry TLS 1.2
 * as their lowest protocol version, read back through the native OpenSSL handle. A server name
 * that cannot be set must stop the client handshake with its own error.
 */
#include "net/async.hpp"
#include "net/tls.hpp"
#include "net/ws_core.hpp"
#include "testkit/pki.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

namespace {

namespace net = tolvek::net;
namespace asio = boost::asio;

TEST(TlsContexts, NeitherSideSpeaksOlderThanTls12) {
    EXPECT_EQ(SSL_CTX_get_min_proto_version(net::tls::client_context("")->native_handle()), TLS1_2_VERSION);
    const auto& pki = testkit::default_pki();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(net::tls::client_context(pki.ca_cert_pem)->native_handle()),
              TLS1_2_VERSION);
    auto server = net::tls::server_context(pki.server_cert_pem, pki.server_key_pem);
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(SSL_CTX_get_min_proto_version((*server)->native_handle()), TLS1_2_VERSION);
}

// A name that cannot be sent as SNI (longer than 255 bytes) fails the set-up before any handshake:
// going on would verify the certificate against no name at all.
TEST(TlsClientSetUp, AServerNameThatCannotBeSetFailsTheConnect) {
    // 250 bytes plus the 8 of ".example" make 258, just over the limit of 255.
    std::string too_long(250, 'a');
    too_long += ".example";
    auto outcome = net::run_local([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto ctx = net::tls::client_context("");
        // The socket is never connected, so an attempted handshake could only fail with a
        // transport error. The expected text therefore shows that the set-up stopped earlier.
        net::detail::TlsStream stream(net::detail::PlainStream(ex), *ctx);
        auto core = std::make_shared<net::detail::WsCoreImpl<net::detail::TlsStream>>(ex, std::move(stream));
        const std::vector<std::string> no_alpn;
        auto result = co_await net::detail::tls_client_handshake(*core, too_long, no_alpn);
        // A result with a value means the handshake was tried, and the value is its error code.
        // The prefix makes that outcome differ from the expected text.
        if (result) co_return "handshake attempted: " + result->message();
        co_return result.error().message;
    }());
    EXPECT_EQ(outcome, "cannot set the server name (SNI)");
}

}  // namespace
