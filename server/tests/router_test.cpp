/*
 * Tests the path of a request through the router: middleware first, then the registered routes,
 * then the fallback, with bodiless refusals under /api/ turned into JSON on the way out. The
 * RouteTable tests build the real router from the table of rows and pin its order, handlers and
 * answers. The Router tests register small handlers on an empty router, so that matching and
 * ordering can be seen in isolation, and the last ones check the reply helpers directly.
 * Registration order is part of the behaviour, because it decides which route wins and how the
 * Allow header reads.
 */
#include "http/router.hpp"

#include "http/replies.hpp"
#include "http/routes.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using server_test::dispatch;
using server_test::header;
using server_test::request;
using tolvek::net::HttpResponse;

// Calls make_app_state for each router, so a test that needs one router for several requests keeps
// it in a local variable.
tolvek::Router table_router() {
    return tolvek::build_router(tolvek::make_app_state());
}

TEST(RouteTable, FiftyEightRowsInOrderEachOnce) {
    const auto rows = tolvek::route_rows();
    // The positions below are fixed, so a row inserted in the middle shifts them: update the
    // count, the indexes after the new row and the total of registered routes together.
    ASSERT_EQ(rows.size(), 58u);
    EXPECT_EQ(rows.front().path, "/api/auth/setup");
    EXPECT_EQ(rows[14].path, "/api/config/settings");
    // A row's methods are one comma-separated text without blanks, in the order in which they are
    // registered.
    EXPECT_EQ(rows[14].methods, "GET,PUT");
    EXPECT_EQ(rows[29].path, "/api/accounts/{exchange}");
    EXPECT_EQ(rows[30].path, "/api/version");
    EXPECT_EQ(rows[56].path, "/api/restart");
    EXPECT_EQ(rows.back().path, "/ws/state");
    // Uniqueness is judged on methods and path together, so the same path in two rows with
    // different method lists would pass this check.
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& row : rows) EXPECT_TRUE(seen.insert({row.methods, row.path}).second) << row.path;
    // 58 rows, two of them with two methods.
    EXPECT_EQ(table_router().routes().size(), 60u);
}

// Each row carries its own handler, and the router registers every method of every row in the
// table's order: two rows wired to one handler, or a row left out, show here.
TEST(RouteTable, EveryRowHasAHandlerOfItsOwnAndIsRegisteredInOrder) {
    // A second insert of the same handler reports false, which is how two rows wired to one
    // handler are found.
    std::set<tolvek::RouteHandlerMaker> handlers;
    for (const auto& row : tolvek::route_rows()) {
        EXPECT_NE(row.handler, nullptr) << row.path;
        EXPECT_TRUE(handlers.insert(row.handler).second) << row.path << " shares its handler";
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& row : tolvek::route_rows()) {
        std::string_view methods = row.methods;
        // Splits the list from the front: "GET,PUT" gives GET and leaves "PUT". With no comma
        // left, substr takes the whole rest and the view is emptied, which ends the loop.
        while (!methods.empty()) {
            const auto comma = methods.find(',');
            expected.emplace_back(std::string(methods.substr(0, comma)), std::string(row.path));
            methods = comma == std::string_view::npos ? std::string_view() : methods.substr(comma + 1);
        }
    }
    const auto router = table_router();
    // Stops the test on a difference in length, since the loop below indexes both lists by the
    // same number.
    ASSERT_EQ(router.routes().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(router.routes()[i].method, expected[i].first) << i;
        EXPECT_EQ(router.routes()[i].pattern, expected[i].second) << i;
        // A registered handler converts to true only if it holds something to call.
        EXPECT_TRUE(static_cast<bool>(router.routes()[i].handler)) << expected[i].second;
    }
}

// A path that takes GET and another method hands each to its own handler.
TEST(RouteTable, GetAndPutOfOnePathReachTheirOwnHandlers) {
    const auto router = table_router();
    const HttpResponse get = dispatch(router, request("GET", "/api/config/order-settings"));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(header(get, "content-type"), "application/json");
    // An array does not fit the settings record, so the PUT is refused with 422, an answer that
    // cannot be mistaken for the GET handler's 200.
    const HttpResponse put =
        dispatch(router, request("PUT", "/api/config/order-settings", "[1]", {{"content-type", "application/json"}}));
    EXPECT_EQ(put.status, 422);
    EXPECT_NE(put.body, get.body);
}

