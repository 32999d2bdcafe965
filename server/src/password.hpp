// The one UI password: its file (a salt and the SHA-256 digest of salt ":" password, in the data
// folder), the first-run set-up endpoint that creates it, and the check of a login password.
#pragma once

#include "app_state.hpp"
#include "net/http_server.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kPasswordFileName = "password.hash";
inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kMinPasswordChars = 4;

// HOME, else USERPROFILE (each only when set as valid text; an empty value counts), else ".".
std::filesystem::path home_dir();
// home_dir() joined with ".tolvek/password.hash". Read anew at every call.
std::filesystem::path password_path();

// Lower-case hex SHA-256 of salt, ":" and the password, in that order.
std::string hash_password(std::string_view password, std::string_view salt);

// n characters drawn uniformly from A-Z, a-z and 0-9 out of the operating system's random source.
std::string random_alphanumeric(std::size_t n);

// Whether anything is at the password path. A query that fails for another reason than "not
// found" (or a file where a folder of the path belongs) counts as set, so that no error opens the
// set-up to everyone.
bool password_is_set();

// The salt and digest of the password file: none when the file cannot be read, is not UTF-8 or is
// not exactly two parts split by ":". The file is not trimmed.
struct PasswordRecord {
    std::string salt;
    std::string digest;
};
std::optional<PasswordRecord> read_password_record();

// Whether the password's digest under the record's salt equals the record's digest (compared in
// constant time).
bool password_matches(const PasswordRecord& record, std::string_view password);
// read_password_record() and password_matches() in one: false on every failure.
bool verify_password(std::string_view password);

// The `password` member of a JSON body: none when it is missing or not a JSON text (the body may
// be any JSON value; only an object can carry the member).
struct PasswordBody {
    std::optional<std::string> password;
};
// The body read as JSON, with the request readers' 415 and 400 refusals.
std::expected<PasswordBody, net::HttpResponse> read_password_body(const net::ServerRequest& request);

// Unicode characters of well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

// POST /api/auth/setup: from a local request only (403 otherwise), once (400 when a password file
// exists, also for the loser of two set-ups at once), at least 4 characters (400); the data
// folder gets mode 0700 and the file 0600 and goes in place whole or not at all; every session
// ends. 200 {"ok":true}; 500 with the file system's text when the file cannot be written.
net::HttpResponse auth_setup(AppState& state, const net::ServerRequest& request);

}  // namespace tolvek
