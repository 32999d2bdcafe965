#include "net/tls.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

namespace tolvek::net::tls {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> client_context(const std::string& extra_ca_pem) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<ssl::context>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(extra_ca_pem); it != cache.end()) return it->second;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // Older protocol versions have known weaknesses; no venue needs them.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (!extra_ca_pem.empty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
        BIO* bio = BIO_new_mem_buf(extra_ca_pem.data(), static_cast<int>(extra_ca_pem.size()));
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        BIO_free(bio);
    }
    cache.emplace(extra_ca_pem, ctx);
    return ctx;
}

std::expected<std::shared_ptr<ssl::context>, std::string> server_context(const std::string& cert_pem,
                                                                         const std::string& key_pem) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    ctx->use_certificate_chain(boost::asio::buffer(cert_pem), ec);
    if (ec) return std::unexpected("server certificate: " + ec.message());
    ctx->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem, ec);
    if (ec) return std::unexpected("server key: " + ec.message());
    return ctx;
}

}  // namespace tolvek::net::tls
