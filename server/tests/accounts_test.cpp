// GET, POST /api/accounts and DELETE /api/accounts/{id} through the route table on a started
// engine: labels, updates that never clear a value, secrets kept out of every answer, the file
// write, and the account tasks a save starts and retires.
#include "api/input_checks.hpp"
#include "engine/tasks/account_tasks.hpp"
#include "engine_app_fixture.hpp"

#include "bybit/rest.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/data_dir.hpp"
#include "stream/timing.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using server_test::EngineApp;
using testing::ElementsAre;
using testing::IsEmpty;
using tolvek::AccountCredentials;

constexpr std::string_view kPem =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIPrivateBodyText\n-----END PRIVATE KEY-----";

struct Accounts : EngineApp {
    std::string add(const json& body) {
        const auto r = send("POST", "/api/accounts", body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        const json answer = json::parse(r.body);
        EXPECT_EQ(answer.at("status"), "saved");
        return answer.at("id").get<std::string>();
    }
    json listed() {
        const auto r = send("GET", "/api/accounts");
        EXPECT_EQ(r.status, 200);
        return json::parse(r.body);
    }
    json listed_account(const std::string& id) {
        const json all = listed();
        for (const json& a : all.at("accounts"))
            if (a.at("id") == id) return a;
        return nullptr;
    }
    AccountCredentials in_memory(const std::string& id) {
        return state->engine.state->lock()->credentials.accounts.at(id);
    }
    std::filesystem::path credentials_file() { return *tolvek::credentials_path(); }
};

TEST_F(Accounts, NewAccountsAreLabelledPerVenueAndOnlyTheOfferedVenuesAreAccepted) {
    const std::string first = add({{"exchange", "bybit"}, {"fields", json::object()}});
    const std::string second = add({{"exchange", "bybit"}, {"fields", json::object()}});
    const std::string hyper = add({{"exchange", "hyperliquid"}, {"fields", json::object()}});
    const std::string named = add({{"exchange", "okx"}, {"fields", json::object()}, {"label", ""}});
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{5,}"))) << first;
    EXPECT_NE(first, second);
    EXPECT_EQ(in_memory(first).label, "Bybit メイン");
    EXPECT_EQ(in_memory(second).label, "Bybit #2");
    EXPECT_EQ(in_memory(hyper).label, "Hyperliquid メイン");
    EXPECT_EQ(in_memory(named).label, "");

    for (const char* exchange : {"bitget", "kucoin", "BYBIT", "bybit_spot", ""}) {
        const auto r = send("POST", "/api/accounts", json{{"exchange", exchange}, {"fields", json::object()}}.dump());
        EXPECT_EQ(r.status, 400) << exchange;
        EXPECT_EQ(r.body, R"({"error":"unsupported exchange"})");
    }
    // The venue check applies to updates too.
    const auto r =
        send("POST", "/api/accounts", json{{"id", first}, {"exchange", "bitget"}, {"fields", json::object()}}.dump());
    EXPECT_EQ(r.status, 400);

    // The file holds all four, and every venue offered is one the form knows.
    auto stored = tolvek::CredentialStore::load();
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->accounts.size(), 4u);
    const json types = listed().at("exchange_types");
    ASSERT_EQ(types.size(), 14u);
    EXPECT_EQ(types.front(),
              json::parse(R"({"id":"bitbank","name":"bitbank","required_fields":[)"
                          R"({"key":"api_key","label":"API Key"},{"key":"secret_key","label":"Secret Key"}]})"));
    EXPECT_EQ(types[8].at("id"), "grvt");
    EXPECT_EQ(types[8].at("required_fields").size(), 4u);
    EXPECT_EQ(types.back().at("name"), "BingX Perp");
}

TEST_F(Accounts, AnUpdateReplacesOnlyWhatIsFilledAndTheExchangeStays) {
    const std::string id = add({{"exchange", "binance_spot"},
                                {"label", "Spot"},
                                {"fields", {{"api_key", "KEY-ONE"}, {"secret_key", "hmac-secret"}}}});
    EXPECT_EQ(listed_account(id).at("key_type"), "hmac");
    const auto r = send(
        "POST", "/api/accounts",
        json{{"id", id}, {"exchange", "binance_perp"}, {"fields", {{"api_key", ""}, {"secret_key", std::string(kPem)}}}}
            .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), json({{"id", id}, {"status", "saved"}}));
    const AccountCredentials a = in_memory(id);
    EXPECT_EQ(a.exchange, "binance_spot");
    EXPECT_EQ(a.label, "Spot");  // no label given: kept
    EXPECT_EQ(a.fields,
              (std::map<std::string, std::string>{{"api_key", "KEY-ONE"}, {"secret_key", std::string(kPem)}}));
    EXPECT_EQ(listed_account(id).at("key_type"), "ed25519");

    // An empty id is an update of no account: nothing changes, nothing is written.
    std::filesystem::remove(credentials_file());
    const auto missing =
        send("POST", "/api/accounts", json{{"id", ""}, {"exchange", "bybit"}, {"fields", json::object()}}.dump());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"account not found"})");
    EXPECT_FALSE(std::filesystem::exists(credentials_file()));
    // A null id adds.
    const auto added = send("POST", "/api/accounts", R"({"id":null,"exchange":"bybit","fields":{}})");
    EXPECT_EQ(added.status, 200);
}

