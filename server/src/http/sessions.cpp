/*
 * Signs browsers in and out and slows down password guessing. auth_login() first counts an attempt
 * as failed, then has the password checked with no lock held, and afterwards takes the count back
 * if it was right; it and local_login() end in open_session(), which stores a new token and sends
 * it as a cookie. Sessions, attempts per client and the common ceiling live in AppState, each
 * behind its own lock, and where two are needed login_attempts is taken before login_ceiling.
 * Session ages use now_ms(), while the login limits use login_clock, which can be frozen and moved
 * by hand.
 */
#include "http/sessions.hpp"

#include "base/clock.hpp"
#include "base/leak_capture.hpp"
#include "base/log.hpp"
#include "http/password.hpp"
#include "http/peer.hpp"
#include "http/replies.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <limits>

namespace tolvek {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_clock_frozen{false};
std::atomic<Clock::rep> g_clock_at{0};

constexpr std::string_view kTarget = "tolvek_server::auth";
constexpr std::uint64_t kBaseLockSecs = 300;
constexpr std::uint64_t kLoginAttemptIdleSecs = 86400;
// Max-Age is 7 days in seconds (7 * 86400). The braces are filled with the token by
// open_session().
constexpr std::string_view kLoginCookie = "tolvek_session={}; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800";
// Has the same name and path as the login cookie, since a browser replaces a cookie only when
// these agree; Max-Age=0 makes it drop the cookie.
constexpr std::string_view kClearingCookie = "tolvek_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

// Rounds down, so 299.9 seconds count as 299 and a lock does not end early. A time in the future
// gives 0 rather than a huge unsigned number.
std::uint64_t whole_seconds_since(Clock::time_point then) {
    const auto elapsed = login_clock::now() - then;
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// The first comparison keeps the unsigned subtraction from wrapping when the clock reads earlier
// than the issue time; such a session counts as not expired.
bool expired(std::uint64_t issued_ms, std::uint64_t now) {
    return now > issued_ms && now - issued_ms >= kSessionLifetimeSecs * 1000;
}

net::HttpResponse locked_answer(std::uint64_t remaining) {
    return json_response(
        429, SortedObject()
                 .add("error", fmt::format("ログイン試行回数が上限に達しました。{}分{}秒後に再試行してください",
                                           remaining / 60, remaining % 60))
                 .add("locked", true)
                 .add("retry_after", remaining)
                 .text());
}

net::HttpResponse with_cookie(net::HttpResponse response, std::string cookie) {
    response.headers.add("set-cookie", std::move(cookie));
    return response;
}

// A new session's token in the table and the answer that hands it to the browser.
net::HttpResponse open_session(AppState& state, SortedObject body) {
    std::string token = generate_session_token();
    // Formatted before the next line moves the token into the table.
    std::string cookie = fmt::format(fmt::runtime(kLoginCookie), token);
    add_session(state, std::move(token));
    return with_cookie(json_response(200, body.add("ok", true).text()), std::move(cookie));
}

}  // namespace

namespace login_clock {
Clock::time_point now() noexcept {
    if (g_clock_frozen.load()) return Clock::time_point(Clock::duration(g_clock_at.load()));
    return Clock::now();
}
void set(Clock::time_point at) noexcept {
    // The time is stored before the flag, so a reader that finds the clock frozen also finds the
    // time it was set to.
    g_clock_at.store(at.time_since_epoch().count());
    g_clock_frozen.store(true);
}
void advance(Clock::duration by) noexcept {
    // Shows only while the clock is frozen; now() ignores this value otherwise.
    g_clock_at.fetch_add(by.count());
}
void clear() noexcept {
    g_clock_frozen.store(false);
}
}  // namespace login_clock

std::string generate_session_token() {
    return random_alphanumeric(kSessionTokenLength);
}

// Doubles with each level: 300 seconds for level 0 or 1, 600 for 2, 1200 for 3. The shift is
// tested first because shifting a 64-bit value by 64 or more is undefined, then the product; from
// level 57 on, 300 << 56 would not fit and the largest value is returned.
std::uint64_t lock_duration_secs(std::uint32_t level) {
    if (level <= 1) return kBaseLockSecs;
    const std::uint32_t shift = level - 1;
    if (shift >= 64 || kBaseLockSecs > (std::numeric_limits<std::uint64_t>::max() >> shift))
        return std::numeric_limits<std::uint64_t>::max();
    return kBaseLockSecs << shift;
}

void add_session(AppState& state, std::string token) {
    leak_capture::secret(leak_capture::kSession, token);
    const std::uint64_t now = now_ms();
    // Held to the end, so that clearing out, making room and inserting are one step and two logins
    // cannot both take the last place.
    auto sessions = state.sessions.lock();
    // Sessions past their lifetime that were never presented again go here, so the table holds
    // at most the sessions of the last 7 days.
    std::erase_if(*sessions, [&](const auto& entry) { return expired(entry.second, now); });
    // And at most kMaxSessions of them: a local login needs no password, so a loop of them would
    // otherwise fill memory. The oldest ends (the first of equals, by token, so the pick is fixed).
    while (sessions->size() >= kMaxSessions) {
        auto oldest = sessions->begin();
        for (auto it = sessions->begin(); it != sessions->end(); ++it)
            if (it->second < oldest->second || (it->second == oldest->second && it->first < oldest->first)) oldest = it;
        sessions->erase(oldest);
    }
    // The loop above left at least one place free, so the table ends at kMaxSessions at most.
    sessions->insert_or_assign(std::move(token), now);
}

bool session_is_live(AppState& state, std::string_view token) {
    if (token.empty()) return false;
    const std::uint64_t now = now_ms();
    auto sessions = state.sessions.lock();
    const auto it = sessions->find(std::string(token));
    if (it == sessions->end()) return false;
    // A hit does not renew the time: the lifetime runs from the login, not from the last use.
    if (!expired(it->second, now)) return true;
    sessions->erase(it);
    return false;
}

void remove_session(AppState& state, std::string_view token) {
    state.sessions.lock()->erase(std::string(token));
}

// Gives one client one key, however its address is written. An IPv4 address mapped into IPv6
// becomes plain IPv4, and text that is no address is its own key, so such a peer is still counted.
std::string login_client_key(std::string_view peer_address) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(peer_address), ec);
    if (ec) return std::string(peer_address);
    if (addr.is_v6()) {
        auto v6 = addr.to_v6();
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
        auto bytes = v6.to_bytes();
        // Only the first 8 of the 16 bytes are kept, because one host can usually choose freely
        // among the addresses of its /64 and would otherwise get a new count with each.
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return boost::asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return addr.to_v4().to_string();
}

