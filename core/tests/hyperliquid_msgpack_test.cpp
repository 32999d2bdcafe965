#include "hyperliquid/msgpack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tolvek::MsgpackBuffer;

MsgpackBuffer bytes(const std::string& hex) {
    MsgpackBuffer out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

MsgpackBuffer str_bytes(std::string_view text) {
    return MsgpackBuffer(text.begin(), text.end());
}

TEST(HyperliquidMsgpack, LeverageActionIsTheVenueExample) {
    const auto expected = bytes(
        "84 a4 74 79 70 65 ae 75 70 64 61 74 65 4c 65 76 65 72 61 67 65 a5 61 73 73 65 74 03 a7 69 73 43 72 6f 73 "
        "73 c3 a8 6c 65 76 65 72 61 67 65 05");
    ASSERT_EQ(expected.size(), 47u);
    EXPECT_EQ(tolvek::encode_hyperliquid_leverage_action(3, true, 5), expected);
}

TEST(HyperliquidMsgpack, OrderActionIsTheVenueExampleWithSizeBeforeReduceOnly) {
    const auto expected = bytes(
        "83 a4 74 79 70 65 a5 6f 72 64 65 72 a6 6f 72 64 65 72 73 91 86 a1 61 04 a1 62 c3 a1 70 a6 32 2e 35 30 37 35 "
        "a1 73 a4 31 33 2e 32 a1 72 c2 a1 74 81 a5 6c 69 6d 69 74 81 a3 74 69 66 a3 49 6f 63 a8 67 72 6f 75 70 69 "
        "6e 67 a2 6e 61");
    ASSERT_EQ(expected.size(), 76u);
    EXPECT_EQ(tolvek::encode_hyperliquid_order_action(4, true, "2.5075", "13.2", false), expected);
    // Flags and a spot asset number change only their own bytes.
    auto spot = tolvek::encode_hyperliquid_order_action(10107, false, "2.5075", "13.2", true);
    auto want = expected;
    want[23] = 0xcd;
    want.insert(want.begin() + 24, {0x27, 0x7b});
    want[28] = 0xc2;
    want[47] = 0xc3;
    EXPECT_EQ(spot, want);
}

TEST(HyperliquidMsgpack, IsolatedMarginActionWritesNtliAsUint32) {
    auto out = tolvek::encode_hyperliquid_isolated_margin_action(10, false, 25'000'000);
    MsgpackBuffer expected = {0x84, 0xa4};
    auto append = [&](const MsgpackBuffer& b) { expected.insert(expected.end(), b.begin(), b.end()); };
    append(str_bytes("type"));
    expected.push_back(0xb4);
    append(str_bytes("updateIsolatedMargin"));
    expected.push_back(0xa5);
    append(str_bytes("asset"));
    expected.push_back(0x0a);
    expected.push_back(0xa5);
    append(str_bytes("isBuy"));
    expected.push_back(0xc2);
    append(bytes("a4 6e 74 6c 69 ce 01 7d 78 40"));
    EXPECT_EQ(out, expected);
    // A withdrawal is a negative ntli in its signed form.
    auto negative = tolvek::encode_hyperliquid_isolated_margin_action(10, true, -129);
    EXPECT_EQ(MsgpackBuffer(negative.end() - 3, negative.end()), bytes("d1 ff 7f"));
}

struct IntCase {
    std::int64_t value;
    const char* hex;
};

void PrintTo(const IntCase& c, std::ostream* os) {
    *os << c.value;
}

class HyperliquidMsgpackInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(HyperliquidMsgpackInt, TakesTheSmallestForm) {
    MsgpackBuffer out;
    tolvek::msgpack_write_int(out, GetParam().value);
    EXPECT_EQ(out, bytes(GetParam().hex)) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, HyperliquidMsgpackInt,
                         ::testing::Values(IntCase{0, "00"}, IntCase{127, "7f"}, IntCase{128, "cc 80"},
                                           IntCase{255, "cc ff"}, IntCase{256, "cd 01 00"}, IntCase{10107, "cd 27 7b"},
                                           IntCase{65535, "cd ff ff"}, IntCase{65536, "ce 00 01 00 00"},
                                           IntCase{4294967295, "ce ff ff ff ff"},
                                           IntCase{4294967296, "cf 00 00 00 01 00 00 00 00"},
                                           IntCase{INT64_MAX, "cf 7f ff ff ff ff ff ff ff"}, IntCase{-1, "ff"},
                                           IntCase{-32, "e0"}, IntCase{-33, "d0 df"}, IntCase{-128, "d0 80"},
                                           IntCase{-129, "d1 ff 7f"}, IntCase{-32768, "d1 80 00"},
                                           IntCase{-32769, "d2 ff ff 7f ff"}, IntCase{INT32_MIN, "d2 80 00 00 00"},
                                           IntCase{-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
                                           IntCase{INT64_MIN, "d3 80 00 00 00 00 00 00 00"}));

TEST(HyperliquidMsgpack, StringHeadersFollowTheByteLength) {
    struct Row {
        std::size_t length;
        const char* header;
    };
    for (const Row& row : {Row{0, "a0"}, Row{31, "bf"}, Row{32, "d9 20"}, Row{255, "d9 ff"}, Row{256, "da 01 00"},
                           Row{65535, "da ff ff"}, Row{65536, "db 00 01 00 00"}}) {
        const std::string text(row.length, 'x');
        MsgpackBuffer out;
        tolvek::msgpack_write_str(out, text);
        const auto header = bytes(row.header);
        ASSERT_EQ(out.size(), header.size() + row.length) << row.length;
        EXPECT_EQ(MsgpackBuffer(out.begin(), out.begin() + header.size()), header) << row.length;
        EXPECT_EQ(std::string(out.begin() + header.size(), out.end()), text);
    }
    // The length counts UTF-8 bytes, not characters.
    MsgpackBuffer out;
    tolvek::msgpack_write_str(out, "\xe6\x97\xa5");
    EXPECT_EQ(out, bytes("a3 e6 97 a5"));
}

}  // namespace
