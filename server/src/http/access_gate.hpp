// The access gate in front of every route, the web files and the state feed's upgrade. A request
// passes when its path is exempt (what the login and set-up pages need), or, once a UI password
// exists, when it comes from this machine (a loopback peer) or carries a live session cookie.
// Every other device, on the private network or beyond, logs in: an address in a private range
// says nothing about who holds it (a guest on the Wi-Fi, a compromised device, a VPN peer). Otherwise it is refused:
// 401 JSON for API paths and /ws/state, 303 to the set-up or login page for everything else.
//
// Only the accepted socket's address counts as the peer; no forwarding header ever does. Two
// headers can only refuse, never admit: a Host that is not an IP literal, "localhost" or this
// machine's own name takes away the local pass (a DNS-rebinding page names its own host), and a
// state-changing request or a feed upgrade whose Origin is "null" or another host and port than
// Host is refused with 403.
#pragma once

#include "app_state.hpp"
#include "http/peer.hpp"
#include "http/router.hpp"
#include "http/sessions.hpp"
#include "net/http_server.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// The exact exempt paths and the "/api/auth/" prefix; `path` is the target's path without query.
bool is_exempt_path(std::string_view path);
// "/api/..." or exactly "/ws/state": refused with JSON rather than a redirect.
bool is_api_path(std::string_view path);

// 403 {"error":"cross-origin request refused"} when an Origin header is "null", names another
// scheme than "http" (the server speaks plain HTTP) or another host and port than Host; none when
// it matches or is absent.
std::optional<net::HttpResponse> cross_origin_refusal(const net::HttpHeaders& headers);

// The gate's decision for one request: none lets it through, else the answer. GET and HEAD pass
// the Origin check; every other method meets it first, exempt paths included.
std::optional<net::HttpResponse> access_gate(AppState& state, const net::ServerRequest& request);

// The gate as the router's middleware.
Middleware make_access_gate(AppStateHandle state);

// The decision for a WebSocket upgrade (the state feed's filter calls it): the Origin check
// whatever the method, then the gate.
std::optional<net::HttpResponse> upgrade_refusal(AppState& state, const net::ServerRequest& request);

}  // namespace tolvek
