// The handlers' own tables by symbol: every key finds its own entry and no other, among keys that
// differ only in their length, in one byte, in the bytes past the first eight, or in bytes above 0x7f.
#include "exchange/handler_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(HandlerTable, EachKeyFindsItsOwnEntryAndNoOther) {
    const std::vector<std::string> keys = {"",
                                           "B",
                                           "BTC",
                                           "BTC-USDT",
                                           "BTCUSDT",
                                           "BTCUSDT_",
                                           "BTCUSDT_240329",
                                           "BTCUSDT_240328",
                                           "ABCDEFGH",
                                           "ABCDEFGHI",
                                           "ABCDEFGHJ",
                                           "ABCDEFGHIJKLMNOP",
                                           "ABCDEFGHIJKLMNOQ",
                                           "ABCDEFGHIJKLMNOPQ",
                                           std::string("BTC\0USDT", 8),
                                           std::string("BTC\0USDU", 8),
                                           "\xe5\xb8\x81USDT",
                                           "\xe5\xb8\x82USDT"};
    tolvek::HandlerTable<std::size_t> table;
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(table.emplace(keys[i], i).second) << i;
    ASSERT_EQ(table.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto it = table.find(std::string_view(keys[i]));
        ASSERT_NE(it, table.end()) << i;
        EXPECT_EQ(it->second, i);
        EXPECT_EQ(it->first, keys[i]);
    }
    for (std::string_view absent : {"BTCUSD", "BTCUSDT_2", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNOR", "btcusdt", "USDT"})
        EXPECT_EQ(table.find(absent), table.end()) << absent;
}

}  // namespace
