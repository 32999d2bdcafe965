#include "state/engine_state.hpp"
#include "testkit/env.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace {

using tolvek::EngineState;
using tolvek::ExchangeType;
using tolvek::TabState;

TEST(EngineState, FreshStateHasOneDefaultTabAndTheSettingDefaults) {
    const EngineState state;
    ASSERT_EQ(state.tabs.size(), 1u);
    const TabState& tab = state.tabs.front();
    EXPECT_EQ(tab.id, 1u);
    EXPECT_EQ(tab.token, "BTC");
    EXPECT_EQ(tab.symbol_a, "BTC_USDT_Perp");
    EXPECT_EQ(tab.symbol_b, "BTCUSDT");
    EXPECT_EQ(tab.product_type_a, "USDT-FUTURES");
    EXPECT_EQ(tab.product_type_b, "USDT-FUTURES");
    EXPECT_EQ(tab.status, "待機中");
    EXPECT_TRUE(tab.status_history.empty());
    EXPECT_EQ(state.next_tab_id, 2u);

    EXPECT_TRUE(state.credentials.accounts.empty());
    EXPECT_EQ(state.usdjpy_rate, 0.0);
    EXPECT_EQ(state.kucoin_depth_display_count, 25u);
    EXPECT_EQ(state.single_side_abort_count, 0u);
    EXPECT_TRUE(state.block_announced_delisting);
    EXPECT_FALSE(state.restore_auto_on_restart);
    EXPECT_EQ(state.display_timezone, "Asia/Tokyo");
    EXPECT_EQ(state.trade_defaults, (tolvek::TradeDefaults{5000.0, 0.3, 50000.0, 3.0}));
    EXPECT_TRUE(state.circuit_breakers.empty());
    EXPECT_TRUE(state.pending_delistings.empty());
    EXPECT_TRUE(state.bybit_price_limit.empty());
}

TEST(TabState, DefaultTabStartsWithIdZeroAndNeutralValues) {
    const TabState tab;
    EXPECT_EQ(tab.id, 0u);
    EXPECT_EQ(tab.page, "pro");
    EXPECT_EQ(tab.threshold1, 0.3);
    EXPECT_EQ(tab.threshold2, 0.3);
    EXPECT_EQ(tab.size1, 0.0);
    EXPECT_EQ(tab.contract_multiplier_a, 1.0);
    EXPECT_EQ(tab.contract_multiplier_b, 1.0);
    EXPECT_TRUE(tab.symbol_a_valid);
    EXPECT_TRUE(tab.symbol_b_valid);
    EXPECT_FALSE(tab.auto_trade1_enabled);
    EXPECT_FALSE(tab.is_placing);
    EXPECT_EQ(tab.book_a, tolvek::LegBook{});
    EXPECT_TRUE(tab.book_b.depth_bids.empty());
    EXPECT_FALSE(tab.book_b.mark_price_from_ws);
    EXPECT_EQ(tab.funding_a, tolvek::FundingInfo{});
    EXPECT_EQ(tab.generation, 0u);
}

TEST(EngineState, FindTabTakesTheFirstMatch) {
    EngineState state;
    TabState second;
    second.id = 5;
    second.token = "ETH";
    state.tabs.push_back(second);
    second.token = "DUPLICATE";
    state.tabs.push_back(second);

    ASSERT_NE(state.find_tab(5), nullptr);
    EXPECT_EQ(state.find_tab(5)->token, "ETH");
    EXPECT_EQ(state.find_tab(1), &state.tabs.front());
    EXPECT_EQ(state.find_tab(99), nullptr);
    const EngineState& read_only = state;
    EXPECT_EQ(read_only.find_tab(5)->token, "ETH");
}

