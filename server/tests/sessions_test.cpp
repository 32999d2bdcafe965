/*
 * Checks password login, local login, logout and the locks after failed logins by handing built
 * requests to the handlers and comparing whole answers. Failures are counted per client key in
 * state->login_attempts, and those from the network also count toward a ceiling shared by all
 * network clients. A successful login adds a token to state->sessions, and the page gate accepts
 * the cookie that carries it. The login clock is set by hand, so remaining lock times are exact to
 * the second, while session age follows a separate test clock.
 */
#include "http/sessions.hpp"

#include "auth_fixture.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <regex>

namespace {

using namespace std::chrono_literals;
using server_test::AuthTest;
using server_test::header;
using tolvek::net::HttpHeaders;
using tolvek::net::HttpResponse;

// Gives each test the password "hunter22" and the same starting time, so time advanced in one test
// does not carry over to the next.
struct LoginTest : AuthTest {
    void SetUp() override {
        set_password("hunter22");
        tolvek::login_clock::set(std::chrono::steady_clock::time_point(1000h));
    }
    // The default peer is an address from the network, so calls that name no peer share one
    // failure count and are subject to the shared ceiling.
    HttpResponse login(const std::string& body, const std::string& peer = "203.0.113.9") {
        return login_request(json_request("POST", "/api/auth/login", body, peer));
    }
    HttpResponse wrong(const std::string& peer = "203.0.113.9") { return login(R"({"password":"nope"})", peer); }
};

// Builds the exact refusal from the seconds left, given as minutes and seconds in the text and as
// plain seconds in retry_after. For 290 the text says 4 and 50, for 3600 it says 60 and 0.
std::string locked_body(std::uint64_t remaining) {
    return R"({"error":"ログイン試行回数が上限に達しました。)" + std::to_string(remaining / 60) + "分" +
           std::to_string(remaining % 60) + R"(秒後に再試行してください","locked":true,"retry_after":)" +
           std::to_string(remaining) + "}";
}

TEST(LockDuration, FiveMinutesThenDoublingWithoutCap) {
    // Levels 0 and 1 both give 300 seconds. From there each level doubles, so level n gives 300
    // shifted left by n - 1: level 3 gives 300 << 2 = 1200.
    EXPECT_EQ(tolvek::lock_duration_secs(0), 300u);
    EXPECT_EQ(tolvek::lock_duration_secs(1), 300u);
    EXPECT_EQ(tolvek::lock_duration_secs(2), 600u);
    EXPECT_EQ(tolvek::lock_duration_secs(3), 1200u);
    EXPECT_EQ(tolvek::lock_duration_secs(10), 300u << 9);
    // The last level that fits: 300 is below 2^9, so 300 << 55 stays below 2^64. One more doubling
    // would overflow, and from level 57 on the result is the largest 64-bit value. The ull suffix
    // matters, as shifting a 32-bit value by 55 is undefined.
    EXPECT_EQ(tolvek::lock_duration_secs(56), 300ull << 55);
    EXPECT_EQ(tolvek::lock_duration_secs(57), UINT64_MAX);
    EXPECT_EQ(tolvek::lock_duration_secs(UINT32_MAX), UINT64_MAX);
}

TEST(SessionToken, SixtyFourCharactersOfTheAlphabetNeverRepeated) {
    std::set<std::string> seen;
    // Indexed by character code. 128 places are enough because the regex assertion stops the test
    // before any character outside ASCII letters and digits is counted.
    std::array<int, 128> counts{};
    for (int i = 0; i < 200; ++i) {
        const std::string t = tolvek::generate_session_token();
        ASSERT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9]{64}"))) << t;
        EXPECT_TRUE(seen.insert(t).second);
        for (char c : t) ++counts[static_cast<unsigned char>(c)];
    }
    // 12,800 draws: every one of the 62 characters turns up, none far above its share (206).
    for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")) {
        // The standard deviation of a count is about 14, so both bounds lie more than seven
        // deviations from 206 and a sound generator practically never fails here.
        EXPECT_GT(counts[static_cast<unsigned char>(c)], 100) << c;
        EXPECT_LT(counts[static_cast<unsigned char>(c)], 330) << c;
    }
}

