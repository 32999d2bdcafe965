// Shared pieces of the stream tests: polling with a deadline, and running a stream task on a
// small runtime of its own while the test drives the fake venue from its thread.
#pragma once

#include "base/shared.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "state/engine_state.hpp"
#include "stream/pace_record.hpp"
#include "stream/timing.hpp"
#include "testkit/fake_venue.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace stream_test {

using namespace std::chrono_literals;

// The kit's reconnect delay shortened for a loopback test, without jitter so that waits can be
// checked against it; the backoff cap and reset keep their defaults unless given.
struct ShortTimings {
    tolvek::stream::ScopedTiming reconnect;
    tolvek::stream::ScopedRatio jitter{tolvek::stream::kBackoffJitter, 0.0};
    explicit ShortTimings(std::chrono::milliseconds reconnect_delay)
        : reconnect(tolvek::stream::kReconnectDelay, reconnect_delay) {}
};

// Polls until the predicate holds or the time-out passes; gives the predicate's last answer. The
// default only guards against a hang: on a loaded machine an event may come seconds late.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = testkit::kEventWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Checks the silence checks a ScopedSilenceRecord took up to the first give-up against the rule:
// each check before it read less than `limit` and kept the connection, the give-up read at least
// `limit`, and every check applied `limit`. Gives what broke the rule, or "" when it held. A check
// that comes late on a loaded machine reads a longer silence, and may then rightly give up sooner
// in ticks, so the rule is judged on what the kit read, not on when the end came.
inline std::string silence_rule_broken(const std::vector<tolvek::stream::SilenceCheck>& checks,
                                       std::chrono::milliseconds limit) {
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const auto& c = checks[i];
        const std::string at = "check " + std::to_string(i) + " (" + std::to_string(c.silent_for.count()) + " ms): ";
        if (c.limit != limit) return at + "applied " + std::to_string(c.limit.count()) + " ms";
        if (c.gave_up != (c.silent_for >= limit)) return at + (c.gave_up ? "gave up too soon" : "kept the connection");
        if (c.gave_up) return "";
    }
    return "no check gave the connection up";
}

// A stream task on a two-thread runtime; the result is read through `done`.
template <typename T>
struct Job {
    std::shared_ptr<tolvek::net::Runtime> runtime = std::make_shared<tolvek::net::Runtime>(2);
    std::future<T> done;

    explicit Job(boost::asio::awaitable<T> job)
        : done(boost::asio::co_spawn(runtime->context(), std::move(job), boost::asio::use_future)) {}

    bool finished(std::chrono::milliseconds timeout = testkit::kEventWait) {
        return done.wait_for(timeout) == std::future_status::ready;
    }
};

// The stream names of Binance-style control frames ({"id":N,"method":M,"params":[...]}) with the
// method, in order; `ids` gets each frame's id. A frame of another shape adds "<bad frame>".
inline std::vector<std::string> control_names(const std::vector<std::string>& texts, std::string_view method,
                                              std::vector<std::uint64_t>* ids = nullptr) {
    std::vector<std::string> names;
    for (const std::string& text : texts) {
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("params") || !frame["params"].is_array() || !frame.contains("id") ||
            !frame["id"].is_number_unsigned()) {
            names.push_back("<bad frame>");
            continue;
        }
        if (frame.value("method", "") != method) continue;
        if (ids != nullptr) ids->push_back(frame["id"].get<std::uint64_t>());
        for (const auto& name : frame["params"]) names.push_back(name.is_string() ? name.get<std::string>() : "<bad>");
    }
    return names;
}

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
