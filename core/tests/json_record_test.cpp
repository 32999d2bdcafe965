// Reading typed records: key rules, defaults, the array form, value kinds, and the exact error
// texts with their positions and member paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "json/integer_or_text.hpp"
#include "json/record.hpp"

namespace {

using namespace tolvek;
using json::ErrorKind;
using json::ReadError;

// A record of the kinds the configuration does not use, declared the way any record is.
struct Sample {
    std::int64_t delta = 0;
    std::optional<TradeDefaults> trade_defaults;
    std::map<std::string, std::uint32_t> counts;
    std::optional<std::string> note = "unset";
};

}  // namespace

template <>
struct tolvek::json::Record<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::tuple{
        json::field("delta", &Sample::delta),
        json::field("trade_defaults", &Sample::trade_defaults),
        json::field("counts", &Sample::counts),
        json::field("note", &Sample::note),
    };
};

namespace {

template <class T>
std::optional<ReadError> error_of(std::string_view text) {
    auto r = json::read<T>(text);
    if (r) return std::nullopt;
    return r.error();
}

struct ErrorCase {
    const char* text;
    std::optional<ReadError> (*read)(std::string_view);
    const char* expected;  // path, message and position as a request refusal carries them
    ErrorKind kind;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.text;
}

class RecordErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RecordErrors, NameTheFaultItsPositionAndItsPath) {
    const auto& c = GetParam();
    auto err = c.read(c.text);
    ASSERT_TRUE(err.has_value()) << "read succeeded";
    EXPECT_EQ(err->text_with_path(), c.expected);
    EXPECT_EQ(err->kind, c.kind);
}

constexpr auto EM = &error_of<EdgeMonitorConfig>;
constexpr auto RULE = &error_of<AlertRule>;
constexpr auto COND = &error_of<AlertCondition>;
constexpr auto D = ErrorKind::data;
constexpr auto S = ErrorKind::syntax;