// The lookup remembers where each id sits; edits of `tabs` made behind its back must not make it
// answer with the wrong tab or miss one that exists.
TEST(EngineState, FindTabFollowsEditsOfTheTabList) {
    EngineState state;
    for (std::uint64_t id = 2; id <= 6; ++id) {
        TabState t;
        t.id = id;
        t.token = "T" + std::to_string(id);
        state.tabs.push_back(t);
    }
    ASSERT_EQ(state.find_tab(4)->token, "T4");  // fills the cache
    state.tabs.erase(state.tabs.begin() + 1);   // id 2 gone, later ones move up
    EXPECT_EQ(state.find_tab(2), nullptr);
    EXPECT_EQ(state.find_tab(4)->token, "T4");
    EXPECT_EQ(state.find_tab(6)->token, "T6");
    std::reverse(state.tabs.begin(), state.tabs.end());
    for (std::uint64_t id : {1u, 3u, 4u, 5u, 6u}) EXPECT_EQ(state.find_tab(id)->id, id);
    state.tabs[0].id = 42;  // replaced in place
    EXPECT_EQ(state.find_tab(42), &state.tabs[0]);
    EXPECT_EQ(state.find_tab(6), nullptr);
    TabState late;
    late.id = 7;
    state.tabs.insert(state.tabs.begin(), late);
    EXPECT_EQ(state.find_tab(7), &state.tabs[0]);
    EXPECT_EQ(state.find_tab(42), &state.tabs[1]);
    const EngineState copy = state;
    EXPECT_EQ(copy, state);
    EXPECT_EQ(copy.find_tab(7), &copy.tabs[0]);
}

