/*
 * Tests the password record from digest to file: the two digest forms, the parser that tells them
 * apart, and the set-up handler that writes the file. The digest, parser and path tests stand
 * alone, while those on SetupTest share one app state and one password file under the test's home
 * folder. Set-up succeeds only while no password file exists, so tests that set a second password
 * remove the file first. Results are judged by the answer's status and body, then by reading the
 * file back or checking the password against it.
 */
#include "http/password.hpp"

#include "auth_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <regex>
#include <thread>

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

// The ticket and password are taken by value so that they live in the coroutine frame, since the
// caller's scope may end while the check still runs. The flag is set only if the await returns, so
// it shows whether anyone was resumed.
boost::asio::awaitable<void> check_and_mark(tolvek::PasswordCheckTicket ticket, std::string password, bool* resumed) {
    auto check = tolvek::verify_login(std::move(ticket), std::move(password));
    co_await std::move(check);
    *resumed = true;
}

// The struct starts zeroed, so a path that cannot be read gives 0, which fails the comparisons
// with 0600 and 0700 instead of passing by chance.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
}

// A record of the earlier form: the salt text and the SHA-256 digest.
tolvek::PasswordRecord earlier(std::string salt, std::string digest) {
    tolvek::PasswordRecord r;
    r.salt = std::move(salt);
    r.digest = std::move(digest);
    return r;
}

TEST(PasswordDigest, SaltColonPasswordInThatOrder) {
    // A literal digest pins the order and the separator. Comparing hash_password only with
    // password_matches would still pass if both changed together.
    EXPECT_EQ(tolvek::hash_password("hunter22", "AbBsCiHt73330084"),
              "84ca754b5aaab065cc6ecf89ce0a1634e7567623fd66c852777d142a103ea3d4");
    EXPECT_TRUE(tolvek::password_matches(
        earlier("AbBsCiHt73330084", tolvek::hash_password("hunter22", "AbBsCiHt73330084")), "hunter22"));
    // "84ca" is how the right digest begins, so a match on a prefix is not enough.
    EXPECT_FALSE(tolvek::password_matches(earlier("AbBsCiHt73330084", "84ca"), "hunter22"));
    // Salt and password change places here while the digest stays that of the right order, so the
    // two must not be interchangeable.
    EXPECT_FALSE(tolvek::password_matches(earlier("hunter22", tolvek::hash_password("hunter22", "AbBsCiHt73330084")),
                                          "AbBsCiHt73330084"));
    // The slow form: the key under the salt bytes and the record's iterations.
    tolvek::PasswordRecord slow;
    slow.scheme = tolvek::PasswordRecord::Scheme::Pbkdf2Sha256;
    slow.salt = "salt";
    slow.iterations = 2;
    slow.digest = "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69";
    EXPECT_TRUE(tolvek::password_matches(slow, "password"));
    EXPECT_FALSE(tolvek::password_matches(slow, "password "));
    // With only the count changed from 2 to 1 the same digest no longer matches, so the check uses
    // the record's own count and not the one in force for new files.
    slow.iterations = 1;
    EXPECT_FALSE(tolvek::password_matches(slow, "password"));
}

TEST(PasswordDigest, Pbkdf2HmacSha256OfTheKnownVectors) {
    struct Case {
        const char* password;
        const char* salt;
        std::uint32_t iterations;
        const char* key;
    };
    // Password and salt stay the same, so only the count changes the key. The row for 2 iterations
    // is the digest used by the slow record in the test above.
    const std::vector<Case> cases{
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
    };
    for (const auto& c : cases) EXPECT_EQ(tolvek::pbkdf2_sha256_hex(c.password, c.salt, c.iterations), c.key);
}