boost::asio::awaitable<net::HttpResponse> auth_login(AppStateHandle state, net::ServerRequest request) {
    auto body = read_password_body(request);
    if (!body) co_return std::move(body.error());
    // Taken first, so that a login refused for want of a place is not counted.
    auto ticket = PasswordCheckTicket::take();
    if (!ticket) co_return json_error(503, kPasswordChecksBusy);
    const std::string key = login_client_key(request.peer_address);
    // The owner at this machine is never locked out by what others tried.
    const bool counted_together = !is_local_peer(request.peer_address);
    Clock::time_point counted_at;
    std::string wrong_text;
    {
        // One step per login: the lock checks and the count of the attempt happen together, so a
        // burst of guesses is judged one after another although their passwords are checked later.
        auto attempts = state->login_attempts.lock();
        // Read under the lock, so times enter `failures` in order and the loop below can stop at
        // the first one recent enough.
        const auto now = login_clock::now();
        if (counted_together) {
            auto ceiling = state->login_ceiling.lock();
            if (ceiling->locked_since) {
                const std::uint64_t elapsed = whole_seconds_since(*ceiling->locked_since);
                if (elapsed < kLoginCeilingSecs) co_return locked_answer(kLoginCeilingSecs - elapsed);
                // No timer lifts the ceiling's lock; the first login after its time does.
                ceiling->locked_since.reset();
            }
            while (!ceiling->failures.empty() && whole_seconds_since(ceiling->failures.front()) >= kLoginCeilingSecs)
                ceiling->failures.pop_front();
            // Attempts still being checked count here too, so a burst cannot pass it together.
            if (ceiling->failures.size() > kLoginCeilingFailures) co_return locked_answer(kLoginCeilingSecs);
        }
        // Returns before anything is counted, so tries made during a lock do not lengthen it.
        if (auto it = attempts->find(key); it != attempts->end() && it->second.count >= kLoginFailureThreshold) {
            const std::uint64_t lock = lock_duration_secs(it->second.lock_level);
            const std::uint64_t elapsed = whole_seconds_since(it->second.last_attempt);
            if (elapsed < lock) co_return locked_answer(lock - elapsed);
        }
        // Comes after the lock checks and before the count: a locked client gets 429 even without
        // a password, and a request without one costs no attempt.
        if (!body->password) co_return json_error(400, "パスワードが必要です");
        // Failed logins of clients quiet for a day, and past any lock they earned, are forgotten, so
        // the table does not grow with every address that ever tried.
        std::erase_if(*attempts, [&](const auto& entry) {
            // At level 1 the lock is 300 seconds, so the day decides; at level 10 it is 153600
            // seconds, longer than a day, and the entry stays that long to keep its level.
            const std::uint64_t idle = whole_seconds_since(entry.second.last_attempt);
            return idle >= std::max<std::uint64_t>(lock_duration_secs(entry.second.lock_level), kLoginAttemptIdleSecs);
        });
        auto [it, fresh] = attempts->try_emplace(key, LoginAttempt{now, 0, 0});
        LoginAttempt& a = it->second;
        // Once a lock has run out the count starts again but the level stays, so the next lock
        // lasts twice as long as the last.
        if (a.count >= kLoginFailureThreshold &&
            whole_seconds_since(a.last_attempt) >= lock_duration_secs(a.lock_level))
            a.count = 0;
        // Counted as a failure before the password is known; a right one erases the entry further
        // down. The text for a wrong password is also made now, while the count belongs to this
        // attempt.
        ++a.count;
        a.last_attempt = now;
        if (a.count >= kLoginFailureThreshold) {
            ++a.lock_level;
            wrong_text = fmt::format("パスワードが違います。ログインが{}分間ロックされました",
                                     lock_duration_secs(a.lock_level) / 60);
        } else {
            wrong_text = fmt::format("パスワードが違います（残り{}回）", kLoginFailureThreshold - a.count);
        }
        counted_at = now;
        if (counted_together) state->login_ceiling.lock()->failures.push_back(now);
    }
    // Both locks are released by here, so other logins can be judged while this coroutine waits.
    auto check = verify_login(std::move(*ticket), std::move(*body->password));
    const bool right = co_await std::move(check);
    bool ceiling_reached = false;
    {
        auto attempts = state->login_attempts.lock();
        if (right) attempts->erase(key);
        if (counted_together) {
            auto ceiling = state->login_ceiling.lock();
            // The entry is found by the time noted earlier; equal times are interchangeable. It
            // may be gone if the ceiling was reached meanwhile, and then nothing is erased.
            // std::next(at).base() is the forward iterator to the element `at` refers to.
            if (right) {
                // The right password takes its count back.
                if (auto at = std::find(ceiling->failures.rbegin(), ceiling->failures.rend(), counted_at);
                    at != ceiling->failures.rend())
                    ceiling->failures.erase(std::next(at).base());
            } else if (!ceiling->locked_since && ceiling->failures.size() > kLoginCeilingFailures) {
                ceiling->locked_since = login_clock::now();
                // Emptied so that counting starts from zero when the lock ends.
                ceiling->failures.clear();
                ceiling_reached = true;
            }
        }
    }
    if (ceiling_reached)
        log::warn(kTarget,
                  "more than {} failed logins from the network within an hour: logins from other devices are refused "
                  "for an hour",
                  kLoginCeilingFailures);
    if (!right) co_return json_error(401, wrong_text);
    co_return open_session(*state, SortedObject());
}

