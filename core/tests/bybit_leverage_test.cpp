/*
 * Checks how the leverage code reads a maximum out of a refusal, builds its request body and
 * drives the set-leverage call. The pure parser and body builder are tested on plain values first.
 * The rest runs set_bybit_leverage and bybit_post_set_leverage against the fixture's venue, which
 * hands out prepared replies and records the requests, so a test compares both the result and what
 * was sent. Replies have to be registered before the call, and the recorded requests are read
 * after it.
 */
#include "bybit/leverage.hpp"

#include "base/log.hpp"
#include "bybit/rest.hpp"
#include "bybit_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using bybit_test::bybit_usage;
using bybit_test::BybitVenueTest;
using bybit_test::kKey;
using bybit_test::kSecret;
using testkit::Reply;
using tolvek::log::Level;

// A refusal text and the maximum that must be read from it; nullopt means the text names no usable
// one.
struct MaxCase {
    const char* message;
    std::optional<std::uint32_t> max;
};

// The marker is matched exactly, with its case and the one space before the bracket, and the
// brackets must hold a whole number that fits 32 bits unsigned. So 4294967295 is read and
// 4294967296 is not. A leading plus is accepted, while a minus, a blank or a fraction is not. A
// malformed first marker ends the search: "[x]" hides the good "[3]" after it.
TEST(BybitMaxLeverage, OnlyTheFirstWellFormedMarkerCounts) {
    const std::vector<MaxCase> cases = {
        {"leverage invalid, maxLeverage [3] for BTCUSDT", 3},
        {"maxLeverage [+3]", 3},
        {"maxLeverage [4294967295]", 4294967295u},
        {"maxLeverage [4294967296]", std::nullopt},
        {"maxLeverage [12.5]", std::nullopt},
        {"maxLeverage [ 3]", std::nullopt},
        {"maxLeverage [-3]", std::nullopt},
        {"maxLeverage []", std::nullopt},
        {"maxLeverage[3]", std::nullopt},
        {"maxleverage [3]", std::nullopt},
        {"maxLeverage [3", std::nullopt},
        {"maxLeverage [x] then maxLeverage [3]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tolvek::parse_bybit_max_leverage(c.message), c.max) << c.message;
}

// The text is compared as a whole, so key order, missing blanks and the leverage written as a
// string all count.
TEST(BybitLeverageBody, BothSidesGetTheSameText) {
    EXPECT_EQ(tolvek::build_bybit_leverage_body("BTCUSDT", 5),
              R"({"buyLeverage":"5","category":"linear","sellLeverage":"5","symbol":"BTCUSDT"})");
}

// Builds a refusal through the JSON library, so that the message is escaped properly. The code is
// 10001 for each one, which leaves the message as the only thing that decides about a retry.
std::string refusal(const char* message) {
    return nlohmann::json{{"retCode", 10001}, {"retMsg", message}}.dump();
}

using BybitLeverageTest = BybitVenueTest;

// One conversation with the venue: the replies in turn, the start of the expected error, and the
// leverage of each request in the order sent.
struct FlowCase {
    std::vector<Reply> answers;
    std::optional<std::string> error;  // none: success
    std::vector<std::string> leverages_sent;
};

// Leverage 5 is requested throughout. Codes 0 and 110043 both count as success, at the first
// attempt and at the retry. A refusal leads to a second request only if its maximum is above 0 and
// below 5: [3] sends 5 and then 3, while [5], [10] and [0] fail after one request. A second
// refusal is final even if it names a still lower maximum, as [2] does. A missing retCode is
// reported as -1.
TEST_F(BybitLeverageTest, SetLeverageRetriesOnceWithASmallerNamedMaximum) {
    const std::vector<FlowCase> cases = {
        {{Reply::json(R"({"retCode":0,"retMsg":"OK"})")}, std::nullopt, {"5"}},
        {{Reply::json(R"({"retCode":110043,"retMsg":"leverage not modified"})")}, std::nullopt, {"5"}},
        {{Reply::json(refusal("maxLeverage [3]"), 400), Reply::json(R"({"retCode":0})")}, std::nullopt, {"5", "3"}},
        {{Reply::json(refusal("maxLeverage [3]")), Reply::json(R"({"retCode":110043})")}, std::nullopt, {"5", "3"}},
        {{Reply::json(refusal("maxLeverage [12.5]"))},
         "Bybit set-leverage failed: retCode=10001 retMsg=maxLeverage [12.5]",
         {"5"}},
        {{Reply::json(refusal("maxLeverage [5]"))},
         "Bybit set-leverage failed: retCode=10001 retMsg=maxLeverage [5]",
         {"5"}},
        {{Reply::json(refusal("maxLeverage [10]"))},
         "Bybit set-leverage failed: retCode=10001 retMsg=maxLeverage [10]",
         {"5"}},
        {{Reply::json(refusal("maxLeverage [0]"))},
         "Bybit set-leverage failed: retCode=10001 retMsg=maxLeverage [0]",
         {"5"}},
        {{Reply::json(R"({"retMsg":"maxLeverage"})")},
         "Bybit set-leverage failed: retCode=-1 retMsg=maxLeverage",
         {"5"}},
        {{Reply::json(refusal("maxLeverage [3]")), Reply::json(refusal("maxLeverage [2]"))},
         "Bybit set-leverage retry failed: retCode=10001 retMsg=maxLeverage [2]",
         {"5", "3"}},
        {{Reply::json(refusal("maxLeverage [3]")), Reply::text("<html>")},
         "error decoding response body: ",
         {"5", "3"}},
    };
    for (const auto& c : cases) {
        // Requests of the previous case would otherwise be counted in this one.
        venue.clear_requests();
        venue.on_sequence("POST", "/v5/position/set-leverage", c.answers);
        auto out = run(tolvek::set_bybit_leverage(client, "BTCUSDT", kKey, kSecret, 5));
        if (c.error) {
            ASSERT_FALSE(out) << *c.error;
            // Only the start is compared, because the decoding error goes on with details after
            // its colon.
            EXPECT_TRUE(out.error().starts_with(*c.error)) << out.error();
        } else {
            ASSERT_TRUE(out) << out.error();
            // The leverage reported is the last one sent, the lower maximum after a retry.
            EXPECT_EQ(std::to_string(*out), c.leverages_sent.back());
        }
        std::vector<std::string> sent;
        for (const auto& request : venue.requests("/v5/position/set-leverage")) {
            const auto body = nlohmann::json::parse(request.body);
            EXPECT_EQ(body["buyLeverage"], body["sellLeverage"]);
            EXPECT_EQ(body["category"], "linear");
            EXPECT_EQ(body["symbol"], "BTCUSDT");
            EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
            sent.push_back(body["buyLeverage"].get<std::string>());
        }
        // Comparing the whole list also catches a request too many or a retry that was left out.
        EXPECT_EQ(sent, c.leverages_sent) << c.error.value_or("success");
    }
}

// A lowered leverage is logged as a warning and then as set with "(max)"; an unmodified one is
// logged as set, without that suffix.
TEST_F(BybitLeverageTest, SetLeverageLogsWhatItSet) {
    tolvek::log::Capture capture;
    venue.on_sequence("POST", "/v5/position/set-leverage",
                      {Reply::json(refusal("maxLeverage [3]")), Reply::json(R"({"retCode":0})")});
    const auto retried = run(tolvek::set_bybit_leverage(client, "ETHUSDT", kKey, kSecret, 5));
    ASSERT_TRUE(retried);
    EXPECT_EQ(*retried, 3u);
    EXPECT_TRUE(capture.contains(Level::warn, "Bybit leverage 5x exceeds max for ETHUSDT, retrying with 3x"));
    EXPECT_TRUE(capture.contains(Level::info, "Bybit leverage set: ETHUSDT -> 3x (max)"));
    EXPECT_EQ(venue.requests("/v5/position/set-leverage").at(1).body,
              R"({"buyLeverage":"3","category":"linear","sellLeverage":"3","symbol":"ETHUSDT"})");

    // The first call has logged "(max)", so the check for its absence below needs an empty
    // capture.
    capture.clear();
    venue.on("POST", "/v5/position/set-leverage", Reply::json(R"({"retCode":110043,"retMsg":"not modified"})"));
    ASSERT_TRUE(run(tolvek::set_bybit_leverage(client, "ETHUSDT", kKey, kSecret, 5)));
    EXPECT_TRUE(capture.contains(Level::info, "Bybit leverage set: ETHUSDT -> 5x"));
    EXPECT_FALSE(capture.contains("(max)"));
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.target, "tolvek_core::bybit");
        EXPECT_EQ(record.text.find(kSecret), std::string::npos);
    }
}

