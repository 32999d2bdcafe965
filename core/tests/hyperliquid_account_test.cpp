/*
 * Checks how account answers from the venue become a snapshot of balances and positions. The
 * fixture runs the whole path: a fetch sends its requests to a local fake venue, whose handler
 * picks an answer by the "type" in the body. The remaining tests call build_hyperliquid_snapshot
 * directly with four prepared replies, which lets each one fail or differ on its own. Both groups
 * share the sample states and the expected positions, whose time stamps hold only while a
 * TestClock is set to kNow.
 */
#include "hyperliquid/account.hpp"

#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "testkit/env.hpp"
#include "testkit/fake_venue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using tolvek::AccountSnapshot;
using tolvek::BalanceEntry;
using tolvek::HyperliquidInfoReply;
using tolvek::PositionEntry;

// Deliberately unequal to the "time" in the sample margin state, which ends in 000: a snapshot
// stamped with the venue's time instead of the local clock would fail.
constexpr std::int64_t kNow = 1'700'000'123'456;
constexpr std::uint64_t kStamp = static_cast<std::uint64_t>(kNow);

// A margin state as the venue sends it: positions of every kind the reading tells apart.
const char* kMarginState = R"({
  "marginSummary":{"accountValue":"1050","totalNtlPos":"1500","totalRawUsd":"1000","totalMarginUsed":"300"},
  "crossMarginSummary":{"accountValue":"1050","totalNtlPos":"1500","totalRawUsd":"1000","totalMarginUsed":"300"},
  "crossMaintenanceMarginUsed":"40","withdrawable":"700",
  "assetPositions":[
    {"type":"oneWay","position":{"coin":"ETH","szi":"-0.5","leverage":{"type":"cross","value":5},
      "entryPx":"3000.5","positionValue":"1500","unrealizedPnl":"-12.5","returnOnEquity":"-0.04",
      "liquidationPx":null,"marginUsed":"300","maxLeverage":50,
      "cumFunding":{"allTime":"9","sinceOpen":"2.5","sinceChange":"1"}}},
    {"type":"oneWay","position":{"coin":"DOGE","szi":"0","leverage":{"type":"cross","value":3}}},
    {"type":"oneWay","position":{"coin":"PEPE","szi":"1e-13"}},
    {"type":"oneWay","position":{"coin":"BTC","szi":"0.01","leverage":{"type":"isolated","value":"3","rawUsd":"-900"},
      "entryPx":97000,"unrealizedPnl":"4","liquidationPx":"80000","cumFunding":{"sinceOpen":"-0.25"}}},
    {"type":"oneWay","position":{"coin":"SOL","szi":"2","entryPx":"150"}}
  ],
  "time":1700000123000})";

// USDC (total 100.5, 20 on hold), a token, dust, and a token of exactly the dust limit.
const char* kSpotState = R"({"balances":[
    {"coin":"USDC","token":0,"hold":"20","total":"100.5","entryNtl":"0.0"},
    {"coin":"XYZ","token":3,"hold":"1","total":"3","entryNtl":"12"},
    {"coin":"DUST","token":4,"hold":"0","total":"0.0000000000001","entryNtl":"0"},
    {"coin":"TINY","token":5,"hold":"0","total":"0.000000000001","entryNtl":"0"}]})";

// Builds an expected entry with the time stamp filled in. Size is positive here, as the direction
// is carried by the side.
PositionEntry position(std::string symbol, std::string side, std::string mode, double size, double entry, double upnl,
                       double realized, double leverage, double liq) {
    return PositionEntry{
        std::move(symbol), std::move(side), std::move(mode), size, entry, upnl, realized, leverage, liq, kStamp};
}

// Derived from kMarginState in the venue's order. For ETH, szi -0.5 becomes a short of 0.5, the
// funding since open of 2.5 turns into -2.5 realized, and a null liquidation price reads as 0. SOL
// has no leverage object and falls back to crossed with 0. DOGE with size 0 and PEPE with 1e-13
// are dropped.
const std::vector<PositionEntry> kPositions = {
    position("ETH", "short", "crossed", 0.5, 3000.5, -12.5, -2.5, 5, 0),
    // A price sent as a JSON number reads as 0; the leverage value alone may be either.
    position("BTC", "long", "isolated", 0.01, 0, 4, 0.25, 3, 80000),
    position("SOL", "long", "crossed", 2, 150, 0, 0, 0, 0),
};