INSTANTIATE_TEST_SUITE_P(
    AlertSettings, RecordErrors,
    ::testing::Values(
        ErrorCase{R"({"alert_rules":[{"id":"a"}]})", EM, "alert_rules[0]: missing field `name` at line 1 column 26", D},
        ErrorCase{R"({"alert_rules":[{"id":"a","name":"b","logic":"AND"}]})", EM,
                  "alert_rules[0].logic: unknown variant `AND`, expected `and` or `or` at line 1 column 50", D},
        ErrorCase{R"({"alert_rules":[{"id":"a","name":"b","conditions":[{"metric":"edge1","op":">","value":1}]}]})", EM,
                  "alert_rules[0].conditions[0].op: unknown variant `>`, expected one of `gt`, `gte`, `lt`, `lte` at "
                  "line 1 column 77",
                  D},
        ErrorCase{R"({"alert_rules":[{"id":"a","name":"b","conditions":[{"metric":"edge3","op":"gt","value":1}]}]})",
                  EM,
                  "alert_rules[0].conditions[0].metric: unknown variant `edge3`, expected one of `edge1`, `edge2`, "
                  "`fr_diff_pct`, `fr_diff_remaining_min`, `interval_hours_min` at line 1 column 68",
                  D},
        ErrorCase{R"({"alert_rules":[{"id":"a","name":"b","conditions":[{"metric":"edge1","op":"gt"}]}]})", EM,
                  "alert_rules[0].conditions[0]: missing field `value` at line 1 column 79", D},
        // Required fields are checked in declared order.
        ErrorCase{R"({"value":1})", COND, "missing field `metric` at line 1 column 11", D},
        ErrorCase{R"({"check_interval_sec":60.5})", EM,
                  "check_interval_sec: invalid type: floating point `60.5`, expected u64 at line 1 column 26", D},
        ErrorCase{R"({"check_interval_sec":1e3})", EM,
                  "check_interval_sec: invalid type: floating point `1000.0`, expected u64 at line 1 column 25", D},
        ErrorCase{R"({"check_interval_sec":18446744073709551616})", EM,
                  "check_interval_sec: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
                  "column 42",
                  D},
        ErrorCase{R"({"check_interval_sec":-1})", EM,
                  "check_interval_sec: invalid value: integer `-1`, expected u64 at line 1 column 24", D},
        ErrorCase{R"({"webui_poll_interval_sec":4294967296})", EM,
                  "webui_poll_interval_sec: invalid value: integer `4294967296`, expected u32 at line 1 column 37", D},
        ErrorCase{R"({"enabled":true,"enabled":false})", EM, "duplicate field `enabled` at line 1 column 25", D},
        // The whitespace after the repeated key is consumed before the fault is placed.
        ErrorCase{R"({"enabled":true,"enabled" :false})", EM, "duplicate field `enabled` at line 1 column 26", D},
        ErrorCase{R"({"muted_tokens":null})", EM,
                  "muted_tokens: invalid type: null, expected a sequence at line 1 column 20", D},
        ErrorCase{R"({"muted_tokens":[1]})", EM,
                  "muted_tokens[0]: invalid type: integer `1`, expected a string at line 1 column 18", D},
        ErrorCase{R"({"enabled":"yes"})", EM,
                  "enabled: invalid type: string \"yes\", expected a boolean at line 1 column 16", D},
        ErrorCase{R"({"webhook_url":5})", EM,
                  "webhook_url: invalid type: integer `5`, expected a string at line 1 column 16", D},
        ErrorCase{"{\n  \"enabled\": 1\n}", EM,
                  "enabled: invalid type: integer `1`, expected a boolean at line 2 column 14", D},
        ErrorCase{R"("x")", EM, "invalid type: string \"x\", expected struct EdgeMonitorConfig at line 1 column 3", D},
        ErrorCase{"5", RULE, "invalid type: integer `5`, expected struct AlertRule at line 1 column 1", D},
        ErrorCase{"true", RULE, "invalid type: boolean `true`, expected struct AlertRule at line 1 column 4", D},
        ErrorCase{"{\"a\":[]}", COND, "missing field `metric` at line 1 column 8", D},
        ErrorCase{R"({"metric":"edge1","op":"gt","value":"1"})", COND,
                  "value: invalid type: string \"1\", expected f64 at line 1 column 39", D}));

INSTANTIATE_TEST_SUITE_P(
    ArrayFormAndEnumerations, RecordErrors,
    ::testing::Values(
        ErrorCase{R"(["x"])", RULE, "invalid length 1, expected struct AlertRule with 5 elements at line 1 column 5",
                  D},
        ErrorCase{R"(["edge1"])", COND,
                  "invalid length 1, expected struct AlertCondition with 3 elements at line 1 column 9", D},
        ErrorCase{R"(["g"])", &error_of<AssetNotifyGroup>,
                  "invalid length 1, expected struct AssetNotifyGroup with 3 elements at line 1 column 5", D},
        ErrorCase{R"(["edge1","gt","x"])", COND, "[2]: invalid type: string \"x\", expected f64 at line 1 column 17",
                  D},
        ErrorCase{R"(["edge1","gt",1,2])", COND, "trailing characters at line 1 column 17", S},
        ErrorCase{R"({"id":"a","name":"b","logic":{1:null}})", RULE,
                  "logic: invalid type: integer `1`, expected variant identifier at line 1 column 31", D},
        ErrorCase{R"({"id":"a","name":"b","logic":{"and":5}})", RULE,
                  "logic.and: invalid type: integer `5`, expected unit at line 1 column 37", D},
        ErrorCase{R"({"id":"a","name":"b","logic":5})", RULE, "logic: expected value at line 1 column 30", S}));

