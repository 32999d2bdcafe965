#include "base/log.hpp"
#include "hyperliquid/margin.hpp"
#include "hyperliquid/nonce.hpp"
#include "hyperliquid_test_verifier.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

const char* kMeta = R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"ETH","szDecimals":4},{"name":"ETH"}]})";
constexpr const char* kKeyDigits = "0123456789012345678901234567890123456789012345678901234567890123";

TEST(HyperliquidMarginPure, MillionthsRoundHalfAwayFromZeroAndHoldAtTheEnds) {
    struct Row {
        double amount;
        std::int64_t ntli;
    };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::vector<Row> rows = {
        {12.5, 12'500'000},
        {0.25, 250'000},
        {12.3456789, 12'345'679},
        {0.1234565, 123'457},  // x 1e6 is 123456.5 exactly: away from zero, not to even
        {-0.1234565, -123'457},
        {0.0000004, 0},
        {0.0, 0},
        {std::nan(""), 0},
        {1e300, kMax},
        {std::numeric_limits<double>::infinity(), kMax},
        {-1e300, kMin},
        {-std::numeric_limits<double>::infinity(), kMin},
    };
    for (const auto& row : rows) EXPECT_EQ(tolvek::hyperliquid_ntli(row.amount), row.ntli) << row.amount;
}

TEST(HyperliquidMarginPure, AssetIdIsThePositionOfTheFirstExactName) {
    const json meta = json::parse(kMeta);
    using Asset = std::expected<std::uint64_t, std::string>;
    EXPECT_EQ(tolvek::hyperliquid_meta_asset(meta, "BTC"), Asset(0));
    EXPECT_EQ(tolvek::hyperliquid_meta_asset(meta, "ETH"), Asset(1));
    auto lower = tolvek::hyperliquid_meta_asset(meta, "eth");
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error(), "Hyperliquid: eth not found in universe");
    for (const char* bad : {R"({})", R"({"universe":{"BTC":0}})", R"([{"name":"BTC"}])"}) {
        auto result = tolvek::hyperliquid_meta_asset(json::parse(bad), "BTC");
        ASSERT_FALSE(result) << bad;
        // No head of the reply is appended.
        EXPECT_EQ(result.error(), "Hyperliquid: no universe in meta");
    }
}

class HyperliquidMargin : public ::testing::Test {
protected:
    void SetUp() override {
        tolvek::reset_hyperliquid_nonce();
        venue_.on("POST", "/info", testkit::Reply::json(kMeta));
        venue_.on("POST", "/exchange", [this](const testkit::RecordedRequest& r) {
            std::lock_guard lock(mutex_);
            signers_.push_back(hl_test::recover_signer(json::parse(r.body)).value_or("none"));
            return exchange_reply_;
        });
    }
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    void answer(testkit::Reply reply) {
        std::lock_guard lock(mutex_);
        exchange_reply_ = std::move(reply);
    }
    std::vector<std::string> signers() {
        std::lock_guard lock(mutex_);
        return signers_;
    }

    using Result = std::expected<json, std::string>;
    Result leverage(std::string coin, std::string key = hl_test::kKey, bool is_cross = true) {
        return tolvek::net::run_local(tolvek::update_hyperliquid_leverage(client_, coin, key, is_cross, 5));
    }
    Result margin(std::string coin, double amount, bool is_buy, std::string key = hl_test::kKey) {
        return tolvek::net::run_local(tolvek::update_hyperliquid_isolated_margin(client_, coin, key, amount, is_buy));
    }

    // What the venue's handlers use comes first, so that it outlives the venue's thread.
    std::mutex mutex_;
    testkit::Reply exchange_reply_ = testkit::Reply::json(R"({"status":"ok","response":{"type":"default"}})");
    std::vector<std::string> signers_;
    testkit::FakeVenue venue_;
    tolvek::net::endpoints::ScopedOverride api_{"HYPERLIQUID_API", venue_.http_url()};
    tolvek::net::HttpClient client_;
};

TEST_F(HyperliquidMargin, LeverageActionIsSignedAndSentAfterOneMetaRequest) {
    tolvek::log::Capture capture;
    testkit::TestClock clock(1'700'000'000'000);
    auto result = leverage("ETH", hl_test::kKey, false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, json::parse(R"({"status":"ok","response":{"type":"default"}})"));

    const auto info = venue_.requests("/info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].body, R"({"type":"meta"})");
    const auto sent = venue_.requests("/exchange");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.get("Content-Type"), std::optional<std::string_view>("application/json"));
    EXPECT_TRUE(sent[0].body.starts_with(
        R"({"action":{"asset":1,"isCross":false,"leverage":5,"type":"updateLeverage"},"nonce":1700000000000,"signature":{"r":"0x)"))
        << sent[0].body;
    EXPECT_TRUE(sent[0].body.ends_with(R"(},"vaultAddress":null})")) << sent[0].body;
    EXPECT_EQ(signers(), std::vector<std::string>{hl_test::kKeyAddress});

    const auto records = capture.records();
    std::vector<std::string> lines;
    for (const auto& r : records) {
        if (r.target == "tolvek_core::hyperliquid" && r.level == tolvek::log::Level::info) lines.push_back(r.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Hyperliquid: updateLeverage ETH isCross=false leverage=5x",
                         R"(Hyperliquid: updateLeverage OK: {"response":{"type":"default"},"status":"ok"})"}));
    EXPECT_FALSE(capture.contains(kKeyDigits));
}

TEST_F(HyperliquidMargin, IsolatedMarginActionCarriesMillionthsAndTheSide) {
    struct Row {
        const char* coin;
        double amount;
        bool is_buy;
        const char* action;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"BTC", 12.5, true, R"({"asset":0,"isBuy":true,"ntli":12500000,"type":"updateIsolatedMargin"})",
         "Hyperliquid: updateIsolatedMargin BTC isBuy=true ntli=12500000 ($12.50)"},
        {"ETH", 0.1234565, false, R"({"asset":1,"isBuy":false,"ntli":123457,"type":"updateIsolatedMargin"})",
         "Hyperliquid: updateIsolatedMargin ETH isBuy=false ntli=123457 ($0.12)"},
        {"BTC", 12.3456789, false, R"({"asset":0,"isBuy":false,"ntli":12345679,"type":"updateIsolatedMargin"})",
         "Hyperliquid: updateIsolatedMargin BTC isBuy=false ntli=12345679 ($12.35)"},
    };
    for (const auto& row : rows) {
        tolvek::log::Capture capture;
        venue_.clear_requests();
        auto result = margin(row.coin, row.amount, row.is_buy);
        ASSERT_TRUE(result) << result.error();
        const auto sent = venue_.requests("/exchange");
        ASSERT_EQ(sent.size(), 1u);
        const json body = json::parse(sent[0].body);
        EXPECT_EQ(body["action"].dump(), row.action);
        EXPECT_TRUE(body["vaultAddress"].is_null());
        EXPECT_EQ(hl_test::recover_signer(body), std::optional<std::string>(hl_test::kKeyAddress));
        EXPECT_TRUE(capture.contains(tolvek::log::Level::info, row.line)) << row.line;
        EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "Hyperliquid: updateIsolatedMargin OK: {"));
    }
}

