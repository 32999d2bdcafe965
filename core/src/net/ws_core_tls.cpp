// WebSocket machinery over TLS, compiled once here, with the client's TLS handshake.
#include "net/ws_core_impl.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tolvek::net::detail {

template class WsCoreImpl<TlsStream>;

asio::awaitable<error_code> tls_client_handshake(WsCoreImpl<TlsStream>& core, const std::string& host) {
    SSL* ssl = core.ws.next_layer().native_handle();
    error_code addr_ec;
    (void)asio::ip::make_address(host, addr_ec);
    if (addr_ec) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    core.ws.next_layer().set_verify_mode(asio::ssl::verify_peer);
    error_code ec;
    co_await core.ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                  asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace tolvek::net::detail
