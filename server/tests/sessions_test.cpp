#include "sessions.hpp"

#include "auth_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono_literals;
using server_test::AuthTest;
using server_test::header;
using tolvek::net::HttpHeaders;
using tolvek::net::HttpResponse;

struct LoginTest : AuthTest {
    void SetUp() override {
        set_password("hunter22");
        tolvek::login_clock::set(std::chrono::steady_clock::time_point(1000h));
    }
    HttpResponse login(const std::string& body, const std::string& peer = "203.0.113.9") {
        return tolvek::auth_login(*state, json_request("POST", "/api/auth/login", body, peer));
    }
    HttpResponse wrong(const std::string& peer = "203.0.113.9") { return login(R"({"password":"nope"})", peer); }
};

std::string locked_body(std::uint64_t remaining) {
    return R"({"error":"ログイン試行回数が上限に達しました。)" + std::to_string(remaining / 60) + "分" +
           std::to_string(remaining % 60) + R"(秒後に再試行してください","locked":true,"retry_after":)" +
           std::to_string(remaining) + "}";
}

TEST(LockDuration, FiveMinutesThenDoublingWithoutCap) {
    EXPECT_EQ(tolvek::lock_duration_secs(0), 300u);
    EXPECT_EQ(tolvek::lock_duration_secs(1), 300u);
    EXPECT_EQ(tolvek::lock_duration_secs(2), 600u);
    EXPECT_EQ(tolvek::lock_duration_secs(3), 1200u);
    EXPECT_EQ(tolvek::lock_duration_secs(10), 300u << 9);
    EXPECT_EQ(tolvek::lock_duration_secs(56), 300ull << 55);
    EXPECT_EQ(tolvek::lock_duration_secs(57), UINT64_MAX);
    EXPECT_EQ(tolvek::lock_duration_secs(UINT32_MAX), UINT64_MAX);
}

TEST(SessionToken, SixtyFourCharactersOfTheAlphabetNeverRepeated) {
    std::set<std::string> seen;
    std::array<int, 128> counts{};
    for (int i = 0; i < 200; ++i) {
        const std::string t = tolvek::generate_session_token();
        ASSERT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9]{64}"))) << t;
        EXPECT_TRUE(seen.insert(t).second);
        for (char c : t) ++counts[static_cast<unsigned char>(c)];
    }
    // 12,800 draws: every one of the 62 characters turns up, none far above its share (206).
    for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")) {
        EXPECT_GT(counts[static_cast<unsigned char>(c)], 100) << c;
        EXPECT_LT(counts[static_cast<unsigned char>(c)], 330) << c;
    }
}

TEST_F(LoginTest, ThreeWrongPasswordsLockFiveMinutesThenTenAfterExpiry) {
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います（残り2回）"})");
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います（残り1回）"})");
    const HttpResponse third = wrong();
    EXPECT_EQ(third.status, 401);
    EXPECT_EQ(third.body, R"({"error":"パスワードが違います。ログインが5分間ロックされました"})");
    // Locked: right, wrong or without a password, the answer is the same.
    for (const char* body : {R"({"password":"hunter22"})", R"({"password":"nope"})", "{}"}) {
        const HttpResponse r = login(body);
        EXPECT_EQ(r.status, 429) << body;
        EXPECT_EQ(r.body, locked_body(300)) << body;
        EXPECT_EQ(header(r, "set-cookie"), "<none>");
    }
    tolvek::login_clock::advance(10s);
    EXPECT_EQ(login(R"({"password":"hunter22"})").body, locked_body(290));
    // Another client is not affected.
    EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113.10").status, 200);
    tolvek::login_clock::advance(289s);
    EXPECT_EQ(wrong().body, locked_body(1));
    tolvek::login_clock::advance(1s);
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います（残り2回）"})");
    wrong();
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います。ログインが10分間ロックされました"})");
    EXPECT_EQ(wrong().body, locked_body(600));
}

TEST_F(LoginTest, ARightPasswordAfterAnExpiredLockClearsTheLevel) {
    for (int i = 0; i < 3; ++i) wrong();
    tolvek::login_clock::advance(300s);
    EXPECT_EQ(login(R"({"password":"hunter22"})").status, 200);
    for (int i = 0; i < 2; ++i) wrong();
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います。ログインが5分間ロックされました"})");
}

