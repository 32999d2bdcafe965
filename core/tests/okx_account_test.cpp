#include "okx/account.hpp"

#include "okx_test_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using nlohmann::json;
using okx_test::kKey;
using okx_test::kNow;
using okx_test::kPassphrase;
using okx_test::kSecret;
using okx_test::OkxVenueTest;
using testkit::Reply;
using tolvek::BalanceEntry;
using tolvek::OkxPositionRow;
using tolvek::PositionEntry;

constexpr auto kNowMs = static_cast<std::uint64_t>(kNow);

std::string instrument_answer(const char* ct_val, const char* lot_sz = "1") {
    return fmt::format(R"({{"code":"0","msg":"","data":[{{"instId":"BTC-USDT-SWAP","ctVal":"{}","lotSz":"{}"}}]}})",
                       ct_val, lot_sz);
}

TEST(OkxContractInfo, FirstRowOrTheNamedErrors) {
    struct Case {
        std::string body;
        std::expected<tolvek::OkxContractInfo, std::string> expected;
    };
    const std::vector<Case> cases = {
        {instrument_answer("0.01", "0.1"), tolvek::OkxContractInfo{0.01, 0.1}},
        {R"({"code":"0","data":[{"ctVal":"10"},{"ctVal":"99"}]})", tolvek::OkxContractInfo{10, 0}},
        {R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})",
         std::unexpected("OKX instruments error: Instrument ID does not exist")},
        {R"({"msg":"no code"})", std::unexpected("OKX instruments error: no code")},
        {R"({"code":"0","data":[]})", std::unexpected("OKX instruments: no data for BTC-USDT-SWAP")},
        {R"({"code":"0","data":{}})", std::unexpected("OKX instruments: no data for BTC-USDT-SWAP")},
        {instrument_answer("0"), std::unexpected("OKX instruments: invalid ctVal for BTC-USDT-SWAP")},
        {instrument_answer("-1"), std::unexpected("OKX instruments: invalid ctVal for BTC-USDT-SWAP")},
        {instrument_answer("abc"), std::unexpected("OKX instruments: invalid ctVal for BTC-USDT-SWAP")},
        {instrument_answer("inf"), std::unexpected("OKX instruments: invalid ctVal for BTC-USDT-SWAP")},
        {R"({"code":"0","data":[{"ctVal":0.01}]})",
         std::unexpected("OKX instruments: invalid ctVal for BTC-USDT-SWAP")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolvek::parse_okx_contract_info(json::parse(c.body), "BTC-USDT-SWAP"), c.expected) << c.body;
}

TEST(OkxPositionRowRead, SideMarginModeSizeAndClosedRows) {
    struct Case {
        const char* row;
        const char* side;
        const char* margin_mode;
        double size;
        bool net;
        bool closed;
    };
    const std::vector<Case> cases = {
        {R"({"instId":"X","posSide":"net","pos":"-3","mgnMode":"cross"})", "short", "crossed", 3, true, false},
        {R"({"instId":"X","posSide":"net","pos":"2","mgnMode":"isolated"})", "long", "isolated", 2, true, false},
        {R"({"instId":"X","posSide":"short","pos":"2"})", "short", "crossed", 2, false, false},
        {R"({"instId":"X","posSide":"long","pos":"-1"})", "long", "crossed", 1, false, false},
        {R"({"instId":"X","pos":"-0.5","mgnMode":"other"})", "short", "crossed", 0.5, true, false},
        {R"({"instId":"X","posSide":"net","pos":"0"})", "long", "crossed", 0, true, true},
        {R"({"instId":"X","posSide":"short","pos":"0.0000000000001"})", "short", "crossed", 1e-13, false, true},
        {R"({"instId":"X","posSide":7,"pos":7})", "long", "crossed", 0, true, true},
    };
    for (const auto& c : cases) {
        const OkxPositionRow row = tolvek::read_okx_position_row(json::parse(c.row));
        EXPECT_EQ(row.entry.side, c.side) << c.row;
        EXPECT_EQ(row.entry.margin_mode, c.margin_mode) << c.row;
        EXPECT_DOUBLE_EQ(row.entry.size, c.size) << c.row;
        EXPECT_EQ(row.net, c.net) << c.row;
        EXPECT_EQ(row.closed, c.closed) << c.row;
    }
    const OkxPositionRow full = tolvek::read_okx_position_row(json::parse(
        R"({"instId":"ETH-USDT-SWAP","posSide":"long","pos":"4","avgPx":"2000.5","upl":"-1.5","realizedPnl":"0.25",
            "lever":"5","liqPx":"","mgnMode":"cross","uTime":"1"})"));
    EXPECT_EQ(full.entry, (PositionEntry{"ETH-USDT-SWAP", "long", "crossed", 4, 2000.5, -1.5, 0.25, 5, 0, 0}));
}

