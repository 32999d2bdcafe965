// Writing JSON text: number and string forms, the two layouts, and records in declared order.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "json/record.hpp"

namespace {

using namespace tolvek;

struct DoubleCase {
    double value;
    const char* text;
};

void PrintTo(const DoubleCase& c, std::ostream* os) {
    *os << c.text;
}

class DoubleForm : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleForm, IsTheShortestTextThatReadsBack) {
    const auto& c = GetParam();
    EXPECT_EQ(json::format_double(c.value), c.text);
    if (c.value != 0.0) {
        EXPECT_EQ(std::strtod(c.text, nullptr), c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleForm,
    ::testing::Values(DoubleCase{5000.0, "5000.0"}, DoubleCase{0.3, "0.3"}, DoubleCase{50000.0, "50000.0"},
                      DoubleCase{3.0, "3.0"}, DoubleCase{-0.2, "-0.2"}, DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                      DoubleCase{0.0, "0.0"}, DoubleCase{-0.0, "-0.0"}, DoubleCase{1e15, "1000000000000000.0"},
                      DoubleCase{1e16, "1e16"}, DoubleCase{1.2345678901234568e17, "1.2345678901234568e17"},
                      DoubleCase{9007199254740993.0, "9007199254740992.0"}, DoubleCase{123.456, "123.456"},
                      DoubleCase{0.0001, "0.0001"}, DoubleCase{1e-5, "0.00001"}, DoubleCase{1e-6, "1e-6"},
                      DoubleCase{1.5e-7, "1.5e-7"}, DoubleCase{1e300, "1e300"}, DoubleCase{-2.5e-300, "-2.5e-300"},
                      DoubleCase{std::numeric_limits<double>::denorm_min(), "5e-324"},
                      DoubleCase{std::numeric_limits<double>::max(), "1.7976931348623157e308"}));

// Random bit patterns over the whole range: every finite double is written with the digits of the
// shortest round-trip scientific form std::to_chars gives, in the layout the cases above show, and
// appending gives the same text after what the string held.
TEST(DoubleForm, AgreesWithTheShortestScientificDigitsOverRandomValues) {
    std::mt19937_64 rng(20261217);
    int checked = 0;
    for (int n = 0; n < 200000; ++n) {
        const std::uint64_t bits = n % 2 ? rng() : (rng() & 0x41ffffffffffffffULL);  // half of them near 1
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = json::format_double(value);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        char buf[40];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
        std::string_view sci(buf, static_cast<std::size_t>(end - buf));
        std::string expected_digits;
        for (char c : sci.substr(0, sci.find('e')))
            if (c != '.') expected_digits.push_back(c);
        std::string digits;
        for (char c : text.substr(0, text.find('e')))
            if (c >= '0' && c <= '9') digits.push_back(c);
        // Leading and trailing zeros of the fixed layouts are layout, not digits.
        digits.erase(0, digits.find_first_not_of('0'));
        if (value != 0.0) digits.erase(digits.find_last_not_of('0') + 1);
        expected_digits.erase(expected_digits.find_last_not_of('0') + 1);
        ASSERT_EQ(digits, expected_digits) << text;
        std::string appended = "x";
        json::append_double(appended, value);
        ASSERT_EQ(appended, "x" + text);
        ++checked;
    }
    EXPECT_GT(checked, 150000);
}

// The layout as it was first written: the shortest round-trip digits of std::to_chars in
// scientific form, rearranged. The writer now takes direct paths for whole numbers below 2^53 and
// for the values from 1e-5 to 2^53 (the shortest digits found from the double itself, 15 digits
// at most by one product and quotient, 16 and 17 in 128-bit arithmetic); it must write the same
// text as this for every value.
std::string scientific_layout(double value) {
    std::string out;
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) return out + "0.0";
    if (!std::isfinite(value)) return out + (std::isnan(value) ? "NaN" : "inf");
    char sci[40];
    const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* e = std::find(sci, sci_end, 'e');
    std::string digits;
    for (const char* c = sci; c != e; ++c)
        if (*c != '.') digits.push_back(*c);
    int exp10 = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), sci_end, exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // value = 0.digits * 10^kk
    const int k = kk - length;
    if (k >= 0 && kk <= 16) return out + digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    if (kk > 0 && kk <= 16) return out + digits.substr(0, kk) + "." + digits.substr(kk);
    if (kk > -5 && kk <= 0) return out + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    out += digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(kk - 1);
}