TEST_F(Accounts, TheListShowsOnlyWhetherAFieldHoldsAValue) {
    {
        auto s = state->engine.state->lock();
        s->credentials.put_account({"b1", "bybit", "Main", {{"api_key", "BYBIT-KEY-7"}, {"secret_key", ""}}});
        s->credentials.put_account({"s1", "binance_spot", "Spot", {{"secret_key", std::string(kPem)}}});
        s->credentials.put_account({"s2", "binance_pm", "PM", {}});
        s->credentials.put_account({"g1", "bitget", "Classic", {{"passphrase", "PASS-PHRASE-9"}}});
        s->credentials.put_account({"x1", "mystery", "Other", {{"api_key", "MYSTERY-KEY"}}});
        s->position_mode_warnings["b1"] = "hedge!";
    }
    const auto r = send("GET", "/api/accounts");
    ASSERT_EQ(r.status, 200);
    for (const char* secret : {"BYBIT-KEY-7", "PrivateBodyText", "PASS-PHRASE-9", "MYSTERY-KEY"})
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    const json body = json::parse(r.body);
    EXPECT_EQ(body.at("position_mode_warnings"), json({{"b1", "hedge!"}}));
    std::map<std::string, json> by_id;
    for (const json& a : body.at("accounts")) by_id[a.at("id")] = a;
    EXPECT_EQ(by_id.at("b1"), json::parse(R"({"id":"b1","exchange":"bybit","exchange_name":"Bybit","label":"Main",)"
                                          R"("fields":[{"key":"api_key","label":"API Key","has_value":true},)"
                                          R"({"key":"secret_key","label":"Secret Key","has_value":false}]})"));
    EXPECT_EQ(by_id.at("s1").at("key_type"), "ed25519");
    EXPECT_EQ(by_id.at("s2").at("key_type"), "hmac");
    EXPECT_EQ(by_id.at("s2").at("exchange_name"), "Binance PM");
    EXPECT_EQ(by_id.at("g1").at("exchange_name"), "Bitget");
    EXPECT_EQ(by_id.at("g1").at("fields").size(), 3u);
    EXPECT_EQ(by_id.at("g1").at("fields")[2].at("has_value"), true);
    EXPECT_EQ(by_id.at("x1").at("fields"), json::array());
    EXPECT_FALSE(by_id.at("x1").contains("key_type"));
    // Declared member order of the typed records.
    EXPECT_EQ(r.body.find(R"({"accounts":[)"), 0u);
    EXPECT_LT(r.body.find(R"("exchange_types")"), r.body.find(R"("position_mode_warnings")"));
}

TEST_F(Accounts, DeleteRemovesAndWritesButAnUnknownIdWritesNothing) {
    const std::string keep = add({{"exchange", "okx"}, {"fields", json::object()}});
    const std::string gone = add({{"exchange", "bingx"}, {"fields", json::object()}});
    const auto ok = send("DELETE", "/api/accounts/" + gone);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"status":"deleted"})");
    const std::string file_after = testkit::read_file(credentials_file());
    const auto again = send("DELETE", "/api/accounts/" + gone);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"error":"not found"})");
    // Each write has a fresh nonce, so equal bytes mean no write.
    EXPECT_EQ(testkit::read_file(credentials_file()), file_after);
    auto stored = tolvek::CredentialStore::load();
    ASSERT_TRUE(stored);
    EXPECT_THAT(stored->accounts, testing::SizeIs(1));
    EXPECT_TRUE(stored->accounts.contains(keep));
}

