// The Bitbank private channel task against a fake REST API and PubNub on loopback.
#include "base/log.hpp"
#include "bitbank/private_stream.hpp"
#include "bitbank_test_support.hpp"
#include "engine/arms/stream_dispatch.hpp"
#include "engine/tasks/streams.hpp"
#include "net/url.hpp"
#include "stream_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bitbank_test::kKey;
using bitbank_test::kSecret;
using stream_test::Job;
using testkit::Reply;
using tolvek::EngineState;
using tolvek::Shared;
using tolvek::log::Level;
using Result = std::expected<void, std::string>;

const std::string kAccount = "acct-bb";
constexpr const char* kChannel = "user_abc123";
constexpr const char* kToken = "a+b/c=";
constexpr const char* kEncodedToken = "a%2Bb%2Fc%3D";
constexpr const char* kDefaultKey = "sub-c-7d4f2a91-3bc8-4e05-9a6d-58f1c0e3b2a7";
constexpr const char* kSubscribeReply =
    R"({"success":1,"data":{"pubnub_channel":"user_abc123","pubnub_token":"a+b/c="}})";
// The signature of "{kNow}5000/v1/user/subscribe" with the test secret.
constexpr const char* kSignature = "0d824e341aefdcacf176a10fc3b162be9200bea98758321ca07d3e5c309743d8";

std::string poll_path() {
    return std::string("/v2/subscribe/") + kDefaultKey + "/" + kChannel + "/0";
}
std::string poll_target(const std::string& tt) {
    return poll_path() + "?tt=" + tt + "&auth=" + kEncodedToken + "&pnsdk=tolvek%2F1.0&uuid=" + kChannel;
}
std::string answer(const std::string& tt) {
    return R"({"t":{"t":")" + tt + R"(","r":12},"m":[]})";
}
Reply held(std::string body, std::chrono::milliseconds delay) {
    Reply r = Reply::json(std::move(body));
    r.delay = delay;
    return r;
}

struct BitbankPrivateTask : testing::Test {
    stream_test::ShortTimings timings{100ms};
    tolvek::stream::ScopedTiming status_pause{tolvek::kBitbankPubnubStatusPause, 60ms};
    tolvek::stream::ScopedTiming retry_pause{tolvek::kBitbankPubnubRetryPause, 40ms};
    testkit::TestClock clock{bitbank_test::kNow};
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride rest{"BITBANK_REST_PRIVATE", venue.http_url() + "/v1"};
    tolvek::net::endpoints::ScopedOverride pubnub{"BITBANK_PUBNUB", venue.http_url()};
    tolvek::log::Capture logs;
    std::shared_ptr<Shared<EngineState>> state = std::make_shared<Shared<EngineState>>();
    std::uint64_t generation = 0;
    std::stop_source stop;
    std::optional<Job<Result>> job;

    BitbankPrivateTask() {
        auto g = state->lock();
        g->credentials.put_account(tolvek::AccountCredentials{kAccount, "bitbank", "Bitbank main", {}});
        generation = g->credentials.generation(kAccount);
    }
    ~BitbankPrivateTask() override {
        stop.request_stop();
        if (job) {
            EXPECT_TRUE(job->finished());
        }
        tolvek::net::shutdown_http_transfers();
    }
    void start() {
        job.emplace(tolvek::run_bitbank_private_stream(kAccount, kKey, kSecret, state, generation, stop.get_token()));
    }
    std::vector<std::string> poll_targets() const {
        std::vector<std::string> out;
        for (const auto& r : venue.requests(poll_path())) out.push_back(r.target);
        return out;
    }
    bool no_line_holds_the_token() const {
        for (const auto& record : logs.records())
            if (record.text.find(kToken) != std::string::npos || record.text.find(kEncodedToken) != std::string::npos)
                return false;
        return true;
    }
};

