// The exchange accounts and their credentials: GET /api/accounts lists every account with, per
// credential field, only whether it holds a value (never the value), the venues that can be added
// and the position-mode warnings; POST /api/accounts adds an account or updates one, writes the
// encrypted credential file and starts the account's tasks; DELETE /api/accounts/{exchange} (the
// segment carries the account id) removes one.
#pragma once

#include "app_state.hpp"
#include "http/router.hpp"
#include "json/record_fields.hpp"
#include "net/http_server.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace tolvek {

struct CredentialFieldDef {
    std::string_view key;
    std::string_view label;
};

struct AccountExchangeType {
    std::string_view id;
    std::string_view name;
};

// The credential fields an account of the exchange id holds, in form order; empty for an id
// without a form.
std::span<const CredentialFieldDef> credential_fields(std::string_view exchange);

// The 14 venues a new account may be added for, in the accounts page's order; also the ids that
// POST /api/accounts accepts.
std::span<const AccountExchangeType> account_exchange_types();

// "ed25519" when the secret holds the PKCS#8 private-key begin line, "hmac" otherwise, for the four
// Binance venues whose secret may be either; none for every other exchange id.
std::optional<std::string_view> account_key_type(const AccountCredentials& account);

// The body of POST /api/accounts. `id` absent or null adds an account; any text (the empty one
// included) updates the account of that id.
struct SaveAccountReq {
    std::optional<std::string> id;
    std::string exchange;
    std::optional<std::string> label;
    std::map<std::string, std::string> fields;
};

template <>
struct json::Record<SaveAccountReq> {
    static constexpr std::string_view name = "SaveAccountReq";
    static constexpr auto fields = std::tuple{
        json::field("id", &SaveAccountReq::id),
        json::field("exchange", &SaveAccountReq::exchange).required(),
        json::field("label", &SaveAccountReq::label),
        json::field("fields", &SaveAccountReq::fields).required(),
    };
};

net::HttpResponse list_accounts(AppState& state);
// POST /api/accounts. Refused with 400 {"error":"<field>: <why>"} before anything is stored: a key
// given twice inside `fields`, a field name that the venue's form (of the stored account, for an
// update) does not have, a NUL in the id, the label or a field, a field over 16 KiB, a label over
// 100 characters.
net::HttpResponse save_account(AppState& state, const net::ServerRequest& request);
net::HttpResponse delete_account(AppState& state, const std::string& account_id);

}  // namespace tolvek
