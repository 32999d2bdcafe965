// The running process and new ones: the executable's path, the command-line arguments, and
// starting another program without waiting for it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// The absolute path of the running executable as the operating system reports it (on Linux the
// target of /proc/self/exe, which ends in " (deleted)" once the file was removed).
std::expected<std::filesystem::path, std::string> current_executable_path();

// The text with every trailing " (deleted)" removed.
std::string strip_deleted_suffix(std::string_view path);

// The process's command-line arguments without the program name, in order.
std::vector<std::string> process_arguments();

// Starts the program with the arguments (argv[0] is the program itself) and does not wait for it.
// The new process inherits the standard streams, the environment and the working folder. Gives
// its process id, or why it could not start (a missing file, no permission ...). `set_env` entries
// ("NAME=value") are added to the environment, replacing a variable of the same name.
std::expected<long, std::string> spawn_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& set_env = {});

// As spawn_process, with the standard streams of the new process on /dev/null and in a session of
// its own, so that it outlives this process and its terminal.
std::expected<long, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

}  // namespace tolvek