PositionEntry entry(std::string symbol, std::string side, double size, std::uint64_t ms = 1) {
    return PositionEntry{std::move(symbol), std::move(side), "crossed", size, 0, 0, 0, 0, 0, ms};
}

OkxPositionRow row(std::string symbol, std::string side, double size, bool net, bool closed = false) {
    OkxPositionRow r;
    r.entry = entry(std::move(symbol), std::move(side), size, 0);
    r.net = net;
    r.closed = closed;
    return r;
}

TEST(OkxPositionMerge, NetRowsStandForTheWholeSymbolAndSidedRowsForTheirSide) {
    struct Case {
        const char* name;
        std::vector<PositionEntry> before;
        OkxPositionRow row;
        std::vector<PositionEntry> after;
    };
    const std::uint64_t t = 9;
    const std::vector<Case> cases = {
        {"net close removes a net short", {entry("BTC", "short", 0.03)}, row("BTC", "long", 0, true, true), {}},
        {"net flip leaves one long entry",
         {entry("ETH", "long", 1), entry("BTC", "short", 0.03)},
         row("BTC", "long", 0.02, true),
         {entry("ETH", "long", 1), entry("BTC", "long", 0.02, t)}},
        {"net row replaces both entries of its symbol in the first one's place",
         {entry("BTC", "long", 1), entry("ETH", "long", 1), entry("BTC", "short", 2)},
         row("BTC", "short", 3, true),
         {entry("BTC", "short", 3, t), entry("ETH", "long", 1)}},
        {"net row of a new symbol is appended",
         {entry("ETH", "long", 1)},
         row("BTC", "short", 3, true),
         {entry("ETH", "long", 1), entry("BTC", "short", 3, t)}},
        {"sided close removes only that side",
         {entry("BTC", "long", 1), entry("BTC", "short", 2)},
         row("BTC", "long", 0, false, true),
         {entry("BTC", "short", 2)}},
        {"sided row replaces its side and keeps the other",
         {entry("BTC", "long", 1), entry("BTC", "short", 2)},
         row("BTC", "short", 5, false),
         {entry("BTC", "long", 1), entry("BTC", "short", 5, t)}},
        {"sided row of a new side is appended",
         {entry("BTC", "long", 1)},
         row("BTC", "short", 5, false),
         {entry("BTC", "long", 1), entry("BTC", "short", 5, t)}},
        {"closing what is not there changes nothing",
         {entry("ETH", "long", 1)},
         row("BTC", "long", 0, true, true),
         {entry("ETH", "long", 1)}},
    };
    for (const auto& c : cases) {
        auto list = c.before;
        tolvek::merge_okx_position(list, c.row, t);
        EXPECT_EQ(list, c.after) << c.name;
    }
}

TEST(OkxBalances, FirstElementsDetailsWithoutDust) {
    const json answer = json::parse(R"({"code":"0","data":[{"details":[
        {"ccy":"USDT","eq":"100.5","availBal":"90","upl":"-1.5"},
        {"ccy":"BTC","eq":"0","availBal":"1"},
        {"ccy":"ETH","eq":"0.0000000000001"},
        {"eq":"-2","availBal":"x"},
        {"ccy":"SOL","eq":3}
    ]},{"details":[{"ccy":"XRP","eq":"9"}]}]})");
    const std::vector<BalanceEntry> expected = {{"USDT", 100.5, 90, -1.5}, {"", -2, 0, 0}};
    EXPECT_EQ(tolvek::parse_okx_balances(answer), expected);
    EXPECT_TRUE(tolvek::parse_okx_balances(json::parse(R"({"code":"0","data":[]})")).empty());
    EXPECT_TRUE(tolvek::parse_okx_balances(json::parse(R"({"code":"0","data":[{"details":{}}]})")).empty());
    EXPECT_TRUE(tolvek::parse_okx_balances(json::parse(R"({"code":"0","data":{}})")).empty());
}

