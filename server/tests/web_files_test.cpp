/*
 * Follows a web request from target to answer, and checks the file table behind it. A target is
 * reduced to a key, the key is looked up exactly as it stands, and a file that is found is
 * answered with a type taken from its extension. The last two tests read the text of the pages
 * themselves, to make sure their links and assets name files that can really be served. The tests
 * share no state and can run in any order.
 */
#include "http/web_files.hpp"

#include "base/helpers.hpp"
#include "http/access_gate.hpp"
#include "server_test_support.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using server_test::header;
using server_test::request;

TEST(WebFiles, TableIsSortedByBytesWithDigests) {
    const auto files = tolvek::web_files();
    ASSERT_FALSE(files.empty());
    // Strictly less also rules out two entries with the same path.
    for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
    for (const auto& f : files) {
        EXPECT_FALSE(f.path.starts_with("/")) << f.path;
        std::string hex;
        // Two digits per byte keep leading zeros, so a byte of 10 becomes "0a" and the text lines
        // up with the freshly computed hash.
        for (auto b : f.digest) hex += fmt::format("{:02x}", b);
        EXPECT_EQ(hex, tolvek::sha256_hex(f.data)) << f.path;
        EXPECT_TRUE(f.last_modified.has_value());
    }
}

TEST(WebFiles, LookupIsExactAndCaseSensitive) {
    ASSERT_NE(tolvek::find_web_file("manual.html"), nullptr);
    EXPECT_EQ(tolvek::find_web_file("manual.html")->path, "manual.html");
    // Near misses must fail too: another letter case, a cut-off name and a slash at either end.
    // Keys carry no leading slash, so callers have to strip it first.
    for (const char* key : {"Manual.html", "manual.htm", "manual.html/", "/manual.html", "", "manual", "zzz"})
        EXPECT_EQ(tolvek::find_web_file(key), nullptr) << key;
}

TEST(WebFiles, KeyOfATarget) {
    struct Case {
        const char* target;
        const char* key;
    };
    // Leading slashes and the query are removed, and only a key left empty becomes index.html. A
    // directory such as "/m/" gets no index page, and percent escapes stay as they are, so "%2D"
    // does not turn into "-".
    for (const Case& c :
         {Case{"/", "index.html"}, Case{"//", "index.html"}, Case{"/?x=1", "index.html"}, Case{"", "index.html"},
          Case{"/index.html", "index.html"}, Case{"///index.html", "index.html"},
          Case{"/index.html?tab=3", "index.html"}, Case{"/m/duzazeda.html", "m/duzazeda.html"}, Case{"/m/", "m/"},
          Case{"/manual%2Dusage.html", "manual%2Dusage.html"}})
        EXPECT_EQ(tolvek::web_file_key(c.target), c.key) << c.target;
}

TEST(WebFiles, ContentTypeFromTheExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    // The extension is compared in any letter case and must belong to the last path part, so
    // "dir.d/file" has none. A name that merely starts or ends with a dot, or has an unknown
    // extension, falls back to the generic binary type.
    for (const Case& c :
         {Case{"sidebar.js", "text/javascript"}, Case{"theme.css", "text/css"}, Case{"settings.html", "text/html"},
          Case{"a/b.HTM", "text/html"}, Case{"x.Png", "image/png"}, Case{"noext", "application/octet-stream"},
          Case{".hidden", "application/octet-stream"}, Case{"a.b/..", "application/octet-stream"},
          Case{"trailing.", "application/octet-stream"}, Case{"x.unknownext", "application/octet-stream"},
          Case{"dir.d/file", "application/octet-stream"}})
        EXPECT_EQ(tolvek::content_type_for_path(c.path), c.type) << c.path;
}