// Values at every edge of the direct paths and of the layout: powers of ten and of two and their
// neighbours, the ends of each path's range, whole numbers about 2^53, quarters above 2^50 (where
// two 17-digit forms lie equally near), decimals of 1 to 17 digits at every scale from 1e-25 to
// 1e25 and their neighbours, and sums of the kind prices and sizes are made of.
TEST(DoubleForm, DirectPathsWriteTheScientificLayout) {
    std::vector<double> values = {0.1 + 0.2,
                                  1.2000000000000002,
                                  0.30000000000000004,
                                  9007199254740991.0,
                                  9007199254740992.0,
                                  9007199254740993.0,
                                  4503599627370495.5,
                                  2251799813685247.75,
                                  1125899906842624.25,
                                  1e15 + 0.5,
                                  999999999999999.9,
                                  0.000099999999999999991,
                                  0.00001,
                                  0.0000099999999999999991,
                                  123456789012345.67,
                                  1.7976931348623157e308,
                                  2.2250738585072014e-308,
                                  2.2250738585072009e-308,
                                  4.9406564584124654e-324,
                                  -0.0,
                                  -1.5,
                                  5e-324};
    const auto around = [&values](double v, int steps) {
        double up = v;
        double down = v;
        for (int i = 0; i < steps; ++i) {
            values.push_back(up);
            values.push_back(down);
            up = std::nextafter(up, HUGE_VAL);
            down = std::nextafter(down, 0.0);
        }
    };
    for (int e = -325; e <= 309; ++e) around(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr), 3);
    for (int e = -1074; e <= 1023; ++e) around(std::ldexp(1.0, e), 3);
    for (double edge : {1e-5, 0x1p50, 0x1p51, 0x1p52, 0x1p53, 1e15, 1e16, 1.0, 0.1}) around(edge, 2000);
    std::mt19937_64 rng(20261219);
    for (int n = 0; n < 20000; ++n) {
        const double whole = static_cast<double>((std::uint64_t{1} << 50) + rng() % (std::uint64_t{3} << 51));
        for (double quarter : {0.125, 0.25, 0.5, 0.75}) values.push_back(whole + quarter);
    }
    for (int digits = 1; digits <= 17; ++digits) {
        for (int e = -25; e <= 25; ++e) {
            for (int n = 0; n < 60; ++n) {
                std::uint64_t m = rng() % 100000000000000000ULL;
                for (int d = digits; d < 17; ++d) m /= 10;
                around(std::strtod((std::to_string(m) + "e" + std::to_string(e)).c_str(), nullptr), 2);
            }
        }
    }
    for (int i = 0; i < 2000; ++i) {
        const double step = 0.1 * i;
        values.insert(values.end(), {60000.0 - 0.5 - step, 60010.0 + 0.5 + step, 1.0 + step, i * 0.01 + 0.005,
                                     1e9 / (i + 1), 150.0 * (i + 1) / 7.0});
    }
    for (double v : values) {
        ASSERT_EQ(json::format_double(v), scientific_layout(v)) << std::setprecision(17) << v;
        ASSERT_EQ(json::format_double(-v), scientific_layout(-v)) << std::setprecision(17) << -v;
    }
}

struct StringCase {
    const char* raw;
    const char* written;
};

void PrintTo(const StringCase& c, std::ostream* os) {
    *os << c.written;
}

