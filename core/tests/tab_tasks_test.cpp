#include "engine/tasks/tab_tasks.hpp"

#include "tab_tasks_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tab_tasks_test::account_tab;
using tab_tasks_test::TabTaskTest;
using tab_tasks_test::venue_tab;
using tolvek::ExchangeType;
using tolvek::StreamChannelKey;
using tolvek::StreamCommand;
using tolvek::log::Level;

using TabTasks = TabTaskTest;

TEST_F(TabTasks, EachSideGoesToTheStreamOfItsVenueAndMarketKind) {
    add_tab(venue_tab(1, "bybit", "BTCUSDT", "SPOT", "binance_spot", "ETHUSDT", "SPOT"));
    add_tab(venue_tab(2, "bitget", "SOLUSDT", "", "bybit", "XRPUSDT", "USDT-FUTURES"));
    add_tab(venue_tab(3, "bitget_uta", "BTCUSDC", "USDC-FUTURES", "okx", "BTC-USDT-SWAP", "SPOT"));
    for (std::uint64_t id : {1, 2, 3}) tolvek::spawn_tab_tasks(engine, id);

    const std::map<StreamChannelKey, std::vector<StreamCommand>> expected = {
        {{ExchangeType::Bybit, true}, {StreamCommand::subscribe("BTCUSDT", "", 1, true)}},
        {{ExchangeType::BinanceSpot, false}, {StreamCommand::subscribe("ETHUSDT", "", 1, false)}},
        {{ExchangeType::Bitget, false}, {StreamCommand::subscribe("SOLUSDT", "USDT-FUTURES", 2, true)}},
        {{ExchangeType::Bybit, false}, {StreamCommand::subscribe("XRPUSDT", "", 2, false)}},
        {{ExchangeType::BitgetUta, false}, {StreamCommand::subscribe("BTCUSDC", "USDC-FUTURES", 3, true)}},
        {{ExchangeType::Okx, false}, {StreamCommand::subscribe("BTC-USDT-SWAP", "", 3, false)}},
    };
    EXPECT_EQ(drain_all(), expected);
    EXPECT_TRUE(logs.contains(Level::info, "spawn_tab_tasks: tab=1 side_a resolve → Some(Bybit)"));
    EXPECT_TRUE(logs.contains(Level::info, "spawn_tab_tasks: tab=1 side_b resolve → Some(BinanceSpot)"));
    EXPECT_TRUE(logs.contains(Level::info,
                              "ws_subscribe: tab=1 side=A sym=BTCUSDT ex=Bybit pt=SPOT → chan=(Bybit, spot=true)"));
}

TEST_F(TabTasks, TheSpawnLineMarksEmptyIdsAndUnknownSidesResolveToNone) {
    add_account("acc-gone-venue", "nosuchvenue");
    tolvek::TabState tab = venue_tab(4, "", "", "USDT-FUTURES", "", "ETHUSDT", "USDT-FUTURES");
    tab.account_id_b = "acc-gone-venue";
    add_tab(tab);
    // Side B's account names a venue that does not exist, and an unknown account wins over its
    // exchange-type text.
    tolvek::TabState other = venue_tab(5, "bybit", "BTCUSDT", "USDT-FUTURES", "bybit", "ETHUSDT", "USDT-FUTURES");
    other.account_id_a = "missing";
    add_tab(other);
    tolvek::spawn_tab_tasks(engine, 4);
    tolvek::spawn_tab_tasks(engine, 5);

    EXPECT_TRUE(logs.contains(Level::info,
                              "spawn_tab_tasks: tab=4 sym_a= sym_b=ETHUSDT pt_a=USDT-FUTURES pt_b=USDT-FUTURES "
                              "acc_a=(empty) acc_b=acc-gone-venue ext_a=(empty) ext_b=(empty)"));
    // A side without a symbol is neither resolved nor subscribed.
    EXPECT_FALSE(logs.contains("spawn_tab_tasks: tab=4 side_a resolve"));
    EXPECT_TRUE(logs.contains(Level::info, "spawn_tab_tasks: tab=4 side_b resolve → None"));
    EXPECT_TRUE(logs.contains(Level::info, "spawn_tab_tasks: tab=5 side_a resolve → None"));
    EXPECT_TRUE(logs.contains(Level::info, "spawn_tab_tasks: tab=5 side_b resolve → Some(Bybit)"));
    const std::map<StreamChannelKey, std::vector<StreamCommand>> expected = {
        {{ExchangeType::Bybit, false}, {StreamCommand::subscribe("ETHUSDT", "", 5, false)}},
    };
    EXPECT_EQ(drain_all(), expected);

    // A tab that is not there gets nothing at all.
    logs.clear();
    tolvek::spawn_tab_tasks(engine, 99);
    EXPECT_TRUE(drain_all().empty());
    EXPECT_FALSE(logs.contains("spawn_tab_tasks"));
}