// Saves and deletes that overlap: after each round the file holds exactly the accounts in memory.
// Before the writes were ordered, a save could rename its older copy over a newer file, losing an
// account saved meanwhile or bringing a deleted one back.
TEST_F(Accounts, OverlappingSavesAndDeletesLeaveTheFileAsTheStoreInMemory) {
    std::vector<std::string> doomed;
    for (int i = 0; i < 4; ++i) doomed.push_back(add({{"exchange", "okx"}, {"fields", json::object()}}));
    constexpr int kThreads = 8;
    for (int round = 0; round < 12; ++round) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                if (t == 0 && round < static_cast<int>(doomed.size())) {
                    EXPECT_EQ(send("DELETE", "/api/accounts/" + doomed[round]).status, 200);
                    return;
                }
                add({{"exchange", "bybit"}, {"fields", {{"api_key", fmt::format("K{}-{}", round, t)}}}});
            });
        go = true;
        for (auto& thread : threads) thread.join();
        std::set<std::string> in_memory;
        for (const auto& [id, account] : state->engine.state->lock()->credentials.accounts) in_memory.insert(id);
        auto stored = tolvek::CredentialStore::load();
        ASSERT_TRUE(stored) << stored.error();
        std::set<std::string> in_file;
        for (const auto& [id, account] : stored->accounts) in_file.insert(id);
        ASSERT_EQ(in_file, in_memory) << "round " << round;
    }
}

TEST_F(Accounts, BodiesThatDoNotFitAreRefusedBeforeTheHandler) {
    EXPECT_EQ(send("POST", "/api/accounts", R"({"exchange":"bybit"})").status, 422);
    EXPECT_EQ(send("POST", "/api/accounts", R"({"exchange":"bybit","fields":{"api_key":1}})").status, 422);
    EXPECT_EQ(send("POST", "/api/accounts", "{").status, 400);
    const auto plain = server_test::dispatch(
        *router, server_test::request("POST", "/api/accounts", R"({"exchange":"bybit","fields":{}})"));
    EXPECT_EQ(plain.status, 415);
    EXPECT_TRUE(state->engine.state->lock()->credentials.accounts.empty());
}

TEST_F(Accounts, FieldsTheFormDoesNotHoldAreRefusedAndNothingIsStored) {
    const std::string id = add({{"exchange", "okx"},
                                {"label", "OKX"},
                                {"fields", {{"api_key", "K"}, {"secret_key", "S"}, {"passphrase", "P"}}}});
    const std::string file_before = testkit::read_file(credentials_file());
    const AccountCredentials before = in_memory(id);
    const std::string long_value(tolvek::kMaxCredentialFieldBytes + 1, 'k');
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases{
        {json{{"exchange", "bybit"}, {"fields", {{"api_kee", "K"}}}}.dump(),
         "fields.api_kee: not a field of the bybit form"},
        // An update is held to its account's form, whatever exchange the request names.
        {json{{"id", id}, {"exchange", "bybit"}, {"fields", {{"email", "a@b"}}}}.dump(),
         "fields.email: not a field of the okx form"},
        {json{{"exchange", "bybit"}, {"fields", {{"api_key", std::string("K\0EY", 4)}}}}.dump(),
         "fields.api_key: holds a NUL character"},
        {json{{"exchange", "bybit"}, {"label", std::string("a\0b", 3)}, {"fields", json::object()}}.dump(),
         "label: holds a NUL character"},
        {json{{"id", std::string("x\0", 2)}, {"exchange", "bybit"}, {"fields", json::object()}}.dump(),
         "id: holds a NUL character"},
        {json{{"id", id}, {"exchange", "okx"}, {"fields", {{"secret_key", long_value}}}}.dump(),
         "fields.secret_key: longer than 16384 bytes"},
        {json{{"exchange", "bybit"}, {"label", std::string(101, 'L')}, {"fields", json::object()}}.dump(),
         "label: longer than 100 characters"},
        {R"({"id":")" + id + R"(","exchange":"okx","fields":{"api_key":"NEW","api_key":"OTHER"}})",
         "fields.api_key: given twice"},
    };
    for (const Case& c : cases) {
        const auto r = send("POST", "/api/accounts", c.body);
        EXPECT_EQ(r.status, 400) << c.body.substr(0, 200);
        EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.body.substr(0, 200);
    }
    EXPECT_EQ(in_memory(id), before);
    EXPECT_EQ(state->engine.state->lock()->credentials.accounts.size(), 1u);
    // Each write has a fresh nonce, so equal bytes mean no write.
    EXPECT_EQ(testkit::read_file(credentials_file()), file_before);

    // What fits is taken: a PEM key as long as the bound, a label of 100 characters (not bytes).
    std::string label;
    for (int i = 0; i < 100; ++i) label += "口";
    const auto fits = send("POST", "/api/accounts",
                           json{{"id", id},
                                {"exchange", "okx"},
                                {"label", label},
                                {"fields", {{"secret_key", std::string(tolvek::kMaxCredentialFieldBytes, 's')}}}}
                               .dump());
    EXPECT_EQ(fits.status, 200) << fits.body;
    EXPECT_EQ(in_memory(id).label, label);
}

