/*
 * Runs the Hyperliquid REST calls against a fake venue and checks what they return and what they
 * send. The fixture points the API endpoint at the venue and answers /info by the request's type,
 * while order tests add their own /exchange reply. A test runs a client coroutine to its end, then
 * looks at the result, the recorded requests and sometimes the captured log. The nonce source
 * outlives a single test, so the fixture resets it first, and it shuts transfers down while client
 * and venue still exist.
 */
#include "base/log.hpp"
#include "hyperliquid/nonce.hpp"
#include "hyperliquid/rest.hpp"
#include "hyperliquid_test_verifier.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The position in the universe is the asset number of a perpetual: ETH is second, so its order
// carries "a":1.
const char* kMeta = R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"ETH","szDecimals":4}]})";
// The pair joins token 1 (UBTC) with token 0 (USDC), and an order for BTC has to find it through
// UBTC. The number 142 comes from the pair's name, not from its position, which is 0.
const char* kSpotMeta =
    R"({"tokens":[{"name":"USDC","szDecimals":8},{"name":"UBTC","szDecimals":5}],"universe":[{"name":"@142","tokens":[1,0]}]})";
// BTC and @142 have different mids, so the price of a spot order shows which of the two was used.
const char* kMids = R"({"BTC":"97000","ETH":"2.5","@142":"97010"})";

class HyperliquidRest : public ::testing::Test {
protected:
    void SetUp() override {
        // The nonce source is process-wide: forget nonces of earlier tests, so that a fixed clock
        // gives its own value.
        tolvek::reset_hyperliquid_nonce();
        // A later on() for the same path takes over from this handler; the funding and info tests
        // rely on that.
        venue_.on("POST", "/info", [this](const testkit::RecordedRequest& r) { return info(r); });
    }
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    // Answers by the body's "type"; allMids answers come from a queue when one is set.
    testkit::Reply info(const testkit::RecordedRequest& r) {
        const std::string type = json::parse(r.body).value("type", "");
        // The handler runs on the venue's thread, so the queue is read and changed under the lock.
        std::lock_guard lock(mutex_);
        if (type == "allMids") {
            if (!mids_.empty()) {
                auto reply = mids_.front();
                // The last reply stays queued and answers each later request: with a 503 and then
                // the mids, the first request gets the 503 and the following ones the mids.
                if (mids_.size() > 1) mids_.erase(mids_.begin());
                return reply;
            }
            return testkit::Reply::json(kMids);
        }
        if (type == "meta") return testkit::Reply::json(kMeta);
        if (type == "spotMeta") return testkit::Reply::json(kSpotMeta);
        return testkit::Reply::json(R"({"error":"unknown type"})", 422);
    }
    std::vector<std::string> info_types() const {
        std::vector<std::string> types;
        for (const auto& r : venue_.requests("/info")) types.push_back(json::parse(r.body).value("type", ""));
        return types;
    }

    // The values are positional and must follow the field order of HyperliquidOrderInput. Tests
    // start from this perpetual buy and change single fields.
    tolvek::HyperliquidOrderInput order(std::string coin) const {
        return {std::move(coin), false, "limit_ioc", true, 13.2, false, hl_test::kKey, hl_test::kKeyAddress};
    }

    // Drives the coroutine to its end and returns its value. Awaitables start lazily, so a
    // temporary input must live that long, which it does within the same call expression.
    template <typename T>
    T run(boost::asio::awaitable<T> job) {
        return tolvek::net::run_local(std::move(job));
    }

    // What the venue's handlers use comes first, so that it outlives the venue's thread.
    std::mutex mutex_;
    std::vector<testkit::Reply> mids_;
    testkit::FakeVenue venue_;
    // Declared after venue_, because it needs the running venue's URL.
    tolvek::net::endpoints::ScopedOverride api_{tolvek::kHyperliquidApiEndpoint, venue_.http_url()};
    tolvek::net::HttpClient client_;
    // The unit of the pauses between attempts: three failed attempts wait 10 ms + 20 ms = 30 ms in
    // all.
    static constexpr tolvek::HyperliquidOrderTimings kFast{10ms};
};

