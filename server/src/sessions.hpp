// Login sessions and the lockout of clients that guess wrong: the endpoints under /api/auth/
// (login, logout, status, local login) and the session table the access gate checks.
#pragma once

#include "app_state.hpp"
#include "net/http_server.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::size_t kSessionTokenLength = 64;
inline constexpr std::uint64_t kSessionLifetimeSecs = 604800;  // 7 days, as the cookie's Max-Age
inline constexpr std::uint32_t kLoginFailureThreshold = 3;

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

// The session table: a token issued at now_ms() lives for kSessionLifetimeSecs.
void add_session(AppState& state, std::string token);
// Whether the token is a live session; an expired one is removed on the way.
bool session_is_live(AppState& state, std::string_view token);
void remove_session(AppState& state, std::string_view token);

// POST /api/auth/login. The check against the lock, the password and the count of a failure run
// as one step per client (the peer's address), so that concurrent guesses cannot pass the lock
// check together; the password file is read before that step.
net::HttpResponse auth_login(AppState& state, const net::ServerRequest& request);
// POST /api/auth/logout: ends the presented session if any; always 200 with the clearing cookie.
net::HttpResponse auth_logout(AppState& state, const net::ServerRequest& request);
// GET /api/auth/status: {"authenticated","password_set"}; the local pass plays no part.
net::HttpResponse auth_status(AppState& state, const net::ServerRequest& request);
// POST /api/auth/local-login: a session without a password for a local request, else 403.
net::HttpResponse local_login(AppState& state, const net::ServerRequest& request);

}  // namespace tolvek
