#include "grvt/fills.hpp"

#include "base/log.hpp"
#include "exchange/rate_limit.hpp"
#include "grvt/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using tolvek::FillSummary;

constexpr std::int64_t kNowMs = 1'700'000'000'000;

std::string order_answer(const std::string& status, const std::string& order_id, const std::string& avg,
                         const std::string& traded) {
    json result = {{"order_id", order_id}, {"state", {{"avg_fill_price", {avg}}, {"traded_size", {traded}}}}};
    if (!status.empty()) result["state"]["status"] = status;
    return json{{"result", result}}.dump();
}

const std::string kFills = R"({"result":[
    {"order_id":"0xabc","price":"100","size":"0.004","fee":"-0.05"},
    {"order_id":"0xother","price":"1","size":"5","fee":"3"},
    {"order_id":"0xabc","price":"110","size":"0.006","fee":"0.01"}]})";

testkit::Reply with_rate_headers(testkit::Reply reply, const std::string& limit, const std::string& remaining) {
    reply.headers.add("x-ratelimit-limit", limit);
    reply.headers.add("x-ratelimit-remaining", remaining);
    return reply;
}

std::optional<tolvek::RateLimitUsage> grvt_rate(std::string_view endpoint) {
    for (const auto& usage : tolvek::rate_limit_snapshot(tolvek::grvt_rate_limits()))
        if (usage.endpoint == endpoint) return usage;
    return std::nullopt;
}

class GrvtFills : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    std::expected<FillSummary, std::string> fetch(std::string ref, std::string session = "abc") {
        return tolvek::net::run_local(tolvek::fetch_grvt_order_fills(client_, std::move(ref), "5", std::move(session)));
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : venue_.requests()) out.push_back(r.path);
        return out;
    }

    testkit::FakeVenue venue_;
    tolvek::net::endpoints::ScopedOverride trades_{tolvek::kGrvtTradesEndpoint, venue_.http_url()};
    tolvek::net::HttpClient client_;
    testkit::TestClock clock_{kNowMs};
};

TEST_F(GrvtFills, ClientOrderIdWithoutOrderIdUsesTheOrderState) {
    venue_.on("POST", "/full/v1/order",
              with_rate_headers(testkit::Reply::json(order_answer("FILLED", "0x00", "65000.5", "0.01")), "100", "97"));
    tolvek::log::Capture capture;
    auto fills = fetch("coid:77");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_EQ(*fills, (FillSummary{"USDT", 65000.5, 0.01, 0.0}));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::warn, "Grvt: order_id still 0x00, using Get Order state (fee=0)"));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "Grvt GetOrder: coid=77 sub_account_id=5 cookie_len=3"));
    EXPECT_TRUE(capture.contains("Grvt GetOrder response: {\"result\":"));

    const auto requests = venue_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/full/v1/order");
    EXPECT_EQ(requests[0].body, R"({"client_order_id":"77","sub_account_id":"5"})");
    EXPECT_EQ(requests[0].headers.get("Cookie"), std::optional<std::string_view>("gravity=abc"));
    const auto usage = grvt_rate("/api/v1/order");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->limit, 100u);
    EXPECT_EQ(usage->remaining, 97u);
    EXPECT_EQ(usage->updated_at_ms, static_cast<std::uint64_t>(kNowMs));
}

TEST_F(GrvtFills, OrderStatesThatGiveNoFillsYet) {
    struct Row {
        std::string answer;
        std::string error;
    };
    const std::vector<Row> rows = {
        {order_answer("FILLED", "0x00", "65000.5", "0"), "Grvt order_id not yet assigned"},
        {order_answer("IOC_CANCEL", "0", "0", "0.5"), "Grvt order_id not yet assigned"},
        {order_answer("OPEN", "0xabc", "0", "0"), "Grvt order not yet filled (status=OPEN)"},
        {order_answer("", "0xabc", "1", "0"), "Grvt order not yet filled (status=UNKNOWN)"},
        {R"({"error":"unauthenticated"})", "Grvt order not yet filled (status=UNKNOWN)"},
    };
    for (const Row& row : rows) {
        venue_.on("POST", "/full/v1/order", testkit::Reply::json(row.answer, 401));
        auto fills = fetch("coid:1");
        ASSERT_FALSE(fills) << row.answer;
        EXPECT_EQ(fills.error(), row.error);
    }
    EXPECT_TRUE(venue_.requests("/full/v1/fill_history").empty());
}

TEST_F(GrvtFills, FillsOfTheOrderAreFoldedTogether) {
    venue_.on("POST", "/full/v1/fill_history", with_rate_headers(testkit::Reply::json(kFills), "50", "49"));
    auto fills = fetch("0xabc", "");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_EQ(fills->fee_currency, "USDT");
    EXPECT_NEAR(fills->avg_price, 106.0, 1e-9);
    EXPECT_NEAR(fills->filled_qty, 0.01, 1e-12);
    EXPECT_NEAR(fills->fee, 0.04, 1e-12);

    // An order id goes straight to the fill history of the last hour.
    ASSERT_EQ(paths(), (std::vector<std::string>{"/full/v1/fill_history"}));
    const auto request = venue_.requests().at(0);
    EXPECT_EQ(request.body, R"({"end_time":"1700000000000000000","limit":50,"start_time":"1699996400000000000",)"
                            R"("sub_account_id":"5"})");
    EXPECT_EQ(request.headers.get("Cookie"), std::optional<std::string_view>("gravity="));
    const auto usage = grvt_rate("/api/v1/fill_history");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->limit, 50u);
    EXPECT_EQ(usage->remaining, 49u);
}

