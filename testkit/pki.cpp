/*
 * Builds a CA and a server certificate with OpenSSL, returns them as PEM text, and compresses text
 * to gzip with zlib. make_test_pki() makes both keys, then the CA, then the server certificate,
 * which takes its issuer name and signature from the CA. Extensions are added before X509_sign(),
 * because the signature covers them. The CA's key is freed on return and is not part of TestPki,
 * so that CA can sign nothing more.
 */
#include "testkit/pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace testkit {
namespace {

// One overload for each OpenSSL type lets a single Ptr template free them all, also when check()
// throws.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Deleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext() stores a copy, at the end for -1, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate name itself as issuer, as a root does; the subject must be
// filled in before that. The caller signs the result.
Ptr<X509> make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
    Ptr<X509> cert(X509_new());
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, which tolerates a clock slightly behind, until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string pem_of(X509* cert) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own memory, so the bytes are copied before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& dns_names, bool loopback_ip) {
    Ptr<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
    Ptr<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "key generation");

    auto ca = make_cert(ca_key.get(), "Tolvek Test CA", nullptr, 1);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    auto server = make_cert(server_key.get(), dns_names.empty() ? "server" : dns_names.front(), ca.get(), 2);
    std::string san;
    for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    if (loopback_ip) san += san.empty() ? "IP:127.0.0.1" : ",IP:127.0.0.1";
    if (!san.empty()) add_ext(server.get(), ca.get(), NID_subject_alt_name, san);
    add_ext(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    return TestPki{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

const TestPki& default_pki() {
    // Generated on the first call; C++ makes this initialisation run once even when threads arrive
    // together.
    static const TestPki pki = make_test_pki();
    return pki;
}

std::string gzip(const std::string& text) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer.
    check(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
    // Room for the worst case, so that one deflate() call with Z_FINISH can reach Z_STREAM_END.
    std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // Comes before the check, which may throw, so that zlib's state is freed either way.
    deflateEnd(&zs);
    check(rc == Z_STREAM_END, "deflate");
    out.resize(zs.total_out);
    return out;
}

}  // namespace testkit
