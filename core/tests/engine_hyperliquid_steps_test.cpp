/*
 * Drives the Hyperliquid leverage, isolated margin and symbol info steps against a fake venue and
 * checks what they send, sign, log and write to the engine state. The fixture's tables script the
 * venue's answers; its handlers run on another thread, so tables and recorded signers share
 * `mutex_`, while tabs and symbol views sit behind the engine state's own lock. Steps run either
 * to completion on the test's thread through `run_local` or as jobs on a runtime. After a job, a
 * test first waits for a log line or state change, then for the job to let go of the runtime,
 * before it reads the final state.
 */
#include "base/log.hpp"
#include "engine/orders/hyperliquid_steps.hpp"
#include "hyperliquid/nonce.hpp"
#include "hyperliquid_test_verifier.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tolvek::HyperliquidLeverageTarget;
using tolvek::HyperliquidSymbolInfo;

// A second published test key (never to be funded) and its address.
constexpr const char* kKey2 = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr const char* kKey2Address = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";

const char* kMeta = R"({"universe":[{"name":"BTC"},{"name":"ETH"},{"name":"SOL"},{"name":"ARB"}]})";

// Polls on the calling thread every 2 ms. The condition is tested before the deadline, so it runs
// at least once. Conditions here take the engine state's lock themselves, so don't call this while
// holding a guard: the jobs being waited for need that lock too.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = testkit::kEventWait) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The venue: "/info" answers by the body's "type" from a queue per type (the last answer repeats);
// "/exchange" answers by the action's asset (default: accepted) and records who signed.
class HyperliquidSteps : public ::testing::Test {
protected:
    void SetUp() override {
        // The nonce state lives outside the fixture, so it would otherwise carry over from one
        // test to the next.
        tolvek::reset_hyperliquid_nonce();
        // Written without the lock because no handler is registered yet.
        info_["meta"] = {testkit::Reply::json(kMeta)};
        venue_.on("POST", "/info", [this](const testkit::RecordedRequest& r) {
            const std::string type = json::parse(r.body).value("type", "");
            std::lock_guard lock(mutex_);
            // `operator[]` creates an empty queue for a type that was not scripted, and that leads
            // to the 422 answer below.
            auto& queue = info_[type];
            if (queue.empty()) return testkit::Reply::json(R"({"error":"unknown type"})", 422);
            auto reply = queue.front();
            // The last reply stays in the queue: with three scripted, the fourth and later
            // requests get the third again.
            if (queue.size() > 1) queue.pop_front();
            return reply;
        });
        venue_.on("POST", "/exchange", [this](const testkit::RecordedRequest& r) {
            const json body = json::parse(r.body);
            // The hook is copied under the lock but called after it is released, so it may use the
            // fixture's locked helpers or take the engine state's lock without deadlock.
            std::function<void()> hook;
            testkit::Reply reply = testkit::Reply::json(R"({"status":"ok","response":{"type":"default"}})");
            {
                std::lock_guard lock(mutex_);
                // The signer is recovered from the signed body itself, which shows which key was
                // really used; "none" stands for a body that yields no signer.
                signers_.push_back(hl_test::recover_signer(body).value_or("none"));
                const auto asset = body["action"]["asset"].get<int>();
                if (auto it = exchange_.find(asset); it != exchange_.end()) reply = it->second;
                hook = on_exchange_;
            }
            // Runs before the reply goes out, so whatever the hook changes is in place before the
            // step sees its answer.
            if (hook) hook();
            return reply;
        });
    }
    // Runs before the members are destroyed, so open transfers end while the venue still exists.
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    // Replaces the whole queue, including replies not yet served.
    void set_info(const std::string& type, std::deque<testkit::Reply> replies) {
        std::lock_guard lock(mutex_);
        info_[type] = std::move(replies);
    }
    // The reply holds for all later requests on this asset index until it is set again.
    void set_exchange(int asset, testkit::Reply reply) {
        std::lock_guard lock(mutex_);
        exchange_[asset] = std::move(reply);
    }
    void on_exchange(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_exchange_ = std::move(hook);
    }
    std::vector<std::string> signers() {
        std::lock_guard lock(mutex_);
        return signers_;
    }
    // "meta", "perpsAtOpenInterestCap" or "exchange" per request, in arrival order.
    std::vector<std::string> request_kinds() const {
        std::vector<std::string> kinds;
        for (const auto& r : venue_.requests()) {
            kinds.push_back(r.path == "/exchange" ? "exchange" : json::parse(r.body).value("type", ""));
        }
        return kinds;
    }
    // `nlohmann::json` keeps object keys sorted, so the dumped text can be compared whatever order
    // the fields were sent in.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& r : venue_.requests("/exchange")) out.push_back(json::parse(r.body)["action"].dump());
        return out;
    }
    // Gives an empty list both for a tab without history and for a tab that doesn't exist; a test
    // that cares must look the tab up as well.
    std::vector<std::string> history(std::uint64_t tab_id) {
        std::vector<std::string> texts;
        auto guard = engine_.state->lock();
        if (const auto* tab = guard->find_tab(tab_id)) {
            for (const auto& entry : tab->status_history) texts.push_back(entry.text);
        }
        return texts;
    }
    // Adds to the tab with id 1 that a fresh engine already has.
    void add_tab(std::uint64_t id) {
        tolvek::TabState tab;
        tab.id = id;
        engine_.state->lock()->tabs.push_back(std::move(tab));
    }
    void remove_tab(std::uint64_t id) {
        auto guard = engine_.state->lock();
        std::erase_if(guard->tabs, [id](const tolvek::TabState& t) { return t.id == id; });
    }
    void run_leverage(std::uint64_t tab_id, std::vector<HyperliquidLeverageTarget> targets) {
        tolvek::net::run_local(tolvek::set_hyperliquid_leverage(engine_.state, tab_id, std::move(targets)));
    }
    // Waits until every job thread has let go of the runtime.
    bool jobs_ended() {
        // A count of 1 means that `engine_` alone holds the runtime. A null pointer has a count of
        // 0, so a test must set `engine_.runtime` before it waits here.
        return eventually([this] { return engine_.runtime.use_count() == 1; });
    }

    // What the venue's handlers use comes first, so that it outlives the venue's thread.
    std::mutex mutex_;
    std::map<std::string, std::deque<testkit::Reply>> info_;
    std::map<int, testkit::Reply> exchange_;
    std::function<void()> on_exchange_;
    std::vector<std::string> signers_;
    testkit::FakeVenue venue_;
    // Needs the venue's URL, so it is declared after `venue_`. Members are destroyed in reverse,
    // so the engine goes first, then this override, then the venue.
    tolvek::net::endpoints::ScopedOverride api_{"HYPERLIQUID_API", venue_.http_url()};
    tolvek::Engine engine_;
};