INSTANTIATE_TEST_SUITE_P(
    OtherRecords, RecordErrors,
    ::testing::Values(
        ErrorCase{R"({"delta_lim":null})", &error_of<TradeDefaults>,
                  "delta_lim: invalid type: null, expected f64 at line 1 column 17", D},
        ErrorCase{"5", &error_of<FrHistoryRateLimitConfig>,
                  "invalid type: integer `5`, expected struct FrHistoryRateLimitConfig at line 1 column 1", D},
        ErrorCase{"5", &error_of<AppConfig>, "invalid type: integer `5`, expected struct AppConfig at line 1 column 1",
                  D},
        ErrorCase{R"({"size1":5})", &error_of<TabConfig>,
                  "size1: invalid type: integer `5`, expected a string at line 1 column 10", D},
        ErrorCase{R"({"name":"a","name":"b"})", &error_of<TabConfig>, "duplicate field `name` at line 1 column 18", D},
        ErrorCase{R"({"trade_defaults":{"threshold":"0.5"}})", &error_of<Sample>,
                  "trade_defaults.threshold: invalid type: string \"0.5\", expected f64 at line 1 column 36", D},
        ErrorCase{R"({"counts":{"a":1,"b":-2}})", &error_of<Sample>,
                  "counts.b: invalid value: integer `-2`, expected u32 at line 1 column 23", D},
        ErrorCase{R"({"delta":9223372036854775808})", &error_of<Sample>,
                  "delta: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28", D},
        ErrorCase{R"({"delta":-9223372036854775809})", &error_of<Sample>,
                  "delta: invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 29", D},
        ErrorCase{R"({"delta":-0})", &error_of<Sample>,
                  "delta: invalid type: floating point `-0.0`, expected i64 at line 1 column 11", D}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, RecordErrors,
    ::testing::Values(
        ErrorCase{"", EM, "EOF while parsing a value at line 1 column 0", ErrorKind::eof},
        ErrorCase{"{\"enabled\":true", EM, "EOF while parsing an object at line 1 column 15", ErrorKind::eof},
        ErrorCase{R"({"enabled":true} x)", EM, "trailing characters at line 1 column 18", S},
        ErrorCase{"\xEF\xBB\xBF{}", EM, "expected value at line 1 column 1", S},
        ErrorCase{R"({"enabled":true,})", EM, "trailing comma at line 1 column 17", S},
        ErrorCase{R"({"enabled" true})", EM, "expected `:` at line 1 column 12", S},
        ErrorCase{R"({"enabled":tru})", EM, "enabled: expected ident at line 1 column 15", S},
        ErrorCase{R"({"check_interval_sec":01})", EM, "check_interval_sec: invalid number at line 1 column 24", S},
        ErrorCase{R"({"check_interval_sec":1e999})", EM, "check_interval_sec: number out of range at line 1 column 27",
                  S},
        // A skipped member must still be JSON.
        ErrorCase{R"({"x":[1,}]})", EM, "x: expected value at line 1 column 9", S},
        ErrorCase{R"({"x":{"a" 1}})", EM, "x: expected `:` at line 1 column 11", S},
        ErrorCase{"{\"webhook_url\":\"a\x01\"}", EM,
                  "webhook_url: control character (\\u0000-\\u001F) found while parsing a string at line "
                  "1 column 18",
                  S},
        ErrorCase{R"({"webhook_url":"\q"})", EM, "webhook_url: invalid escape at line 1 column 18", S},
        ErrorCase{R"({"webhook_url":"\udc00"})", EM,
                  "webhook_url: lone leading surrogate in hex escape at line 1 column 22", S},
        ErrorCase{"{\"webhook_url\":\"\xff\"}", EM, "webhook_url: invalid unicode code point at line 1 column 18", S}));

TEST(RecordReading, AbsentKeysTakeTheirDefaults) {
    auto em = json::read<EdgeMonitorConfig>("{}");
    ASSERT_TRUE(em) << em.error().text();
    EXPECT_FALSE(em->enabled);
    EXPECT_EQ(em->check_interval_sec, 60u);
    EXPECT_TRUE(em->webui_notify_enabled);
    EXPECT_EQ(em->webui_poll_interval_sec, 1u);
    EXPECT_TRUE(em->webui_sound_enabled);
    EXPECT_TRUE(em->muted_tokens.empty());
    EXPECT_TRUE(em->alert_rules.empty());
    EXPECT_EQ(em->threshold_pct, 5.0);
    EXPECT_EQ(em->fr_diff_threshold_pct, 0.1);
    EXPECT_EQ(em->fr_diff_time_window_min, 10u);

    auto rule = json::read<AlertRule>(R"({"id":"r","name":"n"})");
    ASSERT_TRUE(rule);
    EXPECT_EQ(*rule, (AlertRule{"r", "n", true, AlertLogic::or_, {}}));

    auto td = json::read<TradeDefaults>(R"({"threshold":1})");
    ASSERT_TRUE(td);
    EXPECT_EQ(*td, (TradeDefaults{5000.0, 1.0, 50000.0, 3.0}));
}

TEST(RecordReading, ArrayGivesTheFieldsInDeclaredOrder) {
    auto em = json::read<EdgeMonitorConfig>(R"([true,"https://hook",30])");
    ASSERT_TRUE(em) << em.error().text();
    EdgeMonitorConfig expected;
    expected.enabled = true;
    expected.webhook_url = "https://hook";
    expected.check_interval_sec = 30;
    EXPECT_EQ(*em, expected);

    auto cond = json::read<AlertCondition>(R"(["fr_diff_pct","lte",-0.5])");
    ASSERT_TRUE(cond);
    EXPECT_EQ(*cond, (AlertCondition{AlertMetric::fr_diff_pct, AlertOp::lte, -0.5}));
}

TEST(RecordReading, UnknownKeysAreSkippedWhateverTheyHold) {
    auto em = json::read<EdgeMonitorConfig>(
        " {\"comment\" : {\"a\":[1,-2.5e3,{\"b\":null}],\"c\":\"\\u00e9\\\"\"}, \"comment\":[] ,\n"
        "\t\"enabled\":true, \"Enabled\":false, \"x\":[[[]]]}\r\n");
    ASSERT_TRUE(em) << em.error().text();
    EXPECT_TRUE(em->enabled);
}

TEST(RecordReading, EnumerationsByNameOrByOneMemberObject) {
    auto rule = json::read<AlertRule>(R"({"id":"r","name":"n","logic":{"and":null},"conditions":[{"metric":"edge2",
        "op":"gte","value":3}]})");
    ASSERT_TRUE(rule) << rule.error().text();
    EXPECT_EQ(rule->logic, AlertLogic::and_);
    ASSERT_EQ(rule->conditions.size(), 1u);
    EXPECT_EQ(rule->conditions[0], (AlertCondition{AlertMetric::edge2, AlertOp::gte, 3.0}));
    EXPECT_EQ(json::enum_name(AlertMetric::fr_diff_remaining_min), "fr_diff_remaining_min");
    EXPECT_EQ(json::enum_from_name<AlertOp>("lt"), AlertOp::lt);
    EXPECT_EQ(json::enum_from_name<AlertOp>("LT"), std::nullopt);
}

