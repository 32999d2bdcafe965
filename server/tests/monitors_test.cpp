// The monitors' endpoints through the route table: the edge-monitor settings with the monitor task
// they start and stop, the alert list, the asset-report settings and test send, and the
// profit-calculation mode.
#include "api/monitors.hpp"
#include "api/config_writeback.hpp"
#include "base/log.hpp"
#include "config/app_config.hpp"
#include "edge_monitor/monitor.hpp"
#include "http/routes.hpp"
#include "json/record.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "server_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Reply;
using tolvek::EdgeMonitorConfig;
using tolvek::log::Level;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The headers send() uses unless told otherwise. The tests pass {} instead to show that a body
// without a content type is refused with 415.
const tolvek::net::HttpHeaders kJson{{"content-type", "application/json"}};
// What the alert route answers whenever it has nothing it may show, so a missing file and an
// unreadable one look the same to the page.
constexpr std::string_view kEmptyAlerts = R"({"alerts":[],"timestamp":0})";

// Runs the routes on a real runtime, since a PUT may start a background monitor that goes on after
// the answer. Members are built from top to bottom: the temporary folders and the alert-file
// override exist before the state and router, and are removed after them.
struct Monitors : testing::Test {
    testkit::TempWorkDir work;
    testkit::TempHome home;
    testkit::TempDir alerts_dir;
    // Initialised from alerts_dir, so it has to stay below it.
    tolvek::ScopedEdgeAlertFile alert_file{alerts_dir / "edge-alerts.json"};
    // Every host a running monitor reads, and the Discord webhook of the reports.
    testkit::FakeVenue venue;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    // Captures from before the state is made, so the tests can count lines over the whole life of
    // the fixture.
    tolvek::log::Capture logs;
    tolvek::net::Runtime runtime{2};
    tolvek::AppStateHandle state = tolvek::make_app_state();
    tolvek::Router router = tolvek::build_router(state);

    Monitors() {
        // Entries whose default URL starts with "ws" are left alone, because the fake venue's
        // address given here is an http one.
        for (const auto& entry : tolvek::net::endpoints::entries())
            if (!std::string_view(entry.default_url).starts_with("ws"))
                overrides.push_back(
                    std::make_unique<tolvek::net::endpoints::ScopedOverride>(entry.name, venue.http_url()));
    }
    ~Monitors() override {
        // The monitor is ended while the runtime still runs, because it needs the runtime to
        // notice the stop and return. The transfers are shut down last. A timeout in
        // stop_monitor() returns from that function alone, so the two steps after it still take
        // place.
        stop_monitor();
        runtime.stop();
        tolvek::net::shutdown_http_transfers();
    }

    tolvek::net::HttpResponse send(std::string method, std::string target, std::string body = {},
                                   tolvek::net::HttpHeaders headers = kJson) {
        // Waits for the handler's answer but not for work the handler leaves running in the
        // background.
        return tolvek::net::block_on(runtime.context(),
                                     router.dispatch(server_test::request(std::move(method), std::move(target),
                                                                          std::move(body), std::move(headers))));
    }
    // Gives the flag that the monitor in the slot sets when it has returned, or null for an empty
    // slot. Two calls giving the same pointer mean the same monitor, which is how the tests tell a
    // kept one from a replaced one.
    std::shared_ptr<std::atomic<bool>> task_flag() {
        auto slot = state->edge_monitor_task.lock();
        return slot->has_value() ? (*slot)->ended : nullptr;
    }
    // Ends the running monitor, if any, and waits until it has returned.
    void stop_monitor() {
        // Kept outside the locked block so that the wait below runs without the slot's lock. The
        // shared pointer keeps the flag alive even if the slot is emptied meanwhile.
        std::shared_ptr<std::atomic<bool>> ended;
        {
            auto slot = state->edge_monitor_task.lock();
            if (!slot->has_value()) return;
            (*slot)->stop.request_stop();
            // The slot itself is left as it is: the ended monitor stays in it, and one test relies
            // on that.
            ended = (*slot)->ended;
        }
        // The ten seconds turn a monitor that does not end into a failed test instead of a hanging
        // one.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ended->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(ended->load());
    }
    // Reads the config file from disk, so the tests can compare what was saved with what the
    // routes answer from memory. A missing section throws and fails the test.
    json file_section(std::string_view key) {
        return json::parse(testkit::read_file(tolvek::kConfigFileName)).at(std::string(key));
    }
};

