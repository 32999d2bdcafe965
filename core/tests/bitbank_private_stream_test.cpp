#include "bitbank/private_stream.hpp"

#include "base/log.hpp"
#include "bitbank_test_support.hpp"
#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bitbank_test::BitbankVenueTest;
using bitbank_test::kKey;
using bitbank_test::kSecret;
using nlohmann::json;
using testkit::Reply;
using tolvek::BitbankChannel;
using tolvek::BitbankPollOutcome;
using Next = tolvek::BitbankPollOutcome::Next;
using std::chrono::milliseconds;

const std::string kAccount = "acct-bb";
constexpr const char* kChannel = "user_abc123";
constexpr const char* kToken = "a+b/c=";
constexpr const char* kEncodedToken = "a%2Bb%2Fc%3D";
constexpr const char* kDefaultKey = "sub-c-7d4f2a91-3bc8-4e05-9a6d-58f1c0e3b2a7";

BitbankChannel channel_at(std::string timetoken) {
    BitbankChannel channel;
    channel.channel = kChannel;
    channel.token = kToken;
    channel.timetoken = std::move(timetoken);
    return channel;
}

std::string poll_path() {
    return std::string("/v2/subscribe/") + kDefaultKey + "/" + kChannel + "/0";
}

// ---- Start: the channel and its token ----

struct ChannelCase {
    const char* reply;
    const char* error;  // nullptr: channel "c1", token "t1"
};

TEST(BitbankChannelInfo, ChannelAndTokenMustBothBeTexts) {
    const std::vector<ChannelCase> cases = {
        {R"({"success":1,"data":{"pubnub_channel":"c1","pubnub_token":"t1"}})", nullptr},
        {R"({"success":1,"data":{"pubnub_token":"t1"}})", "no pubnub_channel in response"},
        {R"({"success":1,"data":{"pubnub_channel":7,"pubnub_token":"t1"}})", "no pubnub_channel in response"},
        {R"({"success":1,"data":{"pubnub_channel":"c1"}})", "no pubnub_token in response"},
        {R"({"success":1,"data":{"pubnub_channel":"c1","pubnub_token":null}})", "no pubnub_token in response"},
        {R"({"success":1,"data":"c1"})", "no pubnub_channel in response"},
        {R"({"success":1})", "no pubnub_channel in response"},
    };
    for (const auto& c : cases) {
        auto channel = tolvek::read_bitbank_channel(json::parse(c.reply));
        if (c.error == nullptr) {
            ASSERT_TRUE(channel) << c.reply;
            EXPECT_EQ(channel->channel, "c1");
            EXPECT_EQ(channel->token, "t1");
            EXPECT_EQ(channel->timetoken, "0");
        } else {
            ASSERT_FALSE(channel) << c.reply;
            EXPECT_EQ(channel.error(), c.error);
        }
    }
}

using BitbankChannelStart = BitbankVenueTest;

TEST_F(BitbankChannelStart, AsksTheSignedSubscribeAndLogsTheChannelOnly) {
    venue.on_sequence("GET", "/v1/user/subscribe",
                      {Reply::json(R"({"success":1,"data":{"pubnub_channel":"user_abc123","pubnub_token":"a+b/c="}})"),
                       Reply::json(R"({"success":1,"data":{"pubnub_channel":"user_abc123"}})"),
                       Reply::json(R"({"success":0,"data":{"code":20001}})")});
    tolvek::log::Capture logs;
    auto channel = run(tolvek::open_bitbank_channel(client, kKey, kSecret));
    ASSERT_TRUE(channel) << channel.error();
    EXPECT_EQ(channel->channel, kChannel);
    EXPECT_EQ(channel->token, kToken);
    const auto requests = venue.requests("/v1/user/subscribe");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/user/subscribe");
    EXPECT_EQ(requests[0].headers.get("ACCESS-SIGNATURE"),
              "0d824e341aefdcacf176a10fc3b162be9200bea98758321ca07d3e5c309743d8");
    EXPECT_TRUE(logs.contains(tolvek::log::Level::info, "Bitbank private stream: channel=user_abc123"));

    auto no_token = run(tolvek::open_bitbank_channel(client, kKey, kSecret));
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error(), "no pubnub_token in response");

    auto refused = run(tolvek::open_bitbank_channel(client, kKey, kSecret));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), R"(Bitbank API error: code=20001 response={"data":{"code":20001},"success":0})");
    EXPECT_FALSE(logs.contains(kToken));
}

// ---- The poll address and the settings ----

