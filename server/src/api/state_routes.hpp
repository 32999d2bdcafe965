// The answer of the state feed's path to a request that is not a WebSocket upgrade (an upgrade
// is taken by the server before routing).
#pragma once

#include "net/http_server.hpp"
#include "net/http_types.hpp"

#include <string_view>

namespace tolvek {

// GET /ws/state without a valid upgrade (an upgrade never reaches the router): 400 naming the
// header that is missing its token, else 426; plain text.
net::HttpResponse refuse_plain_state_feed_request(const net::ServerRequest& request);

}  // namespace tolvek
