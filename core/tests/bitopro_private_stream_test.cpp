#include "bitopro/private_stream.hpp"

#include "base/helpers.hpp"
#include "bitopro_test_support.hpp"
#include "state/account_state.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

using bitopro_test::BitoproVenueTest;
using bitopro_test::kKey;
using bitopro_test::kNow;
using bitopro_test::kSecret;
using testkit::Reply;
using tolvek::AccountWsFlags;
using tolvek::BalanceEntry;
using tolvek::EngineState;
using tolvek::FetchError;
using tolvek::net::HttpHeaders;

constexpr const char* kAccount = "acc-1";
constexpr const char* kEmail = "trader@example.com";
// Base64 of {"identity":"trader@example.com","nonce":1700000000000} and its HMAC-SHA384 under
// "test-secret" (openssl).
constexpr const char* kStreamPayload = "eyJpZGVudGl0eSI6InRyYWRlckBleGFtcGxlLmNvbSIsIm5vbmNlIjoxNzAwMDAwMDAwMDAwfQ==";
constexpr const char* kStreamSignature =
    "b575a591f5de91523a6081e9075f7e24fed5eac317ac7bdd26103f27b45a4c7930b31d4e391f321b65986cd57232c7b7";

TEST(BitoproBalanceStreamUpgrade, ThreeSignedHeadersOverTheEmailAndNonce) {
    EXPECT_EQ(tolvek::bitopro_balance_stream_url("wss://stream.example:443"),
              "wss://stream.example:443/ws/v1/pub/auth/account-balance");

    auto headers = tolvek::build_bitopro_balance_stream_headers(kKey, kSecret, kEmail, 1'700'000'000'000);
    ASSERT_TRUE(headers) << headers.error();
    const std::vector<HttpHeaders::Item> expected = {
        {"X-BITOPRO-APIKEY", kKey},
        {"X-BITOPRO-PAYLOAD", kStreamPayload},
        {"X-BITOPRO-SIGNATURE", kStreamSignature},
    };
    EXPECT_EQ(headers->items(), expected);
    EXPECT_EQ(tolvek::base64_decode(kStreamPayload), R"({"identity":"trader@example.com","nonce":1700000000000})");

    // The clocked form takes a fresh nonce from the clock.
    testkit::TestClock clock(kNow);
    EXPECT_EQ(tolvek::bitopro_balance_stream_headers(kKey, kSecret, kEmail).value().items(), expected);
    clock.advance(1);
    const auto later = tolvek::bitopro_balance_stream_headers(kKey, kSecret, kEmail).value();
    EXPECT_EQ(tolvek::base64_decode(std::string(*later.get("X-BITOPRO-PAYLOAD"))),
              R"({"identity":"trader@example.com","nonce":1700000000001})");
}

TEST(BitoproBalanceStreamUpgrade, EachWayItCannotBeBuiltHasItsText) {
    testkit::TestClock clock(kNow);
    auto no_email = tolvek::bitopro_balance_stream_headers(kKey, kSecret, "");
    ASSERT_FALSE(no_email);
    EXPECT_EQ(no_email.error(), "BitoPro private WS requires email in credentials");
    EXPECT_EQ(tolvek::build_bitopro_balance_stream_headers(kKey, kSecret, "", 1).error(),
              "BitoPro private WS requires email in credentials");

    auto bad_key = tolvek::bitopro_balance_stream_headers("key\r\nHost: elsewhere", kSecret, kEmail);
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error(),
              "BitoPro private WS request build error: BitoPro API key cannot be sent as a header value");

    // The email is checked before the clock: without one, the clock is never the reason.
    clock.set(-1);
    EXPECT_EQ(tolvek::bitopro_balance_stream_headers(kKey, kSecret, "").error(),
              "BitoPro private WS requires email in credentials");
    auto early = tolvek::bitopro_balance_stream_headers(kKey, kSecret, kEmail);
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().starts_with("system clock reads -1 ms")) << early.error();
}

TEST(BitoproPrivateTexts, AreTheLinesTheStreamEndsWith) {
    EXPECT_EQ(tolvek::bitopro_fallback_line(tolvek::kBitoproPrivateServerClosed),
              "BitoPro private WS failed: BitoPro private WS: server closed. Falling back to REST polling.");
    EXPECT_EQ(tolvek::bitopro_private_connect_error("timed out"), "BitoPro private WS connect error: timed out");
    EXPECT_EQ(tolvek::bitopro_private_read_error("eof"), "BitoPro private WS read error: eof");
    EXPECT_EQ(tolvek::bitopro_private_connected_line(kAccount), "BitoPro private WS: connected (account=acc-1)");
    EXPECT_EQ(std::string(tolvek::kBitoproPrivateConnectionClosed), "BitoPro private WS: connection closed");
}

