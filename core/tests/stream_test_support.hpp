// Shared pieces of the stream tests: polling with a deadline, and running a stream task on a
// small runtime of its own while the test drives the fake venue from its thread.
#pragma once

#include "base/shared.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "state/engine_state.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace stream_test {

using namespace std::chrono_literals;

// Polls until the predicate holds or the time-out passes; gives the predicate's last answer.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A stream task on a two-thread runtime; the result is read through `done`.
template <typename T>
struct Job {
    std::shared_ptr<tolvek::net::Runtime> runtime = std::make_shared<tolvek::net::Runtime>(2);
    std::future<T> done;

    explicit Job(boost::asio::awaitable<T> job)
        : done(boost::asio::co_spawn(runtime->context(), std::move(job), boost::asio::use_future)) {}

    bool finished(std::chrono::milliseconds timeout = 3s) {
        return done.wait_for(timeout) == std::future_status::ready;
    }
};

inline std::shared_ptr<tolvek::Shared<tolvek::EngineState>> make_state(std::vector<tolvek::TabState> tabs) {
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    state->lock()->tabs = std::move(tabs);
    return state;
}

inline tolvek::TabState tab(std::uint64_t id, std::string symbol_a = "BTCUSDT", std::string symbol_b = "BTCUSDT") {
    tolvek::TabState t;
    t.id = id;
    t.symbol_a = std::move(symbol_a);
    t.symbol_b = std::move(symbol_b);
    return t;
}

}  // namespace stream_test