TEST_F(GrvtFills, PartlyFilledOrderFindsItsFillsByTheOrderIdOfTheState) {
    venue_.on("POST", "/full/v1/order", testkit::Reply::json(order_answer("OPEN", "0xabc", "105", "0.002")));
    venue_.on("POST", "/full/v1/fill_history", testkit::Reply::json(kFills));
    auto fills = fetch("coid:9");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_NEAR(fills->avg_price, 106.0, 1e-9);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/full/v1/order", "/full/v1/fill_history"}));
}

TEST_F(GrvtFills, NoMatchingFillFallsBackToTheOrderQueryById) {
    venue_.on("POST", "/full/v1/fill_history",
              testkit::Reply::json(R"({"result":[{"order_id":"0xother","price":"1","size":"1"}]})"));
    venue_.on("POST", "/full/v1/order",
              with_rate_headers(testkit::Reply::json(order_answer("FILLED", "0xabc", "99.5", "0.3")), "777", "1"));
    tolvek::log::Capture capture;
    auto fills = fetch("0xabc");
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_EQ(*fills, (FillSummary{"USDT", 99.5, 0.3, 0.0}));
    EXPECT_TRUE(
        capture.contains(tolvek::log::Level::warn,
                         "Grvt fill_history: no matching fills for order_id=0xabc. Using GetOrder data (fee=0)"));
    ASSERT_EQ(paths(), (std::vector<std::string>{"/full/v1/fill_history", "/full/v1/order"}));
    EXPECT_EQ(venue_.requests().at(1).body, R"({"order_id":"0xabc","sub_account_id":"5"})");
    // That query leaves the rate-limit table alone.
    const auto usage = grvt_rate("/api/v1/order");
    EXPECT_TRUE(!usage || usage->limit != 777u);

    // A fill-history error answer (no list) falls back as well, and a fallback that is no JSON fails.
    venue_.on("POST", "/full/v1/fill_history", testkit::Reply::json(R"({"code":1,"message":"x"})", 500));
    venue_.on("POST", "/full/v1/order", testkit::Reply::text("oops", 502));
    auto failed = fetch("0xabc");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("error decoding response body: ")) << failed.error();
}

TEST_F(GrvtFills, AnswersThatAreNoJson) {
    const std::string long_body = "<html>" + std::string(300, 'x');
    venue_.on("POST", "/full/v1/order", testkit::Reply::text(long_body, 502));
    auto fills = fetch("coid:1");
    ASSERT_FALSE(fills);
    EXPECT_TRUE(fills.error().starts_with("Grvt GetOrder JSON parse error: ")) << fills.error();
    EXPECT_TRUE(fills.error().ends_with(" body: " + long_body.substr(0, 200))) << fills.error();

    venue_.on("POST", "/full/v1/fill_history", testkit::Reply::text("not json"));
    auto history = fetch("0xabc");
    ASSERT_FALSE(history);
    EXPECT_TRUE(history.error().starts_with("Grvt fill_history JSON parse error: ")) << history.error();
}

TEST(GrvtFillReading, FieldsThatAreNotText) {
    const json fills = json::parse(R"({"result":[
        {"order_id":"0xa","price":100,"size":"1","fee":"1"},
        {"order_id":"0xa","price":"50","size":"1","fee":"-3"},
        {"order_id":"0xA","price":"1","size":"1"},
        {"price":"1","size":"1"}]})");
    const auto summary = tolvek::sum_grvt_fills(fills, "0xa");
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (FillSummary{"USDT", 25.0, 2.0, 2.0}));  // a number price counts as 0
    EXPECT_FALSE(tolvek::sum_grvt_fills(json::parse(R"({"result":[{"order_id":"0xa","size":"0"}]})"), "0xa"));
    EXPECT_FALSE(tolvek::sum_grvt_fills(json::parse(R"({"result":{}})"), "0xa"));

    const auto state = tolvek::read_grvt_order_state(
        json::parse(R"({"result":{"order_id":7,"state":{"status":5,"traded_size":[0.5],"avg_fill_price":"1"}}})"));
    EXPECT_EQ(state, (tolvek::GrvtOrderState{"UNKNOWN", 0.0, 0.0, "0x00"}));
    EXPECT_EQ(tolvek::grvt_fill_history_query(1'000, "5"),
              R"({"end_time":"1000","limit":50,"start_time":"0","sub_account_id":"5"})");
}

TEST(GrvtFillReading, LoggedBodiesAreCutAtACharacterBoundary) {
    const std::string text = std::string(499, 'a') + "\xC3\xA9" + "tail";  // "é" takes bytes 500 and 501
    EXPECT_EQ(tolvek::utf8_cut(text, 500), std::string(499, 'a'));
    EXPECT_EQ(tolvek::utf8_cut(text, 501), std::string(499, 'a') + "\xC3\xA9");
    EXPECT_EQ(tolvek::utf8_cut("short", 500), "short");
    const std::string three = "\xE3\x81\x82";  // one character of three bytes
    EXPECT_EQ(tolvek::utf8_cut(three + three, 4), three);
    EXPECT_EQ(tolvek::utf8_cut(three, 2), "");
}

}  // namespace
