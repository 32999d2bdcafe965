// Tab ids on the real executable across restarts: a file written before ids were kept is numbered
// 1..N and keeps those ids from its next save on; a deleted tab's id names no tab after a restart
// (a page left open gets 404 instead of changing another tab) and is never handed out again.
#include "config/app_config.hpp"
#include "process_fixture.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace server_test;
using json = nlohmann::json;

struct TabIdsProcess : ServerProcess {
    fs::path config_file() const { return work / std::string(tolvek::kConfigFileName); }
    json file() const { return json::parse(testkit::read_file(config_file())); }

    static std::vector<std::uint64_t> file_ids(const json& f) {
        std::vector<std::uint64_t> ids;
        for (const json& tab : f.at("tabs")) ids.push_back(tab.at("id").get<std::uint64_t>());
        return ids;
    }
    // The tabs of the state snapshot: id -> {name, memo}.
    std::map<std::uint64_t, std::pair<std::string, std::string>> served_tabs() const {
        std::map<std::uint64_t, std::pair<std::string, std::string>> out;
        const auto r = send(HttpMethod::Get, "/api/state");
        EXPECT_TRUE(r.has_value());
        if (!r) return out;
        EXPECT_EQ(r->status, 200) << r->body;
        const json state = json::parse(r->body);
        for (const json& tab : state.at("tabs"))
            out[tab.at("id").get<std::uint64_t>()] = {tab.at("name"), tab.at("memo")};
        return out;
    }
    tolvek::net::HttpResult send_json(HttpMethod method, const std::string& path, const std::string& body) const {
        return send(method, path, {}, body);
    }
};

TEST_F(TabIdsProcess, ADeletedTabsIdNamesNoTabAfterARestartAndIsNeverHandedOutAgain) {
    // Nine tabs as a file of the format before ids: no "id" key, no "last_tab_id".
    json old = {{"tabs", json::array()}};
    for (int i = 1; i <= 9; ++i)
        old["tabs"].push_back({{"name", "T" + std::to_string(i)}, {"memo", "m" + std::to_string(i)}});
    testkit::write_file(config_file(), old.dump());
    start();
    ASSERT_TRUE(serving()) << out() << err();

    auto served = served_tabs();
    ASSERT_EQ(served.size(), 9u);
    for (std::uint64_t id = 1; id <= 9; ++id) EXPECT_EQ(served[id].first, "T" + std::to_string(id));

    // The next save writes the ids the start gave.
    const auto memo = send_json(HttpMethod::Put, "/api/tabs/3/memo", R"({"memo":"saved"})");
    ASSERT_TRUE(memo.has_value()) << memo.error();
    ASSERT_EQ(memo->status, 200) << memo->body;
    EXPECT_EQ(file_ids(file()), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(file().at("last_tab_id"), 9);

    const auto deleted = send(HttpMethod::Delete, "/api/tabs/7");
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    ASSERT_EQ(deleted->status, 204);
    EXPECT_EQ(file_ids(file()), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 8, 9}));

    restart();
    served = served_tabs();
    ASSERT_EQ(served.size(), 8u);
    EXPECT_FALSE(served.contains(7));
    EXPECT_EQ(served[8], (std::pair<std::string, std::string>{"T8", "m8"}));
    EXPECT_EQ(served[9], (std::pair<std::string, std::string>{"T9", "m9"}));
    EXPECT_EQ(served[3].second, "saved");

    // A page left open on tab 7 changes nothing and places no order.
    const std::string file_before = testkit::read_file(config_file());
    struct Call {
        HttpMethod method;
        const char* path;
        const char* body;
    };
    for (const Call& call : {Call{HttpMethod::Put, "/api/tabs/7/memo", R"({"memo":"x"})"},
                             Call{HttpMethod::Put, "/api/tabs/7/config", R"({"name":"X","auto_trade1_enabled":true})"},
                             Call{HttpMethod::Post, "/api/tabs/7/order", R"({"direction":"a_long_b_short"})"},
                             Call{HttpMethod::Post, "/api/tabs/7/balance", "{}"}}) {
        const auto r = send_json(call.method, call.path, call.body);
        ASSERT_TRUE(r.has_value()) << call.path << ": " << r.error();
        EXPECT_EQ(r->status, 404) << call.path;
        EXPECT_EQ(r->body, R"({"error":"tab not found"})") << call.path;
    }
    EXPECT_EQ(testkit::read_file(config_file()), file_before);
    EXPECT_EQ(served_tabs(), served);

    const auto created = send_json(HttpMethod::Post, "/api/tabs", "{}");
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->status, 201);
    EXPECT_EQ(created->body, R"({"tab_id":10})");
    EXPECT_EQ(file_ids(file()), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 8, 9, 10}));
    EXPECT_EQ(file().at("last_tab_id"), 10);
}

TEST_F(TabIdsProcess, DeletingTheLastTabsDoesNotLetTheirIdsComeBack) {
    testkit::write_file(config_file(), R"({"tabs":[{"name":"A","id":4},{"name":"B","id":5}],"last_tab_id":6})");
    start();
    ASSERT_TRUE(serving()) << out() << err();
    for (const char* id : {"4", "5"}) {
        const auto r = send(HttpMethod::Delete, std::string("/api/tabs/") + id);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, 204) << id;
    }
    EXPECT_EQ(file().at("tabs"), json::array());
    EXPECT_EQ(file().at("last_tab_id"), 6);

    // With no tab in the file the start keeps its own tab, under an id no deleted tab had.
    restart();
    const auto served = served_tabs();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served.begin()->first, 7u);
    const auto created = send_json(HttpMethod::Post, "/api/tabs", "{}");
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->body, R"({"tab_id":8})");
}

}  // namespace
