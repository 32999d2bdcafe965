#include "engine/arms/kucoin_leverage.hpp"
#include "kucoin/leverage.hpp"

#include "base/log.hpp"
#include "kucoin_test_support.hpp"
#include "stream_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using kucoin_test::kKey;
using kucoin_test::kPassphrase;
using kucoin_test::kSecret;
using kucoin_test::kSignedPassphrase;
using kucoin_test::KucoinVenueTest;
using nlohmann::json;
using testkit::RecordedRequest;
using testkit::Reply;
using tolvek::KucoinLeverageTarget;
using tolvek::log::Level;

constexpr const char* kPath = "/api/v2/changeCrossUserLeverage";

TEST(KucoinLeverageBody, LeverageIsTextAndComesFirst) {
    EXPECT_EQ(tolvek::build_kucoin_leverage_body("XBTUSDTM", 5).dump(), R"({"leverage":"5","symbol":"XBTUSDTM"})");
}

TEST(KucoinLeverageStatus, NamesTheSymbolAndTheFailure) {
    EXPECT_EQ(tolvek::kucoin_leverage_status("XBTUSDTM", {}),
              "KuCoin XBTUSDTM: レバレッジを 5x (cross) に設定しました");
    EXPECT_EQ(tolvek::kucoin_leverage_status("XBTUSDTM", std::unexpected(std::string("boom"))),
              "KuCoin XBTUSDTM: レバレッジ設定失敗 — boom");
}

// Refuses the symbols listed, accepts every other.
Reply answer_for(const RecordedRequest& request, const std::vector<std::string>& refused) {
    const json body = json::parse(request.body, nullptr, false);
    const std::string symbol = body.is_object() && body.contains("symbol") ? body["symbol"].get<std::string>() : "";
    for (const auto& r : refused)
        if (r == symbol) return Reply::json(R"({"code":"400001","msg":"x"})", 400);
    Reply ok = Reply::json(R"({"code":"200000","data":true})");
    ok.headers = {{"gw-ratelimit-limit", "300"}, {"gw-ratelimit-remaining", "299"}};
    return ok;
}

using KucoinLeverageTest = KucoinVenueTest;

TEST_F(KucoinLeverageTest, OneTargetSetsFiveTimesCrossAndReportsIt) {
    venue.on("POST", kPath, [](const RecordedRequest& r) { return answer_for(r, {}); });
    tolvek::log::Capture capture;
    auto state = stream_test::make_state({stream_test::tab(7, "XBTUSDTM", "BTCUSDT")});

    std::vector<KucoinLeverageTarget> targets = {{"XBTUSDTM", kKey, kSecret, kPassphrase}};
    run(tolvek::set_kucoin_leverage(state, 7, std::move(targets)));

    const auto requests = venue.requests(kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"leverage":"5","symbol":"XBTUSDTM"})");
    EXPECT_EQ(requests[0].headers.get("KC-API-KEY"), "test-key");
    EXPECT_EQ(requests[0].headers.get("KC-API-SIGN"), "VtVkrWi7A/WCYelgkhUZ9bBQFWanj4Xn/h6UlD9V8CU=");
    EXPECT_EQ(requests[0].headers.get("KC-API-PASSPHRASE"), kSignedPassphrase);
    EXPECT_TRUE(capture.contains(Level::info, "KuCoin set leverage (cross): XBTUSDTM → 5x"));
    EXPECT_TRUE(capture.contains(Level::info, "KuCoin leverage set: XBTUSDTM -> 5x cross (tab 7)"));
    EXPECT_EQ(state->lock()->find_tab(7)->status, "KuCoin XBTUSDTM: レバレッジを 5x (cross) に設定しました");
    ASSERT_TRUE(kucoin_test::kucoin_usage(kPath));
}

TEST_F(KucoinLeverageTest, ARefusalEndsOnlyItsOwnTarget) {
    venue.on("POST", kPath, [](const RecordedRequest& r) { return answer_for(r, {"XBTUSDTM"}); });
    tolvek::log::Capture capture;
    auto state = stream_test::make_state({stream_test::tab(3, "XBTUSDTM", "ETHUSDTM")});

    std::vector<KucoinLeverageTarget> targets = {{"XBTUSDTM", kKey, kSecret, ""}, {"ETHUSDTM", kKey, kSecret, ""}};
    run(tolvek::set_kucoin_leverage(state, 3, std::move(targets)));

    const auto requests = venue.requests(kPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"leverage":"5","symbol":"XBTUSDTM"})");
    EXPECT_EQ(requests[1].body, R"({"leverage":"5","symbol":"ETHUSDTM"})");
    EXPECT_TRUE(capture.contains(
        Level::warn, "Failed to set KuCoin leverage for XBTUSDTM (tab 3): KuCoin API error: code=400001 msg=x"));
    EXPECT_FALSE(capture.contains("KuCoin set leverage (cross): XBTUSDTM"));
    EXPECT_TRUE(capture.contains(Level::info, "KuCoin set leverage (cross): ETHUSDTM → 5x"));

    auto guard = state->lock();
    const auto& history = guard->find_tab(3)->status_history;
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[history.size() - 2].text,
              "KuCoin XBTUSDTM: レバレッジ設定失敗 — KuCoin API error: code=400001 msg=x");
    EXPECT_EQ(history.back().text, "KuCoin ETHUSDTM: レバレッジを 5x (cross) に設定しました");
    EXPECT_EQ(guard->find_tab(3)->status, history.back().text);
}

TEST_F(KucoinLeverageTest, AGoneTabOrAnUnreachableVenueIsLoggedAndWritesNoStatus) {
    tolvek::log::Capture capture;
    auto state = stream_test::make_state({stream_test::tab(1)});
    const auto before = *state->lock()->find_tab(1);

    std::vector<KucoinLeverageTarget> deleted = {{"XBTUSDTM", kKey, kSecret, kPassphrase}};
    venue.on("POST", kPath, [](const RecordedRequest& r) { return answer_for(r, {}); });
    run(tolvek::set_kucoin_leverage(state, 99, std::move(deleted)));
    EXPECT_TRUE(capture.contains("KuCoin leverage set: XBTUSDTM -> 5x cross (tab 99)"));
    EXPECT_EQ(state->lock()->find_tab(1)->status_history, before.status_history);

    tolvek::net::endpoints::ScopedOverride closed("KUCOIN_FUTURES_REST", "http://127.0.0.1:1");
    std::vector<KucoinLeverageTarget> unreachable = {{"XBTUSDTM", kKey, kSecret, kPassphrase}};
    run(tolvek::set_kucoin_leverage(state, 1, std::move(unreachable)));
    EXPECT_TRUE(capture.contains(Level::warn, "Failed to set KuCoin leverage for XBTUSDTM (tab 1): "));
    const auto& tab = *state->lock()->find_tab(1);
    EXPECT_TRUE(tab.status.starts_with("KuCoin XBTUSDTM: レバレッジ設定失敗 — ")) << tab.status;
    EXPECT_EQ(tab.book_a, before.book_a);
    // The secret never reaches the status or the log.
    EXPECT_EQ(tab.status.find(kSecret), std::string::npos);
    for (const auto& record : capture.records()) EXPECT_EQ(record.text.find(kSecret), std::string::npos);
}

}  // namespace
