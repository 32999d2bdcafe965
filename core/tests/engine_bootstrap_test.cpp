#include "state/engine_bootstrap.hpp"
#include "base/log.hpp"
#include "credentials/credential_store.hpp"
#include "state/engine_state.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using tolvek::AccountCredentials;
using tolvek::CredentialStore;
using tolvek::EngineState;
using tolvek::log::Level;
using Fields = std::map<std::string, std::string>;

// A temp HOME and none of the older credential variables, whatever the machine has set.
class EngineBootstrapTest : public ::testing::Test {
protected:
    fs::path dir() const { return home.path() / ".tolvek"; }

    // Lines of both modules involved, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : capture.records())
            if (r.target == "tolvek_core::state" || r.target == "tolvek_core::credentials") out.push_back(r.text);
        return out;
    }
    std::vector<std::string> lines_with(std::string_view fragment) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(fragment) != std::string::npos) out.push_back(l);
        return out;
    }
    CredentialStore saved_store() const {
        auto store = CredentialStore::load();
        EXPECT_TRUE(store) << store.error();
        return store.value_or(CredentialStore{});
    }
    static std::vector<const AccountCredentials*> of(const CredentialStore& store, std::string_view exchange) {
        return store.accounts_for_exchange(exchange);
    }

    testkit::TempHome home;
    ScopedEnv grvt_api_key{"GRVT_API_KEY", std::nullopt};
    ScopedEnv grvt_private_key{"GRVT_PRIVATE_KEY", std::nullopt};
    ScopedEnv grvt_sub_account{"GRVT_SUB_ACCOUNT_ID", std::nullopt};
    ScopedEnv grvt_signer{"GRVT_SIGNER_ADDRESS", std::nullopt};
    ScopedEnv bitget_api_key{"BITGET_API_KEY", std::nullopt};
    ScopedEnv bitget_secret{"BITGET_SECRET_KEY", std::nullopt};
    ScopedEnv bitget_passphrase{"BITGET_PASSPHRASE", std::nullopt};
    tolvek::log::Capture capture;
};

TEST_F(EngineBootstrapTest, GrvtKeyAloneBecomesOneAccountBesideTheDefaultTab) {
    ScopedEnv key("GRVT_API_KEY", "x");
    auto handle = EngineState::create();
    ASSERT_TRUE(handle);
    auto state = handle->lock();  // unlocked when handed back

    ASSERT_EQ(state->tabs.size(), 1u);
    EXPECT_EQ(state->tabs[0].id, 1u);
    EXPECT_EQ(state->tabs[0].status, "待機中");
    EXPECT_EQ(state->next_tab_id, 2u);
    EXPECT_EQ(state->display_timezone, "Asia/Tokyo");
    EXPECT_TRUE(state->block_announced_delisting);
    EXPECT_EQ(state->kucoin_depth_display_count, 25u);

    ASSERT_EQ(state->credentials.accounts.size(), 1u);
    const AccountCredentials& account = state->credentials.accounts.begin()->second;
    EXPECT_EQ(account.exchange, "grvt");
    EXPECT_EQ(account.label, "GRVT メイン");
    EXPECT_EQ(account.fields,
              (Fields{{"api_key", "x"}, {"private_key", ""}, {"sub_account_id", ""}, {"signer_address", ""}}));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_TRUE(logged[0].starts_with("Generated new master key at ")) << logged[0];
    EXPECT_EQ(std::vector<std::string>(logged.begin() + 1, logged.end()),
              (std::vector<std::string>{"No credentials file found, starting with empty store",
                                        "Migrated GRVT credentials from .env to encrypted store",
                                        "Saved credentials: 1 account(s)"}));
    EXPECT_TRUE(capture.contains(Level::info, "Migrated GRVT credentials"));

    // The account is on disk, and a second start finds it instead of adding another.
    EXPECT_EQ(saved_store(), state->credentials);
    capture.clear();
    auto second = tolvek::load_credentials_with_migration();
    EXPECT_EQ(second, state->credentials);
    EXPECT_TRUE(lines_with("Migrated").empty());
    EXPECT_TRUE(lines_with("Saved credentials").empty());
}

TEST_F(EngineBootstrapTest, GrvtAndBitgetAreMigratedTogetherWithOneSave) {
    ScopedEnv a("GRVT_API_KEY", "gk");
    ScopedEnv b("GRVT_PRIVATE_KEY", "0xabc");
    ScopedEnv c("GRVT_SUB_ACCOUNT_ID", "123");
    ScopedEnv d("GRVT_SIGNER_ADDRESS", "0xdef");
    ScopedEnv e("BITGET_API_KEY", " bk ");  // kept exactly, blanks included
    ScopedEnv f("BITGET_SECRET_KEY", "bs");
    ScopedEnv g("BITGET_PASSPHRASE", "パス");
    const CredentialStore store = tolvek::load_credentials_with_migration();

    ASSERT_EQ(store.accounts.size(), 2u);
    auto grvt = of(store, "grvt");
    ASSERT_EQ(grvt.size(), 1u);
    EXPECT_EQ(
        grvt[0]->fields,
        (Fields{{"api_key", "gk"}, {"private_key", "0xabc"}, {"sub_account_id", "123"}, {"signer_address", "0xdef"}}));
    auto bitget = of(store, "bitget");
    ASSERT_EQ(bitget.size(), 1u);
    EXPECT_EQ(bitget[0]->label, "Bitget メイン");
    EXPECT_EQ(bitget[0]->fields, (Fields{{"api_key", " bk "}, {"secret_key", "bs"}, {"passphrase", "パス"}}));

    EXPECT_EQ(lines_with("Migrated"),
              (std::vector<std::string>{"Migrated GRVT credentials from .env to encrypted store",
                                        "Migrated Bitget credentials from .env to encrypted store"}));
    EXPECT_EQ(lines_with("Saved credentials"), (std::vector<std::string>{"Saved credentials: 2 account(s)"}));
    EXPECT_EQ(saved_store(), store);
}