// ---- GET and PUT /api/edge-monitor/settings ----

TEST_F(Monitors, SettingsAreWrittenWithSortedKeysAndNoLegacyThresholds) {
    {
        // The settings are set in memory, past the PUT route. The guard's block ends before
        // send(), because the handler locks the same settings.
        auto s = state->edge_monitor_settings->lock();
        s->webhook_url = "https://discord.example/e";
        s->muted_tokens = {"FIO"};
        // Set so that its absence from the answer below means the key is left out on purpose, not
        // because it was at its default.
        s->threshold_pct = 2.5;
        s->alert_rules = {{"r1",
                           "<b>x</b>",
                           false,
                           tolvek::AlertLogic::and_,
                           {{tolvek::AlertMetric::fr_diff_remaining_min, tolvek::AlertOp::lte, 5.0},
                            {tolvek::AlertMetric::edge2, tolvek::AlertOp::gt, 0.25}}}};
    }
    const auto r = send("GET", "/api/edge-monitor/settings");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(server_test::header(r, "content-type"), "application/json");
    // Keys are sorted at each level, while the conditions keep their order as a list. The values
    // not set above show the defaults, such as 60 seconds for the check, and the markup in the
    // name comes back unescaped.
    EXPECT_EQ(
        r.body,
        R"({"alert_rules":[{"conditions":[{"metric":"fr_diff_remaining_min","op":"lte","value":5.0},)"
        R"({"metric":"edge2","op":"gt","value":0.25}],"enabled":false,"id":"r1","logic":"and","name":"<b>x</b>"}],)"
        R"("base_url":"","check_interval_sec":60,"enabled":false,"muted_tokens":["FIO"],)"
        R"("webhook_url":"https://discord.example/e","webui_notify_enabled":true,"webui_poll_interval_sec":1,)"
        R"("webui_sound_enabled":true,"webui_sound_file":""})");
}

