/*
 * Checks a published version.json for a newer build, downloads it, verifies it and hands the file
 * swap to a script that outlives the running program. check_and_update drives the flow:
 * check_for_update yields the manifest when its version is higher than APP_VERSION, then
 * download_and_apply fetches the build for this platform. Nothing is written to disk until
 * check_download has accepted the bytes. The running executable is only copied here; the generated
 * script moves the files after a short wait and starts the new build. Failures travel back as text
 * in std::expected.
 */
#include "updater/updater.hpp"

#include "base/file_io.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "exchange/http_status.hpp"
#include "json/record.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "updater/version.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_core::updater";

#ifdef _WIN32
// A constant instead of further #ifdef blocks, so the code for both platforms is compiled
// everywhere and only the choice differs.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Gives nothing both when the header is absent and when its value does not parse; check_download
// then skips the length comparison.
std::optional<std::uint64_t> declared_length(const net::HttpHeaders& headers) {
    auto value = headers.get("content-length");
    if (!value) return std::nullopt;
    return parse_u64_decimal(*value);
}

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (hex_digit_value(c) < 0) return false;
    return true;
}

// Single quotes for the shell: nothing inside is expanded; a quote becomes '\''.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // For example, it's becomes 'it'\''s': close the quote, add an escaped quote, open again.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace

// The checks of a downloaded build, in order: the minimum size, the declared length, the digest.
std::expected<void, std::string> check_download(std::string_view bytes, std::optional<std::uint64_t> declared,
                                                std::string_view expected_sha256) {
    if (bytes.size() < kMinDownloadBytes)
        return std::unexpected(fmt::format(
            "Downloaded binary too small: {} bytes (expected >= {} bytes). Likely corrupted/truncated download.",
            bytes.size(), kMinDownloadBytes));
    // Catches a body that was cut short but still passes the minimum size.
    if (declared && *declared != bytes.size())
        return std::unexpected(
            fmt::format("Downloaded size mismatch: got {} bytes but Content-Length was {}. Download truncated?",
                        bytes.size(), *declared));
    // An absent digest arrives here as an empty string, fails the 64-character test and stops the
    // install, so a build without a published digest is refused.
    if (!is_hex_digest(expected_sha256))
        return std::unexpected("No valid SHA-256 digest published for this download; not installed");
    const std::string actual = sha256_hex(bytes);
    // The published digest may use capital letters; only that side is lowered before the
    // comparison.
    if (to_ascii_lower(expected_sha256) != actual)
        return std::unexpected(
            fmt::format("SHA-256 digest mismatch: got {} but version.json publishes {}; not installed", actual,
                        to_ascii_lower(expected_sha256)));
    return {};
}

// Splits at dots and keeps the pieces that parse as numbers. A rejected piece is dropped, not
// stored as 0, so the parts after it move up one place.
std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (auto n = parse_u64_decimal(piece)) out.push_back(*n);
        if (dot == std::string_view::npos) break;
        // After a trailing dot, start equals the text's size; substr accepts that and yields an
        // empty piece, and the loop ends.
        start = dot + 1;
    }
    return out;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    const auto a = parse_version_parts(candidate);
    const auto b = parse_version_parts(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0;
        const std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::string download_base() {
    return net::endpoints::base("UPDATE") + std::string(kDownloadPath);
}

std::string manifest_url() {
    return fmt::format("{}/version.json", download_base());
}

// Replaces what follows the last dot of the file name, or appends when there is no dot or only a
// leading one: tolvek.exe with "exe.new" gives tolvek.exe.new, and tolvek with "new" gives
// tolvek.new. The folder stays the same.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    std::string renamed;
    if (dot == std::string::npos || dot == 0)
        renamed = name + "." + std::string(extension);
    else
        renamed = name.substr(0, dot + 1) + std::string(extension);
    return path.parent_path() / renamed;
}

// The wait gives the running program time to exit. The current build must be moved aside before
// the new one takes its name, or the second move would overwrite it. The empty quotes after start
// are the window title; without them the quoted path would be taken as the title. The last line
// deletes the script itself.
std::string update_bat_text(const std::filesystem::path& exe, const std::filesystem::path& old_exe,
                            const std::filesystem::path& new_exe) {
    return fmt::format(
        "@echo off\r\ntimeout /t 2 /nobreak >nul\r\nmove /y \"{}\" \"{}\"\r\nmove /y \"{}\" \"{}\"\r\nstart \"\" "
        "\"{}\"\r\ndel \"%~f0\"\r\n",
        exe.string(), old_exe.string(), new_exe.string(), exe.string(), exe.string());
}

// Same order of steps as the batch file. The new build is started in the background so that the
// script goes on to remove itself.
std::string update_sh_text(const std::filesystem::path& exe, const std::filesystem::path& old_exe,
                           const std::filesystem::path& new_exe) {
    const std::string e = shell_quote(exe.string());
    return fmt::format("#!/bin/sh\nsleep 2\nmv -f {} {}\nmv -f {} {}\n{} >/dev/null 2>&1 &\nrm -f \"$0\"\n", e,
                       shell_quote(old_exe.string()), shell_quote(new_exe.string()), e, e);
}

// Success means only that the script was started; the result of its moves is not reported back.
std::expected<void, std::string> start_update_script(const std::filesystem::path& script) {
    if constexpr (kWindows) {
        auto started = spawn_detached("cmd", {"/C", script.string()});
        if (!started) return std::unexpected(started.error());
    } else {
        auto started = spawn_detached("/bin/sh", {script.string()});
        if (!started) return std::unexpected(started.error());
    }
    return {};
}

