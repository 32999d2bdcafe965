/*
 * Decides whether a request goes on or is answered here; an empty optional means it goes on.
 * access_gate holds the order of the checks, and refusal builds the answer when no pass applies.
 * make_access_gate adapts it to the router, while upgrade_refusal puts cross_origin_refusal in
 * front of it for WebSocket upgrades. Nothing is cached here: password and session are looked up
 * anew whenever a request gets that far.
 */
#include "http/access_gate.hpp"

#include "base/text.hpp"
#include "http/password.hpp"
#include "http/replies.hpp"
#include "http/sessions.hpp"
#include "net/reason_phrases.hpp"

#include <array>

namespace tolvek {

namespace {

// The password pages and what they load (auth-form.js is their shared script) open without a session.
constexpr std::array<std::string_view, 11> kExemptPaths{
    "/login.html", "/setup-password.html", "/auth-form.js", "/api/auth/setup", "/api/auth/login", "/api/auth/status",
    "/api/health", "/api/version",         "/sidebar.js",   "/theme.js",       "/theme.css",
};
constexpr std::string_view kAuthPrefix = "/api/auth/";
constexpr std::string_view kSetupPage = "/setup-password.html";
constexpr std::string_view kLoginPage = "/login.html";

net::HttpResponse refusal(std::string_view path, std::string_view error, std::string_view page) {
    // A script gets the page's address as data, while a 303 makes a browser load the page with GET
    // whatever method it used.
    if (is_api_path(path)) return json_response(401, SortedObject().add("error", error).add("redirect", page).text());
    return net::HttpResponse(303, std::string(net::reason_phrase(303)), net::HttpHeaders{{"location", std::string(page)}},
                             "");
}

}  // namespace

bool is_exempt_path(std::string_view path) {
    // Every route under this prefix is reachable without a session, so a handler there has to make
    // its own checks, as auth_setup does.
    if (path.starts_with(kAuthPrefix)) return true;
    for (std::string_view p : kExemptPaths)
        if (path == p) return true;
    return false;
}

bool is_api_path(std::string_view path) {
    return path.starts_with("/api/") || path == "/ws/state";
}

std::optional<net::HttpResponse> cross_origin_refusal(const net::HttpHeaders& headers) {
    const auto origin = headers.get("origin");
    if (!origin) return std::nullopt;
    const auto refused = [] { return json_error(403, "cross-origin request refused"); };
    std::string_view text = *origin;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return refused();  // "null" and every opaque origin
    // An https origin is another origin than this plain-HTTP server's, whatever its host and port.
    const std::string scheme = to_ascii_lower(text.substr(0, scheme_end));
    if (scheme != "http") return refused();
    std::string_view rest = text.substr(scheme_end + 3);
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    const auto from = split_authority(rest);
    const auto host_header = headers.get("host");
    // A missing Host is handled like one that cannot be split: with nothing to compare, the
    // request is refused.
    const auto to = host_header ? split_authority(*host_header) : std::nullopt;
    if (!from || !to) return refused();
    // The server speaks plain HTTP: a Host without a port means 80.
    const std::uint32_t from_port = from->port.value_or(80);
    if (from->host != to->host || from_port != to->port.value_or(80)) return refused();
    return std::nullopt;
}

std::optional<net::HttpResponse> access_gate(AppState& state, const net::ServerRequest& request) {
    // A foreign page open in a browser on this machine sends from loopback and could get the local
    // pass, so its origin is checked before any pass is given.
    if (request.method != "GET" && request.method != "HEAD") {
        if (auto refused = cross_origin_refusal(request.headers)) return refused;
    }
    const std::string_view path = target_path(request.target);
    if (is_exempt_path(path)) return std::nullopt;
    // Stands before the local pass so that this machine, too, is sent to set-up first.
    // password_is_set answers true when the file's status cannot be read, which leads to login
    // rather than set-up.
    if (!password_is_set()) return refusal(path, "パスワード未設定", kSetupPage);
    if (is_local_request(request)) return std::nullopt;
    if (auto token = read_session_cookie(request.headers); token && session_is_live(state, *token)) return std::nullopt;
    return refusal(path, "未認証", kLoginPage);
}

Middleware make_access_gate(AppStateHandle state) {
    // The coroutine reads `state` through the lambda object and `request` by reference, so both
    // must live until it finishes.
    return [state](const net::ServerRequest& request) -> boost::asio::awaitable<std::optional<net::HttpResponse>> {
        co_return access_gate(*state, request);
    };
}

std::optional<net::HttpResponse> upgrade_refusal(AppState& state, const net::ServerRequest& request) {
    // A WebSocket handshake is normally a GET, for which access_gate skips the origin check.
    if (auto refused = cross_origin_refusal(request.headers)) return refused;
    return access_gate(state, request);
}

}  // namespace tolvek