// The lower-level call hands back code and message as a pair, even for a refusal with status 400;
// judging the code is left to its caller. The limit headers are recorded from such a reply too,
// and the status header's 8 becomes the remaining count.
TEST_F(BybitLeverageTest, PostSetLeverageReportsTheAnswerAndRecordsItsLimits) {
    Reply reply = Reply::json(R"({"retCode":10001,"retMsg":"params error"})", 400);
    reply.headers = {{"X-Bapi-Limit", "10"}, {"X-Bapi-Limit-Status", "8"}};
    venue.on("POST", "/v5/position/set-leverage", reply);
    auto out = run(tolvek::bybit_post_set_leverage(client, "SOLUSDT", kKey, kSecret, 7));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->first, 10001);
    EXPECT_EQ(out->second, "params error");
    ASSERT_TRUE(bybit_usage("/v5/position/set-leverage"));
    EXPECT_EQ(bybit_usage("/v5/position/set-leverage")->remaining, 8u);

    const auto sent = venue.requests("/v5/position/set-leverage").at(0);
    // The signed text is timestamp, key, receive window 5000 and body, joined without separators.
    // Using the recorded body proves that the signature belongs to the bytes sent.
    auto expected = tolvek::bybit_sign(kSecret, "1700000000000test-key5000" + sent.body);
    ASSERT_TRUE(expected);
    EXPECT_EQ(sent.headers.get("X-BAPI-SIGN"), *expected);
    EXPECT_EQ(sent.headers.get("X-BAPI-TIMESTAMP"), "1700000000000");
}

// No answer arrives here, so the error must be the transport's own. The prefix checked is shared
// by the first-attempt and the retry message, which rules out both.
TEST_F(BybitLeverageTest, SetLeverageTransportFailureSendsNothingMore) {
    tolvek::net::endpoints::ScopedOverride closed("BYBIT_REST", "http://127.0.0.1:1");
    auto out = run(tolvek::set_bybit_leverage(client, "BTCUSDT", kKey, kSecret, 5));
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().starts_with("Bybit set-leverage"));
}

}  // namespace
