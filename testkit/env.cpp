#include "testkit/env.hpp"

#include "base/clock.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

TempDir::TempDir() {
    auto pattern = (std::filesystem::temp_directory_path() / "tolvek-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

TempHome::TempHome() : home_("HOME", dir_.str()), userprofile_("USERPROFILE", std::nullopt) {}

TempWorkDir::TempWorkDir() : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
}

TempWorkDir::~TempWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

TestClock::TestClock(std::int64_t start_ms) {
    tolvek::clock_hook::set(start_ms);
}
TestClock::~TestClock() {
    tolvek::clock_hook::clear();
}
void TestClock::set(std::int64_t ms) {
    tolvek::clock_hook::set(ms);
}
void TestClock::advance(std::int64_t ms) {
    tolvek::clock_hook::advance(ms);
}
std::int64_t TestClock::now() const {
    return tolvek::clock_reading_ms();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testkit