TEST(RecordReading, StringsDecodeEveryEscapeAndKeysMatchAfterDecoding) {
    auto em = json::read<EdgeMonitorConfig>(
        R"({"w\u0065bhook_url":"a\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r","base_url":"日本語"})");
    ASSERT_TRUE(em) << em.error().text();
    EXPECT_EQ(em->webhook_url, "a\xC3\xA9\xF0\x9F\x98\x80\n\t\"\\/\b\f\r");
    EXPECT_EQ(em->base_url, "日本語");
}

TEST(RecordReading, IntegerBoundsAndOptionalsAndFreeFormMaps) {
    auto em = json::read<EdgeMonitorConfig>(
        R"({"check_interval_sec":18446744073709551615,"webui_poll_interval_sec":4294967295})");
    ASSERT_TRUE(em) << em.error().text();
    EXPECT_EQ(em->check_interval_sec, UINT64_MAX);
    EXPECT_EQ(em->webui_poll_interval_sec, UINT32_MAX);

    auto s = json::read<Sample>(
        R"({"delta":-9223372036854775808,"trade_defaults":null,"counts":{"b":1,"a":2,"b":3},"note":null})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->delta, INT64_MIN);
    EXPECT_FALSE(s->trade_defaults.has_value());
    EXPECT_EQ(s->counts, (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 3}}));  // a repeated key: the last
    EXPECT_FALSE(s->note.has_value());

    auto present = json::read<Sample>(R"({"trade_defaults":{"size_jpy":10000}})");
    ASSERT_TRUE(present);
    EXPECT_EQ(present->trade_defaults, (TradeDefaults{10000.0, 0.3, 50000.0, 3.0}));
    EXPECT_EQ(present->note, "unset");  // absent: the member's initializer
}