// Serves the two account states over HTTP. A test changes margin_ or spot_ under mutex_ before it
// fetches, because the handler reads them on the venue's thread.
class HyperliquidSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        venue_.on("POST", "/info", [this](const testkit::RecordedRequest& r) {
            // Both states share one path, so only the body tells them apart. A body without a type
            // yields "" and ends in the 422 answer.
            const std::string type = json::parse(r.body).value("type", "");
            std::lock_guard lock(mutex_);
            if (type == "clearinghouseState") return margin_;
            if (type == "spotClearinghouseState") return spot_;
            return testkit::Reply::json(R"({"error":"unknown type"})", 422);
        });
    }
    // GoogleTest calls this before the fixture is destroyed, so the client and the venue still
    // exist while transfers are shut down.
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    // Runs the asynchronous fetch to its end and hands back the plain result, so a test can change
    // the replies and fetch again in sequence.
    std::expected<AccountSnapshot, std::string> fetch(std::string address = "0xAbC") {
        return tolvek::net::run_local(tolvek::fetch_hyperliquid_positions(client_, std::move(address)));
    }

    // What the venue's handlers use comes first, so that it outlives the venue's thread.
    std::mutex mutex_;
    testkit::Reply margin_ = testkit::Reply::json(kMarginState);
    testkit::Reply spot_ = testkit::Reply::json(kSpotState);
    testkit::FakeVenue venue_;
    // Needs venue_ to be constructed already, as it takes the URL from it. Members are destroyed
    // in reverse, so the client goes first, then the override, then the venue.
    tolvek::net::endpoints::ScopedOverride api_{"HYPERLIQUID_API", venue_.http_url()};
    tolvek::net::HttpClient client_;
};

TEST_F(HyperliquidSnapshot, FourInfoRequestsGiveTheUsdcLineTokensAndPositions) {
    testkit::TestClock clock(kNow);
    auto snapshot = fetch();
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The USDC amount is 1050 + 100.5, and its last column is accountValue less totalRawUsd, 1050
    // - 1000. For XYZ the hold of 1 lowers 3 to 2, and the last column is the entry notional of 12
    // negated. DUST is left out, while TINY, exactly at the limit of 1e-12, is kept.
    const std::vector<BalanceEntry> balances = {
        {"USDC", 1150.5, 1150.5, 50},  // accountValue + spot total; the spot hold does not lower it
        {"XYZ_SPOT", 3, 2, -12},
        {"TINY_SPOT", 1e-12, 1e-12, 0},
    };
    EXPECT_EQ(snapshot->balances, balances);
    EXPECT_EQ(snapshot->positions, kPositions);
    EXPECT_TRUE(snapshot->symbol_leverages.empty());

    // Sorted because the order of arrival is not part of the contract. Each state is asked for
    // twice: the USDC line needs both, the tokens need the spot state and the positions the margin
    // state.
    std::vector<std::string> bodies;
    for (const auto& r : venue_.requests("/info")) bodies.push_back(r.body);
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"type":"clearinghouseState","user":"0xAbC"})",
                                                R"({"type":"clearinghouseState","user":"0xAbC"})",
                                                R"({"type":"spotClearinghouseState","user":"0xAbC"})",
                                                R"({"type":"spotClearinghouseState","user":"0xAbC"})"}));
}