TEST_F(LoginTest, ThreeWrongPasswordsLockFiveMinutesThenTenAfterExpiry) {
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います（残り2回）"})");
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います（残り1回）"})");
    // The third failure sets the lock but is itself still answered with 401; the 429 answers begin
    // with the next request.
    const HttpResponse third = wrong();
    EXPECT_EQ(third.status, 401);
    EXPECT_EQ(third.body, R"({"error":"パスワードが違います。ログインが5分間ロックされました"})");
    // Locked: right, wrong or without a password, the answer is the same.
    for (const char* body : {R"({"password":"hunter22"})", R"({"password":"nope"})", "{}"}) {
        // The lock is checked before the password is read: "{}" gets 400 from an unlocked client
        // but 429 here.
        const HttpResponse r = login(body);
        EXPECT_EQ(r.status, 429) << body;
        EXPECT_EQ(r.body, locked_body(300)) << body;
        EXPECT_EQ(header(r, "set-cookie"), "<none>");
    }
    tolvek::login_clock::advance(10s);
    // The three refused requests neither extended nor restarted the lock: 300 - 10 = 290.
    EXPECT_EQ(login(R"({"password":"hunter22"})").body, locked_body(290));
    // Another client is not affected.
    EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113.10").status, 200);
    tolvek::login_clock::advance(289s);
    EXPECT_EQ(wrong().body, locked_body(1));
    // 10 + 289 + 1 = 300 seconds, and the lock is over at exactly that moment. The failure count
    // starts anew, with two tries left after this one, but the lock level stays, so the next lock
    // is level 2 and lasts 600 seconds.
    tolvek::login_clock::advance(1s);
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います（残り2回）"})");
    wrong();
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います。ログインが10分間ロックされました"})");
    EXPECT_EQ(wrong().body, locked_body(600));
}

// Waiting out a lock keeps its level, a right password clears it. Without the login in between,
// the second round of three failures would lock for ten minutes instead of five.
TEST_F(LoginTest, ARightPasswordAfterAnExpiredLockClearsTheLevel) {
    for (int i = 0; i < 3; ++i) wrong();
    tolvek::login_clock::advance(300s);
    EXPECT_EQ(login(R"({"password":"hunter22"})").status, 200);
    for (int i = 0; i < 2; ++i) wrong();
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います。ログインが5分間ロックされました"})");
}

TEST_F(LoginTest, APasswordThatIsNotATextIsRefusedAndNotCounted) {
    // A number, null, a missing member, an array and a bare text: all are valid JSON without a
    // password text.
    for (const char* body : {R"({"password":5})", R"({"password":null})", "{}", "[\"hunter22\"]", "\"hunter22\""}) {
        const HttpResponse r = login(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"パスワードが必要です"})");
    }
    // Two tries left means this is the first counted failure, so none of the five bodies above was
    // counted.
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います（残り2回）"})");
    // An empty text is a password like any other, and the last of repeated members counts.
    EXPECT_EQ(login(R"({"password":""})").body, R"({"error":"パスワードが違います（残り1回）"})");
    EXPECT_EQ(login(R"({"password":"nope","password":"hunter22"})").status, 200);
    // What the request readers refuse is counted neither.
    auto no_type = json_request("POST", "/api/auth/login", R"({"password":"nope"})", "203.0.113.9");
    // Without headers there is no content type, and the request is refused with 415 before its
    // body matters.
    no_type.headers = {};
    EXPECT_EQ(login_request(no_type).status, 415);
    EXPECT_EQ(login("{").status, 400);
    // The right password just before removed the client's entry, so an empty map shows that
    // neither refused request created a new one.
    EXPECT_TRUE(state->login_attempts.lock()->empty());
}

TEST_F(LoginTest, ConcurrentWrongLoginsOfOneClientAreJudgedOneAfterAnother) {
    constexpr int kLogins = 50;
    std::vector<int> statuses(kLogins);
    // Each call writes its own element of the vector, so the results need no lock.
    server_test::run_together(kLogins, [&](int i) { statuses[i] = wrong().status; });
    // Exactly three can be judged wrong only if checking the lock and counting the failure are one
    // step per client. If several logins passed the lock check together, there would be more 401
    // answers and a higher count.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 3);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kLogins - 3);
    const auto attempts = state->login_attempts.lock();
    EXPECT_EQ(attempts->at("203.0.113.9").count, 3u);
    EXPECT_EQ(attempts->at("203.0.113.9").lock_level, 1u);
}

