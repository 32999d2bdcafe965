// Member lookups of the stream frame reader: any order on well-formed frames, and only checked reads
// (an error or "absent", never a guess) on malformed ones, whatever was read before the lookup.
#include "exchange/frame_json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace od = simdjson::ondemand;
namespace frame_json = tolvek::frame_json;

// What a lookup gave, as text: "absent", "error", or the value's JSON type, with the text of a
// string and the value of a number (reading them, as handlers do).
std::string outcome(simdjson::simdjson_result<od::value> found) {
    od::value value;
    const auto error = found.get(value);
    if (error == simdjson::NO_SUCH_FIELD) return "absent";
    if (error) return "error";
    od::json_type type;
    if (value.type().get(type)) return "error";
    switch (type) {
        case od::json_type::string: {
            std::string_view text;
            if (value.get_string().get(text)) return "error";
            return "text " + std::string(text);
        }
        case od::json_type::number: {
            double number = 0;
            if (value.get_double().get(number)) return "error";
            return fmt::format("number {}", number);
        }
        case od::json_type::object:
            return "object";
        case od::json_type::array:
            return "array";
        case od::json_type::boolean:
            return "boolean";
        case od::json_type::null:
            return "null";
    }
    return "?";
}

// The lookup under test, or simdjson's own unordered search (for comparing the two on frames
// where the latter is well-defined).
enum class Lookup { Checked, Simdjson };

simdjson::simdjson_result<od::value> look_up(Lookup lookup, od::object& object, std::string_view key) {
    if (lookup == Lookup::Checked) return frame_json::field(object, key);
    return object.find_field_unordered(key);
}

// One read of a frame: a path of member keys from the root ("b/c": the member c of the object b),
// each but the last entered as an object. Its outcome is that of the last key; a last key "*"
// walks the members of the object reached, reading none of them ("members N" or "error").
std::string read_path(Lookup lookup, od::object& root, std::string_view path) {
    od::object object;
    od::object* at = &root;
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view key = path.substr(0, slash);
        if (slash == std::string_view::npos) {
            if (key != "*") return outcome(look_up(lookup, *at, key));
            int members = 0;
            for (auto item : *at) {
                od::field* member = nullptr;
                std::string_view name;
                if (frame_json::next_member(item, member, name)) return "error";
                ++members;
            }
            return fmt::format("members {}", members);
        }
        od::object inner;
        const auto error = look_up(lookup, *at, key).get_object().get(inner);
        if (error == simdjson::NO_SUCH_FIELD) return "absent";
        if (error) return "error";
        object = inner;
        at = &object;
        path.remove_prefix(slash + 1);
    }
}

// The outcomes of reads done in turn on one parse of `frame`, joined with " | ".
std::string read_all(Lookup lookup, std::string_view frame, const std::vector<std::string_view>& reads) {
    const simdjson::padded_string padded(frame);
    od::parser parser;
    od::document doc;
    if (parser.iterate(padded).get(doc)) return "unreadable";
    od::object root;
    if (doc.get_object().get(root)) return "not an object";
    std::string outcomes;
    for (std::string_view path : reads) {
        if (!outcomes.empty()) outcomes += " | ";
        outcomes += read_path(lookup, root, path);
    }
    return outcomes;
}

struct Case {
    std::string_view frame;
    std::vector<std::string_view> reads;
    std::string_view expected;
};

TEST(FrameJsonField, FindsMembersInAnyOrderAsTheUnorderedSearchDoes) {
    const std::string_view frame = R"({"a":1,"b":{"c":"x","d":[1,2],"e":{"f":"y"}},"g":"z","h":null})";
    const std::vector<Case> cases = {
        {frame, {"a", "b/c", "g", "h"}, "number 1 | text x | text z | null"},  // in order
        {frame, {"h", "g", "b/d", "a"}, "null | text z | array | number 1"},   // backwards
        {frame, {"g", "a", "g", "a"}, "text z | number 1 | text z | number 1"},
        {frame, {"a", "a", "a"}, "number 1 | number 1 | number 1"},  // the same member again
        {frame, {"z", "a", "z", "h"}, "absent | number 1 | absent | null"},
        {frame, {"b/e/f", "b/c", "g"}, "text y | text x | text z"},  // back inside a member read into
        {frame, {"b/z", "b/d", "b/z", "a"}, "absent | array | absent | number 1"},
        {frame, {"b/*", "a", "b/*", "g"}, "members 3 | number 1 | members 3 | text z"},
        {frame, {"b/c", "b/e/z", "b/e/f", "z"}, "text x | absent | text y | absent"},
        {R"({})", {"a", "a"}, "absent | absent"},
        {R"({"a":{}})", {"a/x", "a", "a/x"}, "absent | object | absent"},
        {R"({"a\"b":1,"c":2})", {"c", "a\\\"b"}, "number 2 | number 1"},  // keys compare as sent
    };
    for (const Case& c : cases) {
        const std::string checked = read_all(Lookup::Checked, c.frame, c.reads);
        EXPECT_EQ(checked, c.expected) << c.frame << " reads " << fmt::format("{}", fmt::join(c.reads, ", "));
        EXPECT_EQ(checked, read_all(Lookup::Simdjson, c.frame, c.reads)) << c.frame;
    }
}

// Frames where a forward search ends early or a rewound one meets garbage: simdjson's unordered
// search re-reads the members before its start without checks (undefined behaviour here, a report in
// the sanitizer build); the checked lookup gives a defined answer.
TEST(FrameJsonField, MalformedObjectsGiveAnErrorOrAbsentNeverAGuess) {
    const std::vector<Case> cases = {
        // Garbage after the member read last in a sibling object ends that object early for the
        // reader; the rewound search then meets a member without a colon.
        {R"({"arg":{"channel":"account"!},"da"})", {"arg/channel", "data"}, "text account | error"},
        // ... or finds nothing before the end of the object, where the unordered search assumes it
        // reaches its own start first.
        {R"({"a":{"b":"y"!},"c":1})", {"a/b", "z"}, "text y | absent"},
        {R"({"a":{"b":"y"!},"c":1})", {"a/b", "z", "c"}, "text y | absent | number 1"},
        // A member after the garbage is still found by the rewound, checked search.
        {R"({"arg":{"channel":"account"!},"data":[]})", {"arg/channel", "data"}, "text account | array"},
        {R"({"a":{"b":"y"!},"c"})", {"a/b", "z"}, "text y | error"},
        {R"({"a":1 "b":2})", {"b"}, "error"},
        {R"({"a":1,2:3})", {"z"}, "error"},
        {R"({"a":1,"b":2,})", {"b", "z"}, "number 2 | error"},
        // Truncated: a sibling object never closed before the end.
        {R"({"a":{"b":"y","c":{}})", {"a/b", "z"}, "text y | error"},
        {R"({"a":{"b":"y","c":[1})", {"a/b", "z"}, "text y | error"},
        // Once a read failed the frame stays failed: no later lookup reads it again (simdjson
        // drops its parser on the error, so a restarted search would read through a null parser).
        {R"({"a":"x","b":{"c":1 "d":2}})", {"b/*", "a", "b/c"}, "error | error | error"},
        {R"({"a":"x","b":{"c":1,"d"},"e":"z"})", {"b/*", "e", "a"}, "error | error | error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_all(Lookup::Checked, c.frame, c.reads), c.expected)
            << c.frame << " reads " << fmt::format("{}", fmt::join(c.reads, ", "));
    }
}

}  // namespace