TEST_F(HyperliquidRest, CoinMissingFromTheUniverseTriesThreeTimesAndSendsNoOrder) {
    tolvek::log::Capture capture;
    auto result = run(tolvek::place_hyperliquid_order(client_, order("FOO"), kFast));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Hyperliquid: FOO not found in universe");
    // A missing coin repeats the whole setup, mids included, not just the meta request.
    EXPECT_EQ(info_types(), (std::vector<std::string>{"allMids", "meta", "allMids", "meta", "allMids", "meta"}));
    EXPECT_TRUE(venue_.requests("/exchange").empty());
    for (int attempt : {1, 2}) {
        EXPECT_TRUE(capture.contains(tolvek::log::Level::warn,
                                     fmt::format("Hyperliquid: meta setup attempt {}/3 failed: Hyperliquid: FOO not "
                                                 "found in universe (retrying)",
                                                 attempt)));
    }
    // The last failure goes into the returned error, not into a retry warning.
    EXPECT_FALSE(capture.contains("attempt 3/3"));
    // The pauses grow with the attempt: 1 x and 2 x the pause unit.
    const auto requests = venue_.requests("/info");
    // Request 1 is the first attempt's meta and request 2 the second attempt's allMids, so the
    // pause lies between them; requests 3 and 4 enclose the next one.
    EXPECT_GE(requests[2].arrived - requests[1].arrived, 10ms);
    EXPECT_GE(requests[4].arrived - requests[3].arrived, 20ms);
}

TEST_F(HyperliquidRest, OrderBodyIsSignedByTheAccountKey) {
    std::string signer;
    venue_.on("POST", "/exchange", [&](const testkit::RecordedRequest& r) {
        // The venue's check: recover the signer from the action as received.
        signer = hl_test::recover_signer(json::parse(r.body)).value_or("none");
        // Answering a wrong signer with an error makes the order itself fail, as it would at the
        // venue.
        if (signer != hl_test::kKeyAddress) {
            return testkit::Reply::json(R"({"status":"err","response":"User or API Wallet does not exist."})");
        }
        return testkit::Reply::json(
            R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":77}}]}}})");
    });
    // The clock must be fixed before the order is made, since the nonce in the expected body is
    // this very value.
    testkit::TestClock clock(1'700'000'000'000);
    auto result = run(tolvek::place_hyperliquid_order(client_, order("ETH"), kFast));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["response"]["data"]["statuses"][0]["resting"]["oid"], 77);
    EXPECT_EQ(signer, hl_test::kKeyAddress);

    const auto sent = venue_.requests("/exchange");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.get("Content-Type"), std::optional<std::string_view>("application/json"));
    // The text can be compared exactly because nlohmann::json writes object keys in alphabetical
    // order. It stops at r, as the signature is covered by the recovered signer. The buy price of
    // 2.58 lies above the mid of 2.5.
    EXPECT_TRUE(sent[0].body.starts_with(
        R"({"action":{"grouping":"na","orders":[{"a":1,"b":true,"p":"2.58","r":false,"s":"13.2","t":{"limit":{"tif":"Ioc"}}}],"type":"order"},"nonce":1700000000000,"signature":{"r":"0x)"))
        << sent[0].body;
    EXPECT_TRUE(sent[0].body.ends_with(R"(},"vaultAddress":null})"));
    EXPECT_EQ(info_types(), (std::vector<std::string>{"allMids", "meta"}));
}