TEST_F(HyperliquidSnapshot, VenueErrorsFailTheSnapshot) {
    struct Case {
        testkit::Reply margin;
        testkit::Reply spot;
        // Only the beginning is compared, so an error from the JSON parser can be recognised
        // without fixing its full wording.
        std::string error_start;
    };
    // The quoted answer is the parsed JSON written out again, which sorts its keys: assetPositions
    // comes before marginSummary although it was sent after it. The 502 page is not JSON and
    // surfaces as the parser's exception text.
    const std::vector<Case> cases = {
        {testkit::Reply::json(R"({"error":"x"})"), testkit::Reply::json(kSpotState),
         R"(Hyperliquid clearinghouseState: unexpected answer: {"error":"x"})"},
        {testkit::Reply::json(kMarginState), testkit::Reply::json(R"({"error":"x"})"),
         R"(Hyperliquid spotClearinghouseState: unexpected answer: {"error":"x"})"},
        {testkit::Reply::json(kMarginState), testkit::Reply::json("null"),
         "Hyperliquid spotClearinghouseState: unexpected answer: null"},
        // The first failure in reading order: the margin state's, before the spot state's.
        {testkit::Reply::json(R"({"marginSummary":{},"assetPositions":{}})"), testkit::Reply::json("[]"),
         R"(Hyperliquid clearinghouseState: unexpected answer: {"assetPositions":{},"marginSummary":{}})"},
        {testkit::Reply::text("<html>bad gateway</html>", 502), testkit::Reply::json(kSpotState), "[json.exception"},
    };
    for (const auto& c : cases) {
        {
            // The lock must be released before the fetch: the handler takes the same mutex on the
            // venue's thread, and holding it here would leave the fetch waiting for an answer that
            // cannot come.
            std::lock_guard lock(mutex_);
            margin_ = c.margin;
            spot_ = c.spot;
        }
        auto snapshot = fetch();
        ASSERT_FALSE(snapshot) << c.error_start;
        EXPECT_TRUE(snapshot.error().starts_with(c.error_start)) << snapshot.error();
    }
}

TEST_F(HyperliquidSnapshot, UnreachableVenueFailsWithTheTransportError) {
    // Laid over the fixture's own override after client_ was built, so the address has to be
    // looked up when the request is made. Nothing is expected to listen on that port.
    tolvek::net::endpoints::ScopedOverride closed{"HYPERLIQUID_API", "http://127.0.0.1:1"};
    auto snapshot = fetch();
    ASSERT_FALSE(snapshot);
    EXPECT_FALSE(snapshot.error().empty());
}

// The builder is the snapshot's whole logic; these cases give each of the four answers on its own.
HyperliquidInfoReply reply(const char* text) {
    // Becomes the success side of the reply. Malformed text throws here and fails the test,
    // instead of passing for a venue error.
    return json::parse(text);
}
HyperliquidInfoReply failed(std::string error) {
    return std::unexpected(std::move(error));
}

TEST(HyperliquidSnapshotRules, EachAnswerPlaysItsOwnPart) {
    testkit::TestClock clock(kNow);
    // The builder takes its replies in reading order: margin and spot state for the USDC line,
    // spot state for the tokens, margin state for the positions.
    const auto margin = reply(kMarginState);
    const auto spot = reply(kSpotState);

    // A failed positions read fails the whole snapshot, although the balances were read.
    auto result = tolvek::build_hyperliquid_snapshot(margin, spot, spot, failed("timeout"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "timeout");
    // Without the spot USDC total the USDC line would be short of it: the read fails instead.
    result = tolvek::build_hyperliquid_snapshot(margin, failed("reset"), spot, margin);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "reset");
    // Errors come in reading order: USDC read, spot read, positions read.
    result = tolvek::build_hyperliquid_snapshot(failed("one"), failed("two"), failed("three"), failed("four"));
    EXPECT_EQ(result.error(), "one");
    result = tolvek::build_hyperliquid_snapshot(margin, spot, failed("three"), failed("four"));
    EXPECT_EQ(result.error(), "three");
    // A positions state without its array is an unexpected answer too.
    result = tolvek::build_hyperliquid_snapshot(margin, spot, spot, reply(R"({"marginSummary":{}})"));
    EXPECT_EQ(result.error(), R"(Hyperliquid clearinghouseState: unexpected answer: {"marginSummary":{}})");

    // The USDC line comes from the USDC read's answers, the tokens from the spot read's, the
    // positions from the positions read's.
    const auto other_spot = reply(R"({"balances":[{"coin":"USDC","total":"7"},{"coin":"ABC","total":"1"}]})");
    // With these inputs the USDC line is 10 + 7 = 17 and its last column 10 - 4 = 6. Had the USDC
    // total come from the tokens' reply, 100.5 would show up, and ABC must not appear because it
    // is only in the USDC read's reply.
    const auto flat = reply(R"({"marginSummary":{"accountValue":"10","totalRawUsd":"4"},"assetPositions":[]})");
    result = tolvek::build_hyperliquid_snapshot(flat, other_spot, spot, margin);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->balances, (std::vector<BalanceEntry>{
                                    {"USDC", 17, 17, 6}, {"XYZ_SPOT", 3, 2, -12}, {"TINY_SPOT", 1e-12, 1e-12, 0}}));
    EXPECT_EQ(result->positions, kPositions);
}

