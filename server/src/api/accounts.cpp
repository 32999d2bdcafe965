/*
 * Serves the exchange accounts held in the engine state: lists them with their credential forms,
 * adds or updates one, and deletes one. A save goes from body parsing and input checks to a change
 * of the in-memory store under the engine lock, then to a file write outside that lock, and last
 * to the start of the account's tasks. The forms from credential_fields drive both the listing and
 * the checks, so the two agree on a venue's fields. Where both locks are needed, the credentials
 * write lock is taken before the engine lock.
 */
#include "api/accounts.hpp"

#include "api/input_checks.hpp"
#include "api/trades.hpp"
#include "base/text.hpp"
#include "credentials/credential_store.hpp"
#include "engine/arms/signing_keys.hpp"
#include "engine/tasks/account_tasks.hpp"
#include "exchange/venue_names.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <fmt/format.h>
#include <array>

namespace tolvek {

namespace {

using Awaitable = boost::asio::awaitable<net::HttpResponse>;

// Field definitions shared by several forms. The key is the name under which a value is kept in an
// account's `fields`, so renaming one would make values already stored show as missing in
// write_account.
constexpr CredentialFieldDef kApiKey{"api_key", "API Key"};
constexpr CredentialFieldDef kSecretKey{"secret_key", "Secret Key"};
constexpr CredentialFieldDef kPassphrase{"passphrase", "Passphrase"};

constexpr std::array kGrvtFields{
    CredentialFieldDef{"sub_account_id", "取引口座ID"},
    CredentialFieldDef{"signer_address", "署名用ウォレットのアドレス"},
    CredentialFieldDef{"private_key", "署名用ウォレットの秘密鍵"},
    kApiKey,
};
constexpr std::array kKeySecretFields{kApiKey, kSecretKey};
constexpr std::array kKeySecretPassphraseFields{kApiKey, kSecretKey, kPassphrase};
constexpr std::array kHyperliquidFields{
    CredentialFieldDef{"wallet_address", "メインウォレットのアドレス (0x...)"},
    CredentialFieldDef{"private_key", "署名用ウォレット（API Wallet）の秘密鍵"},
};
constexpr std::array kBitoproFields{kApiKey, kSecretKey, CredentialFieldDef{"email", "メールアドレス"}};

// The venues a new account can be opened on, in the accounts page's order; their names are the
// venues' own (venue_account_offer_name).
constexpr std::array<ExchangeType, 14> kOfferedVenues{
    ExchangeType::Bitbank,     ExchangeType::BitoPro,     ExchangeType::Bybit,        ExchangeType::BinancePerp,
    ExchangeType::BinanceSpot, ExchangeType::BinancePm,   ExchangeType::BinanceJapan, ExchangeType::BitgetUta,
    ExchangeType::Grvt,        ExchangeType::Hyperliquid, ExchangeType::Okx,          ExchangeType::KucoinPerp,
    ExchangeType::CoinW,       ExchangeType::BingX,
};

bool is_one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
    for (std::string_view candidate : ids)
        if (id == candidate) return true;
    return false;
}

// The venue whose form the request's fields must belong to: an update keeps its account's venue.
std::string form_exchange_of(AppState& state, const SaveAccountReq& req) {
    // An update is checked against the stored account's form, whatever exchange the request names:
    // for a stored okx account sent with exchange "bybit", the okx form applies and "passphrase"
    // is accepted. An unknown id falls back to the requested exchange here; if the checks pass,
    // save_account then answers 404.
    if (!req.id) return req.exchange;
    auto s = state.engine.state->lock();
    auto it = s->credentials.accounts.find(*req.id);
    return it == s->credentials.accounts.end() ? req.exchange : it->second.exchange;
}

InputProblem save_account_problem(const SaveAccountReq& req, std::string_view body, std::string_view exchange) {
    auto nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    // The raw body is scanned because `fields` is a map with one value per key: after parsing, a
    // repeated key can no longer be seen.
    if (auto repeated = scan_json_body(body).repeated_key) return fmt::format("{}: given twice", *repeated);
    if (req.id && nul(*req.id)) return std::string("id: holds a NUL character");
    if (req.label) {
        if (nul(*req.label)) return std::string("label: holds a NUL character");
        // Counts characters, not bytes: a label of 100 kana takes 300 bytes in UTF-8 and still
        // passes. The field values below are limited in bytes.
        if (utf8_length(*req.label) > kMaxAccountLabelChars)
            return fmt::format("label: longer than {} characters", kMaxAccountLabelChars);
    }
    // An exchange without a form gives an empty span, so any field sent for it is refused as
    // unknown.
    const auto form = credential_fields(exchange);
    for (const auto& [key, value] : req.fields) {
        bool known = false;
        for (const CredentialFieldDef& def : form) known = known || def.key == key;
        if (!known) return fmt::format("fields.{}: not a field of the {} form", key, exchange);
        if (nul(value)) return fmt::format("fields.{}: holds a NUL character", key);
        if (value.size() > kMaxCredentialFieldBytes)
            return fmt::format("fields.{}: longer than {} bytes", key, kMaxCredentialFieldBytes);
    }
    return std::nullopt;
}

void text_member(json::Writer& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string_value(value);
}

void write_field_defs(json::Writer& w, std::span<const CredentialFieldDef> defs) {
    w.begin_array();
    for (const CredentialFieldDef& def : defs) {
        w.begin_object();
        text_member(w, "key", def.key);
        text_member(w, "label", def.label);
        w.end_object();
    }
    w.end_array();
}

// Walks the venue's form instead of the stored map, so a stored field outside the form is not
// shown, and a form field whose value is empty still appears with has_value false. It reads the
// account by reference, so list_accounts calls it with the engine lock held.
void write_account(json::Writer& w, const AccountCredentials& account) {
    w.begin_object();
    text_member(w, "id", account.id);
    text_member(w, "exchange", account.exchange);
    text_member(w, "exchange_name", account_exchange_name(account.exchange));
    text_member(w, "label", account.label);
    w.key("fields");
    w.begin_array();
    for (const CredentialFieldDef& def : credential_fields(account.exchange)) {
        w.begin_object();
        text_member(w, "key", def.key);
        text_member(w, "label", def.label);
        w.key("has_value");
        w.bool_value(!credential_field(account, def.key).empty());
        w.end_object();
    }
    w.end_array();
    if (const auto key_type = account_key_type(account)) {
        text_member(w, "key_type", *key_type);
    }
    w.end_object();
}

// The whole account map as a store to save; taken under the engine lock, saved without it.
CredentialStore store_copy(AppState& state) {
    CredentialStore copy;
    auto s = state.engine.state->lock();
    copy.accounts = s->credentials.accounts;
    return copy;
}

// Copies the running store and writes the copy, both under the credentials write lock: two saves
// that overlap otherwise can rename the older copy over the newer file, losing an account or
// bringing a deleted one back.
std::expected<void, std::string> save_store(AppState& state) {
    std::lock_guard write(state.credentials_write_lock);
    // store_copy takes the engine lock inside the write lock and lets it go before save() runs, so
    // the file work does not hold up the engine. Call this with the engine lock free.
    return store_copy(state).save();
}

// Builds a default label from the number of accounts already on the exchange: with none it is the
// venue's name and "メイン", with two it is the name and "#3". It has to run before the new account
// is put in the store, or the account would count itself.
std::string account_label_for_new(const EngineState& s, const std::string& exchange) {
    const std::string name = account_exchange_name(exchange);
    std::size_t same = 0;
    for (const auto& [id, account] : s.credentials.accounts)
        if (account.exchange == exchange) ++same;
    return same == 0 ? fmt::format("{} メイン", name) : fmt::format("{} #{}", name, same + 1);
}

}  // namespace