TEST_F(HyperliquidRest, SpotOrderUsesThePairAssetAndMid) {
    venue_.on("POST", "/exchange", testkit::Reply::json(R"({"status":"ok","response":{"type":"order"}})"));
    auto input = order("BTC");
    input.spot = true;
    input.order_type = "market";
    input.is_buy = false;
    input.quantity = 0.0015;
    auto result = run(tolvek::place_hyperliquid_order(client_, input, kFast));
    ASSERT_TRUE(result) << result.error();
    const json body = json::parse(venue_.requests("/exchange").at(0).body);
    // 10142 is 10000 + 142, the number in the pair name @142.
    EXPECT_EQ(body["action"]["orders"][0]["a"], 10142);
    // A market sell is priced below the mid: 97010 x 0.92 = 89249.2, sent as 89249. The BTC mid
    // would have given 97000 x 0.92 = 89240.
    EXPECT_EQ(body["action"]["orders"][0]["p"], "89249");
    EXPECT_EQ(body["action"]["orders"][0]["s"], "0.0015");
    EXPECT_EQ(hl_test::recover_signer(body), std::optional<std::string>(hl_test::kKeyAddress));
    EXPECT_EQ(info_types(), (std::vector<std::string>{"allMids", "spotMeta"}));
}

TEST_F(HyperliquidRest, RefusalsAndAnswersWhateverTheHttpStatus) {
    struct Row {
        testkit::Reply reply;
        std::optional<std::string> error;
    };
    // The body's status field decides: err is refused with or without a 400, and ok is accepted
    // even with a 500.
    const std::vector<Row> rows = {
        {testkit::Reply::json(R"({"status":"err","response":"x"})"), "Hyperliquid order failed: x"},
        {testkit::Reply::json(R"({"status":"err","response":"x"})", 400), "Hyperliquid order failed: x"},
        {testkit::Reply::json(R"({"status":"ok","response":{"type":"order"}})", 500), std::nullopt},
    };
    for (const auto& row : rows) {
        venue_.on("POST", "/exchange", row.reply);
        auto result = run(tolvek::place_hyperliquid_order(client_, order("BTC"), kFast));
        if (row.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *row.error);
        } else {
            EXPECT_TRUE(result) << result.error();
        }
    }
    // Without JSON there is no status field to go by, so the answer ends as a parse error.
    venue_.on("POST", "/exchange", testkit::Reply::text("Bad Gateway", 502));
    auto plain = run(tolvek::place_hyperliquid_order(client_, order("BTC"), kFast));
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().find("parse error"), std::string::npos) << plain.error();
}

TEST_F(HyperliquidRest, AllMidsFailingOnceCostsOneAttempt) {
    tolvek::log::Capture capture;
    mids_ = {testkit::Reply::text("overloaded", 503), testkit::Reply::json(kMids)};
    venue_.on("POST", "/exchange", testkit::Reply::json(R"({"status":"ok"})"));
    auto result = run(tolvek::place_hyperliquid_order(client_, order("BTC"), kFast));
    ASSERT_TRUE(result) << result.error();
    // The first attempt stops at the failed allMids, so only the second one gets as far as meta.
    EXPECT_EQ(info_types(), (std::vector<std::string>{"allMids", "allMids", "meta"}));
    EXPECT_EQ(capture.count("Hyperliquid: allMids fetch attempt 1/3 failed: "), 1u);
    EXPECT_EQ(venue_.requests("/exchange").size(), 1u);
}

TEST_F(HyperliquidRest, BadKeySendsNothing) {
    auto input = order("BTC");
    input.private_key = "";
    auto result = run(tolvek::place_hyperliquid_order(client_, input, kFast));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Invalid signing key: ")) << result.error();
    EXPECT_TRUE(venue_.requests("/exchange").empty());
}

