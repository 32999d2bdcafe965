// The exchange accounts with their credentials: in memory a map of accounts by id, on disk the
// encrypted file "credentials.enc" in the data folder (credentials/data_dir.hpp), holding the
// compact JSON document {"accounts":{id:{"id","exchange","label","fields"}}}.
//
// Nothing here takes a lock: the running store lives in the engine state behind the engine lock,
// and whoever changes it copies it under the lock and saves the copy after releasing the lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "exchange/account.hpp"
#include "json/record_fields.hpp"

namespace tolvek {

// The older per-exchange form, read only to migrate it into accounts.
struct ExchangeCredentials {
    std::string exchange;
    std::map<std::string, std::string> fields;

    bool operator==(const ExchangeCredentials&) const = default;
};

// Account id -> account; `exchanges` holds an older document only while it is being migrated.
// Copyable as a whole (the accounts API copies it under the engine lock and saves the copy).
// A default-constructed store is the empty store.
struct CredentialStore {
    std::map<std::string, AccountCredentials> accounts;
    std::map<std::string, ExchangeCredentials> exchanges;
    // In memory only: raised whenever an account is replaced or removed, so that a thread started
    // for an older version of an account can tell and stop using its keys.
    std::map<std::string, std::uint64_t> generations;

    std::uint64_t generation(const std::string& id) const {
        auto it = generations.find(id);
        return it == generations.end() ? 0 : it->second;
    }
    // Inserts or replaces the account under its id.
    void put_account(AccountCredentials account) {
        ++generations[account.id];
        accounts[account.id] = std::move(account);
    }
    // Gives whether the account existed.
    bool remove_account(const std::string& id) {
        ++generations[id];
        return accounts.erase(id) > 0;
    }

    bool operator==(const CredentialStore& o) const { return accounts == o.accounts && exchanges == o.exchanges; }

    // Reads the key (creating it on a first start) and the credentials file. No file gives the
    // empty store; an older per-exchange document is turned into accounts and saved at once.
    // Fails with "HOME not set", "master.key is corrupted (expected 32 bytes, got {})",
    // "encrypted data too short", "decryption failed: {}", the JSON reader's text or an
    // operating-system error; the file is then left as it was.
    static std::expected<CredentialStore, std::string> load();

    // Encrypts the store under a fresh nonce and replaces the file through a temporary file in the
    // data folder (mode 0600; the folder, when created, 0700). A file that does not load is first
    // copied aside as "credentials.enc.unreadable-<ms>", so that nothing unreadable is lost.
    std::expected<void, std::string> save() const;

    // Adds an account under a fresh id (never replacing one) and returns the id.
    std::string add_account(std::string exchange, std::string label, std::map<std::string, std::string> fields);

    // The accounts whose exchange id equals the text exactly, in map order.
    std::vector<const AccountCredentials*> accounts_for_exchange(std::string_view exchange) const;
};

// The name shown for an exchange id in account labels and on the accounts pages ("binance_perp"
// gives "Binance Global Perp"); an unknown id is returned unchanged.
std::string account_exchange_name(std::string_view exchange);

// A fresh account id: the clock in milliseconds in lower-case hex, then four hex digits of a
// per-thread random 16-bit number ("18c2e4f1a2b" + "07fe").
std::string new_account_id();

template <>
struct json::Record<AccountCredentials> {
    static constexpr std::string_view name = "AccountCredentials";
    static constexpr auto fields = std::tuple{
        json::field("id", &AccountCredentials::id).required(),
        json::field("exchange", &AccountCredentials::exchange).required(),
        json::field("label", &AccountCredentials::label).required(),
        json::field("fields", &AccountCredentials::fields).required(),
    };
};

template <>
struct json::Record<ExchangeCredentials> {
    static constexpr std::string_view name = "ExchangeCredentials";
    static constexpr auto fields = std::tuple{
        json::field("exchange", &ExchangeCredentials::exchange).required(),
        json::field("fields", &ExchangeCredentials::fields).required(),
    };
};

// The reading form of the document; it is written by CredentialStore::save, which leaves out an
// empty `exchanges`.
template <>
struct json::Record<CredentialStore> {
    static constexpr std::string_view name = "CredentialStore";
    static constexpr auto fields = std::tuple{
        json::field("accounts", &CredentialStore::accounts),
        json::field("exchanges", &CredentialStore::exchanges),
    };
};

}  // namespace tolvek
