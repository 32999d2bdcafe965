#include "grvt/order_arm.hpp"

#include "exchange/rate_limit.hpp"
#include "grvt/order.hpp"
#include "grvt/rest.hpp"
#include "grvt_test_verifier.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testkit::RecordedRequest;
using testkit::Reply;

constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kInstruments(tolvek::kGrvtInstrumentsPath);
const std::string kCreate(tolvek::kGrvtCreateOrderPath);

class GrvtOrderArmTest : public ::testing::Test {
protected:
    void SetUp() override {
        venue.on("POST", kInstruments,
                 Reply::json(R"({"result":[{"instrument":"BTC_USDT_Perp_X","instrument_hash":"0x0101"},)"
                             R"({"instrument":"BTC_USDT_Perp","instrument_hash":"0x030501","base_decimals":9}]})"));
        // The stand-in's own check: the signer recovered from the body alone must be the key's address.
        venue.on("POST", kCreate, [](const RecordedRequest& r) {
            const json body = json::parse(r.body);
            const json& order = body.at("order");
            const json& leg = order.at("legs").at(0);
            const json& sig = order.at("signature");
            const auto contract = grvt_test::contract_from_text(leg.at("size").get<std::string>(), 9);
            if (!contract) return Reply::json(R"({"code":2000,"message":"bad size"})", 400);
            const auto digest = grvt_test::order_digest(
                "030501", *contract, leg.at("is_buying_asset").get<bool>(), order.at("reduce_only").get<bool>(),
                std::stoull(order.at("sub_account_id").get<std::string>()), sig.at("nonce").get<std::uint32_t>(),
                std::stoll(sig.at("expiration").get<std::string>()));
            const auto signer = grvt_test::recover_address(digest, sig.at("r").get<std::string>(),
                                                           sig.at("s").get<std::string>(), sig.at("v").get<unsigned>());
            if (signer != std::optional<std::string>(grvt_test::kKeyAddress) || *contract != 500'000'000)
                return Reply::json(R"({"code":2001,"message":"signature does not match"})", 400);
            return Reply::json(R"({"result":{"order_id":"0x77"}})");
        });
    }
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    tolvek::OrderResponse place(std::string sub_account, std::string key, std::optional<std::string> session) {
        return tolvek::net::run_local(tolvek::place_grvt_order(client, "BTC_USDT_Perp", 0.5, true, false,
                                                               std::move(sub_account), grvt_test::kKeyAddress,
                                                               std::move(key), std::move(session)));
    }

    testkit::FakeVenue venue;
    tolvek::net::endpoints::ScopedOverride market{tolvek::kGrvtMarketEndpoint, venue.http_url()};
    tolvek::net::endpoints::ScopedOverride trades{tolvek::kGrvtTradesEndpoint, venue.http_url()};
    testkit::TestClock clock{kNow};
    tolvek::net::HttpClient client;
};

TEST_F(GrvtOrderArmTest, TheOrderIsSignedByTheKeyAndSentWithTheSessionCookie) {
    for (const std::optional<std::string>& session :
         {std::optional<std::string>("abc"), std::optional<std::string>()}) {
        venue.clear_requests();
        auto answer = place("12345", grvt_test::kKey, session);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["result"]["order_id"], "0x77");
        const auto looked_up = venue.requests(kInstruments);
        ASSERT_EQ(looked_up.size(), 1u);
        EXPECT_EQ(looked_up[0].body,
                  R"({"is_active":true,"kind":["PERPETUAL"],"quote":["USDT"],"underlying":["BTC"]})");
        const auto sent = venue.requests(kCreate);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].headers.get("Cookie"), "gravity=" + session.value_or(""));
        const json order = json::parse(sent[0].body).at("order");
        EXPECT_TRUE(sent[0].body.starts_with(
            R"({"order":{"sub_account_id":"12345","is_market":true,"time_in_force":"IMMEDIATE_OR_CANCEL",)"
            R"("post_only":false,"reduce_only":false,"legs":[{"instrument":"BTC_USDT_Perp","size":"0.5",)"
            R"("is_buying_asset":true,"limit_price":null}],"signature":{"signer":")"))
            << sent[0].body;
        EXPECT_EQ(order.at("legs").at(0).at("size"), "0.5");
        EXPECT_EQ(order.at("signature").at("signer"), grvt_test::kKeyAddress);
        EXPECT_EQ(order.at("signature").at("expiration"), "1700000060000000000");
        EXPECT_EQ(order.at("metadata").at("client_order_id"), "1700000000000");
    }
}

TEST_F(GrvtOrderArmTest, BadAccountFieldsAndRefusalsFailWithTheirTexts) {
    struct Case {
        const char* name;
        std::string sub_account;
        std::string key;
        const char* error_start;
        std::size_t orders_sent;
    };
    const std::vector<Case> cases = {
        {"missing sub-account", "", grvt_test::kKey, "invalid sub_account_id: ", 0},
        {"prefixed key", "12345", std::string("0x") + grvt_test::kKey, "Invalid private key hex: ", 0},
        {"refused signature", "12345", std::string(64, '7'), R"(Grvt order failed: {"code":2001,)", 1},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        auto answer = place(c.sub_account, c.key, std::nullopt);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_TRUE(answer.error().starts_with(c.error_start)) << c.name << ": " << answer.error();
        EXPECT_EQ(venue.requests(kInstruments).size(), 1u) << c.name;
        EXPECT_EQ(venue.requests(kCreate).size(), c.orders_sent) << c.name;
    }

    venue.on("POST", kCreate, Reply::json(R"({"code":1000,"message":"ok-ish"})"));
    auto no_result = place("12345", grvt_test::kKey, std::nullopt);
    ASSERT_FALSE(no_result);
    EXPECT_EQ(no_result.error(), R"(Grvt order failed: {"code":1000,"message":"ok-ish"})");
}

}  // namespace
