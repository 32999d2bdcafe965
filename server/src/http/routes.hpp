// The route table of the server: every API route of the browser UI in registration order, each
// with its handler, the WebSocket feed, and the embedded web files as the fallback.
#pragma once

#include "app_state.hpp"
#include "http/router.hpp"

#include <span>
#include <string_view>

namespace tolvek {

// Builds a route's handler over the application state.
using RouteHandlerMaker = RouteHandler (*)(const AppStateHandle& state);

// One path with its methods and its handler. The constructor takes all three, so that a row
// without a handler does not compile; a path is written once, here, and nowhere else.
struct RouteRow {
    constexpr RouteRow(std::string_view methods_, std::string_view path_, RouteHandlerMaker handler_)
        : methods(methods_), path(path_), handler(handler_) {}

    // "GET", or "GET,PUT" for a path that takes both; one handler serves every method of a row.
    std::string_view methods;
    std::string_view path;
    RouteHandlerMaker handler;
};

// The 58 rows in registration order.
std::span<const RouteRow> route_rows();

// Registers every row with its handler, the embedded web files as the fallback, and the
// middleware (the access gate) around all of them when one is given.
Router build_router(AppStateHandle state, Middleware gate = nullptr);

}  // namespace tolvek