TEST_F(HyperliquidRest, FundingHistoryBodyAndNewest500) {
    json rows = json::array();
    for (int i = 0; i < 600; ++i) {
        // LL keeps the product out of int: 599 x 3'600'000 = 2'156'400'000 is more than a 32-bit
        // int holds.
        rows.push_back({{"coin", "BTC"}, {"fundingRate", "0.0000125"}, {"time", 1'697'000'000'000 + i * 3'600'000LL}});
    }
    venue_.on("POST", "/info", testkit::Reply::json(rows.dump()));
    auto history = run(tolvek::fetch_hyperliquid_funding_history(client_, "BTC", 1'700'000'000'000, 1000));
    ASSERT_TRUE(history) << history.error();
    // The reply is capped at 500 rows but not cut at startTime: only the 270 rows from i = 330 on
    // lie inside the requested window.
    ASSERT_EQ(history->size(), 500u);
    // The venue sends the oldest row first and the result starts with the newest, i = 599.
    EXPECT_EQ(history->front().settlement_ms, 1'697'000'000'000u + 599u * 3'600'000u);
    const auto sent = venue_.requests("/info");
    ASSERT_EQ(sent.size(), 1u);
    // startTime lies 1'814'400'000 ms, or 504 hours, before endTime, although 1000 rows were asked
    // for.
    EXPECT_EQ(sent[0].body,
              R"({"coin":"BTC","endTime":1700000000000,"startTime":1698185600000,"type":"fundingHistory"})");
    EXPECT_EQ(sent[0].headers.get("Content-Type"), std::optional<std::string_view>("application/json"));

    // This is valid JSON of the wrong shape, so the error speaks of the missing array and not of
    // the 429.
    venue_.on("POST", "/info", testkit::Reply::json(R"({"error":"rate limited"})", 429));
    auto refused = run(tolvek::fetch_hyperliquid_funding_history(client_, "BTC", 1'700'000'000'000, 10));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "fundingHistory before: expected array (coin=BTC)");
}

TEST_F(HyperliquidRest, InfoRepliesAreJsonWhateverTheStatus) {
    venue_.on("POST", "/info", testkit::Reply::json(R"({"error":"bad"})", 500));
    // The raw post returns an error object as a success; judging its content is left to the
    // caller.
    auto error_object = run(tolvek::hyperliquid_info_post(client_, json{{"type", "meta"}}));
    ASSERT_TRUE(error_object) << error_object.error();
    EXPECT_EQ((*error_object)["error"], "bad");
    EXPECT_EQ(venue_.requests("/info").at(0).body, R"({"type":"meta"})");

    venue_.on("POST", "/info", testkit::Reply::text("Internal Server Error", 500));
    EXPECT_FALSE(run(tolvek::fetch_hyperliquid_meta(client_)));

    // A third element does no harm: the contexts are taken from the second.
    venue_.on("POST", "/info", testkit::Reply::json(R"([{"universe":[]},[{"funding":"0.0001"}],{}])"));
    auto contexts = run(tolvek::fetch_hyperliquid_meta_and_asset_ctxs(client_));
    ASSERT_TRUE(contexts) << contexts.error();
    EXPECT_EQ(contexts->second[0]["funding"], "0.0001");
    venue_.on("POST", "/info", testkit::Reply::json(R"({"universe":[]})"));
    auto object = run(tolvek::fetch_hyperliquid_meta_and_asset_ctxs(client_));
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error(), "metaAndAssetCtxs: expected array");
}

TEST(HyperliquidRestTransport, ConnectionFailureIsTheClientsError) {
    std::uint16_t port = 0;
    {
        // The venue is started only to learn a port on which nothing listens any more once the
        // block ends.
        testkit::FakeVenue gone;
        port = gone.port();
    }
    tolvek::net::endpoints::ScopedOverride api(tolvek::kHyperliquidApiEndpoint,
                                               fmt::format("http://127.0.0.1:{}", port));
    tolvek::net::HttpClient client;
    auto result = tolvek::net::run_local(tolvek::fetch_hyperliquid_spot_meta(client));
    EXPECT_FALSE(result);
    // There is no fixture to do this here, and it has to happen before client goes out of scope.
    tolvek::net::shutdown_http_transfers();
}

}  // namespace