TEST_F(Monitors, APutReplacesEverySettingAndNormalisesIntervalsAndTokens) {
    const auto r = send("PUT", "/api/edge-monitor/settings",
                        R"({"check_interval_sec":0,"webui_poll_interval_sec":0,"threshold_pct":2.5,)"
                        R"("muted_tokens":[" doge ","","Fio","fio","\u3000"],"base_url":"http://192.168.1.2:8080",)"
                        R"("alert_rules":[{"id":"a","name":"A","conditions":[]},{"id":"a","name":"B"}]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    // A PUT answers with an empty body, so the result has to be read back with a GET.
    const json got = json::parse(send("GET", "/api/edge-monitor/settings").body);
    EXPECT_EQ(got["check_interval_sec"], 1);
    EXPECT_EQ(got["webui_poll_interval_sec"], 1);
    // " doge " becomes DOGE, while Fio and fio both become FIO and both stay: duplicates are not
    // removed.
    EXPECT_EQ(got["muted_tokens"], json({"DOGE", "FIO", "FIO"}));
    EXPECT_EQ(got["alert_rules"].size(), 2u);  // ids are not checked, rules may lack conditions
    // The second rule named no logic and gets "or".
    EXPECT_EQ(got["alert_rules"][1]["logic"], "or");
    EXPECT_FALSE(got.contains("threshold_pct"));
    EXPECT_EQ(state->edge_monitor_settings->lock()->threshold_pct, 2.5);  // held, never shown or written
    // The file must hold the same normalised values as the answer, or a restart would bring back
    // different settings.
    const json file = file_section("edge_monitor");
    EXPECT_FALSE(file.contains("threshold_pct"));
    EXPECT_EQ(file["muted_tokens"], json({"DOGE", "FIO", "FIO"}));
    EXPECT_EQ(file["base_url"], "http://192.168.1.2:8080");
}

TEST_F(Monitors, RefusedBodiesChangeNothing) {
    // Starts from a value other than the default, so that a refused body which reset the settings
    // would be noticed.
    ASSERT_EQ(send("PUT", "/api/edge-monitor/settings", R"({"webhook_url":"https://discord.example/keep"})").status,
              200);
    const std::string before = send("GET", "/api/edge-monitor/settings").body;
    // The raw text is kept, so even a rewrite with equal content but another layout would count as
    // a change.
    const std::string file_before = testkit::read_file(tolvek::kConfigFileName);
    struct Case {
        const char* body;
        tolvek::net::HttpHeaders headers;
        int status;
        const char* text;
    };
    // JSON that does not fit the settings' types is a 422: an unknown metric, a missing id, a
    // repeated key, a negative interval. Broken JSON, unknown keys and unacceptable values are a
    // 400, and a missing content type is a 415. The 1e-400 is valid JSON but too small for a
    // double, which would silently turn it into 0.
    for (
        const Case& c : {
            Case{R"({"alert_rules":[{"id":"x","name":"n","conditions":[{"metric":"edge3","op":"gt","value":1}]}]})",
                 kJson, 422, "Failed to deserialize the JSON body into the target type: "},
            Case{R"({"alert_rules":[{"name":"n"}]})", kJson, 422,
                 "Failed to deserialize the JSON body into the target type: "},
            Case{R"({"enabled":true,"enabled":false})", kJson, 422,
                 "Failed to deserialize the JSON body into the target type: "},
            Case{R"({"check_interval_sec":-1})", kJson, 422, "Failed to deserialize the JSON body"},
            Case{R"({"enabled":true)", kJson, 400, "Failed to parse the request body as JSON"},
            Case{R"({"enabled":true})", {}, 415, "Expected request with `Content-Type: application/json`"},
            // A key the settings do not have would reset the one it meant to the default.
            Case{R"({"enabled":true,"poll_interval_secs":5})", kJson, 400,
                 R"({"error":"poll_interval_secs: no such setting"})"},
            Case{R"({"alert_rules":[{"id":"x","name":"n","enabeld":false}]})", kJson, 400,
                 R"({"error":"alert_rules[0].enabeld: no such setting"})"},
            Case{R"({"alert_rules":[{"id":"x","name":"n","conditions":[{"metric":"edge1","op":"gt","value":1,)"
                 R"("unit":"%"}]}]})",
                 kJson, 400, R"({"error":"alert_rules[0].conditions[0].unit: no such setting"})"},
            Case{R"j({"webhook_url":"javascript:alert(1)"})j", kJson, 400, R"({"error":"webhook_url: )"},
            Case{R"({"webhook_url":"http://169.254.169.254/hook"})", kJson, 400,
                 R"({"error":"webhook_url: http is accepted for loopback hosts only"})"},
            Case{
                R"({"alert_rules":[{"id":"x","name":"n","conditions":[{"metric":"edge1","op":"gt","value":1e-400}]}]})",
                kJson, 400, R"({"error":"alert_rules[0].conditions[0].value: the number does not fit)"},
        }) {
        const auto r = send("PUT", "/api/edge-monitor/settings", c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Compared by its start, since several of the expected texts are just the beginning of a
        // longer message.
        EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    }
    EXPECT_EQ(send("GET", "/api/edge-monitor/settings").body, before);
    EXPECT_EQ(testkit::read_file(tolvek::kConfigFileName), file_before);
    // Some of the refused bodies asked for enabled:true; none of them may have started a monitor.
    EXPECT_EQ(task_flag(), nullptr);
}

TEST_F(Monitors, EnablingStartsOneMonitorAndAnEmptyBodyStopsItAndStoresTheDefaults) {
    // With an hour between checks, no second round falls within the test.
    ASSERT_EQ(send("PUT", "/api/edge-monitor/settings", R"({"enabled":true,"check_interval_sec":3600})").status, 200);
    const auto first = task_flag();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(
        send("PUT", "/api/edge-monitor/settings", R"({"enabled":true,"webhook_url":"https://d.example/x"})").status,
        200);
    // The pointer is compared and not just the state, because a stopped and restarted monitor
    // would have a new flag.
    EXPECT_EQ(task_flag(), first) << "a running monitor is kept";
    EXPECT_EQ(logs.count("[edge-monitor] Started"), 1u);
    EXPECT_FALSE(first->load());

    // A PUT replaces the settings as a whole, so an empty object means the defaults, and with them
    // enabled:false. That is what stops the monitor here.
    const auto r = send("PUT", "/api/edge-monitor/settings", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    // The slot is empty as soon as the PUT has answered, possibly before the task has returned.
    // The test's own copy of the flag is what lets it wait for the real end below.
    EXPECT_EQ(task_flag(), nullptr);
    EXPECT_TRUE(logs.contains(Level::info, "[edge-monitor] Stopped"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!first->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(first->load()) << "the aborted task ends";
    EXPECT_EQ(*state->edge_monitor_settings->lock(), EdgeMonitorConfig{});
    // The expected section is written by the same serialiser and parsed again, so the check stays
    // valid when a setting is added.
    EXPECT_EQ(file_section("edge_monitor"), json::parse(tolvek::json::write(EdgeMonitorConfig{})));
    // Stopped twice is nothing.
    logs.clear();
    ASSERT_EQ(send("PUT", "/api/edge-monitor/settings", "{}").status, 200);
    EXPECT_FALSE(logs.contains("[edge-monitor]"));
}

TEST_F(Monitors, AMonitorThatEndedIsReplacedByTheNextEnablingPut) {
    ASSERT_EQ(send("PUT", "/api/edge-monitor/settings", R"({"enabled":true,"check_interval_sec":3600})").status, 200);
    const auto first = task_flag();
    ASSERT_NE(first, nullptr);
    // The helper asks the task to stop without a PUT, so no handler gets the chance to empty the
    // slot.
    stop_monitor();  // ends on its own, as far as the slot knows: it stays there, finished
    EXPECT_EQ(task_flag(), first);
    // The slot is occupied but its flag says ended, so this PUT has to start a new monitor rather
    // than keep the old one.
    ASSERT_EQ(send("PUT", "/api/edge-monitor/settings", R"({"enabled":true,"check_interval_sec":3600})").status, 200);
    const auto second = task_flag();
    ASSERT_NE(second, nullptr);
    // first still holds the old flag, so its address cannot have been reused and different
    // pointers do mean different monitors.
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->load());
    EXPECT_EQ(logs.count("[edge-monitor] Started"), 2u);
}

TEST_F(Monitors, AFailedSaveStillAnswers200WithTheSettingsInForce) {
    {
        // Saving fails for as long as this object lives. Both routes still answer 200, because the
        // new settings are already in force in memory, as the GETs after the block show.
        server_test::UnwritableFolder gone;
        EXPECT_EQ(send("PUT", "/api/edge-monitor/settings", R"({"webhook_url":"https://d.example/n"})").status, 200);
        EXPECT_EQ(send("PUT", "/api/asset-notify/settings", R"({"webhook_url":"https://d.example/a"})").status, 200);
    }
    EXPECT_EQ(json::parse(send("GET", "/api/edge-monitor/settings").body)["webhook_url"], "https://d.example/n");
    EXPECT_EQ(json::parse(send("GET", "/api/asset-notify/settings").body)["webhook_url"], "https://d.example/a");
    std::size_t lines = 0;
    // Counts the lines that carry the reason of the failed save; it is the log, not the answer,
    // that reports it.
    for (const auto& rec : logs.records())
        if (rec.level == Level::error && rec.text.find("cannot write tolvek_config.json") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 2u);  // one line with its reason per PUT
}

// ---- GET /api/edge-alerts ----

TEST_F(Monitors, AlertsAreTheFilesJsonOrTheEmptyAnswer) {
    const fs::path file = alerts_dir / "edge-alerts.json";
    const fs::path other = alerts_dir / "other.json";
    // Valid alert content on purpose: if the route followed the link below, this list would appear
    // in the answer.
    testkit::write_file(other, R"({"alerts":[1],"timestamp":9})");
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string answer;
    };
    // The cases share one path and run in this order. The last two remove what the case before
    // left there; removing the link leaves its target in place.
    const std::vector<Case> cases{
        {"missing", [&] { fs::remove(file); }, std::string(kEmptyAlerts)},
        {"keys sorted, compact",
         [&] { testkit::write_file(file, "{ \"timestamp\": 1700000000,\n \"alerts\": [{\"z\": 1.0, \"a\": [2]}] }"); },
         R"({"alerts":[{"a":[2],"z":1.0}],"timestamp":1700000000})"},
        {"any shape", [&] { testkit::write_file(file, "[1,2]"); }, "[1,2]"},
        {"not JSON", [&] { testkit::write_file(file, "{\"alerts\":[{\"a\""); }, std::string(kEmptyAlerts)},
        {"not UTF-8", [&] { testkit::write_file(file, "{\"alerts\":[\"\xff\"],\"timestamp\":1}"); },
         std::string(kEmptyAlerts)},
        {"a link",
         [&] {
             fs::remove(file);
             fs::create_symlink(other, file);
         },
         std::string(kEmptyAlerts)},
        {"a folder",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
         },
         std::string(kEmptyAlerts)},
    };
    for (const Case& c : cases) {
        c.prepare();
        const auto r = send("GET", "/api/edge-alerts");
        // A broken or missing file is not an error for the page, which polls this route: the
        // status and content type stay those of a normal answer.
        EXPECT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(server_test::header(r, "content-type"), "application/json") << c.what;
        EXPECT_EQ(r.body, c.answer) << c.what;
    }
    // Takes away the empty folder the last case left, so a regular file can be written there
    // again.
    fs::remove(file);
    testkit::write_file(file, R"({"alerts":[{"token":"X"}],"timestamp":5})");
    EXPECT_EQ(send("GET", "/api/edge-alerts").body, R"({"alerts":[{"token":"X"}],"timestamp":5})");
    // Giving a file to another user needs root, so this part is skipped for an ordinary account.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(send("GET", "/api/edge-alerts").body, kEmptyAlerts) << "another user's file";
        // Given back, so that the empty answer in the last check comes from the notification
        // switch and not from the owner.
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    }
    // The file is still valid and readable here. The temporary guard is released at the end of the
    // statement, before the request.
    state->edge_monitor_settings->lock()->webui_notify_enabled = false;
    EXPECT_EQ(send("GET", "/api/edge-alerts").body, kEmptyAlerts) << "notification off";
}

// ---- the asset report's settings and test ----

TEST_F(Monitors, AssetNotifySettingsChangeKeyByKey) {
    // Unlike the edge-monitor route, a PUT here changes the keys it names and leaves the others as
    // they are.
    auto get = [&] { return send("GET", "/api/asset-notify/settings").body; };
    EXPECT_EQ(get(), R"({"enabled":false,"groups":[],"webhook_url":""})");
    struct Case {
        const char* body;
        const char* after;
    };
    // The cases build on one another: the webhook from the first must still be there after the two
    // that send groups alone. A list that is sent replaces the old one as a whole, and an empty
    // text clears the webhook.
    for (
        const Case& c : {
            Case{R"({"enabled":true,"webhook_url":"https://d.example/w"})",
                 R"({"enabled":true,"groups":[],"webhook_url":"https://d.example/w"})"},
            Case{
                R"({"groups":[{"id":"g1","name":"A","accounts":["acc1"]},{"id":"g2","name":"B","accounts":[]}]})",
                R"({"enabled":true,"groups":[{"accounts":["acc1"],"id":"g1","name":"A"},{"accounts":[],"id":"g2","name":"B"}],"webhook_url":"https://d.example/w"})"},
            Case{R"({"groups":[]})", R"({"enabled":true,"groups":[],"webhook_url":"https://d.example/w"})"},
            Case{R"({"webhook_url":""})", R"({"enabled":true,"groups":[],"webhook_url":""})"},
        }) {
        const auto r = send("PUT", "/api/asset-notify/settings", c.body);
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(get(), c.after) << c.body;
        // After each change the saved section must equal the answer, including the keys the
        // request did not name.
        EXPECT_EQ(json::parse(get()), file_section("asset_notify")) << c.body;
    }
    EXPECT_EQ(send("PUT", "/api/asset-notify/settings", R"({"enabled":false})", {}).status, 415);
    EXPECT_EQ(send("PUT", "/api/asset-notify/settings", R"({"enabled":false)").status, 400);
    // Both refused bodies asked for false, so the value still being true shows that neither was
    // applied.
    EXPECT_EQ(json::parse(get())["enabled"], true);
}

TEST_F(Monitors, AssetNotifyValuesOfTheWrongTypeAreRefusedWholeAndStoreNothing) {
    // All three keys start away from their defaults, so a partly applied or reset value would
    // show.
    ASSERT_EQ(
        send(
            "PUT", "/api/asset-notify/settings",
            R"({"enabled":true,"webhook_url":"https://d.example/w","groups":[{"id":"g","name":"G","accounts":["a"]}]})")
            .status,
        200);
    const std::string before = send("GET", "/api/asset-notify/settings").body;
    const std::string file_before = testkit::read_file(tolvek::kConfigFileName);
    struct Case {
        const char* body;
        const char* error;
    };
    // Several bodies put a valid enabled:false beside a wrong value. The refusal covers the whole
    // body, so the valid part must not be stored either. The error names the exact place, for
    // example groups[1].id when the first group is fine.
    for (const Case& c : {
             Case{R"({"enabled":"yes"})", "enabled: must be true or false"},
             Case{R"({"enabled":false,"webhook_url":5})", "webhook_url: must be a text"},
             Case{R"({"webhook_url":"file:///etc/passwd"})", "webhook_url: unsupported URL scheme: file"},
             Case{R"({"enabled":false,"groups":{}})", "groups: must be an array"},
             Case{R"({"groups":[7]})", "groups[0]: must be an object"},
             Case{R"({"groups":[{"id":"g","name":"G","accounts":[]},{"id":3,"name":"n","accounts":[]}]})",
                  "groups[1].id: must be a text"},
             Case{R"({"groups":[{"id":"g","accounts":[]}]})", "groups[0].name: must be a text"},
             Case{R"({"groups":[{"id":"g","name":"B"}]})", "groups[0].accounts: must be an array of account ids"},
             Case{R"({"groups":[{"id":"g","name":"A","accounts":["acc1",5]}]})",
                  "groups[0].accounts[1]: must be a text"},
             Case{"[1]", "the body must be a JSON object"},
             Case{R"({"webhook_url":" https://d.example/w"})", "webhook_url: "},
         }) {
        const auto r = send("PUT", "/api/asset-notify/settings", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        // With false as the third argument a body that is not JSON gives a discarded value instead
        // of an exception. is_object() is then false and the check fails with the text shown.
        const json answer = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.value("error", "").starts_with(c.error)) << c.body << " -> " << r.body;
    }
    EXPECT_EQ(send("GET", "/api/asset-notify/settings").body, before);
    EXPECT_EQ(testkit::read_file(tolvek::kConfigFileName), file_before);
}

TEST_F(Monitors, TheTestReportIsAnsweredAtOnceAndSentEvenWhenDisabled) {
    venue.on("POST", "/hook", Reply::text("", 204));
    {
        // Set directly in memory, with the report switched off. Each guard has its own block, so
        // both locks are free again before the request.
        auto s = state->asset_notify_settings->lock();
        s->enabled = false;
        s->webhook_url = venue.url("/hook");
    }
    {
        auto s = state->engine.state->lock();
        // The rate converts the total in the report: 1234.5 USDT x 150.3 = 185,545.35, shown as
        // ¥185,545.
        s->usdjpy_rate = 150.3;
        s->credentials.accounts["a"] = {"a", "bybit", "メイン", {}};
        s->balances["a"] = {{"USDT", 1234.5, 0, 0}};
    }
    // This route takes an empty body and needs no content type, unlike the PUTs.
    const auto r = send("POST", "/api/asset-notify/test", "", {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    // The answer does not wait for the report, so its arrival at the webhook has to be awaited
    // before the request is read.
    ASSERT_TRUE(venue.wait_for_requests(1));
    const std::string content = json::parse(venue.requests("/hook").at(0).body)["content"];
    EXPECT_NE(content.find("[全体] 1,234.50 USDT (¥185,545)"), std::string::npos) << content;
}

// ---- /api/settings/pnl-calc-mode ----

TEST_F(Monitors, PnlCalcModeIsAllOrHedgedAndAnythingElseIsRefused) {
    // With no config saved yet, the mode is "all".
    EXPECT_EQ(send("GET", "/api/settings/pnl-calc-mode").body, R"({"mode":"all"})");
    struct Case {
        const char* body;
        int status;
        const char* mode;  // after the request
    };
    // The mode column is the state after the request, so a refused one repeats the mode before it.
    // HEDGED shows that case matters, and the bare text "hedged" that the body must be an object.
    for (const Case& c :
         {Case{R"({"mode":"hedged"})", 200, "hedged"}, Case{R"({"mode":"HEDGED"})", 400, "hedged"},
          Case{R"({"mode":"all"})", 200, "all"}, Case{R"({"mode":"hedged"})", 200, "hedged"}, Case{"{}", 400, "hedged"},
          Case{R"({"mode":5})", 400, "hedged"}, Case{R"({"mode":true})", 400, "hedged"},
          Case{R"("hedged")", 400, "hedged"}, Case{R"({"mode":"all"})", 200, "all"}}) {
        // Read anew for each case, because the accepted ones do change the file.
        const std::string file_before = testkit::read_file(tolvek::kConfigFileName);
        const auto r = send("PUT", "/api/settings/pnl-calc-mode", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.status == 200) {
            EXPECT_TRUE(r.body.empty());
        } else {
            EXPECT_EQ(r.body, R"({"error":"mode: must be \"all\" or \"hedged\""})") << c.body;
            EXPECT_EQ(testkit::read_file(tolvek::kConfigFileName), file_before) << c.body;
        }
        EXPECT_EQ(send("GET", "/api/settings/pnl-calc-mode").body, std::string(R"({"mode":")") + c.mode + "\"}");
        // The mode is also read back through the config loader, so the file and the running server
        // must agree after refused requests as well.
        EXPECT_EQ(tolvek::load_config().pnl_calc_mode, c.mode);
    }
    EXPECT_EQ(send("PUT", "/api/settings/pnl-calc-mode", R"({"mode":"hedged"})", {}).status, 415);
    EXPECT_EQ(send("PUT", "/api/settings/pnl-calc-mode", "{").status, 400);
    {
        // Here a failed save is a 500, where the settings routes above answer 200. The mode must
        // then stay at the old value, since the change was not stored.
        server_test::UnwritableFolder gone;
        const auto r = send("PUT", "/api/settings/pnl-calc-mode", R"({"mode":"hedged"})");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"error":"設定ファイルの保存に失敗しました"})");
    }
    // The refused and failed requests above asked for hedged or could not be read, and the mode is
    // still the "all" of the last accepted case.
    EXPECT_EQ(send("GET", "/api/settings/pnl-calc-mode").body, R"({"mode":"all"})");
    EXPECT_TRUE(logs.contains(Level::error, "cannot write tolvek_config.json"));
}

// Two routes write different parts of the same config file at the same time. If one saved a copy
// it had read before the other's write, it would put back the old value of the other part.
TEST_F(Monitors, SettingsWriteBacksDoNotUndoTheModeChange) {
    std::thread settings_puts([&] {
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(send("PUT", "/api/edge-monitor/settings", R"({"base_url":"http://h/)" + std::to_string(i) + "\"}")
                          .status,
                      200);
    });
    // The even rounds send all and the odd ones hedged; the last round is 29, so hedged must be
    // the final mode.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(send("PUT", "/api/settings/pnl-calc-mode", i % 2 == 0 ? R"({"mode":"all"})" : R"({"mode":"hedged"})")
                      .status,
                  200);
    // Joined before reading, so that both series have finished and the final values are settled.
    settings_puts.join();
    EXPECT_EQ(send("GET", "/api/settings/pnl-calc-mode").body, R"({"mode":"hedged"})");
    // The last of the 30 settings PUTs must have survived the mode changes made beside it.
    EXPECT_EQ(file_section("edge_monitor")["base_url"], "http://h/29");
}

}  // namespace