TEST(WebFiles, ServedByPathToGetAndHeadOnly) {
    const auto* file = tolvek::find_web_file("manual.html");
    ASSERT_NE(file, nullptr);
    // For a file that exists, other methods get 405 with an empty body and the list of allowed
    // methods; the request body has no effect.
    for (const char* method : {"POST", "PUT", "DELETE", "TRACE", "OPTIONS", "PATCH"}) {
        auto r = tolvek::serve_web_file(request(method, "/manual.html", "ignored"));
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(header(r, "Allow"), "GET, HEAD") << method;
        EXPECT_EQ(r.body, "") << method;
    }
    // A file that does not exist is not found whatever the method.
    EXPECT_EQ(tolvek::serve_web_file(request("POST", "/favicon.ico")).status, 404);
    EXPECT_EQ(tolvek::serve_web_file(request("HEAD", "/manual.html")).body, file->data);  // the server drops it
    for (const char* target : {"/manual.html", "///manual.html", "/manual.html?x=1", "\\manual.html"}) {
        auto r = tolvek::serve_web_file(request("GET", target, "ignored"));
        // The backslash stays in the key, which then matches no file.
        if (std::string_view(target).starts_with("\\")) {
            EXPECT_EQ(r.status, 404);  // only leading "/" are stripped
            continue;
        }
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, file->data);
        EXPECT_EQ(header(r, "content-type"), "text/html");
        EXPECT_EQ(r.headers.size(), 1u);  // no ETag, Last-Modified or Cache-Control
    }
    // "%2E" is not decoded to a dot, and a directory has no page of its own, so these give 404
    // even though manual.html exists.
    for (const char* target : {"/favicon.ico", "/manual%2Ehtml", "/manual.html/", "/m/", "/m"}) {
        auto r = tolvek::serve_web_file(request("GET", target));
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "Not Found");
        EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
    }
}

TEST(WebFiles, ManualPagesLinkEachOther) {
    const auto* top = tolvek::find_web_file("manual.html");
    ASSERT_NE(top, nullptr);
    ASSERT_NE(tolvek::find_web_file("manual.css"), nullptr);  // the pages' one stylesheet
    EXPECT_NE(top->data.find("href=\"/manual.css\""), std::string_view::npos);
    for (const char* page :
         {"manual-install.html", "manual-install-linux.html", "manual-usage.html", "manual-changelog.html"}) {
        const auto* f = tolvek::find_web_file(page);
        ASSERT_NE(f, nullptr) << page;
        EXPECT_NE(top->data.find(std::string("href=\"/") + page + "\""), std::string_view::npos) << page;
        // The search runs from the end because a page may link to the manual's top more than once.
        // The back-link text has to follow the last of those links.
        const auto back = f->data.rfind("href=\"/manual.html\"");
        ASSERT_NE(back, std::string_view::npos) << page;
        EXPECT_NE(f->data.find("←マニュアルトップに戻る", back), std::string_view::npos) << page;
        EXPECT_NE(f->data.find("/sidebar.js"), std::string_view::npos) << page;
        EXPECT_NE(f->data.find("href=\"/manual.css\""), std::string_view::npos) << page;
    }
}

// The password pages are shown before a session exists: every script and style sheet they load must
// be one the gate hands out without a session, or the page would get the log-in redirect in its place.
TEST(WebFiles, PasswordPagesLoadOnlyWhatTheGateLetsThrough) {
    for (const char* page : {"login.html", "setup-password.html"}) {
        const auto* file = tolvek::find_web_file(page);
        ASSERT_NE(file, nullptr) << page;
        const std::string_view text = file->data;
        // Counts the references seen in both passes, so the check at the end can tell that the
        // scan really found some.
        int loaded = 0;
        for (std::string_view attribute : {"src=\"", "href=\""}) {
            // Searching on from one past the last hit moves the scan forward, so it ends when no
            // further attribute is found.
            for (auto at = text.find(attribute); at != std::string_view::npos; at = text.find(attribute, at + 1)) {
                const auto start = at + attribute.size();
                // Takes the text between the quotes: src="/theme.js" yields "/theme.js".
                const std::string_view target = text.substr(start, text.find('"', start) - start);
                // This must stop the test, not just report: an empty target would make the
                // substr(1) below throw. It also refuses relative links and links to other hosts.
                ASSERT_TRUE(target.starts_with("/")) << page << ": " << target;
                EXPECT_TRUE(tolvek::is_exempt_path(target)) << page << ": " << target;
                // The gate takes the path with its slash, while the table is keyed without it,
                // hence the cut.
                EXPECT_NE(tolvek::find_web_file(target.substr(1)), nullptr) << page << ": " << target;
                ++loaded;
            }
        }
        // Without a minimum, a page whose attributes were written differently would pass with
        // nothing checked.
        EXPECT_GE(loaded, 3) << page;  // theme.js, theme.css and the pages' shared script
    }
}

}  // namespace
