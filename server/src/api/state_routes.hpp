// The handlers of the state, symbol-blocks, order, balancer, settings and order-type routes, as
// the route table registers them.
#pragma once

#include "app_state.hpp"
#include "http/router.hpp"
#include "net/http_types.hpp"

#include <string_view>

namespace tolvek {

// The handler of one of these route paths; empty for any other path.
RouteHandler state_route_handler(const AppStateHandle& state, std::string_view path);

// GET /ws/state without a valid upgrade (an upgrade never reaches the router): 400 naming the
// header that is missing its token, else 426; plain text.
net::HttpResponse refuse_plain_state_feed_request(const net::ServerRequest& request);

}  // namespace tolvek
