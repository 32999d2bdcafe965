/*
 * Decides whether a request may go on: an empty optional lets it pass, and a filled one is the
 * refusal to send. Requests other than GET and HEAD must first come from the server's own origin;
 * then exempt paths pass, a missing password leads to the setup page, and local requests or live
 * sessions are let in. Upgrades take the origin check whatever their method and then the same
 * path. The order of these steps carries meaning, and the session lookup is the only step that
 * uses the application state.
 */
#include "access_gate.hpp"

#include "base/helpers.hpp"
#include "base/text.hpp"
#include "password.hpp"
#include "replies.hpp"
#include "sessions.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>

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

// An authority as a Host header or an origin carries it: the host (brackets of an IPv6 literal
// kept, case folded) and the port when one is written.
struct Authority {
    std::string host;
    std::optional<std::uint32_t> port;
};

// Splits at the closing bracket or at the last colon: "[::1]:8080" gives host "[::1]" and port
// 8080, and "PC" gives "pc" without a port. Malformed text gives an empty result, which callers
// treat as no match.
std::optional<Authority> split_authority(std::string_view text) {
    Authority out;
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(0, close + 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A colon left in the host means an IPv6 address without brackets, such as "::1", where
        // host and port cannot be told apart.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (!port.empty()) {
        // Digits are checked before parsing, so signs and spaces are refused. The range check then
        // turns away a number such as 70000.
        for (char c : port)
            if (!is_ascii_digit(c)) return std::nullopt;
        out.port = parse_u32_decimal(port);
        if (!out.port || *out.port > 65535) return std::nullopt;
    } else if (text.size() != host.size()) {
        return std::nullopt;  // "host:" with nothing after the colon
    }
    out.host = to_ascii_lower(host);
    return out;
}

// IPv6 counts only in brackets, as a Host header writes it; a bare "::1" goes to the IPv4 parser
// and fails. Only the error code matters, and the parsed address is dropped.
bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        return !ec;
    }
    boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec;
}

// Looked up once and kept for the life of the process. A failed lookup is kept too, as an empty
// string, which host_is_own_name takes as having no name to compare.
const std::string& machine_name() {
    static const std::string name = [] {
        boost::system::error_code ec;
        std::string n = boost::asio::ip::host_name(ec);
        return ec ? std::string() : to_ascii_lower(n);
    }();
    return name;
}

// API callers get a 401 whose JSON names the page to open, since a script would follow a redirect
// and receive HTML. Other paths get a 303, which makes the browser fetch the page with GET
// whatever the first method was.
net::HttpResponse refusal(std::string_view path, std::string_view error, std::string_view page) {
    if (is_api_path(path)) return json_response(401, SortedObject().add("error", error).add("redirect", page).text());
    return net::HttpResponse(303, std::string(reason_phrase(303)), net::HttpHeaders{{"location", std::string(page)}},
                             "");
}

}  // namespace

// Anything under the auth prefix passes; other paths must match in full, so "/login.html/x" is not
// exempt.
bool is_exempt_path(std::string_view path) {
    if (path.starts_with(kAuthPrefix)) return true;
    for (std::string_view p : kExemptPaths)
        if (path == p) return true;
    return false;
}

bool is_api_path(std::string_view path) {
    return path.starts_with("/api/") || path == "/ws/state";
}

bool is_local_peer(std::string_view address) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(address), ec);
    if (ec) return false;
    if (addr.is_v6()) {
        const auto v6 = addr.to_v6();
        if (v6.is_loopback()) return true;
        if (!v6.is_v4_mapped()) return false;
        addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    }
    return addr.to_v4().is_loopback();
}

bool host_is_own_name(const net::HttpHeaders& headers) {
    const auto value = headers.get("host");
    if (!value) return true;
    const auto authority = split_authority(*value);
    if (!authority) return false;
    const std::string& host = authority->host;
    if (host == "localhost" || is_ip_literal(host)) return true;
    const std::string& own = machine_name();
    return !own.empty() && (host == own || host == own + ".local");
}

bool is_local_request(const net::ServerRequest& request) {
    return is_local_peer(request.peer_address) && host_is_own_name(request.headers);
}

std::optional<std::string> read_session_cookie(const net::HttpHeaders& headers) {
    const auto value = headers.get("cookie");
    if (!value) return std::nullopt;
    // One byte outside printable ASCII and tab voids the whole header, not just the cookie it sits
    // in.
    for (char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
    }
    std::string_view rest = *value;
    constexpr std::string_view kPrefix = "tolvek_session=";
    // For "a=1; tolvek_session=xyz" the first round skips "a=1" and the second trims the space and
    // returns "xyz". The first match wins, and an empty value comes back as an empty string rather
    // than as no cookie.
    for (;;) {
        const auto semi = rest.find(';');
        std::string_view piece = rest.substr(0, semi);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (piece.starts_with(kPrefix)) return std::string(piece.substr(kPrefix.size()));
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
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
    const auto to = host_header ? split_authority(*host_header) : std::nullopt;
    if (!from || !to) return refused();
    // The server speaks plain HTTP: a Host without a port means 80.
    const std::uint32_t from_port = from->port.value_or(80);
    if (from->host != to->host || from_port != to->port.value_or(80)) return refused();
    return std::nullopt;
}

std::optional<net::HttpResponse> access_gate(AppState& state, const net::ServerRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        if (auto refused = cross_origin_refusal(request.headers)) return refused;
    }
    const std::string_view path = target_path(request.target);
    // Exempt paths must pass before the password test, or the setup page would redirect to itself.
    if (is_exempt_path(path)) return std::nullopt;
    // Comes before the local test, so local requests too are sent to set a password first.
    if (!password_is_set()) return refusal(path, "パスワード未設定", kSetupPage);
    if (is_local_request(request)) return std::nullopt;
    if (auto token = read_session_cookie(request.headers); token && session_is_live(state, *token)) return std::nullopt;
    return refusal(path, "未認証", kLoginPage);
}

Middleware make_access_gate(AppStateHandle state) {
    return [state](const net::ServerRequest& request) -> boost::asio::awaitable<std::optional<net::HttpResponse>> {
        // The coroutine reaches state through the closure, so the middleware object must outlive
        // the awaitables it returns, as must the request.
        co_return access_gate(*state, request);
    };
}

std::optional<net::HttpResponse> upgrade_refusal(AppState& state, const net::ServerRequest& request) {
    // An upgrade arrives as a GET, for which access_gate skips the origin check, so it is made
    // here first.
    if (auto refused = cross_origin_refusal(request.headers)) return refused;
    return access_gate(state, request);
}

}  // namespace tolvek