TEST_F(HyperliquidSteps, LeverageEachTargetInOrderWithItsOwnKeyAndMarginMode) {
    tolvek::log::Capture capture;
    engine_.state->lock()->hyperliquid_assets = {{"ETH", HyperliquidSymbolInfo{50, false}},
                                                 {"SOL", HyperliquidSymbolInfo{20, true}}};
    // BTC has no entry (cross), ETH is not isolated-only (cross), SOL is isolated-only.
    run_leverage(1, {{"BTC", hl_test::kKey}, {"ETH", kKey2}, {"SOL", hl_test::kKey}});

    // The universe is fetched anew for each target, hence the alternating pairs.
    EXPECT_EQ(request_kinds(), (std::vector<std::string>{"meta", "exchange", "meta", "exchange", "meta", "exchange"}));
    // The asset number is the name's position in the universe: BTC 0, ETH 1, SOL 2. Leverage stays
    // 5 whatever maximum the symbol has.
    EXPECT_EQ(actions(),
              (std::vector<std::string>{R"({"asset":0,"isCross":true,"leverage":5,"type":"updateLeverage"})",
                                        R"({"asset":1,"isCross":true,"leverage":5,"type":"updateLeverage"})",
                                        R"({"asset":2,"isCross":false,"leverage":5,"type":"updateLeverage"})"}));
    EXPECT_EQ(signers(), (std::vector<std::string>{hl_test::kKeyAddress, kKey2Address, hl_test::kKeyAddress}));

    std::vector<std::string> lines;
    for (const auto& r : capture.records()) {
        // Keeps the line before each request and the line after its success. The "updateLeverage
        // OK" line shares the prefix and is dropped.
        if (r.level == tolvek::log::Level::info &&
            (r.text.starts_with("Hyperliquid: updateLeverage ") || r.text.starts_with("Hyperliquid leverage set"))) {
            if (!r.text.starts_with("Hyperliquid: updateLeverage OK")) lines.push_back(r.target + " " + r.text);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "tolvek_core::hyperliquid Hyperliquid: updateLeverage BTC isCross=true leverage=5x",
                         "tolvek_core::engine Hyperliquid leverage set: BTC -> 5x cross (tab 1)",
                         "tolvek_core::hyperliquid Hyperliquid: updateLeverage ETH isCross=true leverage=5x",
                         "tolvek_core::engine Hyperliquid leverage set: ETH -> 5x cross (tab 1)",
                         "tolvek_core::hyperliquid Hyperliquid: updateLeverage SOL isCross=false leverage=5x",
                         "tolvek_core::engine Hyperliquid leverage set: SOL -> 5x isolated (tab 1)"}));
    EXPECT_EQ(history(1), (std::vector<std::string>{"Hyperliquid BTC: レバレッジを 5x (cross) に設定しました",
                                                    "Hyperliquid ETH: レバレッジを 5x (cross) に設定しました",
                                                    "Hyperliquid SOL: レバレッジを 5x (isolated) に設定しました"}));
    // The history keeps a text for each target, while the status shows the last one.
    EXPECT_EQ(engine_.state->lock()->find_tab(1)->status, "Hyperliquid SOL: レバレッジを 5x (isolated) に設定しました");
}