TEST_F(TabTasks, ResolveUsesTheAccountFirstAndTheExchangeTypeOnlyWithoutOne) {
    add_account("acc1", "binance");
    EXPECT_EQ(tolvek::resolve_side_exchange(engine, "acc1", "okx"), ExchangeType::BinancePerp);
    EXPECT_EQ(tolvek::resolve_side_exchange(engine, "nope", "okx"), std::nullopt);
    EXPECT_EQ(tolvek::resolve_side_exchange(engine, "", "kucoin"), ExchangeType::KucoinPerp);
    EXPECT_EQ(tolvek::resolve_side_exchange(engine, "", ""), std::nullopt);
    EXPECT_EQ(tolvek::resolve_side_exchange(engine, "", "Bybit"), std::nullopt);
}

TEST_F(TabTasks, TwoTabsOnBybitPerpetualsShareOneStream) {
    // This key runs a real stream against the fake venue.
    channels.erase(StreamChannelKey{ExchangeType::Bybit, false});
    engine.stream_channels->lock()->erase(StreamChannelKey{ExchangeType::Bybit, false});
    tolvek::net::endpoints::ScopedOverride ws("BYBIT_WS_LINEAR", venue.ws_url());
    add_tab(venue_tab(1, "bybit", "BTCUSDT", "USDT-FUTURES", "bybit", "ETHUSDT", "USDT-FUTURES"));
    add_tab(venue_tab(2, "bybit", "SOLUSDT", "USDT-FUTURES", "okx", "SOL-USDT-SWAP", "USDT-FUTURES"));
    tolvek::spawn_tab_tasks(engine, 1);
    tolvek::spawn_tab_tasks(engine, 2);

    auto session = venue.wait_ws("/v5/public/linear");
    ASSERT_TRUE(session);
    ASSERT_TRUE(stream_test::wait_until([&] {
        std::string all;
        for (const auto& t : session->texts()) all += t;
        return all.find("BTCUSDT") != std::string::npos && all.find("ETHUSDT") != std::string::npos &&
               all.find("SOLUSDT") != std::string::npos;
    }));
    EXPECT_EQ(logs.count("Shared WS launched for Bybit (spot=false)"), 1u);
    EXPECT_EQ(venue.ws_sessions("/v5/public/linear").size(), 1u);
    EXPECT_EQ(drain(ExchangeType::Okx, false),
              (std::vector<StreamCommand>{StreamCommand::subscribe("SOL-USDT-SWAP", "", 2, false)}));
}

