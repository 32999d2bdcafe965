// The self-updater: once per start, before anything else runs, it reads the update manifest of the
// maker's download site and, when a newer build is published for this platform, downloads it,
// checks its size and SHA-256 digest, keeps a backup of the running executable, writes the new
// one beside it with a swap script, and starts the script. The script waits 2 s (so this process
// has ended), moves the old build aside, puts the new one in place and starts it.
#pragma once

#include "json/record_fields.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tolvek {

namespace net {
class HttpClient;
}

inline constexpr std::chrono::milliseconds kManifestTimeout{10000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{300000};
inline constexpr std::size_t kMinDownloadBytes = 1048576;
// Path of the product's folder on the download site.
inline constexpr std::string_view kDownloadPath = "/downloads/ZOZIruz2";

// The update manifest version.json. Each download address has the lower-case hex SHA-256 digest
// of its file beside it.
struct VersionInfo {
    std::string version;
    std::optional<std::string> linux_x64_url;
    std::optional<std::string> windows_x64_url;
    std::optional<std::string> changelog;
    std::optional<std::string> linux_x64_sha256;
    std::optional<std::string> windows_x64_sha256;
};

template <>
struct json::Record<VersionInfo> {
    static constexpr std::string_view name = "VersionInfo";
    static constexpr auto fields = std::tuple{
        json::field("version", &VersionInfo::version).required(),
        json::field("linux_x64_url", &VersionInfo::linux_x64_url),
        json::field("windows_x64_url", &VersionInfo::windows_x64_url),
        json::field("changelog", &VersionInfo::changelog),
        json::field("linux_x64_sha256", &VersionInfo::linux_x64_sha256),
        json::field("windows_x64_sha256", &VersionInfo::windows_x64_sha256),
    };
};

// The numbers of a dotted version: pieces that read in full as unsigned 64-bit decimals (an
// optional "+" first) are kept in order, every other piece is dropped ("0.10.98-beta" gives 0, 10).
std::vector<std::uint64_t> parse_version_parts(std::string_view text);
// Whether candidate is a newer version than current (missing numbers count as 0).
bool is_newer_version(std::string_view candidate, std::string_view current);

// The download base ("https://{host}/downloads/ZOZIruz2") and the manifest address under it.
std::string download_base();
std::string manifest_url();

// The path with the extension of its file name replaced ("prog.exe" with "bak" gives "prog.bak");
// a name without a "." (or whose only "." leads) gets "." and the extension appended.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// The Windows swap script: six CR LF lines, no byte-order mark.
std::string update_bat_text(const std::filesystem::path& exe, const std::filesystem::path& old_exe,
                            const std::filesystem::path& new_exe);
// The same steps as a POSIX shell script (the paths quoted for the shell).
std::string update_sh_text(const std::filesystem::path& exe, const std::filesystem::path& old_exe,
                           const std::filesystem::path& new_exe);

// Starts the swap script and does not wait for it: cmd /C on Windows, a detached /bin/sh here.
using ScriptStarter = std::function<std::expected<void, std::string>(const std::filesystem::path& script)>;
std::expected<void, std::string> start_update_script(const std::filesystem::path& script);

// The manifest when its version is newer than APP_VERSION; none when it is not, when the request
// failed or when the status was not a success (each logged); an error when the body is unreadable.
boost::asio::awaitable<std::expected<std::optional<VersionInfo>, std::string>> check_for_update(
    const net::HttpClient& client);

// Downloads, checks (size, declared length, digest) and installs the build beside the executable
// (backup "bak", new build "exe.new" / "new", swap script "update.bat" / "update.sh"), then starts
// the swap script. Nothing is written before every check has passed.
boost::asio::awaitable<std::expected<void, std::string>> download_and_apply(const net::HttpClient& client,
                                                                            std::string url,
                                                                            std::string expected_sha256,
                                                                            std::filesystem::path exe,
                                                                            ScriptStarter starter);

// The whole run: true when an update was applied (the caller ends the process), false when
// nothing was, or an error text.
boost::asio::awaitable<std::expected<bool, std::string>> check_and_update(const net::HttpClient& client,
                                                                          std::filesystem::path exe,
                                                                          ScriptStarter starter = start_update_script);

// The checks of a downloaded build before anything is written, in order: at least
// kMinDownloadBytes, the length the answer declared (when it declared one), and the published
// digest (64 hex digits; missing or different refuses the build).
std::expected<void, std::string> check_download(std::string_view bytes, std::optional<std::uint64_t> declared,
                                                std::string_view expected_sha256);

}  // namespace tolvek
