// A throw-away certificate authority and server certificate, generated in memory for TLS tests.
#pragma once

#include <string>
#include <vector>

namespace testkit {

struct TestPki {
    std::string ca_cert_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};

// A CA and a server certificate it signed, valid for the given DNS names (and 127.0.0.1 when
// `loopback_ip` is set). EC P-256 keys; generated anew on every call.
TestPki make_test_pki(const std::vector<std::string>& dns_names = {"localhost"}, bool loopback_ip = false);

// The process-wide default: names "localhost", no IP address.
const TestPki& default_pki();

// gzip-compressed bytes of the text (for venues that send compressed binary frames).
std::string gzip(const std::string& text);

}  // namespace testkit