std::string push(std::string_view data) {
    return fmt::format(R"({{"event":"ACCOUNT_BALANCE","timestamp":1700000000123,"datetime":"x","data":{}}})", data);
}

std::string coin(std::string_view amount, std::string_view available) {
    return fmt::format(R"({{"currency":"x","amount":"{}","available":"{}","stake":"0","tradable":true}})", amount,
                       available);
}

struct MergeCase {
    std::string name;
    std::string frame;
    bool accepted;
    std::vector<BalanceEntry> balances;  // after the push
};

// Before every push: TWD 100, USDT 5 with a profit figure, BTC 1, and a fetch error.
std::vector<BalanceEntry> starting_balances() {
    return {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}, {"BTC", 1, 1, 0}};
}

class BitoproBalancePush : public testing::TestWithParam<MergeCase> {};

TEST_P(BitoproBalancePush, MergesByTheStreamRules) {
    const auto& c = GetParam();
    auto state = std::make_shared<tolvek::Shared<EngineState>>();
    {
        auto g = state->lock();
        g->balances[kAccount] = starting_balances();
        tolvek::record_fetch_error(*g, kAccount, 5, "earlier failure");
    }
    tolvek::BitoproBalanceHandler handler;
    EXPECT_EQ(handler.handle_text(c.frame, kAccount, *state), c.accepted);

    auto g = state->lock();
    EXPECT_EQ(g->balances[kAccount], c.balances);
    EXPECT_EQ(g->from_ws[kAccount], (AccountWsFlags{c.accepted, false}));
    EXPECT_EQ(g->fetch_errors.contains(kAccount), !c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Pushes, BitoproBalancePush,
    testing::Values(MergeCase{"ZeroUsdtRemovesItZeroTwdStays",
                              push(fmt::format(R"({{"twd":{},"usdt":{}}})", coin("0", "0"), coin("0", "0"))),
                              true,
                              {{"TWD", 0, 0, 0}, {"BTC", 1, 1, 0}}},
                    MergeCase{"UpdateInPlaceKeepsTheProfitFigure",
                              push(fmt::format(R"({{"usdt":{}}})", coin("7.5", "2"))),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 7.5, 2, 1.5}, {"BTC", 1, 1, 0}}},
                    MergeCase{"NewCurrencyAppended",
                              push(fmt::format(R"({{"eth":{}}})", coin("0.2", "0.1"))),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}, {"BTC", 1, 1, 0}, {"ETH", 0.2, 0.1, 0}}},
                    MergeCase{"DustNeverAppended", push(fmt::format(R"({{"eth":{}}})", coin("0.00000001", "0"))), true,
                              starting_balances()},
                    MergeCase{"ExactlyDustRemoves",
                              push(fmt::format(R"({{"btc":{}}})", coin("0.00000001", "0"))),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}}},
                    MergeCase{"AmountAsANumberCountsZero",
                              push(R"({"btc":{"amount":1,"available":"1"}})"),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}}},
                    MergeCase{"TwdAppendedAtZeroWhenAbsent",
                              push(R"({"twd":{"amount":"0"}})"),
                              true,
                              {{"TWD", 0, 0, 0}, {"USDT", 5, 5, 1.5}, {"BTC", 1, 1, 0}}},
                    MergeCase{"CurrencyValueNotAnObjectCountsZero",
                              push(R"({"btc":"1"})"),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}}},
                    // Byte order: "USDT" comes before "usdt", so the lower-case member is applied last.
                    MergeCase{"MembersAppliedInByteOrderOfTheirNames",
                              push(fmt::format(R"({{"usdt":{},"USDT":{}}})", coin("3", "3"), coin("0", "0"))),
                              true,
                              {{"TWD", 100, 90, 0}, {"BTC", 1, 1, 0}, {"USDT", 3, 3, 0}}},
                    MergeCase{"ANameGivenTwiceKeepsItsLastValue",
                              push(fmt::format(R"({{"eth":{},"eth":{}}})", coin("1", "1"), coin("2", "2"))),
                              true,
                              {{"TWD", 100, 90, 0}, {"USDT", 5, 5, 1.5}, {"BTC", 1, 1, 0}, {"ETH", 2, 2, 0}}},
                    MergeCase{"EmptyDataOnlyMarksAndClears", push("{}"), true, starting_balances()},
                    MergeCase{"DataAnArrayIgnored", push(R"([{"usdt":{"amount":"0"}}])"), false, starting_balances()},
                    MergeCase{"DataATextIgnored", push(R"("x")"), false, starting_balances()},
                    MergeCase{"DataMissingIgnored", R"({"event":"ACCOUNT_BALANCE"})", false, starting_balances()},
                    MergeCase{"OtherEventIgnored", R"({"event":"ORDER","data":{"usdt":{"amount":"0"}}})", false,
                              starting_balances()},
                    MergeCase{"EventLastStillCounts",
                              R"({"data":{"usdt":{"amount":"0"}},"event":"ACCOUNT_BALANCE"})",
                              true,
                              {{"TWD", 100, 90, 0}, {"BTC", 1, 1, 0}}},
                    MergeCase{"TruncatedIgnored", R"({"event":"ACCOUNT_BALANCE","data":{"usdt":{"amount":"0"})", false,
                              starting_balances()},
                    MergeCase{"NotJsonIgnored", "ACCOUNT_BALANCE", false, starting_balances()}),
    [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(BitoproBalanceHandler, AFirstPushCreatesTheAccountsListAndFlags) {
    auto state = std::make_shared<tolvek::Shared<EngineState>>();
    tolvek::BitoproBalanceHandler handler;
    EXPECT_TRUE(handler.handle_text(push(fmt::format(R"({{"twd":{},"sol":{}}})", coin("10", "4"), coin("0", "0"))),
                                    "acc-2", *state));
    auto g = state->lock();
    EXPECT_EQ(g->balances["acc-2"], (std::vector<BalanceEntry>{{"TWD", 10, 4, 0}}));
    EXPECT_TRUE(g->from_ws["acc-2"].bal_from_ws);
    EXPECT_FALSE(g->balances.contains(kAccount));
}

TEST(BitoproBalancePoll, AResultReplacesTheListAnErrorIsRecordedBesideIt) {
    EngineState state;
    state.balances[kAccount] = starting_balances();
    state.from_ws[kAccount].bal_from_ws = true;

    tolvek::apply_bitopro_balance_poll(state, kAccount, std::unexpected(std::string("BitoPro API error: x")), 42);
    EXPECT_EQ(state.balances[kAccount], starting_balances());
    EXPECT_EQ(state.fetch_errors[kAccount], (FetchError{42, "BitoPro API error: x"}));

    const std::vector<BalanceEntry> fresh = {{"TWD", 1, 1, 0}};
    tolvek::apply_bitopro_balance_poll(state, kAccount, fresh, 43);
    EXPECT_EQ(state.balances[kAccount], fresh);
    EXPECT_FALSE(state.fetch_errors.contains(kAccount));
    EXPECT_TRUE(state.from_ws[kAccount].bal_from_ws);  // the poll never touches the flag

    tolvek::apply_bitopro_balance_poll(state, kAccount, std::vector<BalanceEntry>{}, 44);
    EXPECT_TRUE(state.balances[kAccount].empty());
}

using BitoproBalancePollTest = BitoproVenueTest;

TEST_F(BitoproBalancePollTest, OnePollReadsTheRestBalancesIntoTheEngine) {
    auto state = std::make_shared<tolvek::Shared<EngineState>>();
    state->lock()->balances[kAccount] = starting_balances();

    venue.on("GET", "/v3/accounts/balance", Reply::json(R"({"error":"Too many requests"})", 429));
    auto failed = run(tolvek::poll_bitopro_balances_once(client, kAccount, kKey, kSecret, state));
    ASSERT_FALSE(failed);
    {
        auto g = state->lock();
        EXPECT_EQ(g->balances[kAccount], starting_balances());
        EXPECT_EQ(g->fetch_errors[kAccount],
                  (FetchError{static_cast<std::uint64_t>(kNow), "BitoPro API error: Too many requests"}));
    }

    venue.on("GET", "/v3/accounts/balance",
             Reply::json(R"({"data":[{"currency":"twd","amount":"5","available":"5"}]})"));
    clock.advance(10'000);
    auto ok = run(tolvek::poll_bitopro_balances_once(client, kAccount, kKey, kSecret, state));
    ASSERT_TRUE(ok) << ok.error();
    auto g = state->lock();
    EXPECT_EQ(g->balances[kAccount], (std::vector<BalanceEntry>{{"TWD", 5, 5, 0}}));
    EXPECT_FALSE(g->fetch_errors.contains(kAccount));
    EXPECT_EQ(venue.requests("/v3/accounts/balance").size(), 2u);
}

}  // namespace
