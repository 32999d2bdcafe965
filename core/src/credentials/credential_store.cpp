#include "credentials/credential_store.hpp"
#include "base/leak_capture.hpp"
#include "exchange/venue_names.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/clock.hpp"
#include "base/env_var.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "credentials/cipher.hpp"
#include "credentials/data_dir.hpp"
#include "json/record.hpp"

namespace tolvek {

namespace {

// The accounts' secret fields, for the leak capture (base/leak_capture.hpp).
void note_secrets(const CredentialStore& store) {
    if (!leak_capture::on()) return;
    for (const auto& [id, account] : store.accounts)
        for (const auto& [name, value] : account.fields)
            if (leak_capture::is_secret_field(name)) leak_capture::secret(name, value);
}

constexpr std::string_view kTarget = "tolvek_core::credentials";
namespace fs = std::filesystem;

// A path the way a log line quotes it: in double quotes, with backslashes, quotes and control
// characters escaped.
std::string quoted_path(const fs::path& path) {
    const std::string text = path.string();
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

// Nothing at the path (a link to nothing counts as nothing); an error other than "not found" does
// not count as missing, so that the read that follows reports it.
bool is_missing(const fs::path& path) {
    std::error_code ec;
    return fs::status(path, ec).type() == fs::file_type::not_found;
}

#if !defined(_WIN32)
// Access for the owner only on an existing data folder (0700) or key file (0600): a folder or key
// left readable by others (an older build, a copy, an archive tool) lets any local user decrypt
// the credentials. Tightening is logged once, when it happens; a failure is only logged.
void tighten_access(const fs::path& path, mode_t wanted) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if ((st.st_mode & 077) == 0) return;
    const auto was = static_cast<unsigned>(st.st_mode & 0777);
    if (::chmod(path.c_str(), wanted) != 0) {
        log::warn(kTarget, "{} is readable by other users (mode {:o}) and could not be tightened: {}",
                  quoted_path(path), was, errno_text(errno));
        return;
    }
    log::warn(kTarget, "{} was readable by other users (mode {:o}); tightened to {:o}", quoted_path(path), was,
              static_cast<unsigned>(wanted));
}
#endif

// The file decrypted and read as the document, without any migration.
std::expected<CredentialStore, std::string> read_store_file(const cipher::Key& key, const fs::path& path) {
    auto data = read_whole_file(path);
    if (!data) return std::unexpected(data.error());
    if (data->size() < cipher::kNonceSize) return std::unexpected(std::string("encrypted data too short"));
    const std::string_view all(*data);
    auto plain = cipher::unseal(key, all.substr(0, cipher::kNonceSize), all.substr(cipher::kNonceSize));
    if (!plain) return std::unexpected(fmt::format("decryption failed: {}", plain.error()));
    const cipher::WipeOnExit wipe_plain(*plain);
    auto store = json::read<CredentialStore>(*plain);
    if (!store) return std::unexpected(store.error().text());
    return std::move(*store);
}

// The compact document; `exchanges` only when it holds anything.
std::string write_document(const CredentialStore& store) {
    json::Writer w(json::Style::compact);
    w.begin_object();
    w.key("accounts");
    json::write_value(w, store.accounts);
    if (!store.exchanges.empty()) {
        w.key("exchanges");
        json::write_value(w, store.exchanges);
    }
    w.end_object();
    return w.take();
}

// A credentials file that exists but does not load is copied aside before a save replaces it: the
// engine then runs with an empty store, and its next save would otherwise destroy the only copy.
std::expected<void, std::string> keep_unreadable_file_aside(const cipher::Key& key, const fs::path& path) {
    if (is_missing(path)) return {};
    if (read_store_file(key, path)) return {};
    auto aside = keep_file_aside(path, KeepAside::Copy, true);
    if (!aside)
        return std::unexpected(
            fmt::format("cannot keep the unreadable {} aside: {}", kCredentialsFileName, aside.error()));
    log::warn(kTarget, "Kept the unreadable credentials file as {} before replacing it", quoted_path(*aside));
    return {};
}

// Turns the older per-exchange document into accounts; `exchanges` is empty afterwards.
void migrate_older_document(CredentialStore& store) {
    auto older = std::exchange(store.exchanges, {});
    for (auto& [exchange, record] : older) {
        if (record.fields.empty()) continue;
        store.add_account(exchange, fmt::format("{} メイン", account_exchange_name(exchange)),
                          std::move(record.fields));
    }
    log::info(kTarget, "Migrated old credential format to new multi-account format");
}

}  // namespace

std::expected<void, std::string> create_data_folder(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
#if defined(_WIN32)
    fs::create_directory(dir, ec);
    if (ec) return std::unexpected(ec.message());
#else
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
#endif
    return {};
}

std::expected<fs::path, std::string> data_dir() {
    auto home = env_text("HOME");
    if (!home) home = env_text("USERPROFILE");
    if (!home) return std::unexpected(std::string("HOME not set"));
    return fs::path(*home) / kDataDirName;
}

std::expected<fs::path, std::string> credentials_path() {
    auto dir = data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / kCredentialsFileName;
}

std::expected<cipher::Key, std::string> load_or_create_master_key() {
    auto dir = data_dir();
    if (!dir) return std::unexpected(dir.error());
    const fs::path path = *dir / kMasterKeyFileName;
#if !defined(_WIN32)
    tighten_access(*dir, 0700);
    tighten_access(path, 0600);
#endif
    cipher::Key key{};
    // A second round only follows a lost race; a name that stays taken but unreadable (a link to
    // nothing) ends with the error.
    for (int round = 0;; ++round) {
        if (!is_missing(path)) {
            auto bytes = read_whole_file(path);
            if (!bytes) return std::unexpected(bytes.error());
            const cipher::WipeOnExit wipe_bytes(*bytes);
            if (bytes->size() != key.size())
                return std::unexpected(
                    fmt::format("master.key is corrupted (expected {} bytes, got {})", key.size(), bytes->size()));
            std::copy(bytes->begin(), bytes->end(), key.begin());
            // A start killed while it created the key can leave its temporary name beside it: a
            // second link to this key, or a key never used. Neither stays.
            remove_stale_temp_files(path);
            return key;
        }
        if (auto made = create_data_folder(*dir); !made) return std::unexpected(made.error());
        auto fresh = cipher::random_bytes(key.size());
        if (!fresh) return std::unexpected(fresh.error());
        const cipher::WipeOnExit wipe_fresh(*fresh);
        auto created = create_file_once(path, *fresh, 0600);
        if (!created) return std::unexpected(created.error());
        if (!*created) {
            if (round < 2) continue;  // another start created the key meanwhile: use that one
            return std::unexpected(std::make_error_code(std::errc::file_exists).message());
        }
        log::info(kTarget, "Generated new master key at {}", quoted_path(path));
        std::copy(fresh->begin(), fresh->end(), key.begin());
        return key;
    }
}

std::expected<CredentialStore, std::string> CredentialStore::load() {
    auto key = load_or_create_master_key();
    if (!key) return std::unexpected(key.error());
    auto path = credentials_path();
    if (!path) return std::unexpected(path.error());
    if (is_missing(*path)) {
        log::info(kTarget, "No credentials file found, starting with empty store");
        return CredentialStore{};
    }
    auto store = read_store_file(*key, *path);
    if (!store) return std::unexpected(store.error());
    if (!store->exchanges.empty()) {
        migrate_older_document(*store);
        if (auto saved = store->save(); !saved) return std::unexpected(saved.error());
    }
    note_secrets(*store);
    log::info(kTarget, "Loaded credentials: {} account(s)", store->accounts.size());
    return std::move(*store);
}

std::expected<void, std::string> CredentialStore::save() const {
    auto key = load_or_create_master_key();
    if (!key) return std::unexpected(key.error());
    auto path = credentials_path();
    if (!path) return std::unexpected(path.error());
    if (auto made = create_data_folder(path->parent_path()); !made) return std::unexpected(made.error());

    note_secrets(*this);
    std::string document = write_document(*this);
    const cipher::WipeOnExit wipe_document(document);
    auto nonce = cipher::random_bytes(cipher::kNonceSize);
    if (!nonce) return std::unexpected(nonce.error());
    auto sealed = cipher::seal(*key, *nonce, document);
    if (!sealed) return std::unexpected(fmt::format("encryption failed: {}", sealed.error()));

    if (auto kept = keep_unreadable_file_aside(*key, *path); !kept) return std::unexpected(kept.error());
    if (auto written = replace_file(*path, *nonce + *sealed, 0600); !written) return std::unexpected(written.error());
    log::info(kTarget, "Saved credentials: {} account(s)", accounts.size());
    return {};
}

std::string CredentialStore::add_account(std::string exchange, std::string label,
                                         std::map<std::string, std::string> fields) {
    std::string id = new_account_id();
    while (accounts.contains(id)) id = new_account_id();
    accounts.emplace(id, AccountCredentials{id, std::move(exchange), std::move(label), std::move(fields)});
    return id;
}

std::vector<const AccountCredentials*> CredentialStore::accounts_for_exchange(std::string_view exchange) const {
    std::vector<const AccountCredentials*> found;
    for (const auto& [id, account] : accounts)
        if (account.exchange == exchange) found.push_back(&account);
    return found;
}

std::string account_exchange_name(std::string_view exchange) {
    // "kucoin" is the older id of the KuCoin accounts, which keep their name.
    const auto venue = exchange == "kucoin" ? ExchangeType::KucoinPerp : exchange_from_canonical_id(exchange);
    return std::string(venue ? venue_account_name(*venue) : exchange);
}

std::string new_account_id() {
    // Ids need only be unlikely to repeat within one millisecond; add_account checks the rest.
    thread_local std::mt19937 rng{std::random_device{}()};
    const unsigned suffix = std::uniform_int_distribution<unsigned>(0, 0xFFFF)(rng);
    return fmt::format("{:x}{:04x}", now_ms(), suffix);
}

}  // namespace tolvek
