// Requests built in memory and the router's answer to them.
#pragma once

#include "http/router.hpp"
#include "net/async.hpp"
#include "net/http_server.hpp"

#include <filesystem>
#include <string>

namespace server_test {

inline tolvek::net::ServerRequest request(std::string method, std::string target, std::string body = {},
                                          tolvek::net::HttpHeaders headers = {}) {
    tolvek::net::ServerRequest r;
    r.method = std::move(method);
    r.target = target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.peer_address = "127.0.0.1";
    return r;
}

inline tolvek::net::HttpResponse dispatch(const tolvek::Router& router, tolvek::net::ServerRequest r) {
    return tolvek::net::run_local(router.dispatch(std::move(r)));
}

inline std::string header(const tolvek::net::HttpResponse& r, std::string_view name) {
    auto v = r.headers.get(name);
    return v ? std::string(*v) : std::string("<none>");
}

// The working folder is removed for the scope, so the configuration file cannot be written (file
// modes cannot do that for root).
struct UnwritableFolder {
    std::filesystem::path back;
    UnwritableFolder() : back(std::filesystem::current_path()) {
        std::filesystem::create_directory("gone");
        std::filesystem::current_path("gone");
        std::filesystem::remove(std::filesystem::current_path());
    }
    ~UnwritableFolder() { std::filesystem::current_path(back); }
};

}  // namespace server_test
