#include "bitbank/depth_book.hpp"
#include "bitbank/stream.hpp"

#include "net/endpoints.hpp"
#include "testkit/env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tolvek;
using std::chrono::milliseconds;

constexpr std::int64_t kT = 1'700'000'000'000;

// ---- Socket.IO frames ----

struct OpenCase {
    const char* text;
    std::optional<milliseconds> limit;  // none: not an open packet
    bool valid;
};

TEST(BitbankSocketIo, TheOpenPacketSetsTheLimitWithoutTheServersPing) {
    const std::vector<OpenCase> cases = {
        {R"(0{"sid":"a","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})",
         milliseconds(45000), true},
        {R"(0 {"pingInterval":1000})", milliseconds(21000), true},
        {R"(0{"pingInterval":-5,"pingTimeout":"30000"})", milliseconds(45000), true},
        {R"(0{"pingInterval":1.5,"pingTimeout":100})", milliseconds(25100), true},
        {R"(0{"pingInterval":18446744073709551615,"pingTimeout":18446744073709551615})",
         milliseconds(std::numeric_limits<milliseconds::rep>::max()), true},
        {R"(0{not json)", milliseconds(60000), false},
        {R"(0{"pingInterval":25000} trailing)", milliseconds(60000), false},
        {"0", std::nullopt, false},
        {"0x{}", std::nullopt, false},
        {R"(0  {"pingInterval":1})", std::nullopt, false},
        {"40", std::nullopt, false},
        {"2", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto packet = read_bitbank_open_packet(c.text);
        ASSERT_EQ(packet.has_value(), c.limit.has_value());
        if (!packet) continue;
        EXPECT_EQ(packet->ping_limit(), *c.limit);
        EXPECT_EQ(packet->valid, c.valid);
    }
    const auto standard = read_bitbank_open_packet(R"(0{"pingInterval":25000,"pingTimeout":20000})");
    ASSERT_TRUE(standard);
    EXPECT_EQ(standard->ping_interval_ms, 25000u);
    EXPECT_EQ(standard->ping_timeout_ms, 20000u);
}