class StringForm : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringForm, EscapesOnlyQuotesBackslashesAndControls) {
    std::string out;
    json::append_quoted(out, GetParam().raw);
    EXPECT_EQ(out, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Cases, StringForm,
                         ::testing::Values(StringCase{"plain", "\"plain\""},
                                           StringCase{"Edge乖離（基本）", "\"Edge乖離（基本）\""},
                                           StringCase{"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
                                           StringCase{"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
                                           StringCase{"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""}));

// The scan reads sixteen or eight bytes at a time, the last ones again where the length is no
// multiple of that, and short texts byte by byte: each byte that needs escaping, and its
// neighbours that do not, is placed at every offset of plain texts of every kind of length (ASCII
// and multi-byte UTF-8), one and two at a time.
TEST(StringScan, EveryByteIsJudgedAtEveryOffset) {
    struct Byte {
        char raw;
        const char* written;
    };
    const Byte bytes[] = {{'\0', "\\u0000"}, {'\x01', "\\u0001"}, {'\n', "\\n"},    {'\x1f', "\\u001f"}, {' ', " "},
                          {'!', "!"},        {'"', "\\\""},       {'#', "#"},       {'[', "["},          {'\\', "\\\\"},
                          {']', "]"},        {'\x7f', "\x7f"},    {'\x80', "\x80"}, {'\xff', "\xff"}};
    for (const std::string& plain :
         {std::string("abcdefghijklmnopqrstuvwxyz0"), std::string("乖離率（基本）の表"), std::string(),
          std::string("abcd"), std::string("abcdefghijk"), std::string("abcdefghijklmno"),
          std::string("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string("値段")}) {
        for (const Byte& b : bytes) {
            for (std::size_t at = 0; at <= plain.size(); ++at) {
                std::string raw = plain;
                raw.insert(at, 1, b.raw);
                const std::string written = "\"" + plain.substr(0, at) + b.written + plain.substr(at) + "\"";
                std::string out;
                json::append_quoted(out, raw);
                EXPECT_EQ(out, written) << "byte " << int(static_cast<unsigned char>(b.raw)) << " at " << at;
                // The writer's keys and string values take the same scan.
                json::Writer w;
                w.begin_object();
                w.key(raw);
                w.string_value(raw);
                w.end_object();
                EXPECT_EQ(w.text(), "{" + written + ":" + written + "}") << int(static_cast<unsigned char>(b.raw));
                // A second one further on, in the same eight bytes or a later word.
                for (std::size_t gap = 1; gap <= 9 && at + gap <= raw.size(); gap += 4) {
                    std::string twice = raw;
                    twice.insert(at + gap, 1, b.raw);
                    const std::string twice_written = "\"" + plain.substr(0, at) + b.written +
                                                      plain.substr(at, gap - 1) + b.written +
                                                      plain.substr(at + gap - 1) + "\"";
                    out.clear();
                    json::append_quoted(out, twice);
                    EXPECT_EQ(out, twice_written)
                        << "byte " << int(static_cast<unsigned char>(b.raw)) << " at " << at << " and " << at + gap;
                }
            }
        }
    }
}

TEST(WriterLayout, PrettyAndCompactForms) {
    for (auto style : {json::Style::pretty, json::Style::compact}) {
        json::Writer w(style);
        w.begin_object();
        w.key("a");
        w.begin_array();
        w.uint_value(1);
        w.begin_object();
        w.end_object();
        w.begin_array();
        w.end_array();
        w.end_array();
        w.key("b");
        w.begin_object();
        w.key("c");
        w.null_value();
        w.key("d");
        w.double_value(std::nan(""));
        w.end_object();
        w.key("e");
        w.int_value(-7);
        w.end_object();
        const char* expected =
            style == json::Style::pretty
                ? "{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": {\n    \"c\": null,\n    \"d\": null\n  },\n"
                  "  \"e\": -7\n}"
                : R"({"a":[1,{},[]],"b":{"c":null,"d":null},"e":-7})";
        EXPECT_EQ(w.text(), expected);
    }
}

// The writer keeps one flag for the innermost container where it kept a count per open container:
// the texts below are those the counting writer gave, for nested, empty and unbalanced use alike
// (a key with no value, values after the top-level one), in both layouts, with the text read and
// room reserved along the way. Steps: { } [ ] containers, k a key ("k" by key, K the same by
// plain_key), q a key that needs escaping, n t u i d x S s values (null, true, 7, -7, 2.5, NaN,
// "plain", "s\n"), T reading the text, R reserving room.
TEST(WriterLayout, SeparatorsAsACountPerContainerGaveThem) {
    struct Row {
        const char* steps;
        const char* compact;
        const char* pretty;
    };
    const Row rows[] = {
        {"", "", ""},
        {"n", "null", "null"},
        {"tu", "true7", "true7"},
        {"{}", "{}", "{}"},
        {"{k[]}", "{\"k\":[]}", "{\n  \"k\": []\n}"},
        {"{K{}}", "{\"k\":{}}", "{\n  \"k\": {}\n}"},
        {"[[[]]]", "[[[]]]", "[\n  [\n    []\n  ]\n]"},
        {"[{}[]{}]", "[{},[],{}]", "[\n  {},\n  [],\n  {}\n]"},
        {"{ktKn}", "{\"k\":true,\"k\":null}", "{\n  \"k\": true,\n  \"k\": null\n}"},
        {"[utid]", "[7,true,-7,2.5]", "[\n  7,\n  true,\n  -7,\n  2.5\n]"},
        {"{kSqs}", "{\"k\":\"plain\",\"a\\\"b\":\"s\\n\"}", "{\n  \"k\": \"plain\",\n  \"a\\\"b\": \"s\\n\"\n}"},
        {"[x{kd}S]", "[null,{\"k\":2.5},\"plain\"]", "[\n  null,\n  {\n    \"k\": 2.5\n  },\n  \"plain\"\n]"},
        {"{k[u{k}]}", "{\"k\":[7,{\"k\":}]}", "{\n  \"k\": [\n    7,\n    {\n      \"k\": \n    }\n  ]\n}"},
        {"{kK}", "{\"k\":,\"k\":}", "{\n  \"k\": ,\n  \"k\": \n}"},
        {"{k}u", "{\"k\":}7", "{\n  \"k\": \n}7"},
        {"[{k}n]", "[{\"k\":}null]", "[\n  {\n    \"k\": \n  }null\n]"},
        {"{kT[uT]Tkn}", "{\"k\":[7],\"k\":null}", "{\n  \"k\": [\n    7\n  ],\n  \"k\": null\n}"},
        {"[RSSSSSSSSSS]",
         "[\"plain\",\"plain\",\"plain\",\"plain\",\"plain\",\"plain\",\"plain\",\"plain\",\"plain\",\"plain\"]",
         "[\n  \"plain\",\n  \"plain\",\n  \"plain\",\n  \"plain\",\n  \"plain\",\n  \"plain\",\n  \"plain\",\n  "
         "\"plain\",\n  \"plain\",\n  \"plain\"\n]"},
        {"{}{}", "{}{}", "{}{}"},
        {"[]u", "[]7", "[]7"},
        {"{q{q[q]}}", "{\"a\\\"b\":{\"a\\\"b\":[\"a\\\"b\":]}}",
         "{\n  \"a\\\"b\": {\n    \"a\\\"b\": [\n      \"a\\\"b\": \n    ]\n  }\n}"},
    };
    for (const Row& row : rows) {
        for (auto style : {json::Style::compact, json::Style::pretty}) {
            json::Writer w(style);
            std::string read;
            for (const char* c = row.steps; *c != 0; ++c) {
                switch (*c) {
                    case '{':
                        w.begin_object();
                        break;
                    case '}':
                        w.end_object();
                        break;
                    case '[':
                        w.begin_array();
                        break;
                    case ']':
                        w.end_array();
                        break;
                    case 'k':
                        w.key("k");
                        break;
                    case 'K':
                        w.plain_key("k");
                        break;
                    case 'q':
                        w.key("a\"b");
                        break;
                    case 'n':
                        w.null_value();
                        break;
                    case 't':
                        w.bool_value(true);
                        break;
                    case 'u':
                        w.uint_value(7);
                        break;
                    case 'i':
                        w.int_value(-7);
                        break;
                    case 'd':
                        w.double_value(2.5);
                        break;
                    case 'x':
                        w.double_value(std::nan(""));
                        break;
                    case 'S':
                        w.string_value("plain");
                        break;
                    case 's':
                        w.string_value("s\n");
                        break;
                    case 'T':
                        read = w.text();
                        break;
                    case 'R':
                        w.reserve(1000);
                        break;
                }
            }
            const std::string expected = style == json::Style::compact ? row.compact : row.pretty;
            EXPECT_EQ(w.text(), expected) << row.steps;
            EXPECT_TRUE(expected.starts_with(read)) << row.steps;
            // Taken, the text leaves the writer empty.
            EXPECT_EQ(w.take(), expected) << row.steps;
            EXPECT_EQ(w.text(), "");
        }
    }
}

namespace escaped_key {

struct Odd {
    int plain = 1;
    int quoted = 2;
};

}  // namespace escaped_key

}  // namespace

template <>
struct tolvek::json::Record<escaped_key::Odd> {
    static constexpr std::string_view name = "Odd";
    static constexpr auto fields =
        std::tuple{field("plain", &escaped_key::Odd::plain), field("say \"hi\"\n", &escaped_key::Odd::quoted)};
};

namespace {

// A record's keys are written from their quoted forms made when the program is built; one that
// needs escaping is escaped as any key is.
TEST(RecordWriting, KeysThatNeedEscapingAreEscaped) {
    EXPECT_EQ(json::write(escaped_key::Odd{}), R"({"plain":1,"say \"hi\"\n":2})");
    EXPECT_EQ(json::write(escaped_key::Odd{}, json::Style::pretty),
              "{\n  \"plain\": 1,\n  \"say \\\"hi\\\"\\n\": 2\n}");
}

TEST(RecordWriting, DeclaredOrderEveryFieldButTheLegacyOnes) {
    EdgeMonitorConfig em;
    em.threshold_pct = 2.5;
    em.muted_tokens = {"BTC"};
    em.alert_rules = {
        AlertRule{"r1",
                  "ルール",
                  false,
                  AlertLogic::and_,
                  {{AlertMetric::fr_diff_pct, AlertOp::lt, -0.4}, {AlertMetric::edge1, AlertOp::gte, 3}}}};
    EXPECT_EQ(json::write(em, json::Style::pretty), R"({
  "enabled": false,
  "webhook_url": "",
  "check_interval_sec": 60,
  "webui_notify_enabled": true,
  "webui_poll_interval_sec": 1,
  "webui_sound_enabled": true,
  "webui_sound_file": "",
  "base_url": "",
  "muted_tokens": [
    "BTC"
  ],
  "alert_rules": [
    {
      "id": "r1",
      "name": "ルール",
      "enabled": false,
      "logic": "and",
      "conditions": [
        {
          "metric": "fr_diff_pct",
          "op": "lt",
          "value": -0.4
        },
        {
          "metric": "edge1",
          "op": "gte",
          "value": 3.0
        }
      ]
    }
  ]
})");
    EXPECT_EQ(json::write(TradeDefaults{}),
              R"({"size_jpy":5000.0,"threshold":0.3,"max_pv_jpy":50000.0,"delta_lim":3.0})");
}

TEST(RecordWriting, FreeFormMapsInAscendingKeyOrder) {
    AppConfig c;
    c.order_settings = {{"okx:SPOT", "market"}, {"bybit:USDT-FUTURES", "limit_ioc"}, {"Bitget:X", "market"}};
    std::string text = json::write(c);
    EXPECT_NE(
        text.find(R"("order_settings":{"Bitget:X":"market","bybit:USDT-FUTURES":"limit_ioc","okx:SPOT":"market"})"),
        std::string::npos)
        << text;
}

TEST(RecordWriting, EveryRecordReadsBackEqualInBothForms) {
    AppConfig c;
    TabConfig tab;
    tab.name = "BTC \"main\"";
    tab.memo = "メモ\n2行目";
    tab.page = "";
    tab.size1 = "5000";
    tab.auto_balancer_enabled = true;
    tab.exchange_type_a = "bybit";
    c.tabs = {tab, TabConfig{}};
    c.trade_defaults = {12345.5, 0.25, 1e6, 2.0};
    c.kucoin_depth_display_count = 50;
    c.single_side_abort_count = UINT32_MAX;
    c.edge_monitor.check_interval_sec = UINT64_MAX;
    c.edge_monitor.alert_rules = migrated_alert_rules(c.edge_monitor);
    c.asset_notify = {true, "https://discord/x", {{"g1", "グループ", {"acc1", "acc2"}}, {"g2", "", {}}}};
    c.fr_history.enabled = false;
    c.fr_history.rate_limit_per_sec.binance_perp_hold_ms = 0;
    c.order_settings = {{"bybit:SPOT", "market"}};
    c.token = "ETH";
    c.pnl_calc_mode = "hedged";
    for (auto style : {json::Style::pretty, json::Style::compact}) {
        auto back = json::read<AppConfig>(json::write(c, style));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, c);
    }
}

}  // namespace
