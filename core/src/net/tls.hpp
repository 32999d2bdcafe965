// TLS contexts for the WebSocket client and the server core (OpenSSL through Asio).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>

namespace tolvek::net::tls {

// Verifies peers against the system trust store plus the given extra PEM certificates. Contexts are
// cached per extra-CA text, so repeated connections do not reload the system store.
std::shared_ptr<boost::asio::ssl::context> client_context(const std::string& extra_ca_pem);

// A server context for the given certificate chain and private key (PEM).
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> server_context(const std::string& cert_pem,
                                                                                      const std::string& key_pem);

}  // namespace tolvek::net::tls