TEST(SetStatus, KeepsTheLastTwentyTextsOldestFirst) {
    testkit::TestClock clock(1'000);
    TabState tab;
    for (int i = 0; i < 21; ++i) {
        tolvek::set_status(tab, fmt::format("status {}", i));
        clock.advance(10);
    }
    ASSERT_EQ(tab.status_history.size(), 20u);
    EXPECT_EQ(tab.status_history.front().text, "status 1");
    EXPECT_EQ(tab.status_history.front().ms, 1'010u);
    EXPECT_EQ(tab.status_history.back().text, "status 20");
    EXPECT_EQ(tab.status_history.back().ms, 1'200u);
    EXPECT_EQ(tab.status, "status 20");
    EXPECT_EQ(tab.status_updated_ms, 1'200u);
}

TEST(SetStatus, SameTextTwiceOnlyMovesTheTime) {
    testkit::TestClock clock(1'000);
    TabState tab;
    tolvek::set_status(tab, "発注中");
    clock.set(2'500);
    tolvek::set_status(tab, "発注中");
    ASSERT_EQ(tab.status_history.size(), 1u);
    EXPECT_EQ(tab.status_history.front(), (tolvek::StatusEntry{"発注中", 2'500}));
    EXPECT_EQ(tab.status_updated_ms, 2'500u);
}

TEST(SetStatus, ComparesWithTheNewestHistoryEntryOnly) {
    testkit::TestClock clock(1);
    TabState tab;
    // The status already reads 待機中, but the empty history still takes it.
    tolvek::set_status(tab, "待機中");
    EXPECT_EQ(tab.status_history.size(), 1u);

    TabState other;
    for (const char* text : {"A", "B", "A"}) tolvek::set_status(other, text);
    ASSERT_EQ(other.status_history.size(), 3u);
    EXPECT_EQ(other.status_history[2].text, "A");
}

TEST(SetStatus, ClockBefore1970GivesTimeZero) {
    testkit::TestClock clock(-5'000);
    TabState tab;
    tolvek::set_status(tab, "x");
    EXPECT_EQ(tab.status_updated_ms, 0u);
    EXPECT_EQ(tab.status_history.back().ms, 0u);
}

struct SymbolCase {
    ExchangeType venue;
    const char* token;
    const char* product_type;
    const char* symbol;
};

class SymbolForToken : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(SymbolForToken, PutsTheTokenIntoTheVenueTemplate) {
    const auto& c = GetParam();
    EXPECT_EQ(tolvek::symbol_for_token(c.venue, c.token, c.product_type), c.symbol)
        << c.venue.debug_name() << " " << c.token << " " << c.product_type;
}

INSTANTIATE_TEST_SUITE_P(Venues, SymbolForToken,
                         ::testing::Values(SymbolCase{ExchangeType::Grvt, "btc", "USDT-FUTURES", "BTC_USDT_Perp"},
                                           SymbolCase{ExchangeType::Bitget, "eth", "USDC-FUTURES", "ETHPERP"},
                                           SymbolCase{ExchangeType::Bitget, "eth", "SPOT", "ETHUSDT"},
                                           SymbolCase{ExchangeType::BitgetUta, "eth", "USDT-FUTURES", "ETHUSDT"},
                                           SymbolCase{ExchangeType::BitgetUta, "eth", "USDC-FUTURES", "ETHPERP"},
                                           SymbolCase{ExchangeType::BitoPro, "ETH", "USDC-FUTURES", "eth_twd"},
                                           SymbolCase{ExchangeType::Bitbank, "Xrp", "SPOT", "xrp_jpy"},
                                           SymbolCase{ExchangeType::Hyperliquid, "eth", "USDT-FUTURES", "ETH"},
                                           SymbolCase{ExchangeType::CoinW, "btc", "", "BTC"},
                                           SymbolCase{ExchangeType::Okx, "sol", "USDT-FUTURES", "SOL-USDT-SWAP"},
                                           SymbolCase{ExchangeType::KucoinPerp, "xbt", "USDT-FUTURES", "XBTUSDTM"},
                                           SymbolCase{ExchangeType::BinanceJapan, "btc", "SPOT", "BTCJPY"},
                                           SymbolCase{ExchangeType::BingX, "doge", "USDT-FUTURES", "DOGE-USDT"},
                                           SymbolCase{ExchangeType::Bybit, "btc", "USDC-FUTURES", "BTCUSDT"},
                                           SymbolCase{ExchangeType::BinancePerp, "btc", "USDT-FUTURES", "BTCUSDT"},
                                           SymbolCase{ExchangeType::BinanceSpot, "btc", "SPOT", "BTCUSDT"},
                                           SymbolCase{ExchangeType::BinancePm, "btc", "USDT-FUTURES", "BTCUSDT"},
                                           SymbolCase{ExchangeType::Okx, "", "USDT-FUTURES", "-USDT-SWAP"}));

TEST(Engine, SharesStateAndStreamChannelsBehindTheirOwnLocks) {
    tolvek::Engine engine;
    ASSERT_NE(engine.state, nullptr);
    EXPECT_EQ(engine.trade_db, nullptr);
    EXPECT_EQ(engine.runtime, nullptr);

    auto [tx, rx] = tolvek::net::make_unbounded_channel<tolvek::StreamCommand>();
    {
        auto channels = engine.stream_channels->lock();
        channels->emplace(tolvek::StreamChannelKey{ExchangeType::Bybit, true}, tx);
    }
    {
        auto channels = engine.stream_channels->lock();
        auto it = channels->find({ExchangeType::Bybit, true});
        ASSERT_NE(it, channels->end());
        EXPECT_TRUE(it->second.send(tolvek::StreamCommand::remove_all(1, false)));
        EXPECT_EQ(channels->count({ExchangeType::Bybit, false}), 0u);
    }
    EXPECT_EQ(rx.try_recv(), tolvek::StreamCommand::remove_all(1, false));

    // A copy of the handle reaches the same state; writers on other threads serialise on the lock.
    tolvek::Engine copy = engine;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([state = copy.state] {
            for (int i = 0; i < 1000; ++i) {
                auto guard = state->lock();
                guard->usdjpy_rate += 1.0;
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(engine.state->lock()->usdjpy_rate, 4000.0);
}

}  // namespace
