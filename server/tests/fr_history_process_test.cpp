// The funding-rate history on the real executable: where start-up opens its database, that it
// starts both collectors then, and how the server serves on when the history is off or its file
// cannot be opened.
#include "process_fixture.hpp"
#include "sqlite/sqlite.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace server_test;

// Tests the result before using it, since an HttpResult without an answer has no status or body to
// read. With an answer it gives text such as "503 {...}", so one comparison covers both parts.
std::string status_and_body(const tolvek::net::HttpResult& r) {
    if (!r) return "<no answer>";
    return std::to_string(r->status) + " " + r->body;
}

TEST_F(ServerProcess, WithoutAHomeTheHistoryLivesInTheWorkingFolder) {
    // With an empty HOME the data folder is resolved against the process's working folder, so the
    // password file has to be seeded there and not under home.
    env["HOME"] = "";
    env["TOLVEK_LOG"] = "info";
    seed_password_file(work.path());  // the data folder is ./.tolvek now
    start();
    ASSERT_TRUE(serving()) << out() << err();
    // Wait for this line before looking at the disk: it marks the point where the file and its
    // tables exist.
    ASSERT_TRUE(wait_output("[fr-history] DB initialized")) << out();
    const fs::path file = work / ".tolvek" / "fr_history.db";
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_FALSE(fs::exists(home / ".tolvek" / "fr_history.db"));

    // Opened read-only, so this second connection cannot create a missing file or table, and the
    // checks below see what the server itself wrote.
    auto db = tolvek::sqlite::Database::open(file.string(), tolvek::sqlite::open_readonly);
    ASSERT_TRUE(db.has_value()) << db.error();
    // Collects the first column of the rows, in query order. The prepare check is an EXPECT
    // because ASSERT needs a function that returns void.
    auto one = [&](const std::string& sql) {
        auto stmt = db->prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << sql;
        std::vector<std::string> out;
        while (*stmt->step()) out.push_back(*stmt->column_text(0));
        return out;
    };
    // WAL mode is stored in the database file, which is why a separate connection can read it
    // back.
    EXPECT_EQ(one("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(one("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"fr_meta", "fr_period_summary", "fr_sync_state", "funding_rate_history"}));
    // SQLite adds its own indexes for key and unique constraints and stores them with a null sql.
    // The filter leaves the explicitly created ones.
    EXPECT_EQ(one("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{"idx_fr_period", "idx_fr_summary_query", "idx_fr_sync_scan", "idx_fr_time"}));
    EXPECT_EQ(one("SELECT value FROM fr_meta WHERE key = 'period_summary_built'"), std::vector<std::string>{"1"});

    // Zero days is accepted and answered as a period of 1, not as an error.
    auto matrix = send(HttpMethod::Get, "/api/fr-history/matrix-all?days=0");
    ASSERT_TRUE(matrix && matrix->status == 200) << status_and_body(matrix);
    const auto j = nlohmann::json::parse(matrix->body);
    EXPECT_EQ(j["period_days"], 1);
    // The pairs are present although no history was collected: 28 is the number of unordered pairs
    // of eight venues, 8 * 7 / 2.
    EXPECT_EQ(j["pairs"].size(), 28u);
}

TEST_F(ServerProcess, WithTheHistoryOnBothCollectorsStartAfterTheDatabase) {
    env["TOLVEK_LOG"] = "info";
    start();
    ASSERT_TRUE(serving()) << out() << err();
    ASSERT_TRUE(wait_output("[fr-history] workers started (backfill=60s incremental=300s)")) << out();
    ASSERT_TRUE(wait_output("[fr-history][backfill] startup delay: sleeping 30s before first tick")) << out();
    ASSERT_TRUE(wait_output("[fr-history][incremental] startup delay: sleeping 30s before first tick")) << out();
    // One copy of the output serves both searches, so their positions can be compared. The waits
    // above guarantee that both lines are in it; a missing one would give npos, the largest
    // position.
    const std::string text = out();
    EXPECT_LT(text.find("[fr-history] DB initialized"), text.find("[fr-history] workers started"));
    EXPECT_EQ(text.find("workers skipped"), std::string::npos);
}

TEST_F(ServerProcess, TheHistoryOffByConfigurationCreatesNoFileAndAnswers503) {
    env["TOLVEK_LOG"] = "info";
    // Written before start(), because the switch has to be in place when start-up decides whether
    // to open the database.
    testkit::write_file(work / "tolvek_config.json", R"({"fr_history":{"enabled":false}})");
    start();
    ASSERT_TRUE(serving()) << out() << err();
    EXPECT_TRUE(wait_output("[fr-history] disabled by config")) << out();
    EXPECT_FALSE(fs::exists(home / ".tolvek" / "fr_history.db"));
    // No collector: the start-up logs them before it serves.
    EXPECT_EQ(out().find("[fr-history] workers"), std::string::npos) << out();
    EXPECT_EQ(out().find("startup delay"), std::string::npos) << out();
    for (const char* path : {"/api/fr-history/matrix-all", "/api/fr-history/matrix", "/api/fr-history/detail?symbol=X",
                             "/api/fr-history/by-symbol?exchange=bybit&symbol=X", "/api/fr-history/sync-status"}) {
        auto r = send(HttpMethod::Get, path);
        EXPECT_EQ(status_and_body(r), R"(503 {"error":"fr_history is disabled"})") << path;
    }
    // The pair list still answers 200 with the history off, unlike the routes above, which give
    // 503.
    auto pairs = send(HttpMethod::Get, "/api/fr-history/pairs");
    ASSERT_TRUE(pairs && pairs->status == 200) << status_and_body(pairs);
    EXPECT_EQ(nlohmann::json::parse(pairs->body)["pairs"].size(), 28u);
}

TEST_F(ServerProcess, AFileThatCannotBeOpenedLeavesTheServerServingWithoutHistory) {
    env["TOLVEK_LOG"] = "info";
    fs::create_directories(home / ".tolvek" / "fr_history.db");  // a folder in the file's place fails as root too
    start();
    ASSERT_TRUE(serving()) << out() << err();
    // The text ends at the colon, leaving the reason that follows it unchecked.
    EXPECT_TRUE(wait_output("[fr-history] DB init failed, feature disabled: ")) << out();
    EXPECT_EQ(out().find("[fr-history] DB initialized"), std::string::npos);
    EXPECT_TRUE(wait_output("[fr-history] workers skipped because DB is not available")) << out();
    EXPECT_EQ(out().find("startup delay"), std::string::npos) << out();
    // A failed open gives clients the same answer as switching the history off; the log is what
    // tells the two apart.
    auto r = send(HttpMethod::Get, "/api/fr-history/sync-status");
    EXPECT_EQ(status_and_body(r), R"(503 {"error":"fr_history is disabled"})");
}

}  // namespace
