#include "okx/ws_connect.hpp"

#include "net/url.hpp"

#include <fmt/format.h>

namespace tolvek {

net::WsConnectOptions okx_ws_connect_options(std::string extra_ca_pem) {
    net::WsConnectOptions options;
    options.ipv4_first = true;
    options.extra_ca_pem = std::move(extra_ca_pem);
    return options;
}

std::string okx_ws_connect_error(std::string_view url, const stream::ConnectError& error) {
    if (error.kind == stream::ConnectError::Kind::NoIpv4Address) {
        auto parts = net::split_url(url);
        if (parts) return fmt::format("no IPv4 address found for {}", parts->host);
    }
    return error.message;
}

std::string okx_duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
    return fmt::format("{}ms", duration.count());
}

}  // namespace tolvek