TEST_F(HyperliquidMargin, FailuresOfBothActions) {
    struct Row {
        std::optional<testkit::Reply> meta;      // none: kMeta
        std::optional<testkit::Reply> exchange;  // none: the accepting answer
        std::string coin;
        std::string key;
        std::size_t posts;
        std::string leverage_error;  // a prefix when it ends in "..."
        std::string margin_error;
    };
    const std::vector<Row> rows = {
        {testkit::Reply::json(R"({"universe":{}})"), std::nullopt, "BTC", hl_test::kKey, 0,
         "Hyperliquid: no universe in meta", "Hyperliquid: no universe in meta"},
        {std::nullopt, std::nullopt, "DOGE", hl_test::kKey, 0, "Hyperliquid: DOGE not found in universe",
         "Hyperliquid: DOGE not found in universe"},
        {testkit::Reply::text("Bad Gateway", 502), std::nullopt, "BTC", hl_test::kKey, 0,
         "[json.exception.parse_error...", "[json.exception.parse_error..."},
        {std::nullopt, std::nullopt, "BTC", "", 0, "Invalid signing key: ...", "Invalid signing key: ..."},
        {std::nullopt, std::nullopt, "BTC", "0xzz", 0, "Invalid private key hex: ...", "Invalid private key hex: ..."},
        {std::nullopt, testkit::Reply::json(R"({"status":"err","response":"x"})"), "BTC", hl_test::kKey, 1,
         "Hyperliquid updateLeverage failed: x", "Hyperliquid updateIsolatedMargin failed: x"},
        {std::nullopt, testkit::Reply::json(R"({"status":"err","response":"x"})", 400), "BTC", hl_test::kKey, 1,
         "Hyperliquid updateLeverage failed: x", "Hyperliquid updateIsolatedMargin failed: x"},
        {std::nullopt, testkit::Reply::json(R"({"status":"err","response":{"code":1}})"), "BTC", hl_test::kKey, 1,
         "Hyperliquid updateLeverage failed: unknown error", "Hyperliquid updateIsolatedMargin failed: unknown error"},
        {std::nullopt, testkit::Reply::json(R"({"status":"err"})"), "BTC", hl_test::kKey, 1,
         "Hyperliquid updateLeverage failed: unknown error", "Hyperliquid updateIsolatedMargin failed: unknown error"},
        {std::nullopt, testkit::Reply::text("Internal Server Error", 500), "BTC", hl_test::kKey, 1,
         "[json.exception.parse_error...", "[json.exception.parse_error..."},
    };
    auto matches = [](const std::string& error, const std::string& expected) {
        if (expected.ends_with("...")) return error.starts_with(expected.substr(0, expected.size() - 3));
        return error == expected;
    };
    for (const auto& row : rows) {
        venue_.on("POST", "/info", row.meta.value_or(testkit::Reply::json(kMeta)));
        answer(row.exchange.value_or(testkit::Reply::json(R"({"status":"ok"})")));
        for (bool is_leverage : {true, false}) {
            tolvek::log::Capture capture;
            venue_.clear_requests();
            auto result = is_leverage ? leverage(row.coin, row.key) : margin(row.coin, 1.0, true, row.key);
            const std::string& expected = is_leverage ? row.leverage_error : row.margin_error;
            ASSERT_FALSE(result) << expected;
            EXPECT_TRUE(matches(result.error(), expected)) << result.error() << " vs " << expected;
            EXPECT_EQ(venue_.requests("/info").size(), 1u) << expected;
            EXPECT_EQ(venue_.requests("/exchange").size(), row.posts) << expected;
            // The connector logs nothing for a failure; the "about to send" line only when it sends.
            EXPECT_EQ(capture.count("OK:"), 0u);
            EXPECT_EQ(
                capture.count(is_leverage ? "Hyperliquid: updateLeverage " : "Hyperliquid: updateIsolatedMargin "),
                row.posts);
            EXPECT_FALSE(capture.contains(tolvek::log::Level::warn, ""));
        }
    }
}