TEST_F(BitbankPrivateTask, SignedChannelRequestThenPollsThatCarryEachAnswersTimetoken) {
    venue.on("GET", "/v1/user/subscribe", Reply::json(kSubscribeReply));
    venue.on_sequence("GET", poll_path(),
                      {Reply::json(answer("17000000000000001")), Reply::json(answer("17000000000000002")),
                       Reply::no_answer()});
    start();
    ASSERT_TRUE(stream_test::wait_until([&] { return poll_targets().size() == 3; }));
    const auto subscribes = venue.requests("/v1/user/subscribe");
    ASSERT_EQ(subscribes.size(), 1u);
    EXPECT_EQ(subscribes[0].target, "/v1/user/subscribe");
    EXPECT_EQ(subscribes[0].headers.get("ACCESS-KEY"), kKey);
    EXPECT_EQ(subscribes[0].headers.get("ACCESS-SIGNATURE"), kSignature);
    EXPECT_EQ(poll_targets(), (std::vector<std::string>{poll_target("0"), poll_target("17000000000000001"),
                                                        poll_target("17000000000000002")}));
    EXPECT_TRUE(logs.contains(Level::info, "Bitbank private stream: channel=user_abc123"));

    // The stop ends the task inside the held poll, with success: the venue never answers it, and
    // the poll's own time-out is far beyond the wait.
    stop.request_stop();
    ASSERT_TRUE(job->finished());
    EXPECT_TRUE(job->done.get());
    EXPECT_EQ(poll_targets().size(), 3u);
    EXPECT_TRUE(no_line_holds_the_token());
    job.reset();
}

TEST_F(BitbankPrivateTask, AStatusErrorIsPolledAgainAtTheSameTimetokenAndARefusalEndsTheTask) {
    venue.on("GET", "/v1/user/subscribe", Reply::json(kSubscribeReply));
    const std::string body = R"({"error":"busy","auth":"a+b/c="})" + std::string(300, 'x');
    venue.on_sequence("GET", poll_path(),
                      {Reply::json(answer("5")), Reply::text(body, 500), Reply::text("not json"),
                       Reply::text(R"({"error":"Forbidden"})", 403), Reply::json(answer("6"))});
    start();
    ASSERT_TRUE(job->finished());
    const Result ended = job->done.get();
    job.reset();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "Bitbank PubNub access refused (403)");
    EXPECT_EQ(poll_targets(),
              (std::vector<std::string>{poll_target("0"), poll_target("5"), poll_target("5"), poll_target("5")}));
    const auto polls = venue.requests(poll_path());
    EXPECT_GE(polls[2].arrived - polls[1].arrived, 60ms);  // the status pause
    EXPECT_GE(polls[3].arrived - polls[2].arrived, 40ms);  // the parse-error pause
    EXPECT_TRUE(logs.contains(Level::warn, "Bitbank PubNub HTTP 500 Internal Server Error: "));
    for (const auto& record : logs.records())
        if (record.text.starts_with("Bitbank PubNub HTTP 500")) {
            EXPECT_LE(record.text.size(), std::string("Bitbank PubNub HTTP 500 Internal Server Error: ").size() + 200);
        }
    EXPECT_TRUE(logs.contains(Level::warn, "Bitbank PubNub HTTP 403 Forbidden: "));
    EXPECT_TRUE(no_line_holds_the_token());
}

TEST_F(BitbankPrivateTask, AChannelAnswerWithoutATokenEndsTheTaskBeforeAnyPoll) {
    venue.on("GET", "/v1/user/subscribe", Reply::json(R"({"success":1,"data":{"pubnub_channel":"user_abc123"}})"));
    venue.on("GET", poll_path(), Reply::json(answer("1")));
    start();
    ASSERT_TRUE(job->finished());
    const Result ended = job->done.get();
    job.reset();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "no pubnub_token in response");
    EXPECT_TRUE(venue.requests(poll_path()).empty());
}

TEST_F(BitbankPrivateTask, ARemovedOrReplacedAccountEndsTheTaskBeforeItsNextPoll) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        testkit::FakeVenue fresh;
        tolvek::net::endpoints::ScopedOverride fresh_rest{"BITBANK_REST_PRIVATE", fresh.http_url() + "/v1"};
        tolvek::net::endpoints::ScopedOverride fresh_pubnub{"BITBANK_PUBNUB", fresh.http_url()};
        {
            auto g = state->lock();
            g->credentials.put_account(tolvek::AccountCredentials{kAccount, "bitbank", "Bitbank main", {}});
            generation = g->credentials.generation(kAccount);
        }
        fresh.on("GET", "/v1/user/subscribe", Reply::json(kSubscribeReply));
        fresh.on("GET", poll_path(), held(answer("9"), 200ms));
        stop = std::stop_source();
        start();
        ASSERT_TRUE(stream_test::wait_until([&] { return fresh.requests(poll_path()).size() == 1; }));
        {
            auto g = state->lock();
            if (replace)
                g->credentials.put_account(tolvek::AccountCredentials{kAccount, "bitbank", "Bitbank other", {}});
            else
                g->credentials.remove_account(kAccount);
        }
        ASSERT_TRUE(job->finished());
        const Result ended = job->done.get();
        job.reset();
        EXPECT_TRUE(ended) << ended.error();
        EXPECT_EQ(fresh.requests(poll_path()).size(), 1u);
        tolvek::net::shutdown_http_transfers();
    }
}