TEST(PasswordRecord, TheNewFormExactlyOrTheEarlierOne) {
    const std::string salt(32, 'a');
    const std::string key(64, 'b');
    // An empty salt or key argument means the default, so line("1000") gives the prefix, 1000, 32
    // times 'a' and 64 times 'b', joined by '$'.
    const auto line = [&](std::string iterations, std::string s = "", std::string k = "") {
        return "v2$pbkdf2-sha256$" + iterations + "$" + (s.empty() ? salt : s) + "$" + (k.empty() ? key : k);
    };
    using Scheme = tolvek::PasswordRecord::Scheme;
    const auto record = tolvek::parse_password_record(line("600000"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->scheme, Scheme::Pbkdf2Sha256);
    EXPECT_EQ(record->iterations, 600000u);
    // The salt is decoded from hex, 32 digits to 16 bytes of 0xaa, while the digest stays as hex
    // text.
    EXPECT_EQ(record->salt, std::string(16, '\xaa'));
    EXPECT_EQ(record->digest, key);
    EXPECT_EQ(record->text, line("600000"));
    const auto earlier = tolvek::parse_password_record("AbBsCiHt73330084:" + key);
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->scheme, Scheme::Sha256);
    EXPECT_EQ(earlier->salt, "AbBsCiHt73330084");
    // Each entry breaks one rule: a count with a leading zero, of zero, above 10000000, too big
    // for 32 bits or not plain digits; upper-case or wrongly sized hex; a trailing newline or
    // extra field; another version, scheme or separator. The last ones fit neither form.
    for (const std::string& bad : std::vector<std::string>{
             line("0600000"), line("0"), line("10000001"), line("99999999999"), line("6e5"), line(""),
             line("1000", std::string(32, 'A')), line("1000", std::string(30, 'a')),
             line("1000", "", std::string(63, 'b')), line("1000", "", std::string(64, 'B')), line("1000") + "\n",
             line("1000") + "$x", "v1$pbkdf2-sha256$1000$" + salt + "$" + key,
             "v2$pbkdf2-sha512$1000$" + salt + "$" + key, "v2$pbkdf2-sha256$1000$" + salt + ":" + key,
             "AbBsCiHt73330084:" + key + ":x", "no separator", "", "\xff:\xfe"})
        EXPECT_FALSE(tolvek::parse_password_record(bad)) << bad;
    // Both ends of the range are allowed: 10000000 passes where 10000001 was refused above, and so
    // does 1.
    EXPECT_TRUE(tolvek::parse_password_record(line("10000000")));
    EXPECT_TRUE(tolvek::parse_password_record(line("1")));
}

TEST_F(SetupTest, WritesOneLineOfTheSlowDigestOwnerOnly) {
    const HttpResponse r = setup(R"({"password":"hunter22"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(header(r, "set-cookie"), "<none>");
    const std::string first = testkit::read_file(password_file());
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(v2\$pbkdf2-sha256\$1000\$[0-9a-f]{32}\$[0-9a-f]{64})"))) << first;
    const auto record = tolvek::parse_password_record(first);
    ASSERT_TRUE(record);
    // The parsed salt is raw bytes, which is what the key is derived from. Passing the hex text
    // from the file would give another key.
    EXPECT_EQ(record->digest, tolvek::pbkdf2_sha256_hex("hunter22", record->salt, 1000));
    EXPECT_EQ(mode_of(password_file()), 0600u);
    EXPECT_EQ(mode_of(password_file().parent_path()), 0700u);
    EXPECT_TRUE(tolvek::verify_password("hunter22"));
    EXPECT_FALSE(tolvek::verify_password("hunter2"));
    EXPECT_FALSE(tolvek::verify_password("hunter22 "));
    // The file stays alone in its folder (no temporary left beside it).
    EXPECT_EQ(std::distance(fs::directory_iterator(password_file().parent_path()), fs::directory_iterator()), 1);
    // Set-up is refused while a file exists, so it has to go before the same password can be set
    // again.
    fs::remove(password_file());
    EXPECT_EQ(setup(R"({"password":"hunter22"})").status, 200);
    const std::string second = testkit::read_file(password_file());
    // The prefix "v2$pbkdf2-sha256$" takes 17 characters and "1000$" five, so the salt starts at
    // 22 and, after its 32 digits and a '$', the digest at 55. The offsets hold only for a
    // four-digit count. A fresh salt makes the same password give another digest.
    EXPECT_NE(second.substr(22, 32), first.substr(22, 32));
    EXPECT_NE(second.substr(55), first.substr(55));
}

TEST_F(SetupTest, NewFilesTakeSixHundredThousandIterations) {
    // Without this override the fixture's set-ups write 1000 iterations, as the pattern in the
    // test above demands.
    const tolvek::ScopedPasswordIterations real(tolvek::kPasswordIterations);
    EXPECT_EQ(tolvek::password_iterations(), 600000u);
    EXPECT_EQ(setup(R"({"password":"hunter22"})").status, 200);
    const std::string text = testkit::read_file(password_file());
    EXPECT_TRUE(text.starts_with("v2$pbkdf2-sha256$600000$")) << text;
    EXPECT_TRUE(tolvek::verify_password("hunter22"));
}

TEST_F(SetupTest, ACheckWhoseContextIsGoneEndsWithoutResumingAnyone) {
    // At the real count the check outlasts the context by far.
    const tolvek::ScopedPasswordIterations real(tolvek::kPasswordIterations);
    ASSERT_EQ(setup(R"({"password":"hunter22"})").status, 200);
    // Declared outside the block because the coroutine holds a pointer to it and the context is
    // destroyed first.
    bool resumed = false;
    {
        boost::asio::io_context context(1);
        auto ticket = tolvek::PasswordCheckTicket::take();
        ASSERT_TRUE(ticket);
        boost::asio::co_spawn(context, check_and_mark(std::move(*ticket), "hunter22", &resumed), boost::asio::detached);
        context.poll();  // the check is on a worker now; the context goes with it in flight
    }
    // The worker ends the check, frees its place and hands the result to no one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait is bounded, so a place that is never freed fails the next check instead of hanging
    // the run.
    while (tolvek::pending_password_checks() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tolvek::pending_password_checks(), 0u);
    EXPECT_FALSE(resumed);
}

TEST_F(SetupTest, ARewriteNeverReplacesAPasswordWrittenSinceItsCheck) {
    const std::string salt = "AbBsCiHt73330084";
    const std::string earlier = salt + ":" + tolvek::hash_password("hunter22", salt);
    std::filesystem::create_directories(password_file().parent_path());
    testkit::write_file(password_file(), earlier);
    // The file was deleted and a new password set up while the old one was being checked.
    fs::remove(password_file());
    set_password("brand-new");
    const std::string newer = testkit::read_file(password_file());
    // The result has two layers: the outer one tells whether the operation worked, the inner bool
    // whether it wrote. Here the expected text is no longer in the file, so it succeeds with
    // false.
    const auto late = tolvek::replace_password_file_if_unchanged(earlier, tolvek::password_file_text("hunter22"));
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    EXPECT_EQ(testkit::read_file(password_file()), newer);
    EXPECT_TRUE(tolvek::verify_password("brand-new"));
    // Against what the file holds, it writes, owner only.
    const auto now = tolvek::replace_password_file_if_unchanged(newer, earlier);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now);
    EXPECT_EQ(testkit::read_file(password_file()), earlier);
    EXPECT_EQ(mode_of(password_file()), 0600u);
}