TEST(OkxCtValCache, KeepsOnlyUsableValuesAndStaysBounded) {
    tolvek::okx_ct_val_cache::clear();
    tolvek::okx_ct_val_cache::store("A", 0.01);
    tolvek::okx_ct_val_cache::store("B", 0);
    tolvek::okx_ct_val_cache::store("C", -1);
    tolvek::okx_ct_val_cache::store("A", 0.1);
    EXPECT_EQ(tolvek::okx_ct_val_cache::lookup("A"), 0.1);
    EXPECT_FALSE(tolvek::okx_ct_val_cache::lookup("B"));
    EXPECT_FALSE(tolvek::okx_ct_val_cache::lookup("C"));
    for (std::size_t i = 0; tolvek::okx_ct_val_cache::size() < tolvek::kOkxCtValCacheLimit; ++i)
        tolvek::okx_ct_val_cache::store(fmt::format("I{}", i), 1);
    tolvek::okx_ct_val_cache::store("NEW", 1);
    EXPECT_FALSE(tolvek::okx_ct_val_cache::lookup("NEW"));
    EXPECT_EQ(tolvek::okx_ct_val_cache::size(), tolvek::kOkxCtValCacheLimit);
    tolvek::okx_ct_val_cache::store("A", 0.5);  // a known instrument is still replaced
    EXPECT_EQ(tolvek::okx_ct_val_cache::lookup("A"), 0.5);
    tolvek::okx_ct_val_cache::clear();
    EXPECT_EQ(tolvek::okx_ct_val_cache::size(), 0u);
}

using OkxContractValueTest = OkxVenueTest;

TEST_F(OkxContractValueTest, AnUnsignedReadOnceAndAFailureIsAskedAgain) {
    venue.on_sequence("GET", "/api/v5/public/instruments",
                      {Reply::json(instrument_answer("0")), Reply::json(instrument_answer("0.01", "1"))});
    auto invalid = run(tolvek::okx_ct_val(client, "BTC-USDT-SWAP"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "OKX instruments: invalid ctVal for BTC-USDT-SWAP");
    EXPECT_FALSE(tolvek::okx_ct_val_cache::lookup("BTC-USDT-SWAP"));

    auto base = run(tolvek::okx_contracts_to_base(client, "BTC-USDT-SWAP", 3));
    ASSERT_TRUE(base) << base.error();
    EXPECT_DOUBLE_EQ(*base, 0.03);
    auto again = run(tolvek::okx_ct_val(client, "BTC-USDT-SWAP"));
    ASSERT_TRUE(again);
    EXPECT_DOUBLE_EQ(*again, 0.01);

    const auto requests = venue.requests("/api/v5/public/instruments");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, "instType=SWAP&instId=BTC-USDT-SWAP");
    EXPECT_TRUE(okx_test::signed_header_names(requests[0].headers).empty());
}

TEST_F(OkxContractValueTest, InstrumentIdsAreFormEncodedAndLotSizeIsGiven) {
    venue.on("GET", "/api/v5/public/instruments", Reply::json(instrument_answer("100", "0.1")));
    auto info = run(tolvek::fetch_okx_contract_info(client, "A B&C"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (tolvek::OkxContractInfo{100, 0.1}));
    EXPECT_EQ(venue.requests().at(0).query, "instType=SWAP&instId=A+B%26C");
}

class OkxSnapshotTest : public OkxVenueTest {
protected:
    void serve(const char* balance, const char* positions) {
        venue.on("GET", "/api/v5/account/balance", Reply::json(balance));
        venue.on("GET", "/api/v5/account/positions", Reply::json(positions));
    }
    std::expected<tolvek::AccountSnapshot, std::string> snapshot() {
        return run(tolvek::fetch_okx_positions(client, kKey, kSecret, kPassphrase));
    }
};

constexpr const char* kBalance = R"({"code":"0","data":[{"details":[
    {"ccy":"USDT","eq":"1000","availBal":"800","upl":"5"},{"ccy":"BTC","eq":"0"}]}]})";
