/*
 * Starts other programs through posix_spawn and reads this process's own path and arguments from
 * /proc. Both public spawn functions go through one helper, which builds the environment and
 * argument arrays, sets up the child's descriptors and returns its process id or an error text.
 * The path and argument readers share no state with it, and stripping the deleted suffix is a
 * separate step left to the caller.
 */
#include "base/process.hpp"

#include "base/file_io.hpp"

#include <algorithm>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

extern char** environ;

namespace tolvek {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::expected<long, std::string> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       bool detached, const std::vector<std::string>& set_env) {
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Compares the name together with its '=', so "PATH=/x" (eq is 4) replaces "PATH=/bin" but
        // leaves "PATHEXT=a" alone. An entry without '=' gives npos, which no size exceeds, so it
        // replaces nothing.
        const bool replaced = std::any_of(set_env.begin(), set_env.end(), [&](const std::string& s) {
            const auto eq = s.find('=');
            return entry.size() > eq && entry.substr(0, eq + 1) == std::string_view(s).substr(0, eq + 1);
        });
        if (!replaced) envp.push_back(*e);
    }
    // The copy is complete before pointers into it are taken; growing it afterwards could move the
    // strings and leave envp dangling. It must also live until posix_spawn returns.
    std::vector<std::string> added(set_env);
    for (auto& s : added) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Only the standard streams pass to the new process: an inherited listening socket would keep
    // this server's port taken after it ended.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (detached) {
        // Each open replaces the inherited descriptor of that number: 0 for reading, 1 and 2 for
        // writing.
        for (int fd : {0, 1, 2})
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv_text.front().c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself rather than setting errno, so rc is what gets
    // translated.
    if (rc != 0) return std::unexpected(errno_text(rc));
    return static_cast<long>(pid);
}

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable_path() {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n < 0) return std::unexpected(errno_text(errno));
    // readlink cuts a long target silently, so a result that fills all 4095 offered bytes counts
    // as too long; 4094 is the longest accepted.
    if (static_cast<std::size_t>(n) >= buffer.size() - 1) return std::unexpected("executable path too long");
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

// Loops because the suffix can repeat: "/opt/a (deleted) (deleted)" becomes "/opt/a".
std::string strip_deleted_suffix(std::string_view path) {
    while (path.ends_with(kDeletedSuffix)) path.remove_suffix(kDeletedSuffix.size());
    return std::string(path);
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        // Arguments are separated by NUL: "app\0-v\0\0" splits into "app", "-v" and "", so empty
        // arguments survive, and the final NUL adds no extra entry.
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    // Drops the program name; the list is empty when the file could not be read.
    if (!out.empty()) out.erase(out.begin());
    return out;
}

std::expected<long, std::string> spawn_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& set_env) {
    return spawn(program, args, false, set_env);
}

std::expected<long, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
    return spawn(program, args, true, {});
}

}  // namespace tolvek
