// The exchange accounts with their credentials, as the engine keeps them in memory.
#pragma once

#include <map>
#include <string>

namespace tolvek {

// One exchange account. Field names the connectors read: api_key, secret_key, passphrase,
// private_key, wallet_address, sub_account_id, signer_address, email; an absent field reads as
// the empty text.
struct AccountCredentials {
    std::string id;        // equal to its key in CredentialStore::accounts
    std::string exchange;  // an exchange id such as "grvt" or "binance_perp"
    std::string label;     // the user's name for the account
    std::map<std::string, std::string> fields;

    bool operator==(const AccountCredentials&) const = default;
};

// The older per-exchange form, read only to migrate it into accounts.
struct ExchangeCredentials {
    std::string exchange;
    std::map<std::string, std::string> fields;

    bool operator==(const ExchangeCredentials&) const = default;
};

// Account id -> account; `exchanges` holds an older document only while it is being migrated.
// Copyable as a whole (the accounts API copies it under the engine lock and saves the copy).
struct CredentialStore {
    std::map<std::string, AccountCredentials> accounts;
    std::map<std::string, ExchangeCredentials> exchanges;

    bool operator==(const CredentialStore&) const = default;
};

}  // namespace tolvek
