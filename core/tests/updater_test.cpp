/*
 * Tests the self-update from manifest to swap script. The first tests cover the pure parts:
 * version comparison, file naming, script text and download checks. The UpdaterSite tests then run
 * check_and_update against a local TLS site, which serves a manifest and a build, with a temporary
 * folder for the executable and a recorder in place of the script starter. A run returns true when
 * an update was applied, false when there was nothing to apply, and an error when it failed;
 * refused downloads must leave no file behind. The last tests use a raw socket for a truncated
 * body and start a real script.
 */
#include "base/helpers.hpp"
#include "updater/updater.hpp"

#include "base/log.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "updater/version.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testkit::Reply;
using tolvek::net::HttpClient;
using tolvek::net::run_local;

// Has to equal the path of manifest_url(), since the fake site answers by path; the last test
// checks the same folder name.
const std::string kManifestPath = "/downloads/ZOZIruz2/version.json";

TEST(UpdaterVersion, PartsKeepOnlyWholeUnsignedNumbers) {
    using V = std::vector<std::uint64_t>;
    // A part that is not a whole number is dropped, not cut short: "98-beta" vanishes and leaves
    // {0, 10}.
    EXPECT_EQ(tolvek::parse_version_parts("0.10.97"), (V{0, 10, 97}));
    EXPECT_EQ(tolvek::parse_version_parts("0.10.98-beta"), (V{0, 10}));
    // Of these parts the empty one, " 3" with its space, "-4" and 2^64 are dropped. "+2" is
    // accepted as 2, and 2^64 - 1 is the largest value that fits.
    EXPECT_EQ(tolvek::parse_version_parts("1..+2. 3.-4.18446744073709551616.18446744073709551615"),
              (V{1, 2, 18446744073709551615u}));
    EXPECT_EQ(tolvek::parse_version_parts(tolvek::APP_VERSION_FULL), (V{0, 10}));
    EXPECT_TRUE(tolvek::parse_version_parts("").empty());
}

TEST(UpdaterVersion, NewerComparesNumbersNotText) {
    struct Case {
        const char* candidate;
        bool newer;
    };
    // Every row is compared with APP_VERSION and expects it to be 0.10.97, so raising the version
    // means revising the table. "0.10.100" would lose a text comparison against "0.10.97", and
    // "0.10.98-beta" shrinks to 0.10, which is older.
    for (const Case& c : {Case{"0.10.98", true}, Case{"0.11", true}, Case{"0.10.100", true}, Case{"1", true},
                          Case{"0.10.97", false}, Case{"0.10.97.0", false}, Case{"0.10.96", false},
                          Case{"0.10.98-beta", false}, Case{"0.9.999", false}, Case{"", false}})
        EXPECT_EQ(tolvek::is_newer_version(c.candidate, tolvek::APP_VERSION), c.newer) << c.candidate;
    EXPECT_FALSE(tolvek::is_newer_version("1.0", "1.0.0"));
    EXPECT_FALSE(tolvek::is_newer_version("1.0.0", "1.0"));
    EXPECT_TRUE(tolvek::is_newer_version("0.10.97.1", "0.10.97"));
}

TEST(UpdaterFiles, ExtensionOfTheFileNameIsReplaced) {
    EXPECT_EQ(tolvek::with_extension("/apps/prog.exe", "bak"), fs::path("/apps/prog.bak"));
    // The new extension may contain a dot itself, which is how ".exe" is kept in front of ".new".
    EXPECT_EQ(tolvek::with_extension("/apps/prog.exe", "exe.new"), fs::path("/apps/prog.exe.new"));
    EXPECT_EQ(tolvek::with_extension("/apps/prog.exe", "update.bat"), fs::path("/apps/prog.update.bat"));
    EXPECT_EQ(tolvek::with_extension("/apps/tolvek", "update.sh"), fs::path("/apps/tolvek.update.sh"));
    // A leading dot is part of the name and does not start an extension, and a dot in a folder
    // name is ignored, so in these two cases the text is appended.
    EXPECT_EQ(tolvek::with_extension("/apps/.hidden", "bak"), fs::path("/apps/.hidden.bak"));
    EXPECT_EQ(tolvek::with_extension("/a.b/prog", "bak"), fs::path("/a.b/prog.bak"));
}

