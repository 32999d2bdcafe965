// Login sessions and the lockout of clients that guess wrong: the endpoints under /api/auth/
// (login, logout, status, local login) and the session table the access gate checks.
#pragma once

#include "app_state.hpp"
#include "net/http_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kSessionCookieName = "tolvek_session";
inline constexpr std::size_t kSessionTokenLength = 64;
inline constexpr std::uint64_t kSessionLifetimeSecs = 604800;  // 7 days, as the cookie's Max-Age
inline constexpr std::uint32_t kLoginFailureThreshold = 3;
// Live sessions at most: a login past that ends the session issued longest ago.
inline constexpr std::size_t kMaxSessions = 256;
// Failed logins of all clients but this machine together that an hour may hold; the one past it
// locks every such login for an hour.
inline constexpr std::size_t kLoginCeilingFailures = 100;
inline constexpr std::uint64_t kLoginCeilingSecs = 3600;

// The key failed logins are counted under: the IPv4 address (also of an IPv4-mapped IPv6 peer),
// or the /64 prefix of an IPv6 address ("2001:db8:1:2::/64"), since one device or network holds a
// whole /64 and could otherwise take a fresh address for every guess. Text that is no address is
// its own key.
std::string login_client_key(std::string_view peer_address);

// 64 characters from A-Z, a-z and 0-9.
std::string generate_session_token();

// 300 s for lock levels 0 and 1, then 300 * 2^(level - 1) (no cap; saturates at the type's end).
std::uint64_t lock_duration_secs(std::uint32_t level);

// The monotonic clock of the lockout. Tests freeze and move it; nothing else changes it.
namespace login_clock {
std::chrono::steady_clock::time_point now() noexcept;
void set(std::chrono::steady_clock::time_point at) noexcept;
void advance(std::chrono::steady_clock::duration by) noexcept;
void clear() noexcept;
}  // namespace login_clock

// The session table: a token issued at now_ms() lives for kSessionLifetimeSecs; past kMaxSessions
// the one issued longest ago ends.
void add_session(AppState& state, std::string token);
// Whether the token is a live session; an expired one is removed on the way.
bool session_is_live(AppState& state, std::string_view token);
void remove_session(AppState& state, std::string_view token);

// POST /api/auth/login. The lock checks (the client's and, for every peer but this machine, the
// ceiling over all of them) and the count of the attempt as a failure are one step: concurrent
// guesses cannot pass the lock check together, since each one is counted before its password is
// looked at. The password is then verified on the password-check workers (verify_login), and a
// right one takes its count back and clears the client's entry.
boost::asio::awaitable<net::HttpResponse> auth_login(AppStateHandle state, net::ServerRequest request);
// POST /api/auth/logout: ends the presented session if any; always 200 with the clearing cookie.
net::HttpResponse auth_logout(AppState& state, const net::ServerRequest& request);
// GET /api/auth/status: {"authenticated","password_set"}; the local pass plays no part.
net::HttpResponse auth_status(AppState& state, const net::ServerRequest& request);
// POST /api/auth/local-login: a session without a password for a local request, else 403.
net::HttpResponse local_login(AppState& state, const net::ServerRequest& request);

// The token of the first `tolvek_session=` piece of the first Cookie header; none without one,
// or when that header holds a byte other than tab, blank and visible ASCII.
std::optional<std::string> read_session_cookie(const net::HttpHeaders& headers);

}  // namespace tolvek
