#include "bingx/ws_connect.hpp"

#include "net/url.hpp"

#include <fmt/format.h>

namespace tolvek {
namespace {

std::string host_of(std::string_view url) {
    auto parts = net::split_url(url);
    return parts ? parts->host : std::string();
}

stream::ConnectError::Kind kind_of(net::WsConnectFailure failure) {
    switch (failure) {
        case net::WsConnectFailure::NoHost:
            return stream::ConnectError::Kind::NoHost;
        case net::WsConnectFailure::NoIpv4Address:
            return stream::ConnectError::Kind::NoIpv4Address;
        default:
            return stream::ConnectError::Kind::Other;
    }
}

}  // namespace

net::WsConnectOptions bingx_ws_connect_options(std::string extra_ca_pem) {
    net::WsConnectOptions options;
    options.ipv4_first = true;
    options.extra_ca_pem = std::move(extra_ca_pem);
    return options;
}

std::string bingx_ws_connect_error(std::string_view url, const stream::ConnectError& error) {
    switch (error.kind) {
        case stream::ConnectError::Kind::NoHost:
            return "no host in URI";
        case stream::ConnectError::Kind::NoIpv4Address:
            return fmt::format("no IPv4 address for {}", host_of(url));
        case stream::ConnectError::Kind::Other:
            break;
    }
    return net::redact_urls_in_text(error.message);
}

boost::asio::awaitable<net::WsConnectResult> connect_bingx_ws(std::string url, net::WsConnectOptions options) {
    options.ipv4_first = true;
    const std::string target = url;
    net::WsConnectResult result = co_await net::ws_connect(std::move(url), std::move(options));
    if (!result) {
        stream::ConnectError error{kind_of(result.error().kind), std::move(result.error().message)};
        result.error().message = bingx_ws_connect_error(target, error);
    }
    co_return result;
}

}  // namespace tolvek