TEST_F(HyperliquidSteps, LeverageFailuresAreReportedAndTheNextTargetStillRuns) {
    tolvek::log::Capture capture;
    // A text `response` is passed on as the reason, while an object, as for ETH below, turns into
    // "unknown error".
    set_exchange(0, testkit::Reply::json(R"({"status":"err","response":"x"})"));
    set_exchange(1, testkit::Reply::json(R"({"status":"err","response":{"why":"no"}})"));
    // The targets fail in turn on an unknown name, a text refusal, an object refusal and an empty
    // key. ARB comes last and succeeds, which shows that no earlier failure ends the run.
    run_leverage(
        1, {{"DOGE", hl_test::kKey}, {"BTC", hl_test::kKey}, {"ETH", hl_test::kKey}, {"SOL", ""}, {"ARB", kKey2}});

    // DOGE and SOL end after their meta request; no exchange request is sent for them.
    EXPECT_EQ(request_kinds(),
              (std::vector<std::string>{"meta", "meta", "exchange", "meta", "exchange", "meta", "meta", "exchange"}));
    const auto texts = history(1);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "Hyperliquid DOGE: レバレッジ設定失敗 — Hyperliquid: DOGE not found in universe");
    EXPECT_EQ(texts[1], "Hyperliquid BTC: レバレッジ設定失敗 — Hyperliquid updateLeverage failed: x");
    EXPECT_EQ(texts[2], "Hyperliquid ETH: レバレッジ設定失敗 — Hyperliquid updateLeverage failed: unknown error");
    // Just the start is compared, because the rest of the message is not fixed by this test.
    EXPECT_TRUE(texts[3].starts_with("Hyperliquid SOL: レバレッジ設定失敗 — Invalid signing key: ")) << texts[3];
    EXPECT_EQ(texts[4], "Hyperliquid ARB: レバレッジを 5x (cross) に設定しました");

    EXPECT_TRUE(capture.contains(tolvek::log::Level::warn,
                                 "Failed to set Hyperliquid leverage for DOGE (tab 1): "
                                 "Hyperliquid: DOGE not found in universe"));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::warn,
                                 "Failed to set Hyperliquid leverage for BTC (tab 1): "
                                 "Hyperliquid updateLeverage failed: x"));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::warn,
                                 "Failed to set Hyperliquid leverage for SOL (tab 1): Invalid signing key: "));
    EXPECT_EQ(capture.count("Hyperliquid leverage set: "), 1u);
}

