// One exchange account as the connectors and orders see it: its id, venue, label and credential
// fields. The credential store (credentials/) keeps these on disk; the model needs only the record.
#pragma once

#include <map>
#include <string>
#include <string_view>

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

// The text stored under the field name, or the empty text when the account has no such field.
inline std::string credential_field(const AccountCredentials& credentials, std::string_view name) {
    auto it = credentials.fields.find(std::string(name));
    return it == credentials.fields.end() ? std::string() : it->second;
}

}  // namespace tolvek
