#include "exchange/subscriptions.hpp"

#include <gtest/gtest.h>

namespace {

using tolvek::StreamCommand;
using tolvek::Subscriber;
using tolvek::SubscriptionChange;
using tolvek::SubscriptionRegistry;

constexpr bool A = true;
constexpr bool B = false;

SubscriptionChange sub(SubscriptionRegistry& r, const char* symbol, std::uint64_t tab, bool side,
                       const char* kind = "") {
    return tolvek::update_subscriptions(r, StreamCommand::subscribe(symbol, kind, tab, side));
}
SubscriptionChange remove_all(SubscriptionRegistry& r, std::uint64_t tab, bool side) {
    return tolvek::update_subscriptions(r, StreamCommand::remove_all(tab, side));
}
SubscriptionChange new_key(const char* key) {
    return SubscriptionChange{key, {}};
}

TEST(Subscriptions, FirstSubscriberOfAKeyAnswersTheKeyOnce) {
    SubscriptionRegistry r;
    EXPECT_EQ(sub(r, "BTCUSDT", 1, A), new_key("BTCUSDT"));
    EXPECT_EQ(sub(r, "BTCUSDT", 1, A), SubscriptionChange{});
    EXPECT_EQ(sub(r, "BTCUSDT", 1, B), SubscriptionChange{});
    EXPECT_EQ(sub(r, "BTCUSDT", 2, A), SubscriptionChange{});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.at("BTCUSDT"), (std::vector<Subscriber>{{1, A}, {1, B}, {2, A}}));
}

TEST(Subscriptions, KindMakesADifferentKey) {
    SubscriptionRegistry r;
    EXPECT_EQ(sub(r, "BTCUSDT", 1, A, "USDT-FUTURES"), new_key("USDT-FUTURES:BTCUSDT"));
    EXPECT_EQ(sub(r, "BTCUSDT", 1, A), new_key("BTCUSDT"));
    EXPECT_EQ(sub(r, "BTCUSDT", 2, B, "SPOT"), new_key("SPOT:BTCUSDT"));
    EXPECT_EQ(r.size(), 3u);
    EXPECT_TRUE(r.contains(std::string_view("SPOT:BTCUSDT")));
}

TEST(Subscriptions, RemoveAllDropsTheSideEverywhereAndReportsEmptiedKeys) {
    SubscriptionRegistry r;
    sub(r, "BTCUSDT", 1, A);
    sub(r, "BTCUSDT", 2, B);
    sub(r, "ETHUSDT", 1, A);
    sub(r, "SOLUSDT", 1, B);

    auto change = remove_all(r, 1, A);
    EXPECT_EQ(change.new_key, std::nullopt);
    EXPECT_EQ(change.emptied_keys, std::vector<std::string>{"ETHUSDT"});
    EXPECT_EQ(r.at("BTCUSDT"), (std::vector<Subscriber>{{2, B}}));
    EXPECT_EQ(r.at("SOLUSDT"), (std::vector<Subscriber>{{1, B}}));
    EXPECT_FALSE(r.contains(std::string_view("ETHUSDT")));

    // Nothing subscribed by that side any more: no change.
    EXPECT_EQ(remove_all(r, 1, A), SubscriptionChange{});
    EXPECT_EQ(remove_all(r, 9, B), SubscriptionChange{});
    EXPECT_EQ(r.size(), 2u);

    // Emptying several keys at once reports each of them.
    sub(r, "SOLUSDT", 2, B);
    change = remove_all(r, 2, B);
    EXPECT_EQ(change.emptied_keys, std::vector<std::string>{"BTCUSDT"});
    change = remove_all(r, 1, B);
    EXPECT_EQ(change.emptied_keys, std::vector<std::string>{"SOLUSDT"});
    EXPECT_TRUE(r.empty());
}

TEST(Subscriptions, AKeyEmptiedByRemoveAllIsNewAgain) {
    SubscriptionRegistry r;
    EXPECT_EQ(sub(r, "BTCUSDT", 1, A), new_key("BTCUSDT"));
    EXPECT_EQ(remove_all(r, 1, A).emptied_keys, std::vector<std::string>{"BTCUSDT"});
    EXPECT_EQ(sub(r, "BTCUSDT", 1, A), new_key("BTCUSDT"));
}

TEST(StreamCommand, CarriesEitherVariant) {
    auto s = StreamCommand::subscribe("BTCUSDT", "USDT-FUTURES", 7, B);
    const auto* subscribe = std::get_if<StreamCommand::Subscribe>(&s.command);
    ASSERT_NE(subscribe, nullptr);
    EXPECT_EQ(*subscribe, (StreamCommand::Subscribe{"BTCUSDT", "USDT-FUTURES", 7, B}));
    auto r = StreamCommand::remove_all(7, A);
    EXPECT_EQ(std::get<StreamCommand::RemoveAll>(r.command), (StreamCommand::RemoveAll{7, A}));
}

}  // namespace