TEST_F(HyperliquidSteps, LeverageJobThreadDropsTheTextsOfADeletedTabAndTouchesNoOtherTab) {
    tolvek::log::Capture capture;
    engine_.runtime = std::make_shared<tolvek::net::Runtime>(2);
    add_tab(2);
    // Fires during the BTC request, so tab 2 is already gone when the first result is to be
    // written. On the ETH request it finds nothing to remove.
    on_exchange([this] { remove_tab(2); });
    tolvek::spawn_hyperliquid_leverage_job(engine_, 2, {{"BTC", hl_test::kKey}, {"ETH", hl_test::kKey}});
    // ETH is the last target, so its line means that both requests were answered; waiting for the
    // job's end then rules out a late write to the state.
    ASSERT_TRUE(eventually([&] { return capture.contains("Hyperliquid leverage set: ETH -> 5x cross (tab 2)"); }));
    ASSERT_TRUE(jobs_ended());
    EXPECT_TRUE(capture.contains("Hyperliquid leverage set: BTC -> 5x cross (tab 2)"));
    EXPECT_EQ(venue_.requests("/exchange").size(), 2u);
    auto guard = engine_.state->lock();
    EXPECT_EQ(guard->find_tab(2), nullptr);
    ASSERT_EQ(guard->tabs.size(), 1u);
    EXPECT_TRUE(guard->tabs[0].status_history.empty());
    // Tab 1 must look untouched: a fallback to some other tab would show up in its history or
    // status.
    EXPECT_EQ(guard->tabs[0].status, tolvek::kIdleStatus);
}

TEST_F(HyperliquidSteps, TopUpWritesItsResultAndReleasesTheTabOnlyAfterTheWait) {
    struct Row {
        // Empty keeps the venue's default acceptance. A refusal set by a row stays for later rows,
        // so the accepted row has to come first.
        std::optional<testkit::Reply> exchange;
        tolvek::log::Level level;
        std::string line;
        std::string status;
    };
    const std::vector<Row> rows = {
        {std::nullopt, tolvek::log::Level::info, "AddIsolatedMargin OK: BTC $12.50", "マージン追加完了: BTC $12.50"},
        {testkit::Reply::json(R"({"status":"err","response":"x"})"), tolvek::log::Level::warn,
         "AddIsolatedMargin failed: BTC - Hyperliquid updateIsolatedMargin failed: x",
         "マージン追加失敗: BTC - Hyperliquid updateIsolatedMargin failed: x"},
    };
    constexpr auto kDelay = 300ms;
    // The first value is the wait before a top-up's result reaches the tab, the second the
    // refresher's period, which plays no part here.
    tolvek::ScopedHyperliquidStepTimings timings({kDelay, 60s});
    engine_.runtime = std::make_shared<tolvek::net::Runtime>(2);
    for (const auto& row : rows) {
        // A new capture for each row, so that a line from the first row can't satisfy the wait of
        // the second.
        tolvek::log::Capture capture;
        venue_.clear_requests();
        if (row.exchange) set_exchange(0, *row.exchange);
        const std::string pending = "マージン追加中... BTC $12.50";
        {
            auto guard = engine_.state->lock();
            auto* tab = guard->find_tab(1);
            // The caller locks the tab before it starts the job; the job clears the flag at the
            // end.
            tab->is_placing = true;
            tolvek::set_status(*tab, pending);
        }
        // 12.5 dollars go out as `ntli` 12500000, that is, in millionths of a dollar.
        tolvek::spawn_add_hyperliquid_isolated_margin(engine_, 1, "BTC", hl_test::kKey, 12.5, true);

        // The line is logged before the wait starts, which leaves about 300 ms to see the tab
        // still pending. A much shorter delay would make the checks below a race.
        ASSERT_TRUE(eventually([&] { return capture.contains(row.level, row.line); })) << row.line;
        {
            // The log line comes at once; the tab keeps its pending text and stays locked.
            auto guard = engine_.state->lock();
            EXPECT_EQ(guard->find_tab(1)->status, pending);
            EXPECT_TRUE(guard->find_tab(1)->is_placing);
        }
        ASSERT_TRUE(eventually([&] { return !engine_.state->lock()->find_tab(1)->is_placing; }));
        // Taken after the polling noticed the release, so it can be a little late but not early;
        // that is why just a lower bound is checked against it.
        const auto released = std::chrono::steady_clock::now();
        ASSERT_TRUE(jobs_ended());

        const auto sent = venue_.requests("/exchange");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_GE(released - sent[0].arrived, kDelay);
        EXPECT_EQ(json::parse(sent[0].body)["action"].dump(),
                  R"({"asset":0,"isBuy":true,"ntli":12500000,"type":"updateIsolatedMargin"})");
        // `clear_requests` leaves the recorded signers alone, so the latest one is the one that
        // belongs to this row.
        EXPECT_EQ(signers().back(), hl_test::kKeyAddress);
        EXPECT_TRUE(capture.contains(tolvek::log::Level::info,
                                     "Hyperliquid: updateIsolatedMargin BTC isBuy=true ntli=12500000 ($12.50)"));
        const auto texts = history(1);
        // The history grows over both rows, from two texts to four, so the checks look at the last
        // two.
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], pending);
        EXPECT_EQ(texts.back(), row.status);
        EXPECT_EQ(engine_.state->lock()->find_tab(1)->status, row.status);
    }
}

