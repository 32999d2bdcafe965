#include "base/file_io.hpp"

#include "base/clock.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvek {

namespace fs = std::filesystem;

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    if (f == nullptr) return std::unexpected(errno_text(errno));
    // Unbuffered: the reads go straight into `buf`, so the stream keeps no copy of its own.
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::string out;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    // Key files pass through here: no copy stays behind on the stack.
    OPENSSL_cleanse(buf, sizeof buf);
    if (failed) return std::unexpected(errno_text(err));
    return out;
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";

std::uint64_t current_process_id() {
#if defined(_WIN32)
    return static_cast<std::uint64_t>(_getpid());
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

// False only when the process is known to have ended; any doubt (no permission to ask, say)
// counts as running.
bool process_running(std::uint64_t pid) {
#if defined(_WIN32)
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
#else
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// The process id a temporary name carries after the target's name and ".tmp-": the digits up to
// the next "-".
std::optional<std::uint64_t> temp_writer(std::string_view rest) {
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 19) return std::nullopt;
    std::uint64_t pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return pid;
}

}  // namespace

// A name for a temporary file that no other save, in this process or another, is using. The
// process id in it tells a later save whether the writer is still at work.
fs::path temp_path_for(const fs::path& path) {
    static const std::uint64_t salt = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    static std::atomic<std::uint64_t> counter{0};
    fs::path temp = path;
    temp += fmt::format("{}{}-{:x}-{}", kTempMark, current_process_id(), salt, counter.fetch_add(1));
    return temp;
}

void remove_stale_temp_files(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = path.filename().string() + std::string(kTempMark);
    const std::uint64_t self = current_process_id();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const auto writer = temp_writer(std::string_view(name).substr(prefix.size()));
        if (!writer || *writer == self || process_running(*writer)) continue;
        std::error_code removed;
        fs::remove(it->path(), removed);
    }
}

// Writes the bytes to a new file (which must not exist yet) and flushes them to the disk.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
#if defined(_WIN32)
    (void)mode;
    std::FILE* f = std::fopen(path.string().c_str(), "wbx");
    if (f == nullptr) return std::unexpected(errno_text(errno));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fflush(f) == 0 && ok;
    ok = ok && _commit(_fileno(f)) == 0;
    const int err = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return std::unexpected(errno_text(err));
    return {};
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
#endif
}

// Replaces the file's whole content at once: a reader sees the old file or the new one, never a
// half-written one.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    const fs::path temp = temp_path_for(path);
    std::error_code ec;
    if (auto written = write_new_file(temp, bytes, mode); !written) {
        fs::remove(temp, ec);
        return written;
    }
    fs::rename(temp, path, ec);
    if (ec) {
        const std::string text = ec.message();
        fs::remove(temp, ec);
        return std::unexpected(text);
    }
    remove_stale_temp_files(path);
    return {};
}

// Puts a new file in place only while nothing is there yet: false when another writer, in this
// process or another, got there first.
std::expected<bool, std::string> create_file_once(const fs::path& path, std::string_view bytes, unsigned mode) {
    const fs::path temp = temp_path_for(path);
    std::error_code ec;
    if (auto written = write_new_file(temp, bytes, mode); !written) {
        fs::remove(temp, ec);
        return std::unexpected(written.error());
    }
    fs::create_hard_link(temp, path, ec);
    if (ec == std::errc::file_exists) {
        fs::remove(temp, ec);
        remove_stale_temp_files(path);
        return false;
    }
    if (ec) {
        // A file system without hard links: a plain rename, which cannot tell whether it replaced.
        fs::rename(temp, path, ec);
        if (ec) {
            const std::string text = ec.message();
            fs::remove(temp, ec);
            return std::unexpected(text);
        }
        remove_stale_temp_files(path);
        return true;
    }
    fs::remove(temp, ec);
    remove_stale_temp_files(path);
    return true;
}

std::expected<std::filesystem::path, std::string> keep_file_aside(const std::filesystem::path& path, KeepAside how,
                                                                  bool private_copy) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path aside;
    for (std::uint64_t ms = now_ms();; ++ms) {
        aside = path;
        aside += fmt::format(".unreadable-{}", ms);
        const auto status = fs::symlink_status(aside, ec);
        if (ec ? ec == std::errc::no_such_file_or_directory : status.type() == fs::file_type::not_found) break;
    }
    ec.clear();
    if (how == KeepAside::Move)
        fs::rename(path, aside, ec);
    else
        fs::copy_file(path, aside, fs::copy_options::none, ec);
    if (ec) return std::unexpected(ec.message());
    if (private_copy) fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, ec);
    return aside;
}

}  // namespace tolvek