TEST(BitbankPrivateDispatch, TheBitbankRowGivesKeyAndSecretAndRunsThisTask) {
    stream_test::ShortTimings timings{100ms};
    testkit::TestClock clock(bitbank_test::kNow);
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride rest{"BITBANK_REST_PRIVATE", venue.http_url() + "/v1"};
    tolvek::net::endpoints::ScopedOverride pubnub{"BITBANK_PUBNUB", venue.http_url()};
    venue.on("GET", "/v1/user/subscribe", Reply::json(kSubscribeReply));
    venue.on("GET", poll_path(), held(answer("1"), 100ms));
    EXPECT_EQ(tolvek::private_stream_kind(tolvek::ExchangeType::Bitbank), tolvek::PrivateStreamKind::Bitbank);
    auto state = std::make_shared<Shared<EngineState>>();
    const tolvek::AccountCredentials account{
        kAccount, "bitbank", "Bitbank main", {{"secret_key", kSecret}, {"api_key", kKey}}};
    state->lock()->credentials.put_account(account);
    const std::uint64_t generation = state->lock()->credentials.generation(kAccount);
    std::stop_source stop;
    Job<Result> job(tolvek::run_private_account_stream(kAccount, state, account, std::nullopt,
                                                       tolvek::ExchangeType::Bitbank, generation, stop.get_token()));
    ASSERT_TRUE(stream_test::wait_until([&] { return !venue.requests(poll_path()).empty(); }));
    const auto subscribes = venue.requests("/v1/user/subscribe");
    ASSERT_EQ(subscribes.size(), 1u);
    EXPECT_EQ(subscribes[0].headers.get("ACCESS-KEY"), kKey);
    EXPECT_EQ(subscribes[0].headers.get("ACCESS-SIGNATURE"), kSignature);
    state->lock()->credentials.remove_account(kAccount);
    ASSERT_TRUE(job.finished());
    EXPECT_TRUE(job.done.get());
    tolvek::net::shutdown_http_transfers();
}

// The account thread around the task: a refused token is logged by the thread and a new channel
// is asked for on the next pass; an engine stop frees a poll PubNub is holding.
TEST(BitbankAccountThread, ARefusedTokenFetchesANewChannelAndTheEngineStopEndsAHeldPoll) {
    stream_test::ShortTimings timings{50ms};
    testkit::TestClock clock(bitbank_test::kNow);
    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride rest{"BITBANK_REST_PRIVATE", venue.http_url() + "/v1"};
    tolvek::net::endpoints::ScopedOverride pubnub{"BITBANK_PUBNUB", venue.http_url()};
    tolvek::log::Capture logs;
    venue.on("GET", "/v1/user/subscribe", Reply::json(kSubscribeReply));
    venue.on_sequence("GET", poll_path(), {Reply::text(R"({"error":"Forbidden"})", 403), Reply::no_answer()});
    tolvek::Engine engine;
    engine.runtime = std::make_shared<tolvek::net::Runtime>(2);
    tolvek::AccountCredentials account{kAccount, "bitbank", "Main", {{"api_key", kKey}, {"secret_key", kSecret}}};
    engine.state->lock()->credentials.put_account(account);
    tolvek::spawn_account_private_stream(engine, account, tolvek::ExchangeType::Bitbank);

    ASSERT_TRUE(stream_test::wait_until([&] { return venue.requests(poll_path()).size() == 2; }));
    EXPECT_EQ(venue.requests("/v1/user/subscribe").size(), 2u);
    EXPECT_TRUE(logs.contains(Level::error, "private WS error: Bitbank PubNub access refused (403)"));

    // A long join limit: the held poll (never answered, its time-out far beyond the limit) ends on
    // the stop however slowly a loaded machine runs the thread.
    const auto left = tolvek::stop_engine_tasks(engine, testkit::kEventWait);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(venue.requests(poll_path()).size(), 2u);
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.text.find(kToken), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find(kEncodedToken), std::string::npos) << record.text;
    }
    tolvek::net::shutdown_http_transfers();
}

}  // namespace
