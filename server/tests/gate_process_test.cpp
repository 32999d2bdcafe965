// The access gate of the real server: a page that reached it under a foreign host name (DNS
// rebinding) is treated as remote, and cross-site writes are refused.
#include "process_fixture.hpp"

#include <sys/stat.h>

#include <regex>

namespace {

using server_test::HttpMethod;
using server_test::ServerProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvek::net::HttpHeaders;

// Every request in these tests reaches the process over loopback. What varies is the Host header,
// so rebind() and own_host() build the two values to compare. Both append the port of the running
// process.
struct GateProcess : ServerProcess {
    std::string rebind() const { return "rebind.example:" + std::to_string(port); }
    std::string own_host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string header_of(const tolvek::net::HttpResponse& r, std::string_view name) const {
        auto v = r.headers.get(name);
        return v ? std::string(*v) : std::string("<none>");
    }
};

TEST_F(GateProcess, AForeignHostNameIsJudgedAsARemotePeer) {
    start();
    ASSERT_TRUE(serving()) << out() << err();
    const HttpHeaders foreign{{"Host", rebind()}};
    auto page = send(HttpMethod::Get, "/", foreign);
    ASSERT_TRUE(page.has_value()) << page.error();
    // The refusal takes two shapes: a page request is redirected to the login page, while an /api/
    // request gets a 401 whose JSON body names the same target.
    EXPECT_EQ(page->status, 303);
    EXPECT_EQ(header_of(*page, "location"), "/login.html");
    auto api = send(HttpMethod::Get, "/api/state", foreign);
    ASSERT_TRUE(api.has_value());
    EXPECT_EQ(api->status, 401);
    EXPECT_EQ(api->body, R"({"error":"未認証","redirect":"/login.html"})");
    auto local = send(HttpMethod::Post, "/api/auth/local-login", foreign);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->status, 403);
    // The status alone would not prove the refusal, because a session cookie sent along with the
    // 403 could still open the gate.
    EXPECT_EQ(header_of(*local, "set-cookie"), "<none>");
    // The login page and its password work under any name, and the session opens the gate.
    auto login = send(HttpMethod::Post, "/api/auth/login", foreign,
                      R"({"password":")" + std::string(server_test::kSeedPassword) + R"("})");
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(login->status, 200) << login->body;
    std::smatch m;
    // The string needs a name, since std::smatch keeps iterators into the searched text and m[1]
    // is read further down.
    const std::string cookie = header_of(*login, "set-cookie");
    // Group 1 stops before the semicolon, so it holds just the name=value pair and can be sent
    // back as a Cookie header without the attributes that follow.
    ASSERT_TRUE(std::regex_search(cookie, m, std::regex("^(tolvek_session=[A-Za-z0-9]{64});"))) << cookie;
    auto manual = send(HttpMethod::Get, "/manual.html", HttpHeaders{{"Host", rebind()}, {"Cookie", m[1].str()}});
    ASSERT_TRUE(manual.has_value());
    EXPECT_EQ(manual->status, 200);
    // Under its own name the same loopback peer needs nothing.
    auto own = send(HttpMethod::Get, "/manual.html", HttpHeaders{{"Host", own_host()}});
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->status, 200);
}

TEST_F(GateProcess, SetUpUnderAForeignHostNameWritesNothing) {
    // Removed before start(), so the process comes up with no password set.
    fs::remove(password_file());
    start();
    ASSERT_TRUE(serving()) << out() << err();
    auto gated = send(HttpMethod::Get, "/api/state");
    ASSERT_TRUE(gated.has_value());
    EXPECT_EQ(gated->body, R"({"error":"パスワード未設定","redirect":"/setup-password.html"})");
    auto refused =
        send(HttpMethod::Post, "/api/auth/setup", HttpHeaders{{"Host", rebind()}}, R"({"password":"attacker-1"})");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, R"({"error":"ローカルネットワーク接続のみ利用可能"})");
    // The 403 must also have left no trace on disk. If the file existed now, the setup under the
    // server's own name below would no longer start from an unset password.
    EXPECT_FALSE(fs::exists(password_file()));
    auto set =
        send(HttpMethod::Post, "/api/auth/setup", HttpHeaders{{"Host", own_host()}}, R"({"password":"trader-1"})", 60s);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->status, 200);
    // regex_match covers the whole file, so even a trailing newline would fail. The two hex fields
    // are 16 and 32 bytes long, written as 32 and 64 digits.
    EXPECT_TRUE(std::regex_match(testkit::read_file(password_file()),
                                 std::regex(R"(v2\$pbkdf2-sha256\$600000\$[0-9a-f]{32}\$[0-9a-f]{64})")));
}

TEST_F(GateProcess, APasswordFileOfTheEarlierFormLogsInAndIsThenInTheNewForm) {
    // Seeded before start(). The returned text is kept to show later that a failed login leaves
    // the file as it was.
    const std::string earlier = server_test::seed_earlier_password_file(home.path());
    start();
    ASSERT_TRUE(serving()) << out() << err();
    // The password is pasted into the JSON unescaped, so it must hold no quote or backslash.
    const auto login = [&](std::string_view password) {
        return send(HttpMethod::Post, "/api/auth/login", {}, R"({"password":")" + std::string(password) + R"("})", 60s);
    };
    // The wrong password has to come first, while the file is still in the earlier form, because
    // the successful login below replaces it.
    auto wrong = login("not-the-password");
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(testkit::read_file(password_file()), earlier);
    auto right = login(server_test::kSeedPassword);
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(right->status, 200) << right->body;
    const std::string rewritten = testkit::read_file(password_file());
    EXPECT_TRUE(std::regex_match(rewritten, std::regex(R"(v2\$pbkdf2-sha256\$600000\$[0-9a-f]{32}\$[0-9a-f]{64})")))
        << rewritten;
    struct stat st {};
    ASSERT_EQ(::stat(password_file().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. The rewritten file must be readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The new form takes the same password, and a wrong one changes nothing.
    auto again = login(server_test::kSeedPassword);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 200);
    auto wrong_again = login("not-the-password");
    ASSERT_TRUE(wrong_again.has_value());
    EXPECT_EQ(wrong_again->status, 401);
    EXPECT_EQ(testkit::read_file(password_file()), rewritten);
}

TEST_F(GateProcess, ACrossSiteRestartIsRefusedAndTheProcessStays) {
    // Set before start() so that the process inherits it. With info lines switched on, the absence
    // of the handler's line below means something.
    env["TOLVEK_LOG"] = "info";
    start();
    ASSERT_TRUE(serving()) << out() << err();
    auto restart = send(HttpMethod::Post, "/api/restart", HttpHeaders{{"Origin", "http://evil.example"}});
    ASSERT_TRUE(restart.has_value());
    EXPECT_EQ(restart->status, 403);
    EXPECT_EQ(restart->body, R"({"error":"cross-origin request refused"})");
    // The handler logs before it answers: it never ran.
    EXPECT_EQ(out().find("Restart requested via API"), std::string::npos) << out();
    // With WNOHANG, waitpid returns 0 while the child is still running. An exited child would give
    // its pid instead.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
    // A write from the page's own origin passes.
    auto logout = send(HttpMethod::Post, "/api/auth/logout", HttpHeaders{{"Origin", "http://" + own_host()}});
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(logout->status, 200);
}

}  // namespace