// Picks the form by exact id; the spans point at constants and stay valid for the whole run. A
// venue added to kOfferedVenues needs a branch here too, otherwise list_accounts shows it with no
// required fields and save_account refuses every field sent for it.
std::span<const CredentialFieldDef> credential_fields(std::string_view exchange) {
    if (exchange == "grvt") return kGrvtFields;
    if (exchange == "hyperliquid") return kHyperliquidFields;
    if (exchange == "bitopro") return kBitoproFields;
    if (is_one_of(exchange, {"bitget", "bitget_uta", "okx", "kucoin", "kucoin_perp"}))
        return kKeySecretPassphraseFields;
    if (is_one_of(exchange, {"bitbank", "bybit", "binance", "binance_perp", "binance_spot", "binance_pm",
                             "binance_japan", "coinw", "bingx"}))
        return kKeySecretFields;
    return {};
}

std::span<const AccountExchangeType> account_exchange_types() {
    // Built once, on the first call, and kept for the whole run, which is why a span of it can be
    // returned. Initialization of a local static is thread-safe, so concurrent requests need no
    // lock.
    static const std::array<AccountExchangeType, kOfferedVenues.size()> types = [] {
        std::array<AccountExchangeType, kOfferedVenues.size()> out{};
        for (std::size_t i = 0; i < kOfferedVenues.size(); ++i)
            out[i] = AccountExchangeType{kOfferedVenues[i].as_str(), venue_account_offer_name(kOfferedVenues[i])};
        return out;
    }();
    return types;
}

