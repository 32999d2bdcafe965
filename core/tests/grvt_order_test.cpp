#include "grvt/order.hpp"

#include "grvt_test_verifier.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

tolvek::GrvtOrderInput order_input() {
    tolvek::GrvtOrderInput in;
    in.instrument = "BTC_USDT_Perp";
    in.instrument_hash = "0x030501";
    in.base_decimals = 9;
    in.size = 0.015;
    in.is_buy = true;
    in.reduce_only = false;
    in.sub_account_id = "5";
    in.signer_address = "0xSigner";
    in.nonce = 1'234'567;
    in.expiration_ns = 1'700'000'060'000'000'000;
    in.client_order_id = "1700000000000";
    return in;
}

TEST(GrvtOrderBody, MembersInDeclaredOrderWithNullLimitPrice) {
    const tolvek::GrvtOrderSignature sig{"0x" + std::string(64, 'a'), "0x" + std::string(64, 'b'), 28};
    auto in = order_input();
    in.reduce_only = true;
    in.is_buy = false;
    const std::string body = tolvek::write_grvt_create_order_request(tolvek::grvt_create_order_request(in, sig));
    EXPECT_EQ(body, R"({"order":{"sub_account_id":"5","is_market":true,"time_in_force":"IMMEDIATE_OR_CANCEL",)"
                    R"("post_only":false,"reduce_only":true,"legs":[{"instrument":"BTC_USDT_Perp","size":"0.015",)"
                    R"("is_buying_asset":false,"limit_price":null}],"signature":{"signer":"0xSigner","r":"0x)" +
                        std::string(64, 'a') + R"(","s":"0x)" + std::string(64, 'b') +
                        R"(","v":28,"expiration":"1700000060000000000","nonce":1234567},)"
                        R"("metadata":{"client_order_id":"1700000000000"}}})");
}

TEST(GrvtOrderBody, SizeTextIsTheSignedContractSize) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Text {
        std::uint64_t contract;
        std::int32_t decimals;
        std::string text;
    };
    for (const Text& row : std::vector<Text>{{15'000'000, 9, "0.015"},
                                             {2, 0, "2"},
                                             {0, 9, "0"},
                                             {1, 9, "0.000000001"},
                                             {12'345'679, 9, "0.012345679"},
                                             {123, 2, "1.23"},
                                             {100, 2, "1"},
                                             {5'000, 4, "0.5"},
                                             {3, -2, "300"},
                                             {kMax, 0, "18446744073709551615"},
                                             {kMax, 20, "0.18446744073709551615"},
                                             {7, 64, "0." + std::string(63, '0') + "7"},
                                             {70, 65, "0." + std::string(63, '0') + "7"},
                                             {1234500, 90, "0." + std::string(83, '0') + "12345"}}) {
        EXPECT_EQ(tolvek::grvt_size_text(row.contract, row.decimals), row.text) << row.contract << "@" << row.decimals;
    }

    // From the order size: on the instrument's grid the text stays; more decimals are the rounded
    // size that was signed, not the shortest text of the double.
    struct Size {
        double size;
        std::int32_t decimals;
        std::string text;
    };
    const tolvek::GrvtOrderSignature sig{"0x", "0x", 27};
    for (const Size& row : std::vector<Size>{{0.05, 9, "0.05"},
                                             {2.0, 9, "2"},
                                             {1.0, 0, "1"},
                                             {0.0123456789, 9, "0.012345679"},
                                             {0.3, 3, "0.3"},
                                             {2.5, 0, "3"}}) {
        auto in = order_input();
        in.size = row.size;
        in.base_decimals = row.decimals;
        EXPECT_EQ(tolvek::grvt_create_order_request(in, sig).order.legs.at(0).size, row.text) << row.size;
    }
}

TEST(GrvtSignedOrder, TheBodySentCarriesASignatureOfWhatItSays) {
    for (double size : {0.015, 0.0123456789, 3.0}) {
        auto in = order_input();
        in.size = size;
        auto signed_order = tolvek::sign_grvt_order(in, grvt_test::kKey);
        ASSERT_TRUE(signed_order) << signed_order.error();
        EXPECT_EQ(signed_order->body, tolvek::write_grvt_create_order_request(signed_order->request));

        // The venue's view: every signed value read back from the body alone.
        const json body = json::parse(signed_order->body);
        const json& order = body.at("order");
        const json& leg = order.at("legs").at(0);
        const json& sig = order.at("signature");
        const auto contract = grvt_test::contract_from_text(leg.at("size").get<std::string>(), in.base_decimals);
        ASSERT_TRUE(contract) << leg.at("size");
        const auto digest = grvt_test::order_digest(
            "030501", *contract, leg.at("is_buying_asset").get<bool>(), order.at("reduce_only").get<bool>(),
            std::stoull(order.at("sub_account_id").get<std::string>()), sig.at("nonce").get<std::uint32_t>(),
            std::stoll(sig.at("expiration").get<std::string>()));
        EXPECT_EQ(grvt_test::hex(digest), tolvek::hex_lower(signed_order->digest)) << size;
        EXPECT_EQ(grvt_test::recover_address(digest, sig.at("r").get<std::string>(), sig.at("s").get<std::string>(),
                                             sig.at("v").get<unsigned>()),
                  std::optional<std::string>(grvt_test::kKeyAddress))
            << size;
        EXPECT_TRUE(sig.at("v").is_number() && sig.at("nonce").is_number() && sig.at("expiration").is_string());
        EXPECT_TRUE(leg.at("limit_price").is_null());
    }
}

TEST(GrvtSignedOrder, RefusesBeforeAnythingIsSigned) {
    struct Row {
        std::function<void(tolvek::GrvtOrderInput&)> change;
        std::string key;
        std::string error;  // whole text, or a prefix ending in ": "
    };
    const std::vector<Row> rows = {
        {[](auto& in) { in.sub_account_id = ""; }, grvt_test::kKey, "invalid sub_account_id: "},
        {[](auto& in) { in.sub_account_id = "5x"; }, grvt_test::kKey, "invalid sub_account_id: 5x"},
        {[](auto& in) { in.instrument_hash = "zz"; }, grvt_test::kKey, "invalid instrument_hash: "},
        {[](auto&) {}, std::string("0x") + grvt_test::kKey, "Invalid private key hex: "},
        {[](auto&) {}, std::string(40, '1'), "Invalid signing key: "},
    };
    for (const Row& row : rows) {
        auto in = order_input();
        row.change(in);
        auto signed_order = tolvek::sign_grvt_order(in, row.key);
        ASSERT_FALSE(signed_order) << row.error;
        if (row.error.ends_with(": "))
            EXPECT_TRUE(signed_order.error().starts_with(row.error)) << signed_order.error();
        else
            EXPECT_EQ(signed_order.error(), row.error);
    }
}

}  // namespace