TEST_F(HyperliquidMargin, AnswersWithoutAnErrStatusAreAccepted) {
    for (const char* body : {R"("done")", R"({"status":"ok","response":"err"})", R"({"status":{"err":1}})", "[]"}) {
        answer(testkit::Reply::json(body, 500));
        auto result = leverage("BTC");
        ASSERT_TRUE(result) << body << ": " << result.error();
        EXPECT_EQ(*result, json::parse(body));
    }
}

TEST_F(HyperliquidMargin, ActionsSignedInOneMillisecondGetSuccessiveNonces) {
    testkit::TestClock clock(1'700'000'000'000);
    ASSERT_TRUE(leverage("BTC"));
    ASSERT_TRUE(margin("BTC", 3.0, false));
    ASSERT_TRUE(leverage("ETH"));
    const auto sent = venue_.requests("/exchange");
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::uint64_t> nonces;
    for (const auto& r : sent) nonces.push_back(json::parse(r.body)["nonce"].get<std::uint64_t>());
    EXPECT_EQ(nonces, (std::vector<std::uint64_t>{1'700'000'000'000, 1'700'000'000'001, 1'700'000'000'002}));
    // Each signature covers its own nonce.
    EXPECT_EQ(signers(), (std::vector<std::string>(3, hl_test::kKeyAddress)));
}

}  // namespace
