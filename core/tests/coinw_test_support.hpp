// Shared set-up of the CoinW tests: a fake venue standing in for the REST base, a fixed clock, a
// runner for the coroutines under test, and the answers and request checks most tests use.
#pragma once

#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coinw_test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;
inline constexpr const char* kKey = "test-key";
inline constexpr const char* kSecret = "test-secret";

class CoinwVenueTest : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    template <typename T>
    static T run(boost::asio::awaitable<T> job) {
        return tolvek::net::run_local(std::move(job));
    }

    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride base{"COINW_REST", venue.http_url()};
    testkit::TestClock clock{kNow};
    tolvek::net::HttpClient client;
};

// {"code":0,"data":...,"msg":""}
inline std::string ok_body(const nlohmann::json& data) {
    return nlohmann::json{{"code", 0}, {"data", data}, {"msg", ""}}.dump();
}
inline testkit::Reply ok_reply(const nlohmann::json& data) {
    return testkit::Reply::json(ok_body(data));
}
// {"code":code,"msg":msg}
inline testkit::Reply refusal(int code, std::string msg) {
    return testkit::Reply::json(nlohmann::json{{"code", code}, {"msg", std::move(msg)}}.dump());
}

// The names of the request's headers in arrival order, of those in `names` only.
inline std::vector<std::string> header_order(const testkit::RecordedRequest& request,
                                             const std::vector<std::string>& names) {
    std::vector<std::string> order;
    for (const auto& [name, value] : request.headers)
        for (const auto& wanted : names)
            if (tolvek::net::iequals(name, wanted)) order.push_back(wanted);
    return order;
}

inline std::string header(const testkit::RecordedRequest& request, std::string_view name) {
    return std::string(request.headers.get(name).value_or("<none>"));
}

// Texts a fake WebSocket session received, each stamped when the venue's thread saw it, so that a
// test thread that wakes late does not shift the gaps it measures.
class TextArrivals {
public:
    using Time = std::chrono::steady_clock::time_point;
    void add(const std::string& text) {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(text, std::chrono::steady_clock::now());
    }
    // When the n-th text equal to `text` (from 0) arrived; none before it did.
    std::optional<Time> at(const std::string& text, std::size_t n = 0) const {
        std::lock_guard lock(mutex_);
        for (const auto& [seen, time] : texts_)
            if (seen == text && n-- == 0) return time;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Time>> texts_;
};

}  // namespace coinw_test