TEST_F(TabTasks, RestartRemovesTheTabEverywhereEmptiesItsMarketDataAndSubscribesAgain) {
    tolvek::TabState tab = venue_tab(7, "bybit", "BTCUSDT", "USDT-FUTURES", "okx", "BTC-USDT-SWAP", "USDT-FUTURES");
    tab.book_a.best_bid_price = 100;
    tab.book_a.depth_bids = {{100, 1}};
    tab.book_a.oi_from_ws = true;
    tab.book_b.open_interest_usdt = 5;
    tab.funding_a.rate = 0.0001;
    tab.funding_b.from_ws = true;
    tab.funding_history_a = {{1, 0.1}};
    tab.funding_history_b = {{2, 0.2}};
    tab.generation = 3;
    tolvek::set_status(tab, "前の状態");
    add_tab(tab);

    tolvek::restart_tab_tasks(engine, 7);

    const std::vector<StreamCommand> removed = {StreamCommand::remove_all(7, true),
                                                StreamCommand::remove_all(7, false)};
    for (auto& [key, rx] : channels) {
        auto got = rx.drain();
        std::vector<StreamCommand> want = removed;
        if (key == StreamChannelKey{ExchangeType::Bybit, false})
            want.push_back(StreamCommand::subscribe("BTCUSDT", "", 7, true));
        if (key == StreamChannelKey{ExchangeType::Okx, false})
            want.push_back(StreamCommand::subscribe("BTC-USDT-SWAP", "", 7, false));
        EXPECT_EQ(got, want) << key.first.debug_name() << " spot=" << key.second;
    }
    const auto after = tab_copy(7);
    EXPECT_EQ(after.generation, 4u);
    EXPECT_EQ(after.book_a, tolvek::LegBook{});
    EXPECT_EQ(after.book_b, tolvek::LegBook{});
    EXPECT_EQ(after.funding_a, tolvek::FundingInfo{});
    EXPECT_EQ(after.funding_b, tolvek::FundingInfo{});
    EXPECT_TRUE(after.funding_history_a.empty());
    EXPECT_TRUE(after.funding_history_b.empty());
    EXPECT_EQ(after.status, "前の状態");

    // A restart of a missing tab still reaches every stream and starts nothing.
    logs.clear();
    tolvek::restart_tab_tasks(engine, 42);
    for (auto& [key, rx] : channels)
        EXPECT_EQ(rx.drain(), (std::vector<StreamCommand>{StreamCommand::remove_all(42, true),
                                                          StreamCommand::remove_all(42, false)}));
    EXPECT_FALSE(logs.contains("spawn_tab_tasks"));
}

TEST_F(TabTasks, ASymbolChangeReportsItsProgressAndSubscribesTheNewSymbols) {
    tolvek::TabState tab = venue_tab(2, "bybit", "BTCUSDT", "USDT-FUTURES", "okx", "BTC-USDT-SWAP", "USDT-FUTURES");
    tab.token = "BTC";
    tab.funding_a.rate = 0.01;
    add_tab(tab);

    tolvek::apply_symbol_change(engine, 2, "ETHUSDT", "ETH-USDT-SWAP", std::string("ETH"));

    EXPECT_TRUE(logs.contains(Level::info, "apply_symbol_change: tab=2 new=(ETHUSDT, ETH-USDT-SWAP)"));
    const auto after = tab_copy(2);
    EXPECT_EQ(after.symbol_a, "ETHUSDT");
    EXPECT_EQ(after.symbol_b, "ETH-USDT-SWAP");
    EXPECT_EQ(after.token, "ETH");
    EXPECT_EQ(after.product_type_a, "USDT-FUTURES");
    EXPECT_EQ(after.exchange_type_b, "okx");
    EXPECT_EQ(after.generation, 1u);
    EXPECT_EQ(after.funding_a, tolvek::FundingInfo{});
    ASSERT_GE(after.status_history.size(), 2u);
    EXPECT_EQ(after.status_history[after.status_history.size() - 2].text, "銘柄変更中...");
    EXPECT_EQ(after.status_history.back().text, "銘柄変更完了");
    EXPECT_EQ(drain(ExchangeType::Bybit, false),
              (std::vector<StreamCommand>{StreamCommand::remove_all(2, true), StreamCommand::remove_all(2, false),
                                          StreamCommand::subscribe("ETHUSDT", "", 2, true)}));

    // Without a token the tab keeps its own.
    tolvek::apply_symbol_change(engine, 2, "SOLUSDT", "SOL-USDT-SWAP");
    EXPECT_EQ(tab_copy(2).token, "ETH");
    EXPECT_EQ(tab_copy(2).generation, 2u);
}

}  // namespace