TEST_F(Accounts, ASaveStartsTheAccountsTasksByVenue) {
    struct Case {
        std::string exchange;
        json fields;
        std::vector<std::string> tasks;  // thread name prefixes, in start order
    };
    const std::vector<Case> cases{
        {"bybit", {{"api_key", "k"}, {"secret_key", "s"}}, {"rest poller", "private"}},
        {"binance_perp", {{"api_key", "k"}}, {"rest poller", "income", "private"}},
        {"binance_pm", {{"api_key", "k"}}, {"rest poller", "income", "private"}},
        {"binance_spot", {{"api_key", "k"}}, {"rest poller", "private"}},
        {"okx", {{"api_key", "k"}}, {"rest poller", "private"}},
        {"grvt", {{"api_key", "k"}}, {"grvt login", "rest poller", "private"}},
        {"hyperliquid", {{"wallet_address", "0xabc"}}, {"rest poller", "private"}},
        {"bitbank", json::object(), {}},
        {"coinw", {{"secret_key", "s"}}, {}},
    };
    for (const Case& c : cases) {
        const std::string id = add({{"exchange", c.exchange}, {"fields", c.fields}});
        std::vector<std::string> expected;
        for (const auto& t : c.tasks) expected.push_back(t + " " + id);
        EXPECT_EQ(started_named(id), expected) << c.exchange;
    }
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Spawning tasks for account GRVT メイン (grvt)"));
}

// The account tasks really run: a save retires the older set and leaves exactly one.
struct AccountTasks : Accounts {
    tolvek::stream::ScopedParam<tolvek::stream::Millis> poll{tolvek::kAccountRestPollInterval, 50ms};
    tolvek::stream::ScopedParam<tolvek::stream::Millis> reconnect{tolvek::stream::kReconnectDelay, 50ms};
    AccountTasks() {
        run_account_threads = true;
        venue.refuse_ws("/v5/private", testkit::Reply::text("no", 404));
    }

    // Waits for REST requests made after the call and checks each is signed with this key pair.
    void expect_signed_with(const std::string& key, const std::string& secret) {
        venue.clear_requests();
        ASSERT_TRUE(venue.wait_for_requests(4));
        std::size_t signed_requests = 0;
        for (const auto& r : venue.requests()) {
            const auto api_key = r.headers.get("X-BAPI-API-KEY");
            if (!api_key) continue;
            ++signed_requests;
            EXPECT_EQ(*api_key, key) << r.target;
            const auto ts = r.headers.get("X-BAPI-TIMESTAMP");
            ASSERT_TRUE(ts);
            EXPECT_EQ(r.headers.get("X-BAPI-SIGN"),
                      *tolvek::bybit_sign(secret, tolvek::bybit_prehash(*ts, key, r.query)))
                << r.target;
        }
        EXPECT_GT(signed_requests, 0u);
    }
};

TEST_F(AccountTasks, ASaveWithNewKeysLeavesOnePollerAndOneStreamUsingThem) {
    const std::string id = add({{"exchange", "bybit"}, {"fields", {{"api_key", "K1"}, {"secret_key", "S1"}}}});
    const std::string poller = "rest poller " + id;
    const std::string stream = "private " + id;
    EXPECT_EQ(live(poller), 1);
    EXPECT_EQ(live(stream), 1);
    expect_signed_with("K1", "S1");

    const auto r =
        send("POST", "/api/accounts",
             json{{"id", id}, {"exchange", "bybit"}, {"fields", {{"api_key", "K2"}, {"secret_key", "S2"}}}}.dump());
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(wait_live(poller, 1));
    EXPECT_TRUE(wait_live(stream, 1));
    expect_signed_with("K2", "S2");

    // A save whose file write fails still replaces the tasks with those of the version in memory.
    std::filesystem::resize_file(*tolvek::data_dir() / tolvek::kMasterKeyFileName, 5);
    const auto failed =
        send("POST", "/api/accounts",
             json{{"id", id}, {"exchange", "bybit"}, {"fields", {{"api_key", "K3"}, {"secret_key", "S3"}}}}.dump());
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(json::parse(failed.body).at("error").get<std::string>().starts_with("save failed: ")) << failed.body;
    EXPECT_TRUE(wait_live(poller, 1));
    EXPECT_TRUE(wait_live(stream, 1));
    expect_signed_with("K3", "S3");
}

}  // namespace