TEST_F(HyperliquidSteps, TopUpOfADeletedTabTouchesNoOtherTab) {
    tolvek::ScopedHyperliquidStepTimings timings({20ms, 60s});
    tolvek::log::Capture capture;
    add_tab(2);
    {
        auto guard = engine_.state->lock();
        guard->find_tab(1)->is_placing = true;  // another job's order on tab 1
        guard->find_tab(2)->is_placing = true;
    }
    // The tab disappears while its request is open, so the result and the release both find no tab
    // to write to.
    on_exchange([this] { remove_tab(2); });
    // Returns after the 20 ms wait too, so the state below is final and needs no polling.
    tolvek::net::run_local(tolvek::add_hyperliquid_isolated_margin(engine_.state, 2, "ETH", kKey2, 5.0, false));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "AddIsolatedMargin OK: ETH $5.00"));
    EXPECT_EQ(signers(), std::vector<std::string>{kKey2Address});
    auto guard = engine_.state->lock();
    EXPECT_EQ(guard->find_tab(2), nullptr);
    // Releasing by anything but the tab's own id would unlock tab 1 while its order is still being
    // placed.
    EXPECT_TRUE(guard->find_tab(1)->is_placing);
    EXPECT_TRUE(guard->find_tab(1)->status_history.empty());
}

TEST_F(HyperliquidSteps, TopUpWithoutAKeySendsNothingAndStillReleasesTheTab) {
    tolvek::ScopedHyperliquidStepTimings timings({20ms, 60s});
    engine_.state->lock()->find_tab(1)->is_placing = true;
    tolvek::net::run_local(tolvek::add_hyperliquid_isolated_margin(engine_.state, 1, "BTC", "", 12.5, true));
    // The asset is looked up before the key is used, so the empty key stops the step after the
    // meta request and before anything is signed.
    EXPECT_EQ(request_kinds(), std::vector<std::string>{"meta"});
    auto guard = engine_.state->lock();
    // The flag has to be cleared on this path as well, or the tab would stay locked for good.
    EXPECT_FALSE(guard->find_tab(1)->is_placing);
    EXPECT_TRUE(guard->find_tab(1)->status.starts_with("マージン追加失敗: BTC - Invalid signing key: "))
        << guard->find_tab(1)->status;
}

// The refresher blocks a thread of its own on a runtime, as in the engine, so that the test can stop
// it and see it end.
class Refresher {
public:
    // The thread uses the runtime, the stop source and the promise from its first moment.
    // `thread_` is therefore declared last, since members are initialised in order of declaration,
    // not in the order written here.
    explicit Refresher(tolvek::EngineStateHandle state)
        : ended_future_(ended_.get_future()), thread_([this, state = std::move(state)] {
              tolvek::net::block_on(runtime_.context(),
                                    tolvek::run_hyperliquid_symbol_info_refresher(state, stop_.get_token()));
              // Set once `block_on` has returned, so a ready future means that the refresher
              // itself has finished.
              ended_.set_value();
          }) {}
    // Also covers a test that leaves early through a failed ASSERT: destroying a thread that is
    // still joinable would terminate the program.
    ~Refresher() { stop(); }
    // Whether the refresher ended after the stop request within the wait (only a refresher that
    // missed the stop does not; its requests are then ended, which frees one held in a request).
    bool stop() {
        stop_.request_stop();
        // The destructor calls this again after an explicit stop; the thread is joined by then,
        // and it returns true whatever the first call found.
        if (!thread_.joinable()) return true;
        // Waits on the future because `std::thread::join` has no timeout and would hang on a
        // refresher that missed the stop.
        const bool ended = ended_future_.wait_for(testkit::kEventWait) == std::future_status::ready;
        if (!ended) tolvek::net::shutdown_http_transfers();
        thread_.join();
        return ended;
    }

private:
    tolvek::net::Runtime runtime_{1};
    std::stop_source stop_;
    std::promise<void> ended_;
    std::future<void> ended_future_;
    std::thread thread_;
};

