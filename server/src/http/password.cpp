#include "http/password.hpp"

#include "base/file_io.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "credentials/cipher.hpp"
#include "credentials/data_dir.hpp"
#include "http/peer.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/reader.hpp"
#include "net/handoff.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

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
constexpr std::string_view kFormVersion = "v2";
constexpr std::string_view kSchemeName = "pbkdf2-sha256";
constexpr std::size_t kDerivedKeyBytes = 32;

std::atomic<std::uint32_t> g_iterations{kPasswordIterations};

// Every write of the password file in this process (set-up and the rewrite after a login) takes
// it, so that the check of what the file holds and the write that follows are one step.
std::mutex g_password_file_mutex;

std::atomic<std::size_t> g_pending_checks{0};

// The workers of the password checks, started on first use and joined when the process ends.
boost::asio::thread_pool& password_workers() {
    static boost::asio::thread_pool pool(kPasswordCheckThreads);
    return pool;
}

// Runs f() on the password workers, holding the ticket until it has run, and resumes the caller
// on its own executor with the result. The worker keeps the caller's context from running out of
// work until its post has returned: a context that ran out the moment the caller resumed could be
// destroyed while the post still signals its scheduler.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_password_workers(PasswordCheckTicket ticket, F f) {
    using R = std::invoke_result_t<F&>;
    namespace asio = boost::asio;
    // Every operand is a named object before the co_await: g++ 12 destroys temporaries of a
    // co_await's operand twice.
    auto initiation = [](auto handler, PasswordCheckTicket t, F job) {
        const auto ex = asio::get_associated_executor(handler);
        auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto result = std::make_shared<std::optional<R>>();
        // The way back to the waiting request (net/handoff.hpp): dropped if its context goes first.
        auto pending = std::make_shared<net::PendingHandoff<>>();
        pending->deliver = [handler = std::move(handler), tracked, result]() mutable {
            asio::post(tracked,
                       [handler = std::move(handler), result]() mutable { std::move(handler)(std::move(**result)); });
        };
        net::track_handoff(asio::query(ex, asio::execution::context), pending);
        asio::post(password_workers(), [t = std::move(t), job = std::move(job), pending, result]() mutable {
            *result = job();
            // The place is free again before the caller resumes.
            { const PasswordCheckTicket done = std::move(t); }
            // `deliver`, and with it the work it tracks, goes after the post has returned.
            pending->hand_over();
        });
    };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(initiation, asio::use_awaitable,
                                                                                  std::move(ticket), std::move(f));
    co_return co_await std::move(operation);
}

bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!is_ascii_digit(c) && (c < 'a' || c > 'f')) return false;
    return true;
}

// The fields of a "$"-separated line.
std::vector<std::string_view> dollar_fields(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find('$');
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

std::optional<PasswordRecord> parse_new_form(std::string_view text) {
    const auto f = dollar_fields(text);
    if (f.size() != 5 || f[0] != kFormVersion || f[1] != kSchemeName) return std::nullopt;
    if (f[2].empty() || f[2].front() == '0' || f[2].size() > 10) return std::nullopt;
    for (char c : f[2])
        if (!is_ascii_digit(c)) return std::nullopt;
    const auto iterations = parse_u32_decimal(f[2]);
    if (!iterations || *iterations == 0 || *iterations > kPasswordMaxIterations) return std::nullopt;
    if (f[3].size() != 2 * kPasswordSaltBytes || !is_lower_hex(f[3])) return std::nullopt;
    if (f[4].size() != 2 * kDerivedKeyBytes || !is_lower_hex(f[4])) return std::nullopt;
    auto salt = hex_decode(f[3]);
    if (!salt) return std::nullopt;
    PasswordRecord r;
    r.scheme = PasswordRecord::Scheme::Pbkdf2Sha256;
    r.salt = std::move(*salt);
    r.iterations = *iterations;
    r.digest = std::string(f[4]);
    return r;
}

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

std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, std::uint32_t iterations) {
    unsigned char key[kDerivedKeyBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(sizeof key), key) != 1)
        throw std::runtime_error("PBKDF2 failed");
    std::string hex = hex_encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
    OPENSSL_cleanse(key, sizeof key);
    return hex;
}

std::uint32_t password_iterations() {
    return g_iterations.load();
}

ScopedPasswordIterations::ScopedPasswordIterations(std::uint32_t iterations)
    : previous_(g_iterations.exchange(iterations)) {}

ScopedPasswordIterations::~ScopedPasswordIterations() {
    g_iterations.store(previous_);
}

