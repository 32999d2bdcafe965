#include "exchange/public_rest.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(PublicRest, QueryValuesArePercentEncodedInOrder) {
    EXPECT_EQ(tolvek::public_query_url("http://h", "/p", {}), "http://h/p");
    EXPECT_EQ(tolvek::public_query_url("http://h", "/p", {{"symbol", "BTC&x=1"}, {"a b", "c/d"}}),
              "http://h/p?symbol=BTC%26x%3D1&a%20b=c%2Fd");
}

TEST(PublicRest, FieldReadersTakeOnlyTheirKind) {
    const json doc = {{"neg", -1}, {"big", 18'446'744'073'709'551'615ull}, {"frac", 1.5},           {"text", "7"},
                      {"int", 7},  {"list", json::array({1, 2})},          {"empty", json::array()}};
    EXPECT_EQ(tolvek::json_unsigned(doc["int"]), 7u);
    EXPECT_EQ(tolvek::json_unsigned(doc["big"]), 18'446'744'073'709'551'615ull);
    EXPECT_FALSE(tolvek::json_unsigned(doc["neg"]));
    EXPECT_FALSE(tolvek::json_unsigned(doc["frac"]));
    EXPECT_FALSE(tolvek::json_unsigned(doc["text"]));
    EXPECT_EQ(tolvek::json_integer(doc["neg"]), -1);
    EXPECT_FALSE(tolvek::json_integer(doc["big"]));  // beyond 64 signed bits
    EXPECT_FALSE(tolvek::json_integer(doc["frac"]));
    EXPECT_EQ(tolvek::json_number(doc["frac"]), 1.5);
    EXPECT_FALSE(tolvek::json_number(doc["text"]));
    EXPECT_EQ(tolvek::json_text(doc["text"]), std::optional<std::string_view>("7"));
    EXPECT_FALSE(tolvek::json_text(doc["int"]));
    EXPECT_EQ(tolvek::json_first(doc, "list"), json(1));
    EXPECT_TRUE(tolvek::json_first(doc, "empty").is_null());
    EXPECT_TRUE(tolvek::json_first(doc, "int").is_null());
    EXPECT_TRUE(tolvek::json_member(json::array(), "x").is_null());
    EXPECT_EQ(tolvek::json_written(tolvek::json_member(doc, "missing")), "null");
    EXPECT_EQ(tolvek::json_written(doc["text"]), "\"7\"");
}

TEST(PublicRest, RequiredDecimalsAndNewestFirst) {
    EXPECT_EQ(tolvek::parse_required_decimal("0.25"), 0.25);
    for (const char* bad : {"", "abc", "inf", "1e999", " 1"}) {
        const auto value = tolvek::parse_required_decimal(bad);
        ASSERT_FALSE(value) << bad;
        EXPECT_EQ(value.error(), "invalid float literal");
    }
    std::vector<tolvek::FundingSettlement> list = {{1, 0.1}, {3, 0.3}, {1, 0.2}, {2, 0.0}};
    tolvek::sort_newest_first(list);
    EXPECT_EQ(list, (std::vector<tolvek::FundingSettlement>{{3, 0.3}, {2, 0.0}, {1, 0.1}, {1, 0.2}}));
    EXPECT_FALSE(tolvek::decode_public_body("<html>"));
}

}  // namespace
