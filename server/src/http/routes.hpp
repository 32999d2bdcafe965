// The route table of the server: every API route of the browser UI in registration order, the
// WebSocket feed, and the embedded web files as the fallback.
#pragma once

#include "app_state.hpp"
#include "http/router.hpp"

#include <span>
#include <string_view>

namespace tolvek {

struct RouteRow {
    std::string_view methods;  // "GET", or "GET,PUT" for a path that takes both
    std::string_view path;
};

// The 58 rows in registration order.
std::span<const RouteRow> route_rows();

// Registers every row with its handler (a row whose handler is not built yet answers 501
// {"error":"not implemented"}), the embedded web files as the fallback, and the middleware (the
// access gate) around all of them when one is given.
Router build_router(AppStateHandle state, Middleware gate = nullptr);

}  // namespace tolvek
