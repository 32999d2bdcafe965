// The monitors as the real executable starts them: the asset-report scheduler runs from the start,
// whatever its settings, and the monitors' routes answer behind the access gate.
#include "process_fixture.hpp"

namespace {

using namespace server_test;

TEST_F(ServerProcess, TheAssetReportSchedulerStartsWithTheServer) {
    env["TOLVEK_LOG"] = "info";
    testkit::write_file(work / "tolvek_config.json", R"({"asset_notify":{"enabled":false}})");
    start();
    ASSERT_TRUE(serving()) << out() << err();
    EXPECT_TRUE(wait_output("[asset-notify] 次回通知まで: ")) << out();
    const auto r = send(HttpMethod::Get, "/api/asset-notify/settings");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"enabled":false,"groups":[],"webhook_url":""})");
}

}  // namespace