TEST(HyperliquidSnapshotRules, UsdcLineNeedsMoreThanDust) {
    struct Case {
        const char* account_value;
        // Null means that the spot state lists no USDC at all, which counts as 0.
        const char* spot_usdc;
        std::vector<BalanceEntry> balances;
    };
    // The limit applies to the size of the sum, not its sign: -50 + 50 gives no line, while -60 +
    // 50 gives one of -10. The last column uses the fixed totalRawUsd of 100, so an account value
    // of 0 shows -100.
    const std::vector<Case> cases = {
        // A perpetual-only account has its USDC line (its orders need it for the margin check).
        {"500", nullptr, {{"USDC", 500, 500, 400}}},
        {"0", "25", {{"USDC", 25, 25, -100}}},
        {"0", nullptr, {}},
        {"0", "0.000000000001", {}},  // exactly the limit: the USDC test is strict
        {"-50", "50", {}},
        {"-60", "50", {{"USDC", -10, -10, -160}}},
    };
    for (const auto& c : cases) {
        // Doubled braces are fmt's escape for a literal brace; only the single pair is filled in.
        const auto margin =
            reply(fmt::format(R"({{"marginSummary":{{"accountValue":"{}","totalRawUsd":"100"}},"assetPositions":[]}})",
                              c.account_value)
                      .c_str());
        // The hold of 1 is there to show that it does not reduce the USDC line: a total of 25
        // stays 25 in both columns.
        const std::string spot_text =
            c.spot_usdc ? fmt::format(R"({{"balances":[{{"coin":"USDC","total":"{}","hold":"1"}}]}})", c.spot_usdc)
                        : std::string(R"({"balances":[]})");
        const auto spot = reply(spot_text.c_str());
        auto result = tolvek::build_hyperliquid_snapshot(margin, spot, spot, margin);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->balances, c.balances) << c.account_value << " " << (c.spot_usdc ? c.spot_usdc : "-");
        EXPECT_TRUE(result->positions.empty());
    }
}

TEST(HyperliquidSnapshotRules, UnexpectedAnswerShowsNoAddressAndAtMost300Characters) {
    const std::string address = "0x5e9ee1089755c3435139848e47e6635505d5a13a";
    const std::string other = "0xABCDEF0123456789abcdef0123456789ABCDEF01";
    // Addresses appear under "user" and twice inside the error text, once in mixed case. The
    // padding makes the answer longer than the limit, so masking and cutting both have work to do.
    const json answer = {
        {"user", address},
        {"error", fmt::format("no clearinghouse for {} ({}), hash 0x{}", address, other, std::string(64, 'a'))},
        {"pad", std::string(400, 'p')}};
    auto result = tolvek::build_hyperliquid_snapshot(answer, answer, answer, answer);
    ASSERT_FALSE(result);
    const std::string& error = result.error();
    // Searches for a piece of each address, so one that is only partly masked fails too. The
    // "user" field must be gone altogether, not just its value.
    EXPECT_EQ(error.find("5e9ee108"), std::string::npos) << error;
    EXPECT_EQ(error.find("ABCDEF0123"), std::string::npos) << error;
    EXPECT_EQ(error.find("\"user\""), std::string::npos) << error;
    const std::string prefix = "Hyperliquid clearinghouseState: unexpected answer: ";
    ASSERT_TRUE(error.starts_with(prefix)) << error;
    const std::string head = error.substr(prefix.size());
    // The limit counts the quoted answer without the prefix. Masking comes before the cut: each
    // 42-character address shrinks to 11, so cutting first would leave 62 characters fewer than
    // 300.
    EXPECT_EQ(head.size(), 300u);
    // A 64-digit hash is not an address and stays.
    const std::string start = R"({"error":"no clearinghouse for 0x<address> (0x<address>), hash 0x)";
    // The text up to the padding is 65 + 64 + 9 = 138 characters, so 162 of the 400 'p' remain and
    // the closing quote and brace are cut off.
    std::string expected = start + std::string(64, 'a') + R"(","pad":")";
    expected += std::string(300 - expected.size(), 'p');
    EXPECT_EQ(head, expected);
}

}  // namespace