TEST_F(LoginTest, LoginSetsTheSessionCookieThatOpensTheGate) {
    const HttpResponse r = login(R"({"password":"hunter22"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    const std::string cookie = header(r, "set-cookie");
    // The cookie lasts 604800 seconds, which is seven days.
    EXPECT_TRUE(std::regex_match(
        cookie, std::regex("tolvek_session=[A-Za-z0-9]{64}; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800")))
        << cookie;
    const HttpHeaders with{{"Cookie", "tolvek_session=" + cookie_token(r)}};
    // The gate lets the page through with this cookie; with an ended session it redirects with
    // 303.
    EXPECT_EQ(get("203.0.113.9", "/manual.html", with).status, 200);
    const auto status = [&](HttpHeaders h) {
        return tolvek::auth_status(*state, from("203.0.113.9", "GET", "/api/auth/status", std::move(h))).body;
    };
    EXPECT_EQ(status(with), R"({"authenticated":true,"password_set":true})");
    const HttpResponse out =
        tolvek::auth_logout(*state, from("203.0.113.9", "POST", "/api/auth/logout", HttpHeaders(with)));
    EXPECT_EQ(out.body, R"({"ok":true})");
    EXPECT_EQ(header(out, "set-cookie"), "tolvek_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    // The same token is sent again after logout, so the session has ended on the server and does
    // not depend on the browser dropping its cookie.
    EXPECT_EQ(status(with), R"({"authenticated":false,"password_set":true})");
    // Logging out again, or with nothing, answers the same.
    for (HttpHeaders h : {with, HttpHeaders{}}) {
        const HttpResponse again = tolvek::auth_logout(*state, from("203.0.113.9", "POST", "/api/auth/logout", h));
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(header(again, "set-cookie"), "tolvek_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    }
}

TEST_F(LoginTest, EveryLoginFailsWithoutAWellFormedPasswordFile) {
    const std::string good = testkit::read_file(password_file());
    // A trailing newline, an extra field and an empty file: each makes the whole file unusable, so
    // even the right password is answered as wrong.
    for (const std::string& content : std::vector<std::string>{good + "\n", good + ":x", ""}) {
        testkit::write_file(password_file(), content);
        // The contents differ in length, so using the length as the last part of the address gives
        // each try its own client and each is a first failure.
        EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113." + std::to_string(content.size())).body,
                  R"({"error":"パスワードが違います（残り2回）"})");
    }
    std::filesystem::remove(password_file());
    EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113.200").status, 401);
    // With the file gone, the status reports that no password is set, while a login still gets the
    // ordinary 401.
    EXPECT_EQ(tolvek::auth_status(*state, from("127.0.0.1", "GET", "/api/auth/status")).body,
              R"({"authenticated":false,"password_set":false})");
}

TEST_F(LoginTest, LocalLoginOnlyForLocalRequestsByTheirOwnName) {
    // The peer is a loopback address each time, and the Host is a loopback name or a private
    // address of the machine.
    for (const auto& [peer, host] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1", "127.0.0.1:8080"}, {"127.0.0.2", "192.168.1.5:8080"}, {"::1", "localhost:8080"}}) {
        const HttpResponse r =
            tolvek::local_login(*state, from(peer, "POST", "/api/auth/local-login", HttpHeaders{{"Host", host}}));
        EXPECT_EQ(r.status, 200) << peer;
        EXPECT_EQ(r.body, R"({"local":true,"ok":true})");
        EXPECT_TRUE(std::regex_match(cookie_token(r), std::regex("[A-Za-z0-9]{64}")));
    }
    // A device on the private network is no longer this machine: it logs in with the password.
    for (const auto& [peer, host] :
         std::vector<std::pair<std::string, std::string>>{{"203.0.113.9", "127.0.0.1:8080"},
                                                          {"127.0.0.1", "rebind.example:8080"},
                                                          {"192.168.1.5", "192.168.1.5:8080"},
                                                          {"10.231.0.2", "10.231.0.1:8080"}}) {
        const HttpResponse r =
            tolvek::local_login(*state, from(peer, "POST", "/api/auth/local-login", HttpHeaders{{"Host", host}}));
        // Both the peer and the Host must qualify. The first pair fails by its peer despite a
        // loopback Host, the second by its Host despite a loopback peer, as when a foreign name is
        // made to resolve to this machine.
        EXPECT_EQ(r.status, 403) << peer << " " << host;
        EXPECT_EQ(r.body, R"({"error":"ローカルネットワーク接続のみ利用可能"})");
        EXPECT_EQ(header(r, "set-cookie"), "<none>");
    }
    // One session for each of the three accepted requests; the refused ones created none.
    EXPECT_EQ(state->sessions.lock()->size(), 3u);
}

TEST_F(LoginTest, APasswordFileOfTheEarlierFormIsRewrittenByTheFirstRightLogin) {
    const std::string salt = "AbCdEfGh12345678";
    // The earlier form is the salt, a colon and the hash made with that salt.
    const std::string earlier = salt + ":" + tolvek::hash_password("hunter22", salt);
    testkit::write_file(password_file(), earlier);
    // Wrong passwords, also one that differs by a blank, leave it as it is.
    for (const char* body : {R"({"password":"nope"})", R"({"password":"hunter22 "})"}) {
        EXPECT_EQ(login(body, "203.0.113.20").status, 401) << body;
        EXPECT_EQ(testkit::read_file(password_file()), earlier);
    }
    EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113.21").status, 200);
    const std::string rewritten = testkit::read_file(password_file());
    // The new form has five fields separated by dollar signs, ending in 32 and 64 hex digits, that
    // is 16 and 32 bytes.
    EXPECT_TRUE(std::regex_match(rewritten, std::regex(R"(v2\$pbkdf2-sha256\$1000\$[0-9a-f]{32}\$[0-9a-f]{64})")))
        << rewritten;
    struct stat st {};
    ASSERT_EQ(::stat(password_file().c_str(), &st), 0);
    // Only the owner may read or write the rewritten file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto dir = password_file().parent_path();
    // The password file is the only entry in its folder, so rewriting it left no temporary file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
    // The new form logs in and stays as it is.
    EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113.21").status, 200);
    EXPECT_EQ(login(R"({"password":"nope"})", "203.0.113.21").status, 401);
    // Neither a right nor a wrong login rewrites a file that already has the new form.
    EXPECT_EQ(testkit::read_file(password_file()), rewritten);
}

TEST(LoginClientKey, AnIPv4AddressOrTheSlash64OfAnIPv6One) {
    // An IPv4 address mapped into IPv6 counts as the plain IPv4 one, so a client has one key
    // however it connects. For other IPv6 addresses the lower 64 bits are cut: fe80::1:2:3:4 has
    // zeros in groups two to four and becomes fe80::/64. Text that is not an address is its own
    // key.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"203.0.113.9", "203.0.113.9"},           {"::ffff:10.0.0.7", "10.0.0.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"}, {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"}, {"fe80::1:2:3:4", "fe80::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [peer, key] : cases) EXPECT_EQ(tolvek::login_client_key(peer), key) << peer;
}

TEST_F(LoginTest, FortyAddressesOfOneSlash64ShareOneLock) {
    std::vector<int> statuses;
    // The addresses run from ::1 to ::28 in hex and differ only in the lower half, so they count
    // as one client: three failures, then 37 refusals.
    for (int i = 1; i <= 40; ++i) statuses.push_back(wrong(fmt::format("2001:db8:7:9::{:x}", i)).status);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 3);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 37);
    // The right password from yet another address of the prefix is refused too; the next /64 is
    // not locked.
    EXPECT_EQ(login(R"({"password":"hunter22"})", "2001:db8:7:9:abcd::1").body, locked_body(300));
    EXPECT_EQ(login(R"({"password":"hunter22"})", "2001:db8:7:a::1").status, 200);
    const auto attempts = state->login_attempts.lock();
    // The successful login from the next /64 leaves no entry, and the count stays at three because
    // refused logins are not added to it.
    EXPECT_EQ(attempts->size(), 1u);
    EXPECT_EQ(attempts->at("2001:db8:7:9::/64").count, 3u);
}

TEST_F(LoginTest, PastAHundredFailuresFromTheNetworkEveryNetworkLoginWaitsAnHour) {
    tolvek::log::Capture logs;
    const auto peer = [](int i) { return fmt::format("198.51.{}.{}", i / 200, 1 + i % 200); };
    // One guess from each of 101 addresses: none reaches its own lock.
    for (int i = 0; i < 101; ++i) ASSERT_EQ(wrong(peer(i)).status, 401) << i;
    const std::string ceiling_warning = "failed logins from the network within an hour";
    // The 101st failure is the one that passes the ceiling. It is still answered with 401, and the
    // warning is written once at that point.
    EXPECT_EQ(logs.count(ceiling_warning), 1u);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, ceiling_warning));
    // Every address of the network is refused, the right password included, and the refusals add
    // nothing to the log.
    for (const char* other : {"203.0.113.50", "10.0.0.9", "2001:db8::5"}) {
        const HttpResponse r = login(R"({"password":"hunter22"})", other);
        EXPECT_EQ(r.status, 429) << other;
        // All failures happened at the same clock time, so the full hour remains, also for
        // addresses that have not failed before.
        EXPECT_EQ(r.body, locked_body(3600)) << other;
    }
    EXPECT_EQ(logs.count(ceiling_warning), 1u);
    // The owner at the machine still gets in.
    EXPECT_EQ(login(R"({"password":"hunter22"})", "127.0.0.1").status, 200);
    tolvek::login_clock::advance(3599s);
    EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113.50").body, locked_body(1));
    // A full hour after the failures they no longer count, and network logins work again. The
    // wrong password that follows is judged by its own client's count alone.
    tolvek::login_clock::advance(1s);
    EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113.50").status, 200);
    EXPECT_EQ(wrong("203.0.113.51").body, R"({"error":"パスワードが違います（残り2回）"})");
}

