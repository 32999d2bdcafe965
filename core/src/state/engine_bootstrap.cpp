#include "state/engine_bootstrap.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "base/env_var.hpp"
#include "base/log.hpp"
#include "state/engine_state.hpp"

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_core::state";

struct EnvField {
    const char* variable;
    std::string_view field;
};

// Credentials that older versions read from the environment (.env), and the account they become.
struct EnvAccount {
    std::string_view exchange;
    std::string_view label;
    std::string_view migrated_message;
    std::array<EnvField, 4> fields;  // the first one is the API key; unused slots have no variable
};

constexpr std::array<EnvAccount, 2> kEnvAccounts{{
    {"grvt",
     "GRVT メイン",
     "Migrated GRVT credentials from .env to encrypted store",
     {{{"GRVT_API_KEY", "api_key"},
       {"GRVT_PRIVATE_KEY", "private_key"},
       {"GRVT_SUB_ACCOUNT_ID", "sub_account_id"},
       {"GRVT_SIGNER_ADDRESS", "signer_address"}}}},
    {"bitget",
     "Bitget メイン",
     "Migrated Bitget credentials from .env to encrypted store",
     {{{"BITGET_API_KEY", "api_key"},
       {"BITGET_SECRET_KEY", "secret_key"},
       {"BITGET_PASSPHRASE", "passphrase"},
       {nullptr, {}}}}},
}};

// A variable that is absent or not valid text reads as empty; values are taken exactly as set.
std::string env_or_empty(const char* name) {
    return env_text(name).value_or(std::string());
}

// Adds the account from the environment when the store has none of its exchange and the API key
// is set. Gives whether it added one.
bool migrate_env_account(CredentialStore& store, const EnvAccount& source) {
    if (!store.accounts_for_exchange(source.exchange).empty()) return false;
    std::string api_key = env_or_empty(source.fields[0].variable);
    if (api_key.empty()) return false;
    std::map<std::string, std::string> fields;
    fields.emplace(std::string(source.fields[0].field), std::move(api_key));
    for (std::size_t i = 1; i < source.fields.size(); ++i) {
        if (source.fields[i].variable == nullptr) continue;
        fields.emplace(std::string(source.fields[i].field), env_or_empty(source.fields[i].variable));
    }
    store.add_account(std::string(source.exchange), std::string(source.label), std::move(fields));
    log::info(kTarget, "{}", source.migrated_message);
    return true;
}

}  // namespace

CredentialStore load_credentials_with_migration() {
    CredentialStore store;
    if (auto loaded = CredentialStore::load()) {
        store = std::move(*loaded);
    } else {
        log::warn(kTarget, "Failed to load credentials: {}. Using empty store.", loaded.error());
    }
    bool changed = false;
    for (const auto& source : kEnvAccounts) changed = migrate_env_account(store, source) || changed;
    if (changed) {
        if (auto saved = store.save(); !saved)
            log::warn(kTarget, "Failed to save migrated credentials: {}", saved.error());
    }
    return store;
}

std::shared_ptr<Shared<EngineState>> EngineState::create() {
    EngineState state;  // one default tab with id 1, next_tab_id 2 and the setting defaults
    state.credentials = load_credentials_with_migration();
    return std::make_shared<Shared<EngineState>>(std::move(state));
}

}  // namespace tolvek
