// The one UI password: its file in the data folder, the first-run set-up endpoint that creates it,
// and the check of a login password.
//
// The file holds one line "v2$pbkdf2-sha256$<iterations>$<salt>$<digest>": PBKDF2-HMAC-SHA256 of
// the password over a 16-byte random salt (32 lower-case hex digits) with the iteration count the
// line names, as a 32-byte key (64 lower-case hex digits). A leaked copy then costs an offline
// guesser that many HMAC rounds per guess instead of one digest. Files of the earlier form (a
// 16-character salt, ":" and the SHA-256 of salt ":" password) are still read, and a successful
// login with one writes the new form in its place.
#pragma once

#include "app_state.hpp"
#include "net/http_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kPasswordFileName = "password.hash";
inline constexpr std::size_t kSaltLength = 16;  // characters of the earlier form's salt
inline constexpr std::size_t kPasswordSaltBytes = 16;
inline constexpr std::uint32_t kPasswordIterations = 600000;
// The most iterations a file may name: a verification must stay within seconds, whatever the file.
inline constexpr std::uint32_t kPasswordMaxIterations = 10000000;
inline constexpr std::size_t kMinPasswordChars = 4;

// HOME, else USERPROFILE (each only when set as valid text; an empty value counts), else ".".
std::filesystem::path home_dir();
// home_dir() joined with ".tolvek/password.hash". Read anew at every call.
std::filesystem::path password_path();

// Lower-case hex SHA-256 of salt, ":" and the password, in that order (the earlier form).
std::string hash_password(std::string_view password, std::string_view salt);

// Lower-case hex PBKDF2-HMAC-SHA256 of the password over the salt bytes, 32 bytes of key.
std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, std::uint32_t iterations);

// The iteration count that new password files get: kPasswordIterations, or what a test set.
std::uint32_t password_iterations();
// Tests only: new files get `iterations` while alive, so that a test that sets up and checks many
// passwords does not spend half a second on each. Files already written keep their own count.
class ScopedPasswordIterations {
public:
    explicit ScopedPasswordIterations(std::uint32_t iterations);
    ~ScopedPasswordIterations();
    ScopedPasswordIterations(const ScopedPasswordIterations&) = delete;
    ScopedPasswordIterations& operator=(const ScopedPasswordIterations&) = delete;

private:
    std::uint32_t previous_;
};

// The file's line for the password: a fresh random salt and password_iterations().
std::string password_file_text(std::string_view password);

// n characters drawn uniformly from A-Z, a-z and 0-9 out of the operating system's random source.
std::string random_alphanumeric(std::size_t n);

// Whether anything is at the password path. A query that fails for another reason than "not
// found" (or a file where a folder of the path belongs) counts as set, so that no error opens the
// set-up to everyone.
bool password_is_set();

// What a password file holds. `text` is the file's whole content as read.
struct PasswordRecord {
    enum class Scheme : std::uint8_t { Sha256, Pbkdf2Sha256 };
    Scheme scheme = Scheme::Sha256;
    std::string salt;  // Sha256: the salt text; Pbkdf2Sha256: the salt bytes
    std::uint32_t iterations = 0;
    std::string digest;  // lower-case hex as written
    std::string text;
};
// The record of a file's content: the new form exactly as written (no line end, lower-case hex,
// an iteration count from 1 to kPasswordMaxIterations without leading zeros), else the earlier
// form of exactly two parts split by ":"; none for anything else and for text that is not UTF-8.
std::optional<PasswordRecord> parse_password_record(std::string text);
// The password file's record: none when the file cannot be read or parse_password_record refuses.
std::optional<PasswordRecord> read_password_record();

// Whether the password's digest under the record's scheme, salt and iterations equals the
// record's digest (compared in constant time).
bool password_matches(const PasswordRecord& record, std::string_view password);
// read_password_record() and password_matches() in one: false on every failure. Costs the file's
// iterations of CPU time (about half a second at kPasswordIterations): never call it on the event
// loop (verify_login does the login's check on worker threads).
bool verify_password(std::string_view password);

// Replaces the password file with `text` only while it still holds `verified` (compared whole,
// under the lock every password-file write of this process takes): a rewrite after a login can
// then never put back an older password over one set up in the meantime. True when it wrote.
std::expected<bool, std::string> replace_password_file_if_unchanged(std::string_view verified, std::string_view text);

// A login's password check: reads the file, verifies the password and, when it matched a file of
// the earlier form, writes the new form in its place. Runs on a small pool of worker threads
// (the check takes about half a second of CPU) and resumes the caller on its own executor. At
// most kMaxPendingPasswordChecks checks wait or run at once; none when that many are under way.
inline constexpr std::size_t kMaxPendingPasswordChecks = 32;
inline constexpr std::size_t kPasswordCheckThreads = 2;
// One of the kMaxPendingPasswordChecks places, given back when it is destroyed. A login takes
// one before anything is counted, so that a login refused for want of one changes nothing.
class PasswordCheckTicket {
public:
    static std::optional<PasswordCheckTicket> take();
    PasswordCheckTicket(PasswordCheckTicket&& other) noexcept;
    PasswordCheckTicket& operator=(PasswordCheckTicket&&) = delete;
    ~PasswordCheckTicket();

private:
    PasswordCheckTicket() = default;
    bool held_ = true;
};
boost::asio::awaitable<bool> verify_login(PasswordCheckTicket ticket, std::string password);
// The 503 text when no place is free.
inline constexpr std::string_view kPasswordChecksBusy =
    "ログイン処理が混み合っています。しばらくしてから再試行してください";
// Tests and benchmarks: checks waiting or running now.
std::size_t pending_password_checks();

// The `password` member of a JSON body: none when it is missing or not a JSON text (the body may
// be any JSON value; only an object can carry the member).
struct PasswordBody {
    std::optional<std::string> password;
};
// The body read as JSON, with the request readers' 415 and 400 refusals.
std::expected<PasswordBody, net::HttpResponse> read_password_body(const net::ServerRequest& request);

// POST /api/auth/setup: from a local request only (this machine, by its own name; 403 otherwise),
// once (400 when a password file exists, also for the loser of two set-ups at once), at least 4
// characters (400); the data folder gets mode 0700 and the file 0600 and goes in place whole or
// not at all; every session ends. 200 {"ok":true}; 500 with the file system's text when the file
// cannot be written. The digest is computed on the calling thread (half a second): the route runs
// the set-up on the password-check workers.
net::HttpResponse auth_setup(AppState& state, const net::ServerRequest& request);
// The route of the set-up: a request that is not local is refused at once; the others run
// auth_setup on the password-check workers (a 503 when kMaxPendingPasswordChecks are under way).
boost::asio::awaitable<net::HttpResponse> auth_setup_route(AppStateHandle state, net::ServerRequest request);

}  // namespace tolvek