TEST_F(LoginTest, FailuresOlderThanAnHourAndRightPasswordsDoNotCountTowardTheCeiling) {
    const auto peer = [](int i) { return fmt::format("198.51.100.{}", 1 + i); };
    for (int i = 0; i < 60; ++i) ASSERT_EQ(wrong(peer(i)).status, 401);
    // Exactly one hour later the first 60 failures drop out. If they still counted, the next 100
    // would pass the ceiling partway and the assertion in the loop would fail.
    tolvek::login_clock::advance(3600s);
    for (int i = 60; i < 160; ++i) ASSERT_EQ(wrong(peer(i)).status, 401);
    // A hundred in the last hour: at the ceiling, not past it. Right passwords add nothing.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(login(R"({"password":"hunter22"})", "203.0.113.7").status, 200);
    // Failures from this machine count only toward its own lock.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(wrong("127.0.0.1").status, 401);
    EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113.8").status, 200);
    EXPECT_EQ(wrong("203.0.113.9").status, 401);
    // The failure just before was number 101, so this client is now refused although it has only
    // ever sent the right password.
    EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113.8").status, 429);
}

TEST_F(LoginTest, ALoginWithoutAFreePasswordCheckIsRefusedAndNotCounted) {
    // Holding the tickets keeps every place for a password check taken, as if that many logins
    // were in progress.
    std::vector<tolvek::PasswordCheckTicket> held;
    while (auto t = tolvek::PasswordCheckTicket::take()) held.push_back(std::move(*t));
    EXPECT_EQ(held.size(), tolvek::kMaxPendingPasswordChecks);
    const HttpResponse busy = login(R"({"password":"hunter22"})");
    // Even the right password gets 503, because a login needs a ticket before its password can be
    // checked.
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"error":"ログイン処理が混み合っています。しばらくしてから再試行してください"})");
    EXPECT_TRUE(state->login_attempts.lock()->empty());
    // Destroying one ticket frees one place, which is enough for the next login to be judged
    // normally.
    held.pop_back();
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います（残り2回）"})");
    held.clear();
    // Zero also shows that the login above gave its own ticket back. The count is shared by the
    // whole process, so a ticket still held would take a place from later tests.
    EXPECT_EQ(tolvek::pending_password_checks(), 0u);
}