// A network failure or an HTTP error status is logged and returned as "no update", so the caller
// cannot tell it from being up to date. Only a manifest that does not parse is an error. The
// client must outlive the coroutine.
boost::asio::awaitable<std::expected<std::optional<VersionInfo>, std::string>> check_for_update(
    const net::HttpClient& client) {
    const std::string url = manifest_url();
    log::info(kTarget, "Checking for updates: {}", url);
    net::HttpRequest request(net::HttpMethod::Get, url, {}, std::nullopt, kManifestTimeout);
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
        log::warn(kTarget, "Update check failed (network): {}", answer.error());
        co_return std::optional<VersionInfo>{};
    }
    if (!answer->ok()) {
        log::warn(kTarget, "Update check: HTTP {}", http_status_text(answer->status));
        co_return std::optional<VersionInfo>{};
    }
    auto info = json::read<VersionInfo>(answer->body);
    if (!info) co_return std::unexpected(fmt::format("Failed to parse version.json: {}", info.error().text()));
    if (!is_newer_version(info->version, APP_VERSION)) {
        log::info(kTarget, "Up to date: v{}", APP_VERSION);
        co_return std::optional<VersionInfo>{};
    }
    log::info(kTarget, "Update available: {} → {}", APP_VERSION, info->version);
    co_return std::optional<VersionInfo>(std::move(*info));
}

// The strings and the path are taken by value, so the coroutine owns them across its suspension;
// the client is a reference and must stay alive until it finishes.
boost::asio::awaitable<std::expected<void, std::string>> download_and_apply(const net::HttpClient& client,
                                                                            std::string url,
                                                                            std::string expected_sha256,
                                                                            std::filesystem::path exe,
                                                                            ScriptStarter starter) {
    log::info(kTarget, "Downloading update from: {}", url);
    log::info(kTarget, "Target exe path: {}", exe.string());
    net::HttpRequest request(net::HttpMethod::Get, url, {}, std::nullopt, kDownloadTimeout);
    request.follow_redirects = true;  // a public file; the digest decides whether it is installed
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    if (!answer->ok())
        co_return std::unexpected(fmt::format("Download failed: HTTP {}", http_status_text(answer->status)));
    const auto declared = declared_length(answer->headers);
    const std::string& bytes = answer->body;
    log::info(kTarget, "Downloaded {} bytes", bytes.size());
    if (auto checked = check_download(bytes, declared, expected_sha256); !checked)
        co_return std::unexpected(checked.error());

    // For tolvek.exe on Windows these are tolvek.bak, tolvek.exe.new, tolvek.exe.old and
    // tolvek.update.bat, all beside the executable.
    const auto backup = with_extension(exe, "bak");
    const auto new_exe = with_extension(exe, kWindows ? "exe.new" : "new");
    const auto old_exe = with_extension(exe, kWindows ? "exe.old" : "old");
    const auto script = with_extension(exe, kWindows ? "update.bat" : "update.sh");
    std::error_code ec;
    // With the error code overload a failed lookup does not throw; it counts as "not there" and
    // the backup is skipped.
    if (std::filesystem::exists(exe, ec)) {
        std::filesystem::copy_file(exe, backup, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            log::warn(kTarget, "Failed to backup existing binary to {}: {} (continuing anyway)", backup.string(),
                      ec.message());
        else
            log::info(kTarget, "Backed up old binary to: {}", backup.string());
    }
    // The new build is stored before the script that refers to it. A failure in either write
    // returns before the script starts, leaving the installed executable in place.
    if (auto written = replace_file(new_exe, bytes, 0755); !written) co_return std::unexpected(written.error());
    const std::string script_text =
        kWindows ? update_bat_text(exe, old_exe, new_exe) : update_sh_text(exe, old_exe, new_exe);
    if (auto written = replace_file(script, script_text, 0700); !written) co_return std::unexpected(written.error());
    log::info(kTarget, "Update downloaded. Running update batch...");
    // Must come last: once started, the script waits only two seconds before it moves the files.
    if (auto started = starter(script); !started) co_return std::unexpected(started.error());
    co_return std::expected<void, std::string>{};
}

// True means the update script was started and the program should be restarted; false covers no
// newer version, a failed request for the manifest and a manifest without a URL for this platform.
boost::asio::awaitable<std::expected<bool, std::string>> check_and_update(const net::HttpClient& client,
                                                                          std::filesystem::path exe,
                                                                          ScriptStarter starter) {
    auto found = co_await check_for_update(client);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return false;
    // Refers into found, which lives in the coroutine's frame and so stays valid across the wait
    // for the download.
    const VersionInfo& info = **found;
    const auto& url = kWindows ? info.windows_x64_url : info.linux_x64_url;
    if (!url) {
        log::warn(kTarget, "No download URL for this platform in version.json");
        co_return false;
    }
    if (info.changelog) log::info(kTarget, "Changelog: {}", *info.changelog);
    const auto& digest = kWindows ? info.windows_x64_sha256 : info.linux_x64_sha256;
    auto applied = co_await download_and_apply(client, *url, digest.value_or(""), std::move(exe), std::move(starter));
    if (!applied) co_return std::unexpected(applied.error());
    log::info(kTarget, "Update applied. Restart required.");
    co_return true;
}

}  // namespace tolvek
