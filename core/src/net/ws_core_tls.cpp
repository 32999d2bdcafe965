// WebSocket machinery over TLS, compiled once here, with the client's TLS handshake.
#include "net/ws_core_impl.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tolvek::net::detail {

template class WsCoreImpl<TlsStream>;

asio::awaitable<std::expected<error_code, TlsSetupError>> tls_client_handshake(WsCoreImpl<TlsStream>& core,
                                                                               const std::string& host,
                                                                               const std::vector<std::string>& alpn) {
    using Result = std::expected<error_code, TlsSetupError>;
    SSL* ssl = core.ws.next_layer().native_handle();
    error_code addr_ec;
    (void)asio::ip::make_address(host, addr_ec);
    if (addr_ec) {
        // A name: sent as SNI and checked against the certificate.
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
            co_return Result(std::unexpected(TlsSetupError{"cannot set the server name (SNI)"}));
        if (SSL_set1_host(ssl, host.c_str()) != 1)
            co_return Result(std::unexpected(TlsSetupError{"cannot set the host name to verify"}));
    } else {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
            co_return Result(std::unexpected(TlsSetupError{"cannot set the IP address to verify"}));
    }
    if (!alpn.empty()) {
        // The wire form: each protocol name behind its one-byte length.
        std::string wire;
        for (const auto& protocol : alpn) {
            if (protocol.empty() || protocol.size() > 255)
                co_return Result(std::unexpected(TlsSetupError{"invalid ALPN protocol name"}));
            wire.push_back(static_cast<char>(protocol.size()));
            wire += protocol;
        }
        // Unlike most of OpenSSL, 0 means success here.
        if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
            co_return Result(std::unexpected(TlsSetupError{"cannot set the ALPN protocols"}));
    }
    core.ws.next_layer().set_verify_mode(asio::ssl::verify_peer);
    error_code ec;
    co_await core.ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                  asio::redirect_error(asio::use_awaitable, ec));
    co_return Result(ec);
}

}  // namespace tolvek::net::detail