TEST(BitbankPubnubPoll, TheAddressCarriesFourEncodedMembersInOrder) {
    EXPECT_EQ(
        tolvek::bitbank_pubnub_poll_url("https://ps", "sub-c-k", channel_at("0")),
        "https://ps/v2/subscribe/sub-c-k/user_abc123/0?tt=0&auth=a%2Bb%2Fc%3D&pnsdk=tolvek%2F1.0&uuid=user_abc123");
    BitbankChannel odd;
    odd.channel = "caf\xC3\xA9 1";
    odd.token = "x";
    odd.timetoken = "17000000000000001&x=1";
    EXPECT_EQ(tolvek::bitbank_pubnub_poll_url("https://ps", "sub-c-k", odd),
              "https://ps/v2/subscribe/sub-c-k/caf%C3%A9%201/0?tt=17000000000000001%26x%3D1&auth=x&pnsdk=tolvek%2F1.0&"
              "uuid=caf%C3%A9%201");
}

TEST(BitbankPubnubPoll, SubscribeKeySettingAndPollClient) {
    {
        testkit::ScopedEnv unset(tolvek::kBitbankPubnubKeySetting, std::nullopt);
        EXPECT_EQ(tolvek::bitbank_pubnub_subscribe_key(), kDefaultKey);
        EXPECT_EQ(std::string_view(kDefaultKey).size(), 42u);
    }
    {
        testkit::ScopedEnv empty(tolvek::kBitbankPubnubKeySetting, "");
        EXPECT_EQ(tolvek::bitbank_pubnub_subscribe_key(), kDefaultKey);
    }
    testkit::ScopedEnv set(tolvek::kBitbankPubnubKeySetting, "sub-c-other");
    EXPECT_EQ(tolvek::bitbank_pubnub_subscribe_key(), "sub-c-other");
    EXPECT_EQ(tolvek::bitbank_pubnub_client_options().timeout, milliseconds(310000));
}

