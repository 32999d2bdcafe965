// An engine from Engine::start behind the route table: a temp HOME for credentials.enc, a temp
// working folder, a real trades.db, every venue address at one FakeVenue, and a thread starter
// that records every engine thread and runs only the account threads a test asks for, counting
// how many of each name are alive.
#pragma once

#include "app_state.hpp"
#include "base/log.hpp"
#include "engine/engine_start.hpp"
#include "engine/tasks/streams.hpp"
#include "http/routes.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "server_test_support.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"
#include "trade_db/trade_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace server_test {

using namespace std::chrono_literals;

// Builds a server around a real engine and sends requests through its router without a listening
// socket. The constructor redirects the endpoint addresses; then SetUp calls start(), which starts
// the engine, builds the app state from it and builds the router from that state. The thread
// starter handed to the engine shares the name list, live counts and threads with the test body
// under one mutex. Since SetUp already calls start(), run_account_threads has to be set earlier,
// for example in a derived constructor.
inline const tolvek::net::HttpHeaders kJsonHeaders{{"content-type", "application/json"}};

struct EngineApp : testing::Test {
    testkit::TempHome home;
    testkit::TempWorkDir work;
    testkit::ScopedEnv grvt_api_key{"GRVT_API_KEY", std::nullopt};
    testkit::ScopedEnv bitget_api_key{"BITGET_API_KEY", std::nullopt};
    testkit::FakeVenue venue;
    std::vector<std::unique_ptr<tolvek::net::endpoints::ScopedOverride>> overrides;
    tolvek::log::Capture logs;

    // Account threads ("rest poller ...", "private ...", "income ...", "grvt login ...") really run
    // when set before start(); every other thread is only recorded.
    bool run_account_threads = false;

    tolvek::Engine engine;
    tolvek::AppStateHandle state;
    std::unique_ptr<tolvek::Router> router;

    EngineApp() {
        for (const auto& entry : tolvek::net::endpoints::entries()) {
            const bool ws = std::string_view(entry.default_url).starts_with("ws");
            overrides.push_back(std::make_unique<tolvek::net::endpoints::ScopedOverride>(
                entry.name, ws ? venue.ws_url() : venue.http_url()));
        }
    }

    void start() {
        tolvek::EngineStartOptions options;
        options.trade_db_path = work.path() / "trades.db";
        options.runtime_threads = 2;
        options.thread_starter = [this](std::string name, std::function<void(std::stop_token)> body) {
            std::lock_guard lock(mutex_);
            started_.push_back(name);
            // Returning true reports the thread as started, so the engine carries on although
            // nothing runs.
            if (!run_account_threads || !is_account_thread(name)) return true;
            // Counted under the lock before the thread exists, so a very short body cannot
            // decrement first.
            ++live_[name];
            threads_.emplace_back([this, name, body = std::move(body)](std::stop_token stop) {
                body(stop);
                std::lock_guard inner(mutex_);
                --live_[name];
                ended_.notify_all();
            });
            return true;
        };
        engine = tolvek::net::run_local(tolvek::Engine::start(options));
        tolvek::AppStateParts parts;
        parts.engine = engine;
        state = tolvek::make_app_state(std::move(parts));
        router = std::make_unique<tolvek::Router>(tolvek::build_router(state));
    }

    void SetUp() override { start(); }

    void TearDown() override {
        // The threads are moved out under the lock but joined outside it: each one takes mutex_
        // when its body ends, so joining with the lock held would deadlock.
        std::vector<std::jthread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        // All stops are requested before the first join, so the threads wind down side by side
        // instead of one after another.
        for (auto& t : threads) t.request_stop();
        threads.clear();
        tolvek::stop_engine_tasks(engine);
        tolvek::net::shutdown_http_transfers();
    }

    tolvek::net::HttpResponse send(std::string method, std::string target, std::string body = {}) {
        return dispatch(*router, request(std::move(method), std::move(target), std::move(body), kJsonHeaders));
    }

    static bool is_account_thread(std::string_view name) {
        for (std::string_view prefix : {"rest poller ", "private ", "income ", "grvt login "})
            if (name.starts_with(prefix)) return true;
        return false;
    }
    std::vector<std::string> started_named(std::string_view account_id) {
        // Includes threads that were only recorded. The leading space makes the id match as a
        // whole word: id "1" finds "private 1" but not "private 11".
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& n : started_)
            if (n.ends_with(" " + std::string(account_id))) out.push_back(n);
        return out;
    }
    int live(const std::string& name) {
        std::lock_guard lock(mutex_);
        return live_[name];
    }
    // Waits until exactly `count` threads of the name are alive.
    bool wait_live(const std::string& name, int count, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, timeout, [&] { return live_[name] == count; });
    }

private:
    // Guards started_, live_ and threads_, which the starter, ending threads and the test body all
    // touch.
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<std::string> started_;
    std::map<std::string, int> live_;
    // Declared last, so it is destroyed first: threads still running are joined while the mutex
    // and counts they use exist.
    std::vector<std::jthread> threads_;
};

}  // namespace server_test