std::string password_file_text(std::string_view password) {
    auto salt = cipher::random_bytes(kPasswordSaltBytes);
    if (!salt) throw std::runtime_error(salt.error());
    const std::uint32_t iterations = password_iterations();
    return fmt::format("{}${}${}${}${}", kFormVersion, kSchemeName, iterations, hex_encode(*salt),
                       pbkdf2_sha256_hex(password, *salt, iterations));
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

std::optional<PasswordRecord> parse_password_record(std::string text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::optional<PasswordRecord> record = parse_new_form(text);
    if (!record && text.starts_with(kFormVersion) && text.find('$') != std::string::npos) return std::nullopt;
    if (!record) {
        const auto colon = text.find(':');
        if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
        record.emplace();
        record->salt = text.substr(0, colon);
        record->digest = text.substr(colon + 1);
    }
    record->text = std::move(text);
    return record;
}

std::optional<PasswordRecord> read_password_record() {
    auto text = read_whole_file(password_path());
    if (!text) return std::nullopt;
    return parse_password_record(std::move(*text));
}

bool password_matches(const PasswordRecord& record, std::string_view password) {
    const std::string digest = record.scheme == PasswordRecord::Scheme::Pbkdf2Sha256
                                   ? pbkdf2_sha256_hex(password, record.salt, record.iterations)
                                   : hash_password(password, record.salt);
    return digest.size() == record.digest.size() &&
           CRYPTO_memcmp(digest.data(), record.digest.data(), digest.size()) == 0;
}

bool verify_password(std::string_view password) {
    const auto record = read_password_record();
    return record && password_matches(*record, password);
}

std::expected<bool, std::string> replace_password_file_if_unchanged(std::string_view verified, std::string_view text) {
    std::lock_guard lock(g_password_file_mutex);
    const fs::path path = password_path();
    const auto now = read_whole_file(path);
    if (!now || *now != verified) return false;
    if (auto written = replace_file(path, text, 0600); !written) return std::unexpected(written.error());
    return true;
}

std::optional<PasswordCheckTicket> PasswordCheckTicket::take() {
    std::size_t now = g_pending_checks.load();
    do {
        if (now >= kMaxPendingPasswordChecks) return std::nullopt;
    } while (!g_pending_checks.compare_exchange_weak(now, now + 1));
    return PasswordCheckTicket();
}

PasswordCheckTicket::PasswordCheckTicket(PasswordCheckTicket&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

PasswordCheckTicket::~PasswordCheckTicket() {
    if (held_) g_pending_checks.fetch_sub(1);
}

boost::asio::awaitable<bool> verify_login(PasswordCheckTicket ticket, std::string password) {
    auto check = [password = std::move(password)]() mutable {
        const auto record = read_password_record();
        const bool right = record && password_matches(*record, password);
        if (right && record->scheme == PasswordRecord::Scheme::Sha256) {
            // The earlier form gives a leaked copy up to a quick offline guess: the first login
            // that proves the password writes the slow form in its place.
            auto rewritten = replace_password_file_if_unchanged(record->text, password_file_text(password));
            if (!rewritten)
                log::warn("tolvek_server::auth", "password file could not be rewritten: {}", rewritten.error());
            else if (*rewritten)
                log::info("tolvek_server::auth", "password file rewritten with PBKDF2-HMAC-SHA256");
        }
        OPENSSL_cleanse(password.data(), password.size());
        return right;
    };
    auto checked = on_password_workers(std::move(ticket), std::move(check));
    co_return co_await std::move(checked);
}

std::size_t pending_password_checks() {
    return g_pending_checks.load();
}

std::expected<PasswordBody, net::HttpResponse> read_password_body(const net::ServerRequest& request) {
    return read_json_body<PasswordBody>(request);
}

net::HttpResponse auth_setup(AppState& state, const net::ServerRequest& request) {
    auto body = read_password_body(request);
    if (!body) return std::move(body.error());
    // The first password claims the server: only someone at this machine may set it (a device on
    // the network would lock the owner out), never a page that reached it under a foreign host
    // name.
    if (!is_local_request(request)) return json_error(403, kLocalOnly);
    if (password_is_set()) return json_error(400, kAlreadySet);
    if (!body->password || utf8_length(*body->password) < kMinPasswordChars) return json_error(400, kTooShort);
    const std::string content = password_file_text(*body->password);
    const fs::path path = password_path();
    if (auto made = create_data_folder(path.parent_path()); !made) return json_error(500, made.error());
    std::unique_lock lock(g_password_file_mutex);
    auto created = create_file_once(path, content, 0600);
    lock.unlock();
    if (!created) return json_error(500, created.error());
    if (!*created) return json_error(400, kAlreadySet);
    // Sessions of an earlier password (its file deleted by hand) end with it.
    state.sessions.lock()->clear();
    return json_response(200, SortedObject().add("ok", true).text());
}

}  // namespace tolvek

namespace tolvek {

boost::asio::awaitable<net::HttpResponse> auth_setup_route(AppStateHandle state, net::ServerRequest request) {
    if (!is_local_request(request)) co_return auth_setup(*state, request);
    auto ticket = PasswordCheckTicket::take();
    if (!ticket) co_return json_error(503, kPasswordChecksBusy);
    auto setup = [state, request = std::move(request)] { return auth_setup(*state, request); };
    auto answer = on_password_workers(std::move(*ticket), std::move(setup));
    co_return co_await std::move(answer);
}

}  // namespace tolvek