TEST_F(SetupTest, AtLeastFourCharactersNotBytes) {
    struct Case {
        const char* body;
        int status;
    };
    // The two-character password is 6 bytes in UTF-8, so a byte count would let it through. The
    // accepted row comes last, because once it has written the file every later set-up is refused.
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
    // The last two bodies would fail the length rule on a fresh install, yet they get the "already
    // set" answer, so that check comes first.
    for (const char* body : {R"({"password":"another1"})", "{}", R"({"password":"x"})"}) {
        const HttpResponse r = setup(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"パスワードは既に設定されています"})");
    }
    EXPECT_TRUE(tolvek::verify_password("hunter22"));
}

TEST_F(SetupTest, ConcurrentSetUpsLeaveOnePasswordAndOneSuccess) {
    constexpr int kSetups = 8;
    // One slot per task, sized beforehand, lets the threads store their answers without a lock.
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
    // The file must hold the password of the request that was told 200, so no refused one
    // overwrote it.
    EXPECT_TRUE(tolvek::verify_password("password-" + std::to_string(winner)));
    EXPECT_EQ(std::distance(fs::directory_iterator(password_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SetupTest, OnlyALocalRequestByItsOwnNameMaySetThePassword) {
    // A device on the private network could otherwise set the password and lock the owner out.
    for (const char* peer : {"203.0.113.9", "10.231.0.2", "192.168.1.5", "172.16.0.1"}) {
        const HttpResponse r = setup(R"({"password":"hunter22"})", peer);
        EXPECT_EQ(r.status, 403) << peer;
        EXPECT_EQ(r.body, R"({"error":"ローカルネットワーク接続のみ利用可能"})") << peer;
    }
    auto rebind = json_request("POST", "/api/auth/setup", R"({"password":"hunter22"})");
    // The request is otherwise like those accepted as local, so the foreign Host name alone causes
    // the 403. A web page whose name resolves to this machine would arrive that way.
    rebind.headers.add("Host", "rebind.example:8080");
    const HttpResponse r = tolvek::auth_setup(*state, rebind);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"ローカルネットワーク接続のみ利用可能"})");
    // Refused requests leave nothing behind, not even the folder.
    EXPECT_FALSE(fs::exists(password_file().parent_path()));
    EXPECT_EQ(setup(R"({"password":"hunter22"})", "127.0.0.5").status, 200);
}

TEST_F(SetupTest, ANewPasswordEndsTheSessionsOfTheOldOne) {
    set_password("hunter22");
    const std::string cookie = session_cookie();
    EXPECT_EQ(get("203.0.113.9", "/manual.html", HttpHeaders{{"Cookie", cookie}}).status, 200);
    fs::remove(password_file());
    set_password("brand-new");
    // The same cookie that got 200 is now redirected, so a session does not outlive the password
    // it was opened under.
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
        // With both variables set, HOME wins.
        testkit::ScopedEnv h("HOME", home.str());
        testkit::ScopedEnv u("USERPROFILE", profile.str());
        EXPECT_EQ(tolvek::password_path(), home.path() / ".tolvek" / "password.hash");
    }
    {
        testkit::ScopedEnv h("HOME", std::nullopt);
        testkit::ScopedEnv u("USERPROFILE", profile.str());
        EXPECT_EQ(tolvek::password_path(), profile.path() / ".tolvek" / "password.hash");
        auto state = tolvek::make_app_state();
        // Set-up runs here without the fixture, to show that the file is really written under the
        // fallback folder and not just named there.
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
