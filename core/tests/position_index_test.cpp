// The position index against the scan it stands in for: the same entry (the first of its account's
// list with exactly that symbol) for every question, over many accounts with duplicate, prefixed,
// empty and case-varied symbols, and the held quantities of the leg-size check through it.
#include "state/position_index.hpp"

#include "engine/orders/delta_lim.hpp"
#include "position_entry_test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using tolvek::PositionEntry;
using tolvek::PositionIndex;
using Positions = std::map<std::string, std::vector<PositionEntry>>;

using tolvek::test::position;

// What a scan of the account's list in order finds first.
const PositionEntry* scan(const Positions& positions, const std::string& account, std::string_view symbol) {
    auto it = positions.find(account);
    if (it == positions.end()) return nullptr;
    for (const PositionEntry& p : it->second)
        if (p.symbol == symbol) return &p;
    return nullptr;
}

TEST(PositionIndex, FindsWhatTheScanFindsForEveryQuestion) {
    Positions positions;
    positions["acc-a"] = {position("BTCUSDT", 1, "long"), position("BTCUSDT", 2, "short"),
                          position("ETHUSDT", 3),         position("", 4),
                          position("btcusdt", 5),         position("BTCUSDT_", 6)};
    positions["acc-b"] = {position("ETHUSDT", 7), position("BTCUSDT", 8)};
    positions["acc-a2"] = {position("BTCUSDT", 9)};  // a longer account id with the same start
    positions[""] = {position("BTCUSDT", 10)};
    positions["acc-empty"] = {};
    // Many accounts of many symbols, so that slots are shared and probing is taken.
    for (int a = 0; a < 40; ++a) {
        auto& list = positions["bulk-" + std::to_string(a)];
        for (int s = 0; s < 60; ++s) list.push_back(position("COIN" + std::to_string((s * 7 + a) % 50) + "USDT", s));
    }
    const PositionIndex index(positions);

    std::vector<std::string> accounts{"acc-a", "acc-b", "acc-a2", "", "acc-empty", "missing", "acc-", "ACC-A"};
    std::vector<std::string> symbols{"BTCUSDT", "ETHUSDT", "", "btcusdt", "BTCUSDT_", "BTCUSD", "XRPUSDT"};
    for (int a = 0; a < 42; ++a) accounts.push_back("bulk-" + std::to_string(a));
    for (int s = 0; s < 52; ++s) symbols.push_back("COIN" + std::to_string(s) + "USDT");
    std::size_t found = 0;
    for (const std::string& account : accounts) {
        for (const std::string& symbol : symbols) {
            const PositionEntry* expected = scan(positions, account, symbol);
            EXPECT_EQ(index.find(account, symbol), expected) << account << " / " << symbol;
            if (expected != nullptr) ++found;
        }
    }
    EXPECT_GT(found, 2000u) << "the questions must hit most bulk pairs";
    // The first of two entries of one symbol is the one given, whatever its side or size.
    ASSERT_NE(index.find("acc-a", "BTCUSDT"), nullptr);
    EXPECT_EQ(index.find("acc-a", "BTCUSDT")->size, 1.0);
    EXPECT_EQ(index.find("acc-a", "BTCUSDT"), &positions["acc-a"][0]);
    EXPECT_EQ(index.find("acc-a2", "BTCUSDT")->size, 9.0);
    EXPECT_EQ(index.find("", "BTCUSDT")->size, 10.0);
    EXPECT_EQ(index.find("acc-a", "")->size, 4.0);
    EXPECT_EQ(index.find("acc-a", "btcusdt")->size, 5.0) << "symbols are matched with their case";
    // Pairs counted once each: acc-a holds five distinct symbols, acc-b two, acc-a2 and "" one.
    std::size_t bulk_pairs = 0;
    for (int a = 0; a < 40; ++a) bulk_pairs += 50;
    EXPECT_EQ(index.size(), 5u + 2u + 1u + 1u + bulk_pairs);
}

TEST(PositionIndex, AnEmptyStateOrAccountHasNothing) {
    const PositionIndex none;
    EXPECT_EQ(none.find("acc", "BTCUSDT"), nullptr);
    EXPECT_EQ(none.size(), 0u);
    Positions positions;
    positions["acc"] = {};
    const PositionIndex empty(positions);
    EXPECT_EQ(empty.find("acc", "BTCUSDT"), nullptr);
    EXPECT_EQ(empty.size(), 0u);
}

// The leg-size check reads the same quantities through the index as through the lists, the spot
// rule (base balance, ignoring ASCII case) included.
TEST(PositionIndex, TheLegSizeCheckReadsTheSameQuantities) {
    tolvek::EngineState state;
    state.positions["a"] = {position("ETHUSDT", 7), position("BTCUSDT", 20), position("BTCUSDT", 99)};
    state.positions["b"] = {position("BTC-USDT", 5, "short")};
    state.balances["s"] = {tolvek::BalanceEntry{"usdt", 10, 10, 0}, tolvek::BalanceEntry{"btc", 0.5, 0.5, 0}};
    const PositionIndex index(state.positions);
    struct Side {
        std::string account, symbol, product;
        double held;
    };
    const std::vector<Side> sides{
        {"a", "BTCUSDT", "USDT-FUTURES", 20}, {"a", "ETHUSDT", "USDT-FUTURES", 7}, {"b", "BTC-USDT", "USDT-FUTURES", 5},
        {"b", "BTCUSDT", "USDT-FUTURES", 0},  {"x", "BTCUSDT", "USDT-FUTURES", 0}, {"s", "BTCUSDT", "SPOT", 0.5},
        {"s", "BTC_USDT", "SPOT", 0.5},       {"a", "BTCUSDT", "SPOT", 0},
    };
    for (const Side& s : sides) {
        const PositionEntry* found = index.find(s.account, s.symbol);
        EXPECT_EQ(tolvek::delta_limit_held_qty(found, state.balances, s.account, s.symbol, s.product), s.held)
            << s.account << " " << s.symbol << " " << s.product;
        EXPECT_EQ(tolvek::delta_limit_held_qty(state.positions, state.balances, s.account, s.symbol, s.product), s.held)
            << s.account << " " << s.symbol << " " << s.product;
    }
    tolvek::TabState tab;
    tab.account_id_a = "a";
    tab.account_id_b = "b";
    tab.symbol_a = "BTCUSDT";
    tab.symbol_b = "BTC-USDT";
    tab.size1 = 100;
    tab.size2 = 200;
    tab.book_a.best_bid_price = 49;
    tab.book_a.best_ask_price = 51;
    for (double multiplier : {0.0, 3.0, 3.75, 10.0}) {
        EXPECT_EQ(tolvek::tab_delta_limit_reason(state, tolvek::side_positions(index, tab), tab, multiplier),
                  tolvek::tab_delta_limit_reason(state, tab, multiplier))
            << multiplier;
    }
    EXPECT_EQ(tolvek::tab_delta_limit_reason(state, tolvek::side_positions(index, tab), tab, 3.0),
              "許容ズレ幅超過: |20.0000 - 5.0000| = 15.0000 > 12.0000");
}

}  // namespace
