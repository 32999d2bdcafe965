// A record, for the secret-leak check, of everything the process said to the outside: every log line
// (at every level), every HTTP answer body of the API and every frame of the live feed, beside every
// secret the process handled (API keys, secrets, private keys, passphrases, listen keys, session
// tokens, webhook addresses). Off unless TOLVEK_LEAK_CAPTURE_DIR names a folder: then each process
// appends to "<folder>/<pid>.cap", one record a line, and scripts/test-secrets searches the records
// for the secrets afterwards. While it is on, every log line is produced whatever the log filter says.
//
// A record is one line of tab-separated fields, each written as log::escape_controls gives it (so
// no field holds a tab or a line break):
//   S <kind> <value>                a secret the process held
//   L <target> <level> <text>       a log line
//   A <method> <target> <status> <body>   an HTTP answer
//   F <where> <text>                a WebSocket frame sent to a browser
#pragma once

#include <string_view>

namespace tolvek::leak_capture {

// True when TOLVEK_LEAK_CAPTURE_DIR was set (read once, at the first call) and its file opened.
bool on() noexcept;

// The kinds of secret.
inline constexpr std::string_view kApiKey = "api_key";
inline constexpr std::string_view kSecretKey = "secret_key";
inline constexpr std::string_view kPassphrase = "passphrase";
inline constexpr std::string_view kPrivateKey = "private_key";
inline constexpr std::string_view kListenKey = "listen_key";
inline constexpr std::string_view kSession = "session";
inline constexpr std::string_view kWebhook = "webhook";

// The credential field names whose values are secrets ("api_key", "secret_key", "passphrase",
// "private_key"); others (labels, wallet addresses) are not.
bool is_secret_field(std::string_view field) noexcept;

// Each does nothing while the capture is off; an empty value is never noted.
void secret(std::string_view kind, std::string_view value);
void log_line(std::string_view target, std::string_view level, std::string_view text);
void answer(std::string_view method, std::string_view target, int status, std::string_view body);
void frame(std::string_view where, std::string_view text);

}  // namespace tolvek::leak_capture