TEST_F(HyperliquidSteps, RefresherPassesReplaceOrKeepEachView) {
    constexpr auto kPeriod = 100ms;
    constexpr auto kMetaDelay = 100ms;
    tolvek::ScopedHyperliquidStepTimings timings({3s, kPeriod});
    tolvek::log::Capture capture;
    // SOL gives both values. BTC has no maximum and gets 50. LUNA is delisted and left out. ETH's
    // "true" is text, not a boolean, so it counts as false.
    auto slow_meta = testkit::Reply::json(
        R"({"universe":[{"name":"SOL","maxLeverage":20,"onlyIsolated":true},{"name":"BTC"},
                        {"name":"LUNA","onlyIsolated":true,"isDelisted":true},{"name":"ETH","onlyIsolated":"true"}]})");
    slow_meta.delay = kMetaDelay;
    // Pass 1: both succeed. Pass 2: caps succeed, meta fails. Pass 3: caps not an array, meta empty.
    set_info("perpsAtOpenInterestCap", {testkit::Reply::json(R"(["BTC",5,"ETH","BTC"])"),
                                        testkit::Reply::json(R"(["SOL"])"), testkit::Reply::json(R"({})")});
    set_info("meta", {slow_meta, testkit::Reply::text("Bad Gateway", 502), testkit::Reply::json(R"({"universe":[]})")});
    {
        // Both views start with an entry that no reply contains, so a pass that merged instead of
        // replacing would leave OLD behind.
        auto guard = engine_.state->lock();
        guard->hyperliquid_oi_capped = {"OLD"};
        guard->hyperliquid_assets = {{"OLD", HyperliquidSymbolInfo{3, true}}};
    }
    const std::map<std::string, HyperliquidSymbolInfo> first_map = {
        {"BTC", {50, false}}, {"ETH", {50, false}}, {"SOL", {20, true}}};
    // Declared after the timings and the capture, so it is destroyed, and its thread joined,
    // before either of them goes.
    Refresher refresher(engine_.state);

    ASSERT_TRUE(venue_.wait_for_requests(2));
    // Within a pass the caps come before the meta answer, so once this map is in place the caps of
    // pass 1 are too. The period before pass 2 leaves time to read them.
    ASSERT_TRUE(eventually([&] { return engine_.state->lock()->hyperliquid_assets == first_map; }));
    EXPECT_EQ(engine_.state->lock()->hyperliquid_oi_capped, (std::set<std::string>{"BTC", "ETH"}));

    ASSERT_TRUE(eventually([&] { return capture.contains("Failed to fetch HL symbol info: "); }));
    // The two views are updated independently: in pass 2 the caps are replaced although the meta
    // request fails, and the old map stays.
    EXPECT_EQ(engine_.state->lock()->hyperliquid_oi_capped, std::set<std::string>{"SOL"});
    EXPECT_EQ(engine_.state->lock()->hyperliquid_assets, first_map);
    // The 502 page shows up as a JSON parse error, since its text is not JSON.
    EXPECT_TRUE(
        capture.contains(tolvek::log::Level::warn, "Failed to fetch HL symbol info: [json.exception.parse_error"));

    // An empty universe is a valid answer and clears the map, unlike a failed request, which keeps
    // it.
    ASSERT_TRUE(eventually([&] { return engine_.state->lock()->hyperliquid_assets.empty(); }));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::warn,
                                 "Failed to fetch OI cap list: perpsAtOpenInterestCap: expected array"));
    // `{}` is not an array, so pass 3 counts as a failure for the caps and SOL from pass 2
    // remains.
    EXPECT_EQ(engine_.state->lock()->hyperliquid_oi_capped, std::set<std::string>{"SOL"});
    EXPECT_TRUE(refresher.stop()) << "the stop did not end the wait between passes";

    const auto requests = venue_.requests();
    // Three passes of two requests. A fourth may have started before the stop, hence "at least".
    ASSERT_GE(requests.size(), 6u);
    EXPECT_EQ(requests[0].body, R"({"type":"perpsAtOpenInterestCap"})");
    EXPECT_EQ(requests[1].body, R"({"type":"meta"})");
    const auto kinds = request_kinds();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(kinds[i], i % 2 == 0 ? "perpsAtOpenInterestCap" : "meta") << i;
    }
    // The next pass starts a period after the previous one ended (pass 1 ended with the slow meta
    // answer), not a period after it started.
    EXPECT_GE(requests[2].arrived - requests[1].arrived, kMetaDelay + kPeriod);
    EXPECT_GE(requests[4].arrived - requests[3].arrived, kPeriod);
}