net::HttpResponse auth_logout(AppState& state, const net::ServerRequest& request) {
    // Without a session cookie the answer is the same, so logging out twice does no harm.
    if (auto token = read_session_cookie(request.headers)) remove_session(state, *token);
    return with_cookie(json_response(200, SortedObject().add("ok", true).text()), std::string(kClearingCookie));
}

net::HttpResponse auth_status(AppState& state, const net::ServerRequest& request) {
    const auto token = read_session_cookie(request.headers);
    const bool authenticated = token && session_is_live(state, *token);
    return json_response(
        200, SortedObject().add("authenticated", authenticated).add("password_set", password_is_set()).text());
}

// Opens a session without a password, so is_local_request() is the only condition here.
net::HttpResponse local_login(AppState& state, const net::ServerRequest& request) {
    if (!is_local_request(request)) return json_error(403, "ローカルネットワーク接続のみ利用可能");
    return open_session(state, SortedObject().add("local", true));
}

std::optional<std::string> read_session_cookie(const net::HttpHeaders& headers) {
    const auto value = headers.get("cookie");
    if (!value) return std::nullopt;
    for (char c : *value) {
        // Char may be signed, in which case bytes above 0x7F would compare as negative. One byte
        // outside tab and printable ASCII makes the whole header count as having no session.
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
    }
    std::string_view rest = *value;
    constexpr std::string_view kPrefix = "tolvek_session=";
    // The first cookie with the name wins: "a=1; tolvek_session=abc" gives "a=1", then, trimmed,
    // the piece that yields "abc". An empty value is returned as such, and session_is_live() turns
    // it down.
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

}  // namespace tolvek
