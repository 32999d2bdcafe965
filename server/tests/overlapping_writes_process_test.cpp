// Writes that overlap on the real executable, then a kill and a start: every write a request was
// told was saved is in the files the next start reads (credentials, tabs, tab settings), a
// deleted account stays deleted, and an empty alert-rule list stays empty while a file without
// one still gets the built-in or migrated rules.
#include "process_fixture.hpp"

#include "credentials/credential_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <set>

namespace {

using namespace server_test;
using json = nlohmann::json;

// A deadline far beyond what one save takes, for requests that queue behind each other's file
// writes on a loaded machine.
constexpr auto kSlowRequest = 60s;

struct OverlappingWrites : ServerProcess {
    tolvek::net::HttpResult request(HttpMethod method, const std::string& path, const json& body) const {
        tolvek::net::HttpHeaders headers;
        headers.add("Content-Type", "application/json");
        HttpRequest r(method, url(path), std::move(headers), body.dump(), kSlowRequest);
        return tolvek::net::HttpClient().send_blocking(r);
    }
    json get_json(const std::string& path) const {
        HttpRequest r(HttpMethod::Get, url(path), {}, std::nullopt, kSlowRequest);
        auto answer = tolvek::net::HttpClient().send_blocking(r);
        if (!answer || answer->status != 200) return nullptr;
        return json::parse(answer->body, nullptr, false);
    }
    std::set<std::string> account_ids() const {
        std::set<std::string> ids;
        const json listed = get_json("/api/accounts");
        if (listed.is_object())
            for (const json& a : listed.at("accounts")) ids.insert(a.at("id").get<std::string>());
        return ids;
    }
    // The account ids in the server's credentials file as it is now, read by this process with the
    // server's key.
    std::set<std::string> stored_account_ids() const {
        const testkit::ScopedEnv as_server("HOME", home.str());
        std::set<std::string> ids;
        auto store = tolvek::CredentialStore::load();
        if (store)
            for (const auto& [id, account] : store->accounts) ids.insert(id);
        else
            ids.insert("<unreadable: " + store.error() + ">");
        return ids;
    }
    // Runs `count` calls of `body` at once, each on a thread of its own, released together.
    static void at_once(int count, const std::function<void(int)>& body) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                body(i);
            });
        go = true;
        for (auto& t : threads) t.join();
    }
};

TEST_F(OverlappingWrites, EveryAcknowledgedAccountSaveSurvivesARestart) {
    start();
    ASSERT_TRUE(serving()) << out() << err();
    // Rounds of 20 saves at once, the file read after each; before the saves were ordered, an
    // older copy of the store was now and then renamed over a newer file and took accounts with it.
    std::mutex mutex;
    std::set<std::string> saved;
    std::vector<std::string> failures;
    for (int round = 0; round < 5; ++round) {
        at_once(20, [&](int i) {
            auto r = request(HttpMethod::Post, "/api/accounts",
                             json{{"exchange", "bybit"},
                                  {"label", fmt::format("r{}-{}", round, i)},
                                  {"fields", {{"api_key", fmt::format("KEY-{}-{}", round, i)}}}});
            std::lock_guard lock(mutex);
            if (!r || r->status != 200) {
                failures.push_back(r ? r->body : r.error());
                return;
            }
            const json answer = json::parse(r->body);
            if (answer.value("status", "") == "saved") saved.insert(answer.at("id").get<std::string>());
        });
        ASSERT_TRUE(failures.empty()) << failures.front();
        ASSERT_EQ(saved.size(), 20u * (round + 1));
        EXPECT_EQ(stored_account_ids(), saved) << "round " << round;
    }
    EXPECT_EQ(account_ids(), saved);

    restart();
    EXPECT_EQ(account_ids(), saved);
}

TEST_F(OverlappingWrites, ADeleteRacingSavesStaysDeletedAfterARestart) {
    start();
    ASSERT_TRUE(serving()) << out() << err();
    for (int round = 0; round < 5; ++round) {
        auto victim = request(HttpMethod::Post, "/api/accounts", json{{"exchange", "okx"}, {"fields", json::object()}});
        ASSERT_TRUE(victim && victim->status == 200) << (victim ? victim->body : victim.error());
        const std::string victim_id = json::parse(victim->body).at("id");
        std::atomic<int> deleted{0};
        // Task 0 deletes; the other ten save new accounts (each save rewrites the whole store).
        at_once(11, [&](int i) {
            if (i == 0) {
                HttpRequest r(HttpMethod::Delete, url("/api/accounts/" + victim_id), {}, std::nullopt, kSlowRequest);
                auto answer = tolvek::net::HttpClient().send_blocking(r);
                if (answer && answer->status == 200) ++deleted;
                return;
            }
            (void)request(HttpMethod::Post, "/api/accounts",
                          json{{"exchange", "bybit"}, {"fields", {{"api_key", fmt::format("K{}", i)}}}});
        });
        ASSERT_EQ(deleted.load(), 1);
        const std::set<std::string> listed = account_ids();
        EXPECT_FALSE(listed.contains(victim_id));
        EXPECT_EQ(listed.size(), 10u * (round + 1));
        EXPECT_EQ(stored_account_ids(), listed) << "round " << round;
    }
    const std::set<std::string> before = account_ids();
    restart();
    EXPECT_EQ(account_ids(), before);
}

