// The accounts on the real executable: a saved account is read back after a restart, and the
// start-up starts the position-mode checker.
#include "process_fixture.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace server_test;
using json = nlohmann::json;

TEST_F(ServerProcess, SavedAccountsAreThereAfterARestart) {
    env["TOLVEK_LOG"] = "info";
    start();
    ASSERT_TRUE(serving()) << out() << err();
    EXPECT_TRUE(wait_output("[position-mode-checker] started")) << out();
    auto saved = send(HttpMethod::Post, "/api/accounts", {},
                      json{{"exchange", "okx"}, {"fields", {{"api_key", "OKX-KEY-1"}}}}.dump());
    ASSERT_TRUE(saved.has_value()) << saved.error();
    ASSERT_EQ(saved->status, 200) << saved->body;
    const std::string id = json::parse(saved->body).at("id");

    restart();
    auto listed = send(HttpMethod::Get, "/api/accounts");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->status, 200);
    EXPECT_EQ(listed->body.find("OKX-KEY-1"), std::string::npos);
    const json accounts = json::parse(listed->body).at("accounts");
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].at("id"), id);
    EXPECT_EQ(accounts[0].at("label"), "OKX メイン");
    EXPECT_EQ(accounts[0].at("fields")[0].at("has_value"), true);
}

}  // namespace