TEST(BitbankSocketIo, NamespaceAckRoomFramesAndAddress) {
    for (const char* ack : {"40", R"(40{"sid":"x"})"}) EXPECT_TRUE(is_bitbank_namespace_ack(ack)) << ack;
    for (const char* other : {"4", "41", "2", "", "0{}", "42[]"})
        EXPECT_FALSE(is_bitbank_namespace_ack(other)) << other;

    EXPECT_EQ(bitbank_join_frames("btc_jpy"), (std::array<std::string, 2>{R"(42["join-room","depth_whole_btc_jpy"])",
                                                                          R"(42["join-room","depth_diff_btc_jpy"])"}));
    EXPECT_EQ(bitbank_leave_frames("btc_jpy"),
              (std::array<std::string, 2>{R"(42["leave-room","depth_whole_btc_jpy"])",
                                          R"(42["leave-room","depth_diff_btc_jpy"])"}));
    // A pair text cannot break out of its JSON string.
    EXPECT_EQ(bitbank_join_frames(R"(a"b)")[0], R"(42["join-room","depth_whole_a\"b"])");

    net::endpoints::ScopedOverride base("BITBANK_WS_PUBLIC", "ws://127.0.0.1:9/");
    EXPECT_EQ(bitbank_stream_url(), "ws://127.0.0.1:9/socket.io/?EIO=4&transport=websocket");
}

// ---- The book ----

TEST(BitbankDepthBook, PriceKeysHaveEightDecimalsAndSaturate) {
    EXPECT_EQ(bitbank_price_key(15000000), 1'500'000'000'000'000u);
    EXPECT_EQ(bitbank_price_key(0.00000001), 1u);
    EXPECT_EQ(bitbank_price_key(100.000000001), bitbank_price_key(100.000000004));
    EXPECT_NE(bitbank_price_key(100.00000001), bitbank_price_key(100.00000002));
    EXPECT_EQ(bitbank_price_key(-1), 0u);
    EXPECT_EQ(bitbank_price_key(std::nan("")), 0u);
    EXPECT_EQ(bitbank_price_key(1e300), std::numeric_limits<std::uint64_t>::max());
    EXPECT_DOUBLE_EQ(bitbank_key_price(bitbank_price_key(12345.6789)), 12345.6789);
}

// The sides keep the order and content of a plain ordered map under any mix of changes, near the
// top and deep in the book, and a whole snapshot takes the last of repeated prices.
TEST(BitbankDepthBook, SidesMatchAnOrderedMapUnderRandomChanges) {
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::uint64_t> key(1, 400);
    std::uniform_int_distribution<int> pct(0, 99);
    BitbankBookSide<true> asks;
    BitbankBookSide<false> bids;
    using Model = std::map<std::uint64_t, double>;
    Model ask_model, bid_model;
    auto check = [&] {
        ASSERT_EQ(Model(asks.begin(), asks.end()), ask_model);
        ASSERT_EQ(Model(bids.begin(), bids.end()), bid_model);
        if (!ask_model.empty()) {
            EXPECT_EQ(asks.best().first, ask_model.begin()->first);
        }
        if (!bid_model.empty()) {
            EXPECT_EQ(bids.best().first, bid_model.rbegin()->first);
        }
        EXPECT_TRUE(std::is_sorted(asks.begin(), asks.end(), [](auto& a, auto& b) { return a.first > b.first; }));
        EXPECT_TRUE(std::is_sorted(bids.begin(), bids.end(), [](auto& a, auto& b) { return a.first < b.first; }));
    };
    for (int round = 0; round < 3; ++round) {
        // A snapshot with repeated prices and zero amounts: the levels above 0 count, the last of
        // each price winning (a zero does not remove an earlier level of its price).
        std::vector<BitbankLevel> snapshot;
        ask_model.clear();
        for (int n = 0; n < 250; ++n) {
            const BitbankLevel level{key(rng), pct(rng) < 10 ? 0.0 : 1.0 + pct(rng)};
            snapshot.push_back(level);
            if (level.amount > 0) ask_model[level.key] = level.amount;
        }
        asks.assign(snapshot);
        check();
        for (int n = 0; n < 2000; ++n) {
            const std::uint64_t k = key(rng);
            const double amount = pct(rng) < 30 ? 0.0 : 1.0 + pct(rng);
            auto& side_model = n % 2 == 0 ? ask_model : bid_model;
            if (amount > 0) {
                side_model[k] = amount;
                n % 2 == 0 ? asks.set(k, amount) : bids.set(k, amount);
            } else {
                side_model.erase(k);
                n % 2 == 0 ? asks.erase(k) : bids.erase(k);
            }
            EXPECT_EQ(asks.contains(k), ask_model.contains(k));
        }
        check();
    }
}

TEST(BitbankDepthBook, HeldDiffsAreBoundedToTheNewestThousand) {
    BitbankDepthBook book;
    for (std::uint64_t s = 1; s <= kBitbankPendingDiffLimit + 1; ++s)
        EXPECT_FALSE(take_bitbank_depth_diff(book, BitbankDepthDiff{s, {{s, 1.0}}, {}}));
    EXPECT_EQ(book.pending.size(), kBitbankPendingDiffLimit);
    EXPECT_EQ(book.pending.front().sequence, 2u);

    apply_bitbank_depth_whole(book, {}, {}, 0);
    EXPECT_TRUE(book.pending.empty());
    EXPECT_EQ(book.asks.size(), kBitbankPendingDiffLimit);
    EXPECT_FALSE(book.asks.contains(1));
    EXPECT_EQ(book.last_sequence, kBitbankPendingDiffLimit + 1);
}

// ---- The handler ----

class BitbankDepth : public ::testing::Test {
protected:
    void SetUp() override {
        auto g = state.lock();
        g->tabs.clear();
        for (std::uint64_t id : {1, 2, 3}) {
            TabState tab;
            tab.id = id;
            g->tabs.push_back(tab);
        }
        g->usdjpy_rate = 150;
    }
    BitbankFrameOutcome feed(std::string_view text) { return handler.handle_text(text, registry, state); }
    LegBook leg(std::uint64_t id, bool side_a) {
        auto g = state.lock();
        const TabState* tab = g->find_tab(id);
        return side_a ? tab->book_a : tab->book_b;
    }
    void set_rate(double rate) { state.lock()->usdjpy_rate = rate; }
    const BitbankDepthBook& book(std::string_view pair) {
        const BitbankDepthBook* b = handler.book(pair);
        EXPECT_NE(b, nullptr) << pair;
        static const BitbankDepthBook kNone;
        return b != nullptr ? *b : kNone;
    }

    testkit::TestClock clock{kT};
    Shared<EngineState> state;
    SubscriptionRegistry registry{{"btc_jpy", {Subscriber{1, true}, Subscriber{2, false}}},
                                  {"eth_jpy", {Subscriber{3, true}}}};
    BitbankDepthHandler handler;
};

std::string whole(std::string_view pair, std::string_view asks, std::string_view bids, std::string_view sequence) {
    return fmt::format(
        R"(42["message",{{"room_name":"depth_whole_{}","message":{{"data":{{"asks":{},"bids":{},"sequenceId":{},"timestamp":1}}}}}}])",
        pair, asks, bids, sequence);
}

std::string diff(std::string_view pair, std::string_view asks, std::string_view bids, std::string_view sequence) {
    return fmt::format(
        R"(42["message",{{"room_name":"depth_diff_{}","message":{{"data":{{"a":{},"b":{},"t":1,"s":{}}}}}}}])", pair,
        asks, bids, sequence);
}

std::map<double, double> side(const auto& levels) {
    std::map<double, double> out;
    for (const auto& [key, amount] : levels) out[bitbank_key_price(key)] = amount;
    return out;
}

TEST_F(BitbankDepth, HeldDiffsNewerThanTheSnapshotAreAppliedAndOlderOnesDropped) {
    feed(diff("btc_jpy", R"([["1000","1"]])", "[]", R"("99")"));
    feed(diff("btc_jpy", "[]", R"([["990","1"]])", "100"));
    feed(diff("btc_jpy", R"([["1001","2"]])", "[]", R"("101")"));
    EXPECT_EQ(book("btc_jpy").pending.size(), 3u);
    EXPECT_EQ(leg(1, true), LegBook{});  // nothing is written before the first snapshot

    feed(whole("btc_jpy", R"([["1002","1"],["1003","0"]])", R"([["980","1"]])", "100"));
    EXPECT_TRUE(book("btc_jpy").initialized);
    EXPECT_TRUE(book("btc_jpy").pending.empty());
    EXPECT_EQ(book("btc_jpy").last_sequence, 101u);
    EXPECT_EQ(side(book("btc_jpy").asks), (std::map<double, double>{{1001, 2}, {1002, 1}}));
    EXPECT_EQ(side(book("btc_jpy").bids), (std::map<double, double>{{980, 1}}));

    // Equal and missing sequence ids are dropped once the book stands; amount "0" removes a price.
    feed(diff("btc_jpy", R"([["999","5"]])", "[]", "101"));
    feed(R"(42["message",{"room_name":"depth_diff_btc_jpy","message":{"data":{"a":[["998","5"]],"b":[]}}}])");
    feed(diff("btc_jpy", R"([["1001","0"]])", R"([["985","0.5"]])", "102"));
    EXPECT_EQ(side(book("btc_jpy").asks), (std::map<double, double>{{1002, 1}}));
    EXPECT_EQ(side(book("btc_jpy").bids), (std::map<double, double>{{980, 1}, {985, 0.5}}));
    EXPECT_EQ(book("btc_jpy").last_sequence, 102u);

    // A later snapshot with a lower sequence resets the sequence to it.
    feed(whole("btc_jpy", R"([["1010","1"]])", R"([["970","1"]])", R"("50")"));
    feed(diff("btc_jpy", R"([["1009","1"]])", "[]", "51"));
    EXPECT_EQ(side(book("btc_jpy").asks), (std::map<double, double>{{1009, 1}, {1010, 1}}));
    EXPECT_EQ(book("btc_jpy").last_sequence, 51u);
}

TEST_F(BitbankDepth, BestPricesAreWrittenInDollarsToEverySubscribedSide) {
    feed(
        whole("btc_jpy", R"([["15015000","0.25"],["15020000","1"]])", R"([["15000000","0.5"],["14990000","2"]])", "7"));
    LegBook expected;
    expected.best_bid_price = 100000;
    expected.best_bid_size = 0.5;
    expected.best_ask_price = 100100;
    expected.best_ask_size = 0.25;
    expected.updated_ms = kT;
    for (auto [id, side_a] : {std::pair{1, true}, std::pair{2, false}}) {
        const LegBook got = leg(id, side_a);
        EXPECT_DOUBLE_EQ(got.best_bid_price, expected.best_bid_price);
        EXPECT_DOUBLE_EQ(got.best_ask_price, expected.best_ask_price);
        EXPECT_EQ(got.best_bid_size, 0.5);
        EXPECT_EQ(got.best_ask_size, 0.25);
        EXPECT_EQ(got.updated_ms, static_cast<std::uint64_t>(kT));
    }
    EXPECT_EQ(leg(1, false), LegBook{});
    EXPECT_EQ(leg(3, true), LegBook{});

    // Without a rate nothing is written: the legs keep their last values.
    const LegBook before = leg(1, true);
    for (double rate : {0.0, -1.0, std::nan("")}) {
        set_rate(rate);
        clock.advance(5);
        feed(diff("btc_jpy", "[]", R"([["15005000","1"]])", "8"));
        EXPECT_EQ(leg(1, true), before) << rate;
    }
    EXPECT_DOUBLE_EQ(book("btc_jpy").best().bid_price, 15005000);

    // An emptied bid side is written as 0 beside the ask.
    set_rate(100);
    clock.advance(5);
    feed(diff("btc_jpy", "[]", R"([["15005000","0"],["15000000","0"],["14990000","0"]])", "9"));
    LegBook ask_only = leg(1, true);
    EXPECT_EQ(ask_only.best_bid_price, 0);
    EXPECT_EQ(ask_only.best_bid_size, 0);
    EXPECT_DOUBLE_EQ(ask_only.best_ask_price, 150150);
    EXPECT_EQ(ask_only.updated_ms, static_cast<std::uint64_t>(kT + 20));

    // Both sides empty: nothing is written.
    clock.advance(5);
    feed(diff("btc_jpy", R"([["15015000","0"],["15020000","0"]])", "[]", "10"));
    EXPECT_EQ(leg(1, true), ask_only);
}

TEST_F(BitbankDepth, UnreadableLevelsAreSkippedAndTheRestApplied) {
    feed(whole("eth_jpy",
               R"([["500","1"],"x",["501"],[502,"1"],["503",1],["abc","1"],["504","inf"],["nan","1"],["505","2","9"]])",
               R"([["-1","1"],["490","1"]])", "1"));
    EXPECT_EQ(side(book("eth_jpy").asks), (std::map<double, double>{{500, 1}, {505, 2}}));
    // A negative price falls on key 0, as a book key cannot be negative; the best bid stays 490.
    EXPECT_DOUBLE_EQ(book("eth_jpy").best().bid_price, 490);
    EXPECT_NEAR(leg(3, true).best_ask_price, 500.0 / 150, 1e-12);
}

TEST_F(BitbankDepth, OtherFramesRoomsAndPairsChangeNothing) {
    const BitbankFrameOutcome ping = feed("2");
    EXPECT_TRUE(ping.server_ping);
    EXPECT_EQ(ping.reply, "3");

    const std::string sol = whole("sol_jpy", R"([["20","1"]])", R"([["19","1"]])", "1");
    for (const std::string& text :
         {std::string("3"), std::string("40"), std::string("41"), std::string("22"), std::string("42"), sol,
          std::string(R"(42["message"])"), std::string(R"(42["other",{"room_name":"depth_whole_btc_jpy"}])"),
          std::string(R"(42["message",{"room_name":"ticker_btc_jpy","message":{"data":{"asks":[["1","1"]]}}}])"),
          std::string(R"(42["message",{"room_name":"depth_whole_btc_jpy","message":{"data":"x"}}])"),
          std::string(R"(42["message",{"room_name":"depth_whole_btc_jpy","message":{"data":{"asks":[["1","1"]])"),
          std::string("42 not json"), std::string(R"(42{"room_name":"depth_whole_btc_jpy"})")}) {
        const BitbankFrameOutcome outcome = feed(text);
        EXPECT_FALSE(outcome.server_ping) << text;
        EXPECT_FALSE(outcome.reply) << text;
    }
    EXPECT_EQ(handler.book("sol_jpy"), nullptr);  // no subscriber: not kept
    EXPECT_EQ(handler.book("btc_jpy"), nullptr);
    EXPECT_EQ(leg(1, true), LegBook{});
}

TEST_F(BitbankDepth, MembersInAnyOrderAndBooksDroppedWithTheirRoomsOrConnection) {
    // The room name may follow the message.
    feed(R"(42["message",{"message":{"data":{"sequenceId":"3","bids":[["10","1"]],"asks":[["11","1"]]}},)"
         R"("room_name":"depth_whole_eth_jpy"}])");
    EXPECT_EQ(book("eth_jpy").last_sequence, 3u);
    EXPECT_NEAR(leg(3, true).best_bid_price, 10.0 / 150, 1e-12);

    feed(whole("btc_jpy", R"([["2","1"]])", R"([["1","1"]])", "1"));
    handler.remove_pair("eth_jpy");
    EXPECT_EQ(handler.book("eth_jpy"), nullptr);
    EXPECT_NE(handler.book("btc_jpy"), nullptr);
    handler.reset();
    EXPECT_EQ(handler.book("btc_jpy"), nullptr);

    // A diff after the reset is held again until the next snapshot.
    feed(diff("btc_jpy", R"([["3","1"]])", "[]", "2"));
    EXPECT_FALSE(book("btc_jpy").initialized);
    EXPECT_EQ(book("btc_jpy").pending.size(), 1u);
}

}  // namespace
