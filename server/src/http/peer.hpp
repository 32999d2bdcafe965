// Who a request comes from, as the socket and the Host header tell: the loopback peer, this
// machine's own names, and the authority form Host and Origin headers share. The gate, the
// password set-up and the login endpoints judge a request by these; they sit apart from the gate
// so that those endpoints do not depend on it.
#pragma once

#include "net/http_server.hpp"
#include "net/http_types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// An authority as a Host header or an origin carries it: the host (brackets of an IPv6 literal
// kept, case folded) and the port when one is written.
struct Authority {
    std::string host;
    std::optional<std::uint32_t> port;
};

// The authority of a Host header or of an origin after its scheme; none when it is not one
// (an empty host, an unclosed IPv6 bracket, a port that is not a number up to 65535, "host:").
std::optional<Authority> split_authority(std::string_view text);

// The loopback addresses: ::1 and 127.0.0.0/8 (also as IPv4-mapped IPv6); nothing else, and no
// text that is not an address.
bool is_local_peer(std::string_view address);

// Whether the Host header names this machine in a way no outside page can: an IP literal,
// "localhost", or this machine's name alone or with ".local" (case ignored, any port). A request
// without Host names nothing and keeps the local pass.
bool host_is_own_name(const net::HttpHeaders& headers);

// A loopback peer that asked for this machine by its own name: what the local pass, the local
// login and the password set-up require.
bool is_local_request(const net::ServerRequest& request);

}  // namespace tolvek
