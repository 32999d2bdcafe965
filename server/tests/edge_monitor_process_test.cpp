// The edge monitor as the real executable starts it: only when the configuration enables it.
#include "process_fixture.hpp"

namespace {

using namespace server_test;

struct EdgeMonitorProcess : ServerProcess, testing::WithParamInterface<bool> {};

TEST_P(EdgeMonitorProcess, StartsWithTheServerOnlyWhenEnabled) {
    const bool enabled = GetParam();
    env["TOLVEK_LOG"] = "info";
    testkit::write_file(work / "tolvek_config.json",
                        std::string(R"({"edge_monitor":{"enabled":)") + (enabled ? "true" : "false") + "}}");
    start();
    ASSERT_TRUE(serving()) << out() << err();
    if (enabled) {
        EXPECT_TRUE(wait_output("[edge-monitor] Started (integrated mode)")) << out();
        EXPECT_TRUE(wait_output("[edge-monitor] Monitoring 28 exchange pairs")) << out();
    } else {
        // The start-up logs the monitor's start before the listening line, and nothing else starts it.
        EXPECT_TRUE(wait_output("Tolvek server listening on")) << out();
        EXPECT_EQ(out().find("[edge-monitor]"), std::string::npos) << out();
    }
}

INSTANTIATE_TEST_SUITE_P(EnabledOrNot, EdgeMonitorProcess, testing::Bool());

}  // namespace