TEST_F(LoginTest, PastTwoHundredFiftySixSessionsTheOldestEnds) {
    // Moved by one millisecond after each session, so no two have the same age and which one is
    // oldest is certain.
    testkit::TestClock clock(1'700'000'000'000);
    std::vector<std::string> cookies;
    for (int i = 0; i < 300; ++i) {
        cookies.push_back(session_cookie());
        clock.advance(1);
    }
    EXPECT_EQ(state->sessions.lock()->size(), tolvek::kMaxSessions);
    for (int i = 0; i < 300; ++i) {
        // With 256 places, 300 sessions push out the first 44: indices 0 to 43 are redirected with
        // 303, 44 to 299 still open the page.
        const bool live = i >= 300 - static_cast<int>(tolvek::kMaxSessions);
        EXPECT_EQ(get("203.0.113.9", "/manual.html", HttpHeaders{{"Cookie", cookies[i]}}).status, live ? 200 : 303)
            << i;
    }
    // A login with the password takes a place the same way.
    const HttpResponse r = login(R"({"password":"hunter22"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(state->sessions.lock()->size(), tolvek::kMaxSessions);
    // Index 44 was the oldest session left, so the password login took its place and the total
    // stayed at the limit.
    EXPECT_EQ(get("203.0.113.9", "/manual.html", HttpHeaders{{"Cookie", cookies[300 - tolvek::kMaxSessions]}}).status,
              303);
    EXPECT_EQ(get("203.0.113.9", "/manual.html", HttpHeaders{{"Cookie", "tolvek_session=" + cookie_token(r)}}).status,
              200);
}

}  // namespace