TEST(RecordReading, TradeDefaultsOfASettingsRequest) {
    auto none = deserialize_trade_defaults("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto some = deserialize_trade_defaults(R"({"max_pv_jpy":1.5})");
    ASSERT_TRUE(some);
    EXPECT_EQ(**some, (TradeDefaults{5000.0, 0.3, 1.5, 3.0}));
    auto bad = deserialize_trade_defaults(R"({"threshold":"0.5"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text_with_path(),
              "threshold: invalid type: string \"0.5\", expected f64 at line 1 column 18");
}

TEST(RecordReading, DeeplyNestedInputIsRefusedNotOverflowed) {
    // Skipped values are walked without recursion, and paths go through every level.
    std::string skipped = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(json::read<EdgeMonitorConfig>(skipped));
    auto deep = error_of<std::optional<std::vector<std::vector<std::string>>>>(R"([[],["a",1]])");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->text_with_path(), "[1][1]: invalid type: integer `1`, expected a string at line 1 column 10");
}

TEST(EdgeMonitorKeys, MapToTheirFieldNumbers) {
    EXPECT_EQ(edge_monitor_config_field("enabled"), 1);
    EXPECT_EQ(edge_monitor_config_field("alert_rules"), 10);
    EXPECT_EQ(edge_monitor_config_field("fr_diff_time_window_min"), 13);
    EXPECT_EQ(edge_monitor_config_field("Enabled"), std::nullopt);
    EXPECT_EQ(edge_monitor_config_field("comment"), std::nullopt);
    auto rules = deserialize_alert_rules(R"([{"id":"a","name":"b"},{"id":"c","name":"d","enabled":false}])");
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[1].id, "c");
    EXPECT_FALSE((*rules)[1].enabled);
}

}  // namespace

namespace {

// A value type with its own reader is read the same way in lists and options as in a record.
TEST(RecordReading, SelfReadingValuesInListsAndOptions) {
    auto list = json::read<std::vector<json::IntegerOrText>>(R"([1, "2", "-3", -4, "+5"])");
    ASSERT_TRUE(list) << list.error().text();
    std::vector<std::int64_t> values;
    for (const auto& v : *list) values.push_back(v.value);
    EXPECT_EQ(values, (std::vector<std::int64_t>{1, 2, -3, -4, 5}));

    auto none = json::read<std::optional<json::IntegerOrText>>("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    const std::vector<std::pair<std::string_view, std::string_view>> refused = {
        {R"([1, "x"])", "[1]: invalid i64 string at line 1 column 7"},
        {R"([1, ""])", "[1]: invalid i64 string at line 1 column 6"},
        {R"([1, "-"])", "[1]: invalid i64 string at line 1 column 7"},
        {R"([1, " 2"])", "[1]: invalid i64 string at line 1 column 8"},
        {R"(["9223372036854775808"])", "[0]: invalid i64 string at line 1 column 22"},
        {R"([-9223372036854775808, 9223372036854775808])", "[1]: u64 does not fit into i64 at line 1 column 42"},
        {R"([{}])", "[0]: invalid type: map, expected an integer or a string integer at line 1 column 1"},
    };
    for (const auto& [text, error] : refused) {
        auto read = json::read<std::vector<json::IntegerOrText>>(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().text_with_path(), error) << text;
    }
}

}  // namespace
