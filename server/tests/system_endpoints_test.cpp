#include "system_endpoints.hpp"

#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "server_test_support.hpp"
#include "testkit/fake_venue.hpp"
#include "testkit/sockets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;
using testkit::Reply;
using tolvek::net::run_local;

const std::string kManifestPath = "/downloads/ZOZIruz2/version.json";

TEST(Health, NineKeysInByteOrder) {
    auto state = tolvek::make_app_state();
    {
        auto s = state->engine.state->lock();
        s->tabs.resize(3);
        for (const char* id : {"a", "b"}) s->credentials.accounts[id].id = id;
    }
    state->tick_us.store(1234);
    // Up for 59.5 s: whole seconds, cut rather than rounded. The answer reads the clock between
    // `before` and `after`; only a call that took half a second may see one second more.
    const auto before = std::chrono::steady_clock::now();
    state->started_at = before - 59500ms;
    const auto r = tolvek::get_health(*state);
    const auto after = std::chrono::steady_clock::now();
    const auto latest_uptime = std::chrono::duration_cast<std::chrono::seconds>(after - state->started_at).count();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(server_test::header(r, "content-type"), "application/json");
    const std::string& b = r.body;
    const auto memory = b.find("\"memory_mb\":");
    ASSERT_NE(memory, std::string::npos) << b;
    const auto status = b.find(",\"status\":\"ok\"");
    ASSERT_NE(status, std::string::npos);
    EXPECT_EQ(b.substr(0, memory), R"({"accounts":2,)");
    const std::string tail = b.substr(status);
    const std::string up_key = R"("uptime_secs":)";
    const auto up_at = tail.find(up_key);
    ASSERT_NE(up_at, std::string::npos) << tail;
    const auto up_end = tail.find(',', up_at);
    ASSERT_NE(up_end, std::string::npos) << tail;
    const std::string up_text = tail.substr(up_at + up_key.size(), up_end - up_at - up_key.size());
    const long long uptime = std::stoll(up_text);
    EXPECT_GE(uptime, 59);
    EXPECT_LE(uptime, latest_uptime);
    EXPECT_EQ(tail, R"(,"status":"ok","tabs":3,"tick_ms":1.234,"tick_us":1234,"uptime_secs":)" + up_text +
                        R"(,"version":"0.10.97","ws_connections":6})");
    const std::string mb = b.substr(memory + 12, status - memory - 12);
    EXPECT_NE(mb.find('.'), std::string::npos) << mb;  // always written as a floating-point number
    EXPECT_GT(std::stod(mb), 0.0);                     // this process has resident memory
}

TEST(Health, ResidentMemoryFromTheStatusText) {
    struct Case {
        const char* text;
        double mb;
    };
    for (const Case& c : {Case{"Name:\tx\nVmRSS:\t  123456 kB\n", 120.5625}, Case{"VmRSS: 2048 kB\r\nVmHWM: 1 kB", 2.0},
                          Case{"VmRSS:\n", 0.0}, Case{"VmRSS:   lots kB\n", 0.0}, Case{"Name: x\n", 0.0}, Case{"", 0.0},
                          Case{"  VmRSS: 1024 kB\n", 0.0}, Case{"VmRSS: 1024 kB\nVmRSS: 2048 kB\n", 1.0}})
        EXPECT_EQ(tolvek::memory_mb_from_status(c.text), c.mb) << c.text;
}

// The memory figure is read at most once per interval: callers in between get the last reading,
// the first caller at or past the interval reads anew.
TEST(Health, TheMemoryFigureIsReadAtMostOncePerInterval) {
    int reads = 0;
    tolvek::CachedReading reading(1000ms, [&] { return 10.0 * ++reads; });
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    struct Step {
        std::chrono::milliseconds at;
        double value;
        int reads;
    };
    for (const Step& s : {Step{0ms, 10.0, 1}, Step{1ms, 10.0, 1}, Step{999ms, 10.0, 1}, Step{1000ms, 20.0, 2},
                          Step{1500ms, 20.0, 2}, Step{1999ms, 20.0, 2}, Step{5000ms, 30.0, 3}, Step{5000ms, 30.0, 3},
                          // A caller whose clock reading is older than the last read takes the last figure.
                          Step{4000ms, 30.0, 3}}) {
        EXPECT_EQ(reading.get(t0 + s.at), s.value) << s.at.count();
        EXPECT_EQ(reads, s.reads) << s.at.count();
    }
    EXPECT_EQ(tolvek::kMemoryReadInterval, 1000ms);
}

struct UpdateCheck : testing::Test {
    testkit::FakeVenue site;
    tolvek::net::endpoints::ScopedOverride update{"UPDATE", site.http_url()};

    // The site answers at once: the check's time-out is only the fail-safe of a broken answer.
    std::string answer(std::chrono::milliseconds timeout = testkit::kEventWait) {
        auto r = run_local(tolvek::update_check(timeout));
        EXPECT_EQ(r.status, 200);
        return r.body;
    }
};

TEST_F(UpdateCheck, ManifestIsReadWhateverTheStatus) {
    site.on("GET", kManifestPath, Reply::json(R"({"version":"0.10.98","changelog":"new things"})"));
    EXPECT_EQ(answer(), R"({"changelog":"new things","current":"0.10.97","latest":"0.10.98","update_available":true})");
    site.on("GET", kManifestPath, Reply::json(R"({"version":"0.10.96"})", 404));
    EXPECT_EQ(answer(), R"({"changelog":"","current":"0.10.97","latest":"0.10.96","update_available":true})");
    site.on("GET", kManifestPath, Reply::json(R"(["0.10.99"])"));
    EXPECT_EQ(answer(), R"({"changelog":"","current":"0.10.97","latest":"0.10.97","update_available":false})");
    site.on("GET", kManifestPath, Reply::json(R"({"version":98,"changelog":7})"));
    EXPECT_EQ(answer(), R"({"changelog":"","current":"0.10.97","latest":"0.10.97","update_available":false})");
    site.on("GET", kManifestPath, Reply::text("<html>down</html>", 503));
    EXPECT_EQ(answer(), R"({"current":"0.10.97","latest":"0.10.97","update_available":false})");
}

TEST(UpdateCheckSilent, SiteThatNeverAnswersGivesTheCurrentVersion) {
    testkit::SilentListener silent;
    tolvek::net::endpoints::ScopedOverride update{"UPDATE", "http://127.0.0.1:" + std::to_string(silent.port())};
    // Without the check's own 300 ms time-out the request would wait for the client's hour.
    const tolvek::net::ScopedHttpDefaultTimeouts defaults({1h, 1h});
    const auto t0 = std::chrono::steady_clock::now();
    auto check = std::async(std::launch::async, [] { return run_local(tolvek::update_check(300ms)); });
    const bool ended = check.wait_for(testkit::kEventWait) == std::future_status::ready;
    if (!ended) tolvek::net::shutdown_http_transfers();
    const auto r = check.get();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(ended) << "the check's time-out did not end the request";
    EXPECT_EQ(r.body, R"({"current":"0.10.97","latest":"0.10.97","update_available":false})");
    EXPECT_GE(took, 250ms);
}

TEST(Restart, AnswersAtOnce) {
    tolvek::net::Runtime runtime(1);
    // The restart task waits first (here for an hour); the runtime ends long before it would act.
    auto r = tolvek::net::block_on(runtime.context(), tolvek::restart_server(std::chrono::hours(1)));
    runtime.stop();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"restarting"})");
}

}  // namespace