TEST(RouteTable, TheLiveFundingHistoryRouteIsWired) {
    // Without its two symbols the query is refused before any venue is asked.
    const HttpResponse r = dispatch(table_router(), request("GET", "/api/fr-history?symbol_b=_"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `symbol_a`");
}

TEST(RouteTable, KnownPathWithOtherMethodIs405WithAllow) {
    const auto router = table_router();
    struct Case {
        const char* method;
        const char* target;
        const char* allow;
    };
    // The expected Allow value lists the methods registered for the path. "/api/tabs/3" shows that
    // a path fitting only through its parameter gets a 405 as well, not a 404.
    for (const Case& c : {Case{"PUT", "/api/state", "GET"}, Case{"GET", "/api/tabs", "POST"},
                          Case{"PUT", "/api/accounts", "GET,POST"}, Case{"DELETE", "/api/config/settings", "GET,PUT"},
                          Case{"GET", "/api/tabs/3", "DELETE"}, Case{"GET", "/api/restart", "POST"}}) {
        const HttpResponse r = dispatch(router, request(c.method, c.target));
        EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
        EXPECT_EQ(header(r, "allow"), c.allow) << c.target;
        // Under /api/ a refusal is always something a client can read.
        EXPECT_EQ(r.body, R"({"error":"method not allowed"})") << c.target;
        EXPECT_EQ(header(r, "content-type"), "application/json") << c.target;
    }
}

TEST(RouteTable, UnmatchedPathsFallToTheWebFilesButUnderApiAreAJson404) {
    const auto router = table_router();
    // The API prefix is "/api/" in exact case and with its closing slash. "/apix", "/API/STATE"
    // and a bare "/api" therefore lie outside it and get the plain text answer.
    for (const char* target : {"/Manual.html", "/API/STATE", "/apix", "/api"}) {
        const HttpResponse r = dispatch(router, request("GET", target));
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "Not Found");
        EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
    }
    // A trailing or doubled slash makes a different path, with no redirect or clean-up.
    // "/api/manual.html" shows that the web files are not consulted under the prefix, although the
    // page exists at the root.
    for (const char* method : {"GET", "POST", "DELETE"})
        for (const char* target : {"/api/state/", "/api/nothing", "/api//state", "/api/manual.html?x=1"}) {
            const HttpResponse r = dispatch(router, request(method, target));
            EXPECT_EQ(r.status, 404) << method << " " << target;
            EXPECT_EQ(r.body, R"({"error":"not found"})") << method << " " << target;
            EXPECT_EQ(header(r, "content-type"), "application/json") << method << " " << target;
        }
    // For web files the extra leading slashes and the query string are ignored, and HEAD is served
    // like GET.
    for (const char* method : {"GET", "HEAD"}) {
        const HttpResponse r = dispatch(router, request(method, "///manual.html?x=1"));
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(header(r, "content-type"), "text/html");
    }
    // The file exists, so another method is refused with 405 and not with 404.
    for (const char* method : {"POST", "DELETE"})
        EXPECT_EQ(dispatch(router, request(method, "/manual.html")).status, 405);
}

TEST(RouteTable, TabIdThatIsNotANumberIsRefusedBeforeTheHandler) {
    const auto router = table_router();
    // The last target is 2^64, one more than a 64-bit unsigned integer can hold; overflow is
    // refused like any other text that is no id.
    for (const char* target : {"/api/tabs/abc", "/api/tabs/-1", "/api/tabs/1.5", "/api/tabs/18446744073709551616"}) {
        const HttpResponse r = dispatch(router, request("DELETE", target));
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
        EXPECT_NE(r.body.find("u64"), std::string::npos) << r.body;
    }
    // The largest id is a number: the handler answers (no tab has it).
    const HttpResponse top =
        dispatch(router, request("POST", "/api/tabs/18446744073709551615/order", R"({"direction":"a_long_b_short"})",
                                 {{"content-type", "application/json"}}));
    // This 404 is the handler's own: its text is "tab not found", where an unmatched path would
    // give "not found".
    EXPECT_EQ(top.status, 404);
    EXPECT_EQ(top.body, R"({"error":"tab not found"})");

    // The answer quotes at most 64 bytes of the request, its control characters escaped.
    const HttpResponse long_id = dispatch(router, request("DELETE", "/api/tabs/" + std::string(200, 'z')));
    // Of the 200 letters exactly 64 come back, with no mark for the cut.
    EXPECT_EQ(long_id.body, "Invalid URL: Cannot parse `" + std::string(64, 'z') + "` to a `u64`");
    // The id decodes to a carriage return, a line feed and an escape character between the
    // letters. The doubled backslashes in the expected text are C++ escapes for single ones, so
    // the client sees them spelled out.
    const HttpResponse controls = dispatch(router, request("DELETE", "/api/tabs/a%0D%0Ab%1B"));
    EXPECT_EQ(controls.body, "Invalid URL: Cannot parse `a\\r\\nb\\u{1b}` to a `u64`");
}

TEST(RouteTable, VersionAnswersTheDisplayVersion) {
    const HttpResponse r = dispatch(table_router(), request("GET", "/api/version?x=1"));
    EXPECT_EQ(r.status, 200);
    // The full text is compared, so this line has to follow each change of the display version.
    // The x in the raw string's delimiter is needed because the text itself contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    EXPECT_EQ(r.body, R"x({"version":"0.10.97 (06/06 11:53)"})x");
    EXPECT_EQ(header(r, "content-type"), "application/json");
}

TEST(Router, ParametersAreDecodedAndHandedOver) {
    tolvek::Router router;
    // Filled by the handler through a reference capture, so it has to outlive the dispatch calls.
    std::string seen;
    router.route("GET", "/t/{tab_id}/x/{exchange}",
                 [&](tolvek::RouteRequest r) -> boost::asio::awaitable<HttpResponse> {
                     // The names must be spelled as in the pattern's braces, because the results
                     // are dereferenced without a check.
                     seen = std::to_string(*r.params.u64("tab_id")) + "|" + std::string(*r.params.text("exchange"));
                     co_return tolvek::text_response(200, "ok");
                 });
    // %20 inside a segment is decoded before the handler sees it, so the value has a real blank.
    EXPECT_EQ(dispatch(router, request("GET", "/t/42/x/bybit%20main")).status, 200);
    EXPECT_EQ(seen, "42|bybit main");
    // A parameter matches one non-empty segment only.
    EXPECT_EQ(dispatch(router, request("GET", "/t/42/x/")).status, 404);
    EXPECT_EQ(dispatch(router, request("GET", "/t/42/x/a/b")).status, 404);
}

// A path that fits exact patterns and patterns with parameters alike: the first route registered
// for the method answers, and a 405 lists every fitting route's method in registration order.
TEST(Router, ExactAndParameterPatternsCompeteInRegistrationOrder) {
    tolvek::Router router;
    const auto answer = [](std::string name) {
        // A coroutine lambda reads its captures through the closure object, not from its own
        // frame. The closure must therefore live until the coroutine ends; here the router keeps
        // it, and the router outlives each dispatch.
        return [name](tolvek::RouteRequest r) -> boost::asio::awaitable<HttpResponse> {
            // Routes without a parameter named x yield nothing here, so the body tells both which
            // route answered and what it captured.
            const auto x = r.params.text("x");
            co_return tolvek::text_response(200, name + (x ? "=" + std::string(*x) : ""));
        };
    };
    // These lines must stay in this order: the expectations below depend on the parameter GET
    // coming before the exact GET.
    router.route("GET", "/a/{x}", answer("get-param"));
    router.route("POST", "/a/b", answer("post-exact"));
    router.route("PUT", "/a/{x}", answer("put-param"));
    router.route("GET", "/a/b", answer("get-exact"));
    router.route("PATCH", "/a/b", answer("patch-exact"));
    router.route("DELETE", "/{x}/b", answer("delete-param"));
    router.route("GET", "/a/b/{x}", answer("deeper"));
    struct Case {
        const char* method;
        const char* target;
        int status;
        // Holds the expected Allow header in the 405 rows and the expected body in the others.
        const char* body_or_allow;
    };
    // For HEAD on /a/b the fitting routes in order are GET, POST, PUT, GET, PATCH and DELETE, and
    // the repeated GET is listed once. It also shows that HEAD does not fall back to a GET route.
    // "/a//b" is a 404 because an empty segment fills no parameter.
    const Case cases[] = {
        {"GET", "/a/b", 200, "get-param=b"},  // registered before the exact GET
        {"POST", "/a/b", 200, "post-exact"},
        {"PUT", "/a/b?q=1", 200, "put-param=b"},
        {"PATCH", "/a/b", 200, "patch-exact"},
        {"DELETE", "/a/b", 200, "delete-param=a"},
        {"HEAD", "/a/b", 405, "GET,POST,PUT,PATCH,DELETE"},
        {"POST", "/a/c", 405, "GET,PUT"},
        {"POST", "/z/b", 405, "DELETE"},
        {"GET", "/a/b/c", 200, "deeper=c"},
        {"GET", "/a/b/", 404, "Not Found"},
        {"GET", "/a", 404, "Not Found"},
        {"GET", "/a//b", 404, "Not Found"},
    };
    for (const Case& c : cases) {
        const HttpResponse r = dispatch(router, request(c.method, c.target));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (c.status == 405)
            EXPECT_EQ(header(r, "allow"), c.body_or_allow) << c.method << " " << c.target;
        else
            EXPECT_EQ(r.body, c.body_or_allow) << c.method << " " << c.target;
    }
}

TEST(Router, MiddlewareStandsBeforeRoutesAndFallback) {
    tolvek::Router router;
    // Counts runs of the route handler and of the fallback together, so that a request stopped
    // earlier leaves it unchanged.
    int handled = 0;
    router.route("GET", "/open", [&](tolvek::RouteRequest) -> boost::asio::awaitable<HttpResponse> {
        ++handled;
        co_return tolvek::text_response(200, "open");
    });
    router.fallback([&](tolvek::RouteRequest) -> boost::asio::awaitable<HttpResponse> {
        ++handled;
        co_return tolvek::text_response(404, "Not Found");
    });
    // An empty optional lets the request go on; a response ends it there, and neither a route nor
    // the fallback runs.
    router.middleware([](const tolvek::net::ServerRequest& r) -> boost::asio::awaitable<std::optional<HttpResponse>> {
        if (r.target.starts_with("/open")) co_return std::nullopt;
        co_return tolvek::json_response(401, R"({"error":"unauthorized"})");
    });
    EXPECT_EQ(dispatch(router, request("GET", "/open")).body, "open");
    // No route has this path, so without the middleware it would reach the fallback and give 404.
    // The 401 shows that the middleware stands in front of the fallback too.
    EXPECT_EQ(dispatch(router, request("GET", "/closed")).status, 401);
    EXPECT_EQ(dispatch(router, request("PUT", "/closed")).status, 401);
    // Of the three requests only /open got through.
    EXPECT_EQ(handled, 1);
}

// Whatever answers a path under /api/ with a bodiless 4xx (a handler, the middleware, the
// router), the client gets {"error": the reason}; bodies a handler wrote, other statuses and
// other paths stay as they were.
TEST(Router, BodilessRefusalsUnderApiGetAJsonError) {
    tolvek::Router router;
    const auto bare = [](int status) {
        return [status](tolvek::RouteRequest) -> boost::asio::awaitable<HttpResponse> {
            co_return tolvek::empty_response(status);
        };
    };
    // The same routes are registered under both prefixes, so a difference between the answers can
    // come only from the path.
    for (const char* prefix : {"/api", "/page"}) {
        router.route("GET", std::string(prefix) + "/gone", bare(404));
        router.route("GET", std::string(prefix) + "/conflict", bare(409));
        router.route("GET", std::string(prefix) + "/empty", bare(204));
        router.route("GET", std::string(prefix) + "/failed", bare(500));
        router.route("GET", std::string(prefix) + "/texted",
                     [](tolvek::RouteRequest) -> boost::asio::awaitable<HttpResponse> {
                         co_return tolvek::text_response(415, "Expected request with `Content-Type: application/json`");
                     });
    }
    router.middleware([](const tolvek::net::ServerRequest& r) -> boost::asio::awaitable<std::optional<HttpResponse>> {
        // The response is built with no headers and an empty body. The test on the target's end
        // includes the query string, so /locked must be requested without one.
        if (r.target.ends_with("/locked")) co_return HttpResponse(403, "Forbidden", {}, "");
        co_return std::nullopt;
    });
    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    // The added text matches the status: 404 gives "not found" and 409 gives "conflict". An empty
    // 204 or 500 is left alone, since only 4xx answers are filled in, and the 415 keeps the body
    // its handler wrote.
    const Case cases[] = {
        {"/api/gone", 404, R"({"error":"not found"})"},
        {"/api/gone?x=1", 404, R"({"error":"not found"})"},
        {"/api/conflict", 409, R"({"error":"conflict"})"},
        {"/api/locked", 403, R"({"error":"forbidden"})"},
        {"/api/empty", 204, ""},
        {"/api/failed", 500, ""},
        {"/api/texted", 415, "Expected request with `Content-Type: application/json`"},
        {"/page/gone", 404, ""},
        {"/page/conflict", 409, ""},
        {"/page/locked", 403, ""},
        {"/page/texted", 415, "Expected request with `Content-Type: application/json`"},
    };
    for (const Case& c : cases) {
        const HttpResponse r = dispatch(router, request("GET", c.target));
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        // Only the answers with a JSON body have their content type checked; the test makes no
        // claim about the header of the bodiless ones.
        if (std::string_view(c.body).starts_with("{")) {
            EXPECT_EQ(header(r, "content-type"), "application/json") << c.target;
        }
    }
}

TEST(Router, ServerRefusalsAreJsonUnderApiAndPlainElsewhere) {
    // The values are status, reason, message and path. The message goes into the body, the reason
    // only into the status line, and the path picks the format.
    const tolvek::net::ServerRefusal api{413, "Payload Too Large", "request body larger than 5 bytes", "/api/tabs"};
    const HttpResponse a = tolvek::server_refusal_answer(api);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.reason, "Payload Too Large");
    EXPECT_EQ(a.body, R"({"error":"request body larger than 5 bytes"})");
    EXPECT_EQ(header(a, "content-type"), "application/json");
    // An empty path is treated as outside the API. The plain form ends with a newline, which the
    // JSON form does not have.
    for (const char* path : {"/manual.html", "", "/apix"}) {
        const tolvek::net::ServerRefusal other{400, "Bad Request", "malformed request: invalid method", path};
        const HttpResponse p = tolvek::server_refusal_answer(other);
        EXPECT_EQ(p.status, 400) << path;
        EXPECT_EQ(p.body, "malformed request: invalid method\n") << path;
        EXPECT_EQ(header(p, "content-type"), "text/plain; charset=utf-8") << path;
    }
}

TEST(Replies, SortedObjectWritesKeysInByteOrder) {
    tolvek::SortedObject o;
    // In byte order capitals come before the underscore and the underscore before small letters,
    // hence Alpha, _, alpha. The integer is written as 3, while a whole double keeps its fraction,
    // as in 1.0.
    o.add("zeta", true).add("Alpha", "a\"b").add("alpha", std::uint64_t{3}).add("beta", 0.5).add("_", 1.0);
    // Adding a key again replaces its value: 0.5 gives way to 2.0, and beta appears once.
    o.add("beta", 2.0);
    EXPECT_EQ(o.text(), R"({"Alpha":"a\"b","_":1.0,"alpha":3,"beta":2.0,"zeta":true})");
}

}  // namespace
