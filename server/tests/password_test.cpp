#include "password.hpp"

#include "auth_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

namespace {

namespace fs = std::filesystem;
using server_test::AuthTest;
using server_test::header;
using tolvek::net::HttpHeaders;
using tolvek::net::HttpResponse;

struct SetupTest : AuthTest {
    HttpResponse setup(const std::string& body, const std::string& peer = "127.0.0.1") {
        return tolvek::auth_setup(*state, json_request("POST", "/api/auth/setup", body, peer));
    }
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(PasswordDigest, SaltColonPasswordInThatOrder) {
    EXPECT_EQ(tolvek::hash_password("hunter22", "AbCdEfGh12345678"),
              "84ca754b5aaab065cc6ecf89ce0a1634e7567623fd66c852777d142a103ea3d4");
    EXPECT_TRUE(tolvek::password_matches({"AbCdEfGh12345678", tolvek::hash_password("hunter22", "AbCdEfGh12345678")},
                                         "hunter22"));
    EXPECT_FALSE(tolvek::password_matches({"AbCdEfGh12345678", "84ca"}, "hunter22"));
    EXPECT_FALSE(tolvek::password_matches({"hunter22", tolvek::hash_password("hunter22", "AbCdEfGh12345678")},
                                          "AbCdEfGh12345678"));
}

TEST_F(SetupTest, WritesOneLineOfSaltAndDigestOwnerOnly) {
    const HttpResponse r = setup(R"({"password":"hunter22"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(header(r, "set-cookie"), "<none>");
    const std::string first = testkit::read_file(password_file());
    EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z0-9]{16}:[0-9a-f]{64}"))) << first;
    EXPECT_EQ(mode_of(password_file()), 0600u);
    EXPECT_EQ(mode_of(password_file().parent_path()), 0700u);
    EXPECT_TRUE(tolvek::verify_password("hunter22"));
    EXPECT_FALSE(tolvek::verify_password("hunter2"));
    EXPECT_FALSE(tolvek::verify_password("hunter22 "));
    // The file stays alone in its folder (no temporary left beside it).
    EXPECT_EQ(std::distance(fs::directory_iterator(password_file().parent_path()), fs::directory_iterator()), 1);
    fs::remove(password_file());
    EXPECT_EQ(setup(R"({"password":"hunter22"})").status, 200);
    EXPECT_NE(testkit::read_file(password_file()).substr(0, 16), first.substr(0, 16));
}

TEST_F(SetupTest, AtLeastFourCharactersNotBytes) {
    struct Case {
        const char* body;
        int status;
    };
    const std::vector<Case> cases{
        {R"({"password":"abc"})", 400}, {R"({"password":"日本"})", 400},     {R"({"password":5})", 400},
        {R"({"other":"abcdef"})", 400}, {R"({"password":"日本語版"})", 200},
    };
    for (const auto& c : cases) {
        const HttpResponse r = setup(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, R"({"error":"パスワードは4文字以上で設定してください"})");
        }
    }
    EXPECT_TRUE(tolvek::verify_password("日本語版"));
    fs::remove(password_file());
    EXPECT_EQ(setup(R"({"password":"abcd"})").status, 200);
    EXPECT_TRUE(tolvek::verify_password("abcd"));
}

TEST_F(SetupTest, ASecondSetUpIsRefusedWhateverItCarries) {
    set_password("hunter22");
    for (const char* body : {R"({"password":"another1"})", "{}", R"({"password":"x"})"}) {
        const HttpResponse r = setup(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"パスワードは既に設定されています"})");
    }
    EXPECT_TRUE(tolvek::verify_password("hunter22"));
}

TEST_F(SetupTest, ConcurrentSetUpsLeaveOnePasswordAndOneSuccess) {
    constexpr int kSetups = 8;
    std::vector<HttpResponse> answers(kSetups);
    server_test::run_together(
        kSetups, [&](int i) { answers[i] = setup(R"({"password":"password-)" + std::to_string(i) + R"("})"); });
    int winner = -1;
    for (int i = 0; i < kSetups; ++i) {
        if (answers[i].status == 200) {
            EXPECT_EQ(winner, -1) << "two set-ups succeeded";
            winner = i;
        } else {
            EXPECT_EQ(answers[i].status, 400);
            EXPECT_EQ(answers[i].body, R"({"error":"パスワードは既に設定されています"})");
        }
    }
    ASSERT_NE(winner, -1);
    EXPECT_TRUE(tolvek::verify_password("password-" + std::to_string(winner)));
    EXPECT_EQ(std::distance(fs::directory_iterator(password_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SetupTest, OnlyALocalRequestByItsOwnNameMaySetThePassword) {
    EXPECT_EQ(setup(R"({"password":"hunter22"})", "203.0.113.9").status, 403);
    auto rebind = json_request("POST", "/api/auth/setup", R"({"password":"hunter22"})");
    rebind.headers.add("Host", "rebind.example:8080");
    const HttpResponse r = tolvek::auth_setup(*state, rebind);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"ローカルネットワーク接続のみ利用可能"})");
    EXPECT_FALSE(fs::exists(password_file().parent_path()));
    EXPECT_EQ(setup(R"({"password":"hunter22"})", "192.168.1.5").status, 200);
}

TEST_F(SetupTest, ANewPasswordEndsTheSessionsOfTheOldOne) {
    set_password("hunter22");
    const std::string cookie = session_cookie();
    EXPECT_EQ(get("203.0.113.9", "/manual.html", HttpHeaders{{"Cookie", cookie}}).status, 200);
    fs::remove(password_file());
    set_password("brand-new");
    EXPECT_EQ(get("203.0.113.9", "/manual.html", HttpHeaders{{"Cookie", cookie}}).status, 303);
}

TEST_F(SetupTest, AFolderThatCannotBeMadeAnswers500WithTheSystemText) {
    testkit::write_file(home.path() / ".tolvek", "a file where the folder belongs");
    // No file can be at the path, so none is set; the write fails with the system's text.
    EXPECT_FALSE(tolvek::password_is_set());
    const HttpResponse r = setup(R"({"password":"hunter22"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Not a directory"})");
}

TEST(PasswordPath, HomeThenUserProfileThenTheWorkingFolder) {
    testkit::TempDir home;
    testkit::TempDir profile;
    testkit::TempWorkDir work;
    {
        testkit::ScopedEnv h("HOME", home.str());
        testkit::ScopedEnv u("USERPROFILE", profile.str());
        EXPECT_EQ(tolvek::password_path(), home.path() / ".tolvek" / "password.hash");
    }
    {
        testkit::ScopedEnv h("HOME", std::nullopt);
        testkit::ScopedEnv u("USERPROFILE", profile.str());
        EXPECT_EQ(tolvek::password_path(), profile.path() / ".tolvek" / "password.hash");
        auto state = tolvek::make_app_state();
        auto r = server_test::AuthTest::json_request("POST", "/api/auth/setup", R"({"password":"hunter22"})");
        EXPECT_EQ(tolvek::auth_setup(*state, r).status, 200);
        EXPECT_TRUE(fs::exists(profile.path() / ".tolvek" / "password.hash"));
    }
    {
        testkit::ScopedEnv h("HOME", std::nullopt);
        testkit::ScopedEnv u("USERPROFILE", std::nullopt);
        EXPECT_EQ(tolvek::password_path(), fs::path(".") / ".tolvek" / "password.hash");
    }
}

}  // namespace