struct SkipCase {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::vector<AccountCredentials> existing;
    std::size_t grvt_accounts;    // "grvt" accounts afterwards
    std::size_t bitget_accounts;  // "bitget" accounts afterwards
};

TEST_F(EngineBootstrapTest, MigrationRunsOnlyForAnExchangeWithoutAccountsAndWithAKey) {
    const std::vector<SkipCase> cases = {
        {"grvt account present", {{"GRVT_API_KEY", "new"}}, {{"g1", "grvt", "mine", {{"api_key", "old"}}}}, 1, 0},
        {"grvt key empty", {{"GRVT_API_KEY", ""}, {"GRVT_PRIVATE_KEY", "p"}, {"GRVT_SUB_ACCOUNT_ID", "1"}}, {}, 0, 0},
        {"grvt key not text", {{"GRVT_API_KEY", "\xff"}}, {}, 0, 0},
        {"only the other grvt variables", {{"GRVT_PRIVATE_KEY", "p"}, {"GRVT_SIGNER_ADDRESS", "s"}}, {}, 0, 0},
        {"a differently spelled exchange does not count", {{"GRVT_API_KEY", "k"}}, {{"g1", "GRVT", "x", {}}}, 1, 0},
        {"bitget_uta is not bitget", {{"BITGET_API_KEY", "k"}}, {{"u1", "bitget_uta", "x", {}}}, 0, 1},
        {"bitget account present", {{"BITGET_API_KEY", "k"}}, {{"b1", "bitget", "x", {}}}, 0, 1},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir());
        CredentialStore before;
        for (const auto& a : c.existing) before.accounts[a.id] = a;
        ASSERT_TRUE(before.save()) << c.name;
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
        capture.clear();

        const CredentialStore after = tolvek::load_credentials_with_migration();
        EXPECT_EQ(of(after, "grvt").size(), c.grvt_accounts) << c.name;
        EXPECT_EQ(of(after, "bitget").size(), c.bitget_accounts) << c.name;
        for (const auto& a : c.existing) EXPECT_EQ(after.accounts.at(a.id), a) << c.name;
        const bool added = after.accounts.size() > before.accounts.size();
        EXPECT_EQ(lines_with("Saved credentials").size(), added ? 1u : 0u) << c.name;
        EXPECT_EQ(saved_store(), after) << c.name;
    }
}

TEST_F(EngineBootstrapTest, RemovedAccountIsMigratedAgainUnderANewId) {
    ScopedEnv key("GRVT_API_KEY", "x");
    CredentialStore first = tolvek::load_credentials_with_migration();
    ASSERT_EQ(first.accounts.size(), 1u);
    const std::string old_id = first.accounts.begin()->first;
    first.remove_account(old_id);
    ASSERT_TRUE(first.save());

    const CredentialStore second = tolvek::load_credentials_with_migration();
    ASSERT_EQ(of(second, "grvt").size(), 1u);
    EXPECT_NE(of(second, "grvt")[0]->id, old_id);
}

TEST_F(EngineBootstrapTest, BrokenKeyLeavesTheMigratedAccountsInMemoryOnly) {
    fs::create_directories(dir());
    testkit::write_file(dir() / "master.key", std::string(31, 'k'));
    ScopedEnv key("BITGET_API_KEY", "bk");
    auto handle = EngineState::create();
    auto state = handle->lock();

    ASSERT_EQ(of(state->credentials, "bitget").size(), 1u);
    const std::string error = "master.key is corrupted (expected 32 bytes, got 31)";
    EXPECT_TRUE(capture.contains(Level::warn, "Failed to load credentials: " + error + ". Using empty store."));
    EXPECT_TRUE(capture.contains(Level::warn, "Failed to save migrated credentials: " + error));
    EXPECT_FALSE(fs::exists(dir() / "credentials.enc"));
    ASSERT_EQ(state->tabs.size(), 1u);
    EXPECT_EQ(state->next_tab_id, 2u);
}

TEST_F(EngineBootstrapTest, DamagedFileIsKeptAsideWhenTheMigrationReplacesIt) {
    ASSERT_TRUE(CredentialStore{}.save());
    testkit::write_file(dir() / "credentials.enc", std::string(40, 'z'));
    ScopedEnv key("GRVT_API_KEY", "x");
    auto handle = EngineState::create();
    auto state = handle->lock();

    EXPECT_TRUE(capture.contains(Level::warn, "Failed to load credentials: decryption failed: "));
    ASSERT_EQ(state->credentials.accounts.size(), 1u);
    EXPECT_EQ(saved_store(), state->credentials);
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir()))
        if (e.path().filename().string().starts_with("credentials.enc.unreadable-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(testkit::read_file(kept[0]), std::string(40, 'z'));
    EXPECT_TRUE(capture.contains(Level::warn, kept[0]));
}

TEST_F(EngineBootstrapTest, NothingToMigrateStartsEmptyWithoutWriting) {
    auto handle = EngineState::create();
    auto state = handle->lock();
    EXPECT_TRUE(state->credentials.accounts.empty());
    ASSERT_EQ(state->tabs.size(), 1u);
    EXPECT_EQ(state->tabs[0].id, 1u);
    EXPECT_EQ(state->next_tab_id, 2u);
    EXPECT_FALSE(fs::exists(dir() / "credentials.enc"));
}

}  // namespace