TEST_F(OverlappingWrites, ConcurrentTabCreationsAndConfigChangesSurviveARestart) {
    start();
    ASSERT_TRUE(serving()) << out() << err();
    std::mutex mutex;
    std::map<std::string, std::uint64_t> ids;  // name -> id
    at_once(20, [&](int i) {
        auto r = request(HttpMethod::Post, "/api/tabs", json{{"name", fmt::format("TAB{}", i)}});
        if (!r || r->status != 201) return;
        std::lock_guard lock(mutex);
        ids[fmt::format("TAB{}", i)] = json::parse(r->body).at("tab_id").get<std::uint64_t>();
    });
    ASSERT_EQ(ids.size(), 20u);
    // Each tab's own values, written by twenty config changes at once.
    std::atomic<int> changed{0};
    at_once(20, [&](int i) {
        const std::uint64_t id = ids.at(fmt::format("TAB{}", i));
        auto r = request(
            HttpMethod::Put, fmt::format("/api/tabs/{}/config", id),
            json{{"order_size1", i + 0.5}, {"max_pos_value", 1000.0 + i}, {"auto_trade2_threshold", -(i + 0.25)}});
        if (r && r->status == 200) ++changed;
    });
    ASSERT_EQ(changed.load(), 20);

    restart();
    const json state = get_json("/api/state");
    ASSERT_TRUE(state.is_object());
    // The tabs made here (a fresh install starts with a tab of its own).
    std::map<std::string, json> tabs;
    std::string names;
    for (const json& tab : state.at("tabs")) {
        const std::string name = tab.at("name").get<std::string>();
        names += name + " ";
        if (name.starts_with("TAB")) tabs[name] = tab;
    }
    ASSERT_EQ(tabs.size(), 20u) << names;
    for (int i = 0; i < 20; ++i) {
        const json& tab = tabs[fmt::format("TAB{}", i)];
        ASSERT_TRUE(tab.is_object()) << i;
        EXPECT_EQ(tab.at("order_size1").get<double>(), i + 0.5) << tab.dump();
        EXPECT_EQ(tab.at("max_pos_value").get<double>(), 1000.0 + i) << tab.dump();
        EXPECT_EQ(tab.at("auto_trade2_threshold").get<double>(), -(i + 0.25)) << tab.dump();
    }
}

TEST_F(OverlappingWrites, AnEmptyAlertRuleListStaysEmptyAcrossARestart) {
    env["TOLVEK_LOG"] = "info";
    start();
    ASSERT_TRUE(serving()) << out() << err();
    // A fresh install gets the built-in rules.
    json settings = get_json("/api/edge-monitor/settings");
    ASSERT_TRUE(settings.is_object());
    ASSERT_EQ(settings.at("alert_rules").size(), 5u) << settings.dump();
    EXPECT_EQ(out().find("Migrated edge_monitor"), std::string::npos);

    settings["alert_rules"] = json::array();
    auto put = request(HttpMethod::Put, "/api/edge-monitor/settings", settings);
    ASSERT_TRUE(put && put->status == 200) << (put ? put->body : put.error());
    restart();
    settings = get_json("/api/edge-monitor/settings");
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings.at("alert_rules"), json::array()) << settings.dump();
}

TEST_F(OverlappingWrites, AFileOfTheFormatBeforeRulesIsStillMigrated) {
    env["TOLVEK_LOG"] = "info";
    testkit::write_file(work / "tolvek_config.json",
                        R"({"edge_monitor":{"enabled":false,"threshold_pct":2.5,"fr_diff_threshold_pct":0.2}})");
    start();
    ASSERT_TRUE(serving()) << out() << err();
    const json settings = get_json("/api/edge-monitor/settings");
    ASSERT_TRUE(settings.is_object());
    ASSERT_EQ(settings.at("alert_rules").size(), 5u) << settings.dump();
    EXPECT_EQ(settings.at("alert_rules")[0].at("conditions")[0].at("value"), 2.5) << settings.dump();
    EXPECT_TRUE(wait_output("[config] Migrated edge_monitor legacy thresholds to 5 alert rules")) << out();
}

}  // namespace
