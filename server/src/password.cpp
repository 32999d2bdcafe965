#include "password.hpp"

#include "access_gate.hpp"
#include "base/file_io.hpp"
#include "base/helpers.hpp"
#include "base/text.hpp"
#include "credentials/cipher.hpp"
#include "credentials/data_dir.hpp"
#include "json/reader.hpp"
#include "replies.hpp"
#include "request_readers.hpp"

#include <openssl/crypto.h>

#include <stdexcept>
#include <system_error>

namespace tolvek {

template <>
struct json::ValueReader<PasswordBody> {
    // Any JSON value; of an object only the `password` member is kept, and only as a text (the
    // last one wins when the key repeats, as for any JSON object read as a whole).
    static void read(Reader& r, PasswordBody& out) {
        if (r.peek_value() != '{') {
            r.skip_value();
            return;
        }
        r.read_object("an object", [&] {
            bool first = true;
            std::string key;
            while (r.next_key(first, key)) {
                r.object_colon();
                if (key != "password") {
                    r.skip_value();
                } else if (r.peek_value() == '"') {
                    out.password = r.read_string();
                } else {
                    out.password.reset();
                    r.skip_value();
                }
            }
        });
    }
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kAlreadySet = "パスワードは既に設定されています";
constexpr std::string_view kTooShort = "パスワードは4文字以上で設定してください";
constexpr std::string_view kLocalOnly = "ローカルネットワーク接続のみ利用可能";

}  // namespace

fs::path home_dir() {
    auto dir = data_dir();
    return dir ? dir->parent_path() : fs::path(".");
}

fs::path password_path() {
    return home_dir() / kDataDirName / kPasswordFileName;
}

std::string hash_password(std::string_view password, std::string_view salt) {
    std::string message;
    message.reserve(salt.size() + 1 + password.size());
    message.append(salt).append(":").append(password);
    std::string digest = sha256_hex(message);
    OPENSSL_cleanse(message.data(), message.size());
    return digest;
}

std::string random_alphanumeric(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        // Four bytes per draw: a 32-bit value whose top 6 bits pick the character; 62 and 63 are
        // drawn again, so every character is equally likely.
        auto bytes = cipher::random_bytes(4 * (n - out.size()));
        if (!bytes) throw std::runtime_error(bytes.error());
        for (std::size_t i = 0; i + 4 <= bytes->size() && out.size() < n; i += 4) {
            const std::size_t top = static_cast<unsigned char>((*bytes)[i]) >> 2u;
            if (top < kAlphabet.size()) out.push_back(kAlphabet[top]);
        }
    }
    return out;
}

bool password_is_set() {
    std::error_code ec;
    const auto status = fs::symlink_status(password_path(), ec);
    if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    return status.type() != fs::file_type::not_found;
}

std::optional<PasswordRecord> read_password_record() {
    auto text = read_whole_file(password_path());
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const auto colon = text->find(':');
    if (colon == std::string::npos || text->find(':', colon + 1) != std::string::npos) return std::nullopt;
    return PasswordRecord{text->substr(0, colon), text->substr(colon + 1)};
}

bool password_matches(const PasswordRecord& record, std::string_view password) {
    const std::string digest = hash_password(password, record.salt);
    return digest.size() == record.digest.size() &&
           CRYPTO_memcmp(digest.data(), record.digest.data(), digest.size()) == 0;
}

bool verify_password(std::string_view password) {
    const auto record = read_password_record();
    return record && password_matches(*record, password);
}

std::expected<PasswordBody, net::HttpResponse> read_password_body(const net::ServerRequest& request) {
    return read_json_body<PasswordBody>(request);
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

net::HttpResponse auth_setup(AppState& state, const net::ServerRequest& request) {
    auto body = read_password_body(request);
    if (!body) return std::move(body.error());
    // The first password claims the server: only someone at this machine or on its network may
    // set it, never a page that reached it under a foreign host name.
    if (!is_local_request(request)) return json_error(403, kLocalOnly);
    if (password_is_set()) return json_error(400, kAlreadySet);
    if (!body->password || utf8_length(*body->password) < kMinPasswordChars) return json_error(400, kTooShort);
    const std::string salt = random_alphanumeric(kSaltLength);
    const std::string content = salt + ":" + hash_password(*body->password, salt);
    const fs::path path = password_path();
    if (auto made = create_data_folder(path.parent_path()); !made) return json_error(500, made.error());
    auto created = create_file_once(path, content, 0600);
    if (!created) return json_error(500, created.error());
    if (!*created) return json_error(400, kAlreadySet);
    // Sessions of an earlier password (its file deleted by hand) end with it.
    state.sessions.lock()->clear();
    return json_response(200, SortedObject().add("ok", true).text());
}

}  // namespace tolvek