std::optional<std::string_view> account_key_type(const AccountCredentials& account) {
    // Only a venue's own id names a key kind, not an alias of it ("binance").
    const std::optional<ExchangeType> venue = ExchangeType::from_id(account.exchange);
    if (!venue || venue->as_str() != account.exchange) return std::nullopt;
    return signing_key_kind(*venue, credential_field(account, "secret_key"));
}

net::HttpResponse list_accounts(AppState& state) {
    json::Writer w;
    w.begin_object();
    w.key("accounts");
    w.begin_array();
    // Copied under the same lock as the accounts, so both come from one moment, and written
    // further down once the lock is free.
    std::map<std::string, std::string> warnings;
    {
        auto s = state.engine.state->lock();
        // Only the presence of each field is written; the values stay behind the lock.
        for (const auto& [id, account] : s->credentials.accounts) write_account(w, account);
        warnings = s->position_mode_warnings;
    }
    w.end_array();
    w.key("exchange_types");
    w.begin_array();
    for (const AccountExchangeType& type : account_exchange_types()) {
        w.begin_object();
        text_member(w, "id", type.id);
        text_member(w, "name", type.name);
        w.key("required_fields");
        write_field_defs(w, credential_fields(type.id));
        w.end_object();
    }
    w.end_array();
    w.key("position_mode_warnings");
    w.begin_object();
    for (const auto& [id, text] : warnings) {
        w.key(id);
        w.string_value(text);
    }
    w.end_object();
    w.end_object();
    return json_response(200, w.take());
}

net::HttpResponse save_account(AppState& state, const net::ServerRequest& request) {
    auto req = read_json_body<SaveAccountReq>(request);
    if (!req) return std::move(req.error());
    bool supported = false;
    for (const AccountExchangeType& type : account_exchange_types()) supported = supported || type.id == req->exchange;
    if (!supported) return json_error(400, "unsupported exchange");
    if (auto problem = save_account_problem(*req, request.body, form_exchange_of(state, *req)))
        return input_refused(*problem);

    std::string account_id;
    {
        auto s = state.engine.state->lock();
        CredentialStore& store = s->credentials;
        if (req->id) {
            // The form lookup above released the engine lock, so the account may have been deleted
            // since; the id is looked up again here.
            auto it = store.accounts.find(*req->id);
            if (it == store.accounts.end()) return json_error(404, "account not found");
            // The change is made on a copy and handed to put_account, not written into the stored
            // account, because put_account is what retires the tasks running with the old
            // credentials.
            AccountCredentials account = it->second;
            if (req->label) account.label = *req->label;
            // An empty value leaves the stored one: the page sends only what the user typed.
            for (auto& [key, value] : req->fields)
                if (!value.empty()) account.fields[key] = std::move(value);
            account_id = account.id;
            store.put_account(std::move(account));
        } else {
            AccountCredentials account;
            account.id = new_account_id();
            account.exchange = req->exchange;
            account.label = req->label ? *req->label : account_label_for_new(*s, req->exchange);
            account.fields = std::move(req->fields);
            account_id = account.id;
            store.put_account(std::move(account));
        }
    }

    // Runs after the engine lock is released, since save_store takes it again for its copy. The
    // result is reported only after the tasks have been started.
    const auto saved = save_store(state);

    // The tasks of this version of the account. put_account retired the older set, so they start
    // even when the file write failed: otherwise the account would stop updating until a restart.
    std::optional<AccountCredentials> current;
    {
        // Read again instead of reusing the account built above: another request may have changed
        // or deleted it during the file write. The tasks start with the version stored now, and
        // none start for a deleted account.
        auto s = state.engine.state->lock();
        auto it = s->credentials.accounts.find(account_id);
        if (it != s->credentials.accounts.end()) current = it->second;
    }
    if (current) spawn_account_tasks(state.engine, *current, AccountKeyRule::save);

    // The account is already in the running store at this point, so a 500 means that writing the
    // file failed, not that the change was refused.
    if (!saved) return json_error(500, fmt::format("save failed: {}", saved.error()));
    return json_response(200, SortedObject().add("id", account_id).add("status", "saved").text());
}

net::HttpResponse delete_account(AppState& state, const std::string& account_id) {
    bool removed = false;
    {
        auto s = state.engine.state->lock();
        if (s->credentials.accounts.contains(account_id)) removed = s->credentials.remove_account(account_id);
        // The position-mode checker visits only accounts that exist, so it would never clear it.
        if (removed) s->position_mode_warnings.erase(account_id);
    }
    if (!removed) return json_error(404, "not found");
    // The account leaves the running store before the file is written, so a failed write answers
    // 500 while the listing no longer shows the account.
    if (auto saved = save_store(state); !saved) return json_error(500, fmt::format("save failed: {}", saved.error()));
    return json_response(200, SortedObject().add("status", "deleted").text());
}

}  // namespace tolvek