TEST(UpdaterFiles, SwapScriptsAreExact) {
    // Both scripts wait two seconds for the running program to exit, move it to .old, move .new
    // into its place, start it and finally delete themselves. The order matters: the old build
    // must be out of the way before the new one takes its name.
    EXPECT_EQ(tolvek::update_bat_text("C:\\Apps\\prog.exe", "C:\\Apps\\prog.exe.old", "C:\\Apps\\prog.exe.new"),
              "@echo off\r\ntimeout /t 2 /nobreak >nul\r\nmove /y \"C:\\Apps\\prog.exe\" \"C:\\Apps\\prog.exe.old\"\r\n"
              "move /y \"C:\\Apps\\prog.exe.new\" \"C:\\Apps\\prog.exe\"\r\nstart \"\" \"C:\\Apps\\prog.exe\"\r\n"
              "del \"%~f0\"\r\n");
    // Inside single quotes the shell has no escape, so an apostrophe in the path is written '\'':
    // close the quote, add an escaped apostrophe, open it again.
    EXPECT_EQ(tolvek::update_sh_text("/opt/it's/tolvek", "/opt/it's/tolvek.old", "/opt/it's/tolvek.new"),
              "#!/bin/sh\nsleep 2\nmv -f '/opt/it'\\''s/tolvek' '/opt/it'\\''s/tolvek.old'\n"
              "mv -f '/opt/it'\\''s/tolvek.new' '/opt/it'\\''s/tolvek'\n'/opt/it'\\''s/tolvek' >/dev/null 2>&1 &\n"
              "rm -f \"$0\"\n");
}

