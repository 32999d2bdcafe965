// Test helpers for the process environment: temporary folders, HOME, the working folder,
// environment variables and the clock. Each restores what it changed when it goes out of scope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace testkit {

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) one environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// HOME points at a fresh temp folder and USERPROFILE is unset.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv userprofile_;
};

// The working folder is a fresh temp folder for the scope.
class TempWorkDir {
public:
    TempWorkDir();
    ~TempWorkDir();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    std::filesystem::path old_;
    TempDir dir_;
};

// Fixes tolvek::now_ms() for the scope.
class TestClock {
public:
    explicit TestClock(std::int64_t start_ms);
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;
    void set(std::int64_t ms);
    void advance(std::int64_t ms);
    std::int64_t now() const;
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testkit