TEST(BitbankPubnubPoll, BodyExcerptsStopAtACharacterAndHideTheToken) {
    const std::string cut_inside = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b');
    EXPECT_EQ(tolvek::bitbank_body_excerpt(cut_inside, kToken), std::string(199, 'a'));
    const std::string cut_after = std::string(198, 'a') + "\xC3\xA9" + std::string(50, 'b');
    EXPECT_EQ(tolvek::bitbank_body_excerpt(cut_after, kToken), cut_after.substr(0, 200));
    EXPECT_EQ(tolvek::bitbank_body_excerpt("short", kToken), "short");

    // A token that straddles byte 200 is hidden before the cut.
    const std::string straddle = std::string(198, 'x') + kToken + "tail";
    EXPECT_EQ(tolvek::bitbank_body_excerpt(straddle, kToken), std::string(198, 'x') + "**");
    EXPECT_EQ(
        tolvek::bitbank_body_excerpt(
            R"({"error":"bad auth a+b/c=","url":"https://ps.pndsn.com/v2/subscribe/k/c/0?auth=a%2Bb%2Fc%3D"})", kToken),
        R"({"error":"bad auth ***","url":"https://ps.pndsn.com/"})");
    EXPECT_EQ(tolvek::bitbank_body_excerpt(R"({"auth":"a%2Bb%2Fc%3D"})", kToken), R"({"auth":"***"})");
}

// ---- One poll's answer ----

tolvek::net::HttpResponse answer(int status, std::string reason, std::string body) {
    return tolvek::net::HttpResponse(status, std::move(reason), {}, std::move(body));
}

struct AnswerCase {
    const char* name;
    tolvek::net::HttpResponse response;
    Next next;
    milliseconds pause;
    const char* timetoken;
    const char* warning;  // a fragment of the warning line; nullptr: none
};

TEST(BitbankPubnubAnswer, StatusBodyAndTimetokenDecideTheNextPoll) {
    const std::string long_body = std::string(150, 'e') + std::string(150, 'f');
    const std::vector<AnswerCase> cases = {
        {"server error", answer(500, "Internal Server Error", long_body), Next::Pause, milliseconds(5000), "41",
         "Bitbank PubNub HTTP 500 Internal Server Error: "},
        {"refused", answer(403, "Forbidden", R"({"message":"Forbidden","status":403})"), Next::End, milliseconds(0),
         "41", R"(Bitbank PubNub HTTP 403 Forbidden: {"message":"Forbidden","status":403})"},
        {"empty body", answer(200, "OK", ""), Next::Pause, milliseconds(3000), "41", "Bitbank PubNub parse error: "},
        {"not json", answer(200, "OK", "<html>"), Next::Pause, milliseconds(3000), "41", " body=<html>"},
        {"no messages", answer(200, "OK", R"({"t":{"t":"42","r":1},"m":[]})"), Next::Poll, milliseconds(0), "42",
         nullptr},
        {"messages not a list", answer(200, "OK", R"({"t":{"t":"43"},"m":{}})"), Next::Poll, milliseconds(0), "43",
         nullptr},
        {"no timetoken", answer(200, "OK", R"({"m":[]})"), Next::Pause, milliseconds(3000), "41",
         "answer without a timetoken"},
        {"timetoken not a text", answer(200, "OK", R"({"t":{"t":44},"m":[]})"), Next::Pause, milliseconds(3000), "41",
         "answer without a timetoken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolvek::Shared<tolvek::EngineState> state;
        tolvek::log::Capture logs;
        const BitbankPollOutcome out =
            tolvek::handle_bitbank_poll_answer(c.response, channel_at("41"), state, kAccount);
        EXPECT_EQ(out.next, c.next);
        if (c.next == Next::Pause) {
            EXPECT_EQ(out.pause, c.pause);
        }
        EXPECT_EQ(out.timetoken, c.timetoken);
        if (c.warning != nullptr) {
            EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, c.warning));
        } else {
            EXPECT_FALSE(logs.contains(tolvek::log::Level::warn, "Bitbank"));
        }
        EXPECT_FALSE(logs.contains("messages received"));
        EXPECT_TRUE(state.lock()->from_ws.empty());
    }

    tolvek::Shared<tolvek::EngineState> state;
    tolvek::log::Capture logs;
    auto refused = tolvek::handle_bitbank_poll_answer(answer(403, "Forbidden", ""), channel_at("41"), state, kAccount);
    EXPECT_EQ(refused.error, "Bitbank PubNub access refused (403)");
    // The warning quotes at most 200 bytes of the body.
    tolvek::handle_bitbank_poll_answer(answer(500, "Internal Server Error", long_body), channel_at("41"), state,
                                       kAccount);
    EXPECT_TRUE(logs.contains("Internal Server Error: " + long_body.substr(0, 200)));
    EXPECT_FALSE(logs.contains(long_body.substr(0, 201)));
}

TEST(BitbankPubnubAnswer, AssetUpdatesInsideTheMessageOrTheEnvelopeBothReachTheBalances) {
    const char* body =
        R"({"t":{"t":"17000000000000001","r":12},"m":[)"
        R"({"a":"1","d":{"message":{"method":"asset_update","params":[{"asset":"jpy","onhand_amount":"100","free_amount":"90"}]}}},)"
        R"({"d":{"method":"asset_update","params":[{"asset":"btc","onhand_amount":"1","free_amount":"0.5"}]}},)"
        R"({"d":{"message":"hello","method":"asset_update","params":[{"asset":"eth","onhand_amount":"2","free_amount":"2"}]}},)"
        R"({"d":{"message":{"method":"asset_update"},"params":[{"asset":"xrp","onhand_amount":"3","free_amount":"3"}]}},)"
        R"({"d":{"message":{"params":[{"asset":"sol","onhand_amount":"4"}]},"method":"asset_update"}},)"
        R"({"d":{"message":{"method":"spot_order","params":[{"asset":"doge","onhand_amount":"5"}]}}},)"
        R"({"d":{"method":"asset_update","params":{"asset":"ada"}}},)"
        R"({"d":"text"}]})";
    tolvek::Shared<tolvek::EngineState> state;
    tolvek::log::Capture logs;
    const BitbankPollOutcome out =
        tolvek::handle_bitbank_poll_answer(answer(200, "OK", body), channel_at("0"), state, kAccount);
    EXPECT_EQ(out.next, Next::Poll);
    EXPECT_EQ(out.timetoken, "17000000000000001");

    auto g = state.lock();
    EXPECT_EQ(g->balances[kAccount],
              (std::vector<tolvek::BalanceEntry>{
                  {"JPY", 100, 90, 0}, {"BTC", 1, 0.5, 0}, {"ETH", 2, 2, 0}, {"XRP", 3, 3, 0}, {"SOL", 4, 0, 0}}));
    EXPECT_TRUE(g->from_ws[kAccount].bal_from_ws);
    EXPECT_FALSE(g->from_ws[kAccount].pos_from_ws);
    EXPECT_TRUE(logs.contains(tolvek::log::Level::debug, "Bitbank PubNub: 8 messages received"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::debug, "Bitbank private: method=spot_order"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::debug, "Bitbank private: method="));
    EXPECT_EQ(logs.count("Bitbank asset_update: "), 5u);
}

// ---- Polls against a stand-in ----

using BitbankPubnubPolls = BitbankVenueTest;

TEST_F(BitbankPubnubPolls, TimetokensCarryOverFailuresRepeatThemAndTheTokenIsNeverLogged) {
    testkit::ScopedEnv key(tolvek::kBitbankPubnubKeySetting, std::nullopt);
    venue.on_sequence("GET", poll_path(),
                      {Reply::json(R"({"t":{"t":"17000000000000001","r":12},"m":[{"d":{"method":"asset_update",)"
                                   R"("params":[{"asset":"jpy","onhand_amount":"5","free_amount":"5"}]}}]})"),
                       Reply::text(std::string(300, 'z') + " auth=a%2Bb%2Fc%3D", 500),
                       Reply::json(R"({"t":{"t":"17000000000000002"},"m":[]})"),
                       Reply::json(R"({"error":true,"message":"Forbidden"})", 403)});
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    tolvek::log::Capture logs;

    std::vector<BitbankPollOutcome> outcomes;
    BitbankChannel channel = channel_at("0");
    for (int i = 0; i < 4; ++i) {
        outcomes.push_back(run(tolvek::poll_bitbank_channel(client, channel, state, kAccount)));
        channel.timetoken = outcomes.back().timetoken;
    }
    EXPECT_EQ(outcomes[0].next, Next::Poll);
    EXPECT_EQ(outcomes[1].next, Next::Pause);
    EXPECT_EQ(outcomes[1].pause, milliseconds(5000));
    EXPECT_EQ(outcomes[2].next, Next::Poll);
    EXPECT_EQ(outcomes[3].next, Next::End);
    EXPECT_EQ(outcomes[3].error, "Bitbank PubNub access refused (403)");

    const auto requests = venue.requests(poll_path());
    ASSERT_EQ(requests.size(), 4u);
    const std::string query = std::string("&auth=") + kEncodedToken + "&pnsdk=tolvek%2F1.0&uuid=" + kChannel;
    EXPECT_EQ(requests[0].target, poll_path() + "?tt=0" + query);
    EXPECT_EQ(requests[1].target, poll_path() + "?tt=17000000000000001" + query);
    EXPECT_EQ(requests[2].target, poll_path() + "?tt=17000000000000001" + query);  // the 500 repeats its tt
    EXPECT_EQ(requests[3].target, poll_path() + "?tt=17000000000000002" + query);
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(state->lock()->balances[kAccount], (std::vector<tolvek::BalanceEntry>{{"JPY", 5, 5, 0}}));

    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "Bitbank PubNub HTTP 500 Internal Server Error: zzz"));
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "Bitbank PubNub HTTP 403 Forbidden: "));
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.text.find(kToken), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find(kEncodedToken), std::string::npos) << record.text;
    }
}