TEST(UpdaterFiles, DownloadChecksInOrder) {
    const std::string small(1048575, 'x');
    const std::string exact(1048576, 'x');
    const std::string digest = tolvek::sha256_hex(exact);
    // The digest is right here, so the size test alone must refuse the file. One byte more,
    // 1048576, is accepted below.
    EXPECT_EQ(tolvek::check_download(small, std::nullopt, tolvek::sha256_hex(small)).error(),
              "Downloaded binary too small: 1048575 bytes (expected >= 1048576 bytes). Likely corrupted/truncated "
              "download.");
    EXPECT_TRUE(tolvek::check_download(exact, std::nullopt, digest).has_value());
    EXPECT_TRUE(tolvek::check_download(exact, 1048576, digest).has_value());
    // Size against Content-Length is tested apart from the digest: the content hashes correctly
    // and is still refused.
    EXPECT_EQ(tolvek::check_download(exact, 2000000, digest).error(),
              "Downloaded size mismatch: got 1048576 bytes but Content-Length was 2000000. Download truncated?");
    // An empty digest is a refusal, not a way to skip the check; a digest one character short is
    // refused too.
    EXPECT_FALSE(tolvek::check_download(exact, std::nullopt, "").has_value());
    EXPECT_FALSE(tolvek::check_download(exact, std::nullopt, digest.substr(1)).has_value());
    std::string wrong = digest;
    // Changing one hex digit keeps the digest well formed, so the refusal has to come from the
    // comparison itself.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_NE(tolvek::check_download(exact, std::nullopt, wrong).error().find("SHA-256"), std::string::npos);
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(tolvek::check_download(exact, std::nullopt, upper).has_value());
    EXPECT_EQ(tolvek::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The download site over TLS on loopback, an executable in a temp folder, and a recorder of the
// swap script the updater starts.
struct UpdaterSite : testing::Test {
    // Members are built in this order and destroyed in reverse: update needs site's address and
    // exe needs dir's path, so each must come after what it uses.
    testkit::FakeVenue site{testkit::FakeVenueOptions{.tls = true}};
    tolvek::net::endpoints::ScopedOverride update{"UPDATE", site.http_url()};
    testkit::TempDir dir;
    fs::path exe = dir / "tolvek";
    std::vector<fs::path> started;
    tolvek::log::Capture logs;

    UpdaterSite() { testkit::write_file(exe, "old build"); }
    // The transfer thread ends here, before OpenSSL's exit-time clean-up: a thread that outlives it
    // leaves its per-thread TLS state behind.
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    HttpClient client() const {
        tolvek::net::HttpClientOptions o;
        // The fake site signs with its own authority, and without this certificate the TLS
        // handshake would be refused.
        o.extra_ca_pem = site.ca_pem();
        return HttpClient(o);
    }
    std::expected<bool, std::string> run() {
        // Stands in for the real starter: it notes the script's path and reports success, so the
        // update runs to its end without the script being executed.
        auto recorder = [this](const fs::path& script) -> std::expected<void, std::string> {
            started.push_back(script);
            return {};
        };
        return run_local(tolvek::check_and_update(client(), exe, recorder));
    }
    // The digest is passed separately from the build so that a test can announce a wrong or empty
    // one. Publishing again replaces both replies. 0.10.100 is newer than the running version by
    // number, though not by text.
    void publish(const std::string& build, const std::string& digest) {
        site.on("GET", kManifestPath,
                Reply::json(R"({"version":"0.10.100","linux_x64_url":")" + site.url("/files/tolvek") +
                            R"(","linux_x64_sha256":")" + digest + R"(","changelog":"faster"})"));
        site.on("GET", "/files/tolvek", Reply::text(build));
    }
    // Covers the three files an applied update puts beside the executable: the new build, the swap
    // script and the backup.
    bool nothing_written() const {
        return !fs::exists(dir / "tolvek.new") && !fs::exists(dir / "tolvek.update.sh") &&
               !fs::exists(dir / "tolvek.bak");
    }
};

TEST_F(UpdaterSite, NotFoundIsOneWarningAndNothingApplied) {
    site.on("GET", kManifestPath, Reply::text("gone", 404));
    auto r = run();
    // A missing manifest is no failure of the run: it returns false, with a single warning in the
    // log.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(logs.count("Update check: HTTP 404 Not Found"), 1u);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Checking for updates: " + site.url(kManifestPath)));
    EXPECT_TRUE(started.empty());
}

TEST_F(UpdaterSite, UnreadableManifestsFailTheRun) {
    // In turn: not JSON, a repeated key, no version, a version that is a number, and an address
    // that is a number. Each must stop the run with a parse error and not be taken as "no update".
    for (const std::string& body :
         {std::string("<html>maintenance</html>"), std::string(R"({"version":"0.10.98","version":"0.10.99"})"),
          std::string(R"({"changelog":"no version"})"), std::string(R"({"version":98})"),
          std::string(R"({"version":"0.10.98","linux_x64_url":5})")}) {
        site.on("GET", kManifestPath, Reply::json(body));
        auto r = run();
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_TRUE(r.error().starts_with("Failed to parse version.json: ")) << r.error();
    }
    EXPECT_TRUE(nothing_written());
}

TEST_F(UpdaterSite, CurrentOrMissingAddressAppliesNothing) {
    // A null address and an unknown key are both allowed, and with an equal version the address is
    // not needed.
    site.on("GET", kManifestPath, Reply::json(R"({"version":"0.10.97","linux_x64_url":null,"extra":[1]})"));
    EXPECT_EQ(run(), false);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Up to date: v0.10.97"));
    // Newer, but with an address for Windows alone: on the Linux build under test this ends in a
    // warning and false.
    site.on("GET", kManifestPath, Reply::json(R"({"version":"0.10.98","windows_x64_url":"https://x/y.exe"})"));
    EXPECT_EQ(run(), false);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Update available: 0.10.97 → 0.10.98"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "No download URL for this platform in version.json"));
    // One manifest request for each of the two runs.
    EXPECT_EQ(site.requests().size(), 2u);  // nothing downloaded
}

TEST_F(UpdaterSite, GoodDownloadIsInstalledBesideTheExecutable) {
    // Ten bytes above the smallest accepted size, which gives the 1048586 in the log line.
    const std::string build(1048576 + 10, 'b');
    publish(build, tolvek::sha256_hex(build));
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(testkit::read_file(dir / "tolvek.bak"), "old build");
    EXPECT_EQ(testkit::read_file(dir / "tolvek.new"), build);
    EXPECT_EQ(testkit::read_file(exe), "old build");  // only copied, never changed
    // The updater prepares the files and leaves the swap to the script, which is why the
    // executable still holds the old build at this point. tolvek.old appears only in the script's
    // text.
    EXPECT_EQ(testkit::read_file(dir / "tolvek.update.sh"),
              tolvek::update_sh_text(exe, dir / "tolvek.old", dir / "tolvek.new"));
    EXPECT_EQ(started, std::vector<fs::path>{dir / "tolvek.update.sh"});
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Changelog: faster"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Downloaded 1048586 bytes"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Update applied. Restart required."));
}

TEST_F(UpdaterSite, RefusedDownloadsWriteNothing) {
    const std::string build(1048576, 'b');
    // A well-formed digest of different content, so the file passes the size checks and fails on
    // SHA-256.
    publish(build, tolvek::sha256_hex(build + "x"));
    auto wrong = run();
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().find("SHA-256"), std::string::npos);
    publish(build, "");
    EXPECT_FALSE(run().has_value());
    const std::string small(1048575, 's');
    // The digest matches this time, which leaves the size as the sole ground for refusal.
    publish(small, tolvek::sha256_hex(small));
    EXPECT_EQ(run().error(),
              "Downloaded binary too small: 1048575 bytes (expected >= 1048576 bytes). Likely corrupted/truncated "
              "download.");
    site.on("GET", "/files/tolvek", Reply::text("", 503));
    EXPECT_EQ(run().error(), "Download failed: HTTP 503 Service Unavailable");
    // Checked after all four refusals, so a file left by any one of them would show up here.
    EXPECT_TRUE(nothing_written());
    EXPECT_TRUE(started.empty());
}

// A peer that announces more bytes than it sends, then closes.
TEST(UpdaterDownload, ShortBodyWritesNothing) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one, and getsockname then reads it back for the
    // address below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so the client can connect even if accept has not
    // been reached yet.
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    std::thread peer([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n";
        // 1,100,000 bytes are above the 1,048,576 minimum, and the digest passed below is that of
        // exactly these bytes. Only the announced length of 2,000,000 gives the truncation away.
        const std::string body(1100000, 'z');
        (void)::write(c, head.data(), head.size());
        (void)::write(c, body.data(), body.size());
        ::close(c);
    });
    testkit::TempDir dir;
    testkit::write_file(dir / "tolvek", "old");
    bool started = false;
    auto starter = [&](const fs::path&) -> std::expected<void, std::string> {
        started = true;
        return {};
    };
    const std::string body(1100000, 'z');
    auto r = run_local(tolvek::download_and_apply(HttpClient(), "http://127.0.0.1:" + std::to_string(port) + "/b",
                                                  tolvek::sha256_hex(body), dir / "tolvek", starter));
    // The thread must be joined before the listener it accepts on is closed, and a std::thread
    // destroyed unjoined would end the program.
    peer.join();
    ::close(listener);
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(started);
    EXPECT_FALSE(fs::exists(dir / "tolvek.new"));
    EXPECT_FALSE(fs::exists(dir / "tolvek.update.sh"));
}

// The real starter runs the script detached with /bin/sh.
TEST(UpdaterDownload, ScriptStarterRunsTheScript) {
    testkit::TempDir dir;
    const auto script = dir / "s.sh";
    testkit::write_file(script, "#!/bin/sh\necho ran > \"" + (dir / "mark").string() + "\"\n");
    ASSERT_TRUE(tolvek::start_update_script(script).has_value());
    // The starter returns before the script has finished, so the mark file is polled for up to 100
    // x 10 ms, about a second. The loop counts on read_file giving empty text while the file does
    // not exist.
    for (int i = 0; i < 100 && testkit::read_file(dir / "mark").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(testkit::read_file(dir / "mark"), "ran\n");
}

TEST(UpdaterSiteAddress, ManifestUnderTheDownloadBase) {
    // No override is active in this plain test, so it sees the built-in address and requires it to
    // be https.
    EXPECT_TRUE(tolvek::download_base().starts_with("https://"));
    EXPECT_TRUE(tolvek::download_base().ends_with("/downloads/ZOZIruz2")) << tolvek::download_base();
    EXPECT_EQ(tolvek::manifest_url(), tolvek::download_base() + "/version.json");
}

}  // namespace
