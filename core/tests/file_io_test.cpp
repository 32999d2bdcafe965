/*
 * Checks what saving a file leaves on disk. Each test works in its own temporary directory, plants
 * leftovers where it needs them, calls replace_file or create_file_once, and compares the sorted
 * listing with the names that should remain. Leftovers are told apart by the process id inside the
 * temporary name, so stale names carry the id of a child that has already ended. The cleanup is
 * part of the save itself, so planting has to come before the call.
 */
#include "base/file_io.hpp"

#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    // directory_iterator gives entries in no specified order, so the names are sorted before
    // anything compares them.
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The id of a process that has ended (and been reaped).
pid_t ended_process() {
    const pid_t pid = ::fork();
    // _exit skips the atexit handlers and stdio buffers that the child inherited from the test
    // process.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // Until it is reaped, an exited child stays a zombie and its id still counts as existing.
    return pid;
}

TEST(ReplaceFile, WritesTheWholeContentPrivatelyAndLeavesNoTemporaryFile) {
    testkit::TempDir dir;
    const fs::path path = dir / "data.json";
    ASSERT_TRUE(tolvek::replace_file(path, "first", 0600));
    ASSERT_TRUE(tolvek::replace_file(path, "second", 0600));
    EXPECT_EQ(testkit::read_file(path), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.json"});
    // The temporary name carries this process's id, which tells later saves the writer is alive.
    EXPECT_TRUE(tolvek::temp_path_for(path).filename().string().starts_with("data.json.tmp-" +
                                                                            std::to_string(::getpid()) + "-"));
}

TEST(ReplaceFile, RemovesWhatSavesOfEndedProcessesLeftAndNothingElse) {
    testkit::TempDir dir;
    const fs::path path = dir / "data.json";
    const std::string dead = std::to_string(ended_process());
    const std::string self = std::to_string(::getpid());
    // What a save killed half-way leaves, beside files that are not its own.
    const std::vector<std::string> stale{"data.json.tmp-" + dead + "-1f-0", "data.json.tmp-" + dead + "-1f-7"};
    const std::vector<std::string> kept{
        "data.json.tmp-" + self + "-2e-3",   // a save of this process under way
        "data.json.tmp-1-3d-0",              // a process that runs (init)
        "other.json.tmp-" + dead + "-1f-0",  // another file's
        "data.json.tmp-x1-0",                // not a name of ours
        "data.json.bak",
    };
    for (const auto& n : stale) testkit::write_file(dir / n, "old half");
    for (const auto& n : kept) testkit::write_file(dir / n, "keep");
    ASSERT_TRUE(tolvek::replace_file(path, "new", 0600));
    // The save adds its target, so the five kept names plus data.json must remain.
    std::vector<std::string> expected = kept;
    expected.push_back("data.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(CreateFileOnce, RemovesWhatEndedProcessesLeftWhetherOrNotItWasFirst) {
    testkit::TempDir dir;
    const fs::path path = dir / "key";
    const std::string stale = "key.tmp-" + std::to_string(ended_process()) + "-5-0";
    testkit::write_file(dir / stale, "unused key");
    ASSERT_EQ(tolvek::create_file_once(path, "k1", 0600), true);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key"});
    testkit::write_file(dir / stale, "unused key");
    // Being second returns false and leaves "k1" in place, yet the stale file planted again still
    // goes.
    ASSERT_EQ(tolvek::create_file_once(path, "k2", 0600), false);
    EXPECT_EQ(testkit::read_file(path), "k1");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key"});
}

}  // namespace
