#include "base/dotenv.hpp"

#include "base/process.hpp"
#include "testkit/env.hpp"

#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(DotEnv, ParsesTheUsualForms) {
    const std::string text =
        "# comment\n"
        "\n"
        "PLAIN=value\n"
        "export EXPORTED = spaced value \n"
        "HASH=abc #trailing comment\n"
        "KEEP_HASH=a#b\n"
        "SINGLE='no $expansion \\n here'\n"
        "DOUBLE=\"line\\nnext \\\"quoted\\\"\"\n"
        "MULTI=\"one\ntwo\"\n"
        "EMPTY=\n"
        "CRLF=x\r\n"
        "not a line\n"
        "1BAD=x\n"
        "UNCLOSED=\"never\n";
    EXPECT_EQ(tolvek::parse_dotenv(text), (Pairs{{"PLAIN", "value"},
                                                 {"EXPORTED", "spaced value"},
                                                 {"HASH", "abc"},
                                                 {"KEEP_HASH", "a#b"},
                                                 {"SINGLE", "no $expansion \\n here"},
                                                 {"DOUBLE", "line\nnext \"quoted\""},
                                                 {"MULTI", "one\ntwo"},
                                                 {"EMPTY", ""},
                                                 {"CRLF", "x"}}));
}

TEST(DotEnv, FirstFileFromTheWorkingFolderUpwardsWithoutOverriding) {
    testkit::TempDir root;
    std::filesystem::create_directories(root / "a" / "b");
    testkit::write_file(root / ".env", "TOLVEK_DOTENV_T1=root\nTOLVEK_DOTENV_T2=root\n");
    testkit::write_file(root / "a" / ".env", "TOLVEK_DOTENV_T1=a\nTOLVEK_DOTENV_T3=a\n");
    EXPECT_EQ(tolvek::find_dotenv(root / "a" / "b"), root / "a" / ".env");
    testkit::ScopedEnv set("TOLVEK_DOTENV_T3", "kept");
    testkit::ScopedEnv t1("TOLVEK_DOTENV_T1", std::nullopt);
    testkit::ScopedEnv t2("TOLVEK_DOTENV_T2", std::nullopt);
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(root / "a" / "b");
    tolvek::load_dotenv();
    std::filesystem::current_path(old);
    EXPECT_STREQ(std::getenv("TOLVEK_DOTENV_T1"), "a");
    EXPECT_EQ(std::getenv("TOLVEK_DOTENV_T2"), nullptr);  // only the first file found is read
    EXPECT_STREQ(std::getenv("TOLVEK_DOTENV_T3"), "kept");
}

TEST(Process, ExecutablePathAndDeletedMark) {
    auto exe = tolvek::current_executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename(), "core_tests");
    EXPECT_EQ(tolvek::strip_deleted_suffix("/opt/tolvek (deleted) (deleted)"), "/opt/tolvek");
    EXPECT_EQ(tolvek::strip_deleted_suffix("/opt/tolvek"), "/opt/tolvek");
    EXPECT_EQ(tolvek::strip_deleted_suffix("/opt/(deleted)x"), "/opt/(deleted)x");
}

TEST(Process, SpawnSetsTheGivenVariablesOverTheInheritedOnes) {
    testkit::TempDir dir;
    testkit::ScopedEnv replaced("TOLVEK_SPAWN_A", "old");
    testkit::ScopedEnv kept("TOLVEK_SPAWN_B", "kept");
    testkit::ScopedEnv prefix("TOLVEK_SPAWN_AB", "other");  // shares the name's start only
    const auto out = dir / "env.txt";
    auto r = tolvek::spawn_process("/bin/sh",
                                   {"-c", "printf '%s|%s|%s|%s' \"$TOLVEK_SPAWN_A\" \"$TOLVEK_SPAWN_B\" "
                                          "\"$TOLVEK_SPAWN_AB\" \"$TOLVEK_SPAWN_C\" > " + out.string()},
                                   {"TOLVEK_SPAWN_A=new", "TOLVEK_SPAWN_C=added"});
    ASSERT_TRUE(r.has_value()) << r.error();
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*r), &status, 0), static_cast<pid_t>(*r));
    EXPECT_EQ(testkit::read_file(out), "new|kept|other|added");
}

TEST(Process, SpawnReportsAMissingProgram) {
    auto r = tolvek::spawn_process("/nonexistent/tolvek", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

}  // namespace