constexpr const char* kPositions = R"({"code":"0","data":[
    {"instId":"BTC-USDT-SWAP","posSide":"net","pos":"-3","avgPx":"60000","upl":"-2","realizedPnl":"1","lever":"5",
     "liqPx":"90000","mgnMode":"cross"},
    {"instId":"ETH-USDT-SWAP","posSide":"net","pos":"0"}]})";

TEST_F(OkxSnapshotTest, ContractsBecomeBaseUnitsAndTheInstrumentIsAskedOnce) {
    serve(kBalance, kPositions);
    venue.on("GET", "/api/v5/public/instruments", Reply::json(instrument_answer("0.01")));
    auto first = snapshot();
    ASSERT_TRUE(first) << first.error();
    const std::vector<BalanceEntry> balances = {{"USDT", 1000, 800, 5}};
    EXPECT_EQ(first->balances, balances);
    ASSERT_EQ(first->positions.size(), 1u);
    const PositionEntry& p = first->positions[0];
    EXPECT_EQ(p.symbol, "BTC-USDT-SWAP");
    EXPECT_EQ(p.side, "short");
    EXPECT_DOUBLE_EQ(p.size, 0.03);
    EXPECT_EQ(p.entry_price, 60000);
    EXPECT_EQ(p.liquidation_price, 90000);
    EXPECT_EQ(p.updated_ms, kNowMs);
    EXPECT_TRUE(first->symbol_leverages.empty());

    auto second = snapshot();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->positions, first->positions);
    EXPECT_EQ(venue.requests("/api/v5/public/instruments").size(), 1u);

    const auto balance_requests = venue.requests("/api/v5/account/balance");
    const auto position_requests = venue.requests("/api/v5/account/positions");
    ASSERT_EQ(balance_requests.size(), 2u);
    ASSERT_EQ(position_requests.size(), 2u);
    EXPECT_EQ(balance_requests[0].target, "/api/v5/account/balance");
    EXPECT_EQ(position_requests[0].target, "/api/v5/account/positions?instType=SWAP");
    EXPECT_EQ(okx_test::signed_header_names(position_requests[0].headers), okx_test::kSignedHeaderOrder);
}

TEST_F(OkxSnapshotTest, NoContractValueFailsTheSnapshotAndTheNextOneAsksAgain) {
    serve(kBalance, kPositions);
    venue.on_sequence("GET", "/api/v5/public/instruments",
                      {Reply::json(instrument_answer("0")), Reply::json(instrument_answer("0.01"))});
    auto failed = snapshot();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "OKX ctVal fetch failed for BTC-USDT-SWAP: OKX instruments: invalid ctVal for BTC-USDT-SWAP");
    auto next = snapshot();
    ASSERT_TRUE(next) << next.error();
    EXPECT_DOUBLE_EQ(next->positions.at(0).size, 0.03);
    EXPECT_EQ(venue.requests("/api/v5/public/instruments").size(), 2u);
}

TEST_F(OkxSnapshotTest, TheBalanceReadsErrorWinsAndBothReadsAreAlwaysSent) {
    struct Case {
        const char* balance;
        const char* positions;
        const char* error;  // nullptr: success
    };
    const std::vector<Case> cases = {
        {R"({"code":"50113","msg":"Invalid Sign"})", R"({"code":"0","data":[]})",
         "OKX API error: code=50113 msg=Invalid Sign"},
        {R"({"code":"50113","msg":"Invalid Sign"})", R"({"code":"1","msg":"other"})",
         "OKX API error: code=50113 msg=Invalid Sign"},
        {R"({"code":"0","data":[]})", R"({"code":"1","msg":"other"})", "OKX API error: code=1 msg=other"},
        {R"({"code":"0","data":[]})", R"({"code":"0","data":{}})", nullptr},
    };
    for (const auto& c : cases) {
        venue.clear_requests();
        serve(c.balance, c.positions);
        auto out = snapshot();
        EXPECT_EQ(venue.requests("/api/v5/account/balance").size(), 1u) << c.balance;
        EXPECT_EQ(venue.requests("/api/v5/account/positions").size(), 1u) << c.positions;
        if (c.error == nullptr) {
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(*out, tolvek::AccountSnapshot{});
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), c.error);
        }
    }
}

}  // namespace