TEST_F(BitbankPubnubPolls, APollWithoutAnAnswerWithinTheClientTimeOutIsRetriedAfterThePause) {
    venue.on("GET", poll_path(), Reply::no_answer());
    tolvek::net::HttpClientOptions options;
    options.timeout = milliseconds(100);
    tolvek::net::HttpClient short_client(options);
    auto state = std::make_shared<tolvek::Shared<tolvek::EngineState>>();
    tolvek::log::Capture logs;
    const BitbankPollOutcome out = run(tolvek::poll_bitbank_channel(short_client, channel_at("7"), state, kAccount));
    EXPECT_EQ(out.next, Next::Pause);
    EXPECT_EQ(out.pause, milliseconds(3000));
    EXPECT_EQ(out.timetoken, "7");
    EXPECT_TRUE(logs.contains(tolvek::log::Level::warn, "Bitbank PubNub subscribe error: "));
    for (const auto& record : logs.records()) EXPECT_EQ(record.text.find(kEncodedToken), std::string::npos);

    // The failure line hides the token wherever a transport text might carry it.
    logs.clear();
    tolvek::handle_bitbank_poll_failure("failed for https://ps/v2/subscribe/k/c/0?auth=a%2Bb%2Fc%3D and a+b/c=",
                                        channel_at("7"));
    EXPECT_TRUE(logs.contains("Bitbank PubNub subscribe error: failed for https://ps/ and ***"));
}

}  // namespace