TEST_F(LoginTest, APasswordThatIsNotATextIsRefusedAndNotCounted) {
    for (const char* body : {R"({"password":5})", R"({"password":null})", "{}", "[\"hunter22\"]", "\"hunter22\""}) {
        const HttpResponse r = login(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"パスワードが必要です"})");
    }
    EXPECT_EQ(wrong().body, R"({"error":"パスワードが違います（残り2回）"})");
    // An empty text is a password like any other, and the last of repeated members counts.
    EXPECT_EQ(login(R"({"password":""})").body, R"({"error":"パスワードが違います（残り1回）"})");
    EXPECT_EQ(login(R"({"password":"nope","password":"hunter22"})").status, 200);
    // What the request readers refuse is counted neither.
    auto no_type = json_request("POST", "/api/auth/login", R"({"password":"nope"})", "203.0.113.9");
    no_type.headers = {};
    EXPECT_EQ(tolvek::auth_login(*state, no_type).status, 415);
    EXPECT_EQ(login("{").status, 400);
    EXPECT_TRUE(state->login_attempts.lock()->empty());
}

TEST_F(LoginTest, ConcurrentWrongLoginsOfOneClientAreJudgedOneAfterAnother) {
    constexpr int kLogins = 50;
    std::vector<int> statuses(kLogins);
    server_test::run_together(kLogins, [&](int i) { statuses[i] = wrong().status; });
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
    EXPECT_TRUE(std::regex_match(
        cookie, std::regex("tolvek_session=[A-Za-z0-9]{64}; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800")))
        << cookie;
    const HttpHeaders with{{"Cookie", "tolvek_session=" + cookie_token(r)}};
    EXPECT_EQ(get("203.0.113.9", "/manual.html", with).status, 200);
    const auto status = [&](HttpHeaders h) {
        return tolvek::auth_status(*state, from("203.0.113.9", "GET", "/api/auth/status", std::move(h))).body;
    };
    EXPECT_EQ(status(with), R"({"authenticated":true,"password_set":true})");
    const HttpResponse out =
        tolvek::auth_logout(*state, from("203.0.113.9", "POST", "/api/auth/logout", HttpHeaders(with)));
    EXPECT_EQ(out.body, R"({"ok":true})");
    EXPECT_EQ(header(out, "set-cookie"), "tolvek_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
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
    for (const std::string& content : std::vector<std::string>{good + "\n", good + ":x", ""}) {
        testkit::write_file(password_file(), content);
        EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113." + std::to_string(content.size())).body,
                  R"({"error":"パスワードが違います（残り2回）"})");
    }
    std::filesystem::remove(password_file());
    EXPECT_EQ(login(R"({"password":"hunter22"})", "203.0.113.200").status, 401);
    EXPECT_EQ(tolvek::auth_status(*state, from("127.0.0.1", "GET", "/api/auth/status")).body,
              R"({"authenticated":false,"password_set":false})");
}

TEST_F(LoginTest, LocalLoginOnlyForLocalRequestsByTheirOwnName) {
    for (const auto& [peer, host] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1", "127.0.0.1:8080"}, {"192.168.1.5", "192.168.1.5:8080"}, {"::1", "localhost:8080"}}) {
        const HttpResponse r =
            tolvek::local_login(*state, from(peer, "POST", "/api/auth/local-login", HttpHeaders{{"Host", host}}));
        EXPECT_EQ(r.status, 200) << peer;
        EXPECT_EQ(r.body, R"({"local":true,"ok":true})");
        EXPECT_TRUE(std::regex_match(cookie_token(r), std::regex("[A-Za-z0-9]{64}")));
    }
    for (const auto& [peer, host] : std::vector<std::pair<std::string, std::string>>{
             {"203.0.113.9", "127.0.0.1:8080"}, {"127.0.0.1", "rebind.example:8080"}}) {
        const HttpResponse r =
            tolvek::local_login(*state, from(peer, "POST", "/api/auth/local-login", HttpHeaders{{"Host", host}}));
        EXPECT_EQ(r.status, 403) << peer << " " << host;
        EXPECT_EQ(r.body, R"({"error":"ローカルネットワーク接続のみ利用可能"})");
        EXPECT_EQ(header(r, "set-cookie"), "<none>");
    }
    EXPECT_EQ(state->sessions.lock()->size(), 3u);
}

}  // namespace