TEST_F(HyperliquidSteps, RefresherStopsInTheMiddleOfARequest) {
    tolvek::log::Capture capture;
    // The venue leaves this request open, so the stop has to reach the refresher in mid-request
    // and not in the wait between passes.
    set_info("perpsAtOpenInterestCap", {testkit::Reply::no_answer()});
    Refresher refresher(engine_.state);
    ASSERT_TRUE(venue_.wait_for_requests(1));
    EXPECT_TRUE(refresher.stop());
    // The request was cut, not waited out: that would log its failure and go on to the meta request.
    EXPECT_FALSE(capture.contains("Failed to fetch OI cap list"));
    EXPECT_EQ(venue_.requests().size(), 1u);
}

TEST_F(HyperliquidSteps, RefresherStartsOnlyForAHyperliquidAccountWithAWallet) {
    struct Account {
        const char* exchange;
        std::map<std::string, std::string> fields;
    };
    struct Row {
        std::vector<Account> accounts;
        bool wanted;
    };
    // A row is wanted if some account has exactly the lower-case name "hyperliquid" and a
    // non-empty wallet address. A private key alone is not enough, and the last row shows that an
    // account without a wallet doesn't hide a later one that has it.
    const std::vector<Row> rows = {
        {{}, false},
        {{{"hyperliquid", {{"private_key", hl_test::kKey}}}}, false},
        {{{"hyperliquid", {{"wallet_address", ""}, {"private_key", hl_test::kKey}}}}, false},
        {{{"bybit", {{"wallet_address", "0xabc"}}}}, false},
        {{{"Hyperliquid", {{"wallet_address", "0xabc"}}}}, false},
        {{{"hyperliquid", {{"wallet_address", "0xabc"}}}}, true},
        {{{"bybit", {{"api_key", "k"}}}, {"hyperliquid", {}}, {"hyperliquid", {{"wallet_address", "0xabc"}}}}, true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        tolvek::CredentialStore store;
        for (const auto& account : rows[i].accounts) store.add_account(account.exchange, "label", account.fields);
        EXPECT_EQ(tolvek::hyperliquid_symbol_info_wanted(store), rows[i].wanted) << "row " << i;
    }

    tolvek::ScopedHyperliquidStepTimings timings({3s, 20ms});
    engine_.runtime = std::make_shared<tolvek::net::Runtime>(2);
    std::stop_source stop;
    EXPECT_FALSE(tolvek::start_hyperliquid_symbol_info_refresher(engine_, stop.get_token()));
    // Checked at once, without polling: a refused start must not have handed the runtime to a job
    // at all.
    EXPECT_EQ(engine_.runtime.use_count(), 1);

    set_info("perpsAtOpenInterestCap", {testkit::Reply::json(R"(["BTC"])")});
    // The account goes into the engine state before the second start, because the wallet check
    // reads the credentials from there. The temporary guard is released at the end of this
    // statement.
    engine_.state->lock()->credentials.add_account("hyperliquid", "HL", {{"wallet_address", "0xabc"}});
    ASSERT_TRUE(tolvek::start_hyperliquid_symbol_info_refresher(engine_, stop.get_token()));
    // A few passes, 20 ms apart.
    ASSERT_TRUE(venue_.wait_for_requests(6));
    EXPECT_EQ(engine_.state->lock()->hyperliquid_oi_capped, std::set<std::string>{"BTC"});
    // Passes 20 ms apart would go on for ever: only the stop ends the job.
    stop.request_stop();
    // The job holds the runtime for as long as it runs, so a count back at 1 shows that the stop
    // ended it.
    ASSERT_TRUE(jobs_ended());
}

}  // namespace
