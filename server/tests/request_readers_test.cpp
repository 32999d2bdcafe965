/*
 * Feeds hand-built requests to two readers, one for JSON bodies and one for query strings, and
 * checks either the typed record they return or the refusal's status and text. Two small structs
 * stand in for real request types; their field tables are specialisations that must be visible
 * before the first reader call that instantiates them, so the anonymous namespace is closed and
 * reopened around them. A JSON body is refused with 415, 400 or 422 depending on which step fails,
 * while the query refusals tried here are all 400.
 */
#include "http/request_readers.hpp"

#include "server_test_support.hpp"

#include <gtest/gtest.h>

namespace {

// The members cover text, floating point, an optional unsigned integer and a boolean, so one
// struct reaches each kind of conversion. Their number appears in an expected message ("with 4
// elements"), so a new field in the table changes that text.
struct OrderReq {
    std::string direction;
    double size = 0.0;
    std::optional<std::uint32_t> limit;
    bool dry = false;
};

struct RangeReq {
    std::uint64_t start = 0;
    std::optional<double> scale;
};

}  // namespace

template <>
struct tolvek::json::Record<RangeReq> {
    static constexpr std::string_view name = "RangeReq";
    static constexpr auto fields = std::tuple{
        json::field("start", &RangeReq::start).required(),
        json::field("scale", &RangeReq::scale),
    };
};

template <>
struct tolvek::json::Record<OrderReq> {
    // This string is quoted to the client when a body has the wrong shape, as in "expected struct
    // OrderReq".
    static constexpr std::string_view name = "OrderReq";
    // A key marked required() must be present; limit and dry may be left out.
    static constexpr auto fields = std::tuple{
        json::field("direction", &OrderReq::direction).required(),
        json::field("size", &OrderReq::size).required(),
        json::field("limit", &OrderReq::limit),
        json::field("dry", &OrderReq::dry),
    };
};

namespace {

using server_test::header;
using server_test::request;
using tolvek::net::HttpHeaders;

// The content type is a parameter so that a test can vary it while the body stays valid.
tolvek::net::ServerRequest json_post(std::string body, std::string type = "application/json") {
    return request("POST", "/x", std::move(body), HttpHeaders{{"Content-Type", std::move(type)}});
}

TEST(JsonBody, ReadsTheRecordWithItsRules) {
    // Keys out of table order, an unknown key holding nested JSON and a null for the optional
    // field are all accepted in one body.
    auto r = tolvek::read_json_body<OrderReq>(
        json_post(R"({"size":2,"direction":"a_long_b_short","unknown":{"x":[1]},"limit":null})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->direction, "a_long_b_short");
    EXPECT_EQ(r->size, 2.0);
    EXPECT_FALSE(r->limit.has_value());
    // A media type with a +json suffix counts as JSON, and its charset parameter does not get in
    // the way.
    EXPECT_TRUE(tolvek::read_json_body<OrderReq>(
                    json_post(R"({"direction":"x","size":1})", "application/vnd.api+json; charset=utf-8"))
                    .has_value());
}

TEST(JsonBody, RefusalsCarryStatusAndText) {
    struct Case {
        tolvek::net::ServerRequest req;
        int status;
        std::string body;
    };
    std::vector<Case> cases;
    // This request has no Content-Type header at all; its body is valid, so the 415 can only come
    // from the header check.
    cases.push_back({request("POST", "/x", R"({"direction":"x","size":1})"), 415,
                     "Expected request with `Content-Type: application/json`"});
    cases.push_back({json_post(R"({"direction":"x","size":1})", "text/plain"), 415,
                     "Expected request with `Content-Type: application/json`"});
    // Truncated, non-JSON and empty bodies are syntax errors and get 400. Well-formed JSON that
    // does not fit the record gets 422 in the cases below.
    cases.push_back({json_post("{\"direction\":"), 400, "Failed to parse the request body as JSON"});
    cases.push_back({json_post("not json"), 400, "Failed to parse the request body as JSON"});
    cases.push_back({json_post(""), 400, "Failed to parse the request body as JSON"});
    // Column 14 is the digit itself: the brace is column 1, the quoted key takes 2 to 12 and the
    // colon 13.
    cases.push_back({json_post("{\"direction\":5,\"size\":1}"), 422,
                     "Failed to deserialize the JSON body into the target type: direction: invalid type: integer `5`, "
                     "expected a string at line 1 column 14"});
    cases.push_back({json_post("[]"), 422,
                     "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
                     "OrderReq with 4 elements at line 1 column 2"});
    // An empty expected body means the exact text is not compared; the 422 prefix check further
    // down still applies.
    cases.push_back({json_post(R"({"direction":"x","size":1,"size":2})"), 422, ""});
    cases.push_back({json_post(R"({"size":1})"), 422, ""});
    for (const auto& c : cases) {
        auto r = tolvek::read_json_body<OrderReq>(c.req);
        ASSERT_FALSE(r.has_value()) << c.req.body;
        EXPECT_EQ(r.error().status, c.status) << c.req.body;
        EXPECT_EQ(header(r.error(), "content-type"), "text/plain; charset=utf-8");
        if (!c.body.empty()) {
            EXPECT_EQ(r.error().body, c.body);
        }
        if (c.status == 422) {
            EXPECT_TRUE(r.error().body.starts_with("Failed to deserialize the JSON body into the target type: "))
                << r.error().body;
        }
    }
}

TEST(QueryString, DecodedAndTypedByTheRecord) {
    // Both %20 and + decode to a blank, the unknown key x is ignored, and the trailing & adds no
    // field.
    auto r = tolvek::read_query<OrderReq>(request("GET", "/x?direction=a%20b+c&size=1.5&x=9&limit=30&dry=true&"));
    ASSERT_TRUE(r.has_value()) << r.error().body;
    EXPECT_EQ(r->direction, "a b c");
    EXPECT_EQ(r->size, 1.5);
    EXPECT_EQ(r->limit, 30u);
    EXPECT_TRUE(r->dry);
    // The field's type decides how a value is read: 12 stays text for direction, while the same
    // kind of digits in size become a number.
    auto text_number = tolvek::read_query<OrderReq>(request("GET", "/x?direction=12&size=0"));
    ASSERT_TRUE(text_number.has_value());
    EXPECT_EQ(text_number->direction, "12");
}

TEST(QueryString, MissingOrIllTypedKeysAre400) {
    struct Case {
        const char* target;
        const char* body;
    };
    // A value that is no number at all is an "invalid type", whereas -1 is read as an integer and
    // then refused as an "invalid value" for an unsigned field.
    for (const Case& c : {Case{"/x?size=1", "Failed to deserialize query string: missing field `direction`"},
                          Case{"/x", "Failed to deserialize query string: missing field `direction`"},
                          Case{"/x?direction=a&size=big",
                               "Failed to deserialize query string: invalid type: string \"big\", expected f64"},
                          Case{"/x?direction=a&size=1&limit=-1",
                               "Failed to deserialize query string: invalid value: integer `-1`, expected u32"},
                          Case{"/x?direction=a&size=1&dry=yes",
                               "Failed to deserialize query string: invalid type: string \"yes\", expected a boolean"},
                          Case{"/x?direction=a&direction=b&size=1",
                               "Failed to deserialize query string: duplicate field `direction`"},
                          // A number no double holds is refused as out of range, still with 400.
                          Case{"/x?direction=a&size=1844674407370955161E551615",
                               "Failed to deserialize query string: number out of range"}}) {
        auto r = tolvek::read_query<OrderReq>(request("GET", c.target));
        ASSERT_FALSE(r.has_value()) << c.target;
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().body, c.body) << c.target;
    }
}

TEST(QueryString, ANumberMayCarryOneEncodedPlusSign) {
    // %2B decodes to a real plus sign, which is accepted before both an integer and a fraction.
    auto r = tolvek::read_query<RangeReq>(request("GET", "/x?start=%2B4&scale=%2B0.5"));
    ASSERT_TRUE(r.has_value()) << r.error().body;
    EXPECT_EQ(r->start, 4u);
    EXPECT_EQ(r->scale, 0.5);
    struct Case {
        const char* target;
        const char* body;
    };
    // An unencoded + has already become a blank when the number is read, so "+4" arrives as " 4"
    // and is refused. A second sign, or a sign without digits, is refused too.
    for (const Case& c :
         {Case{"/x?start=+4", "Failed to deserialize query string: invalid type: string \" 4\", expected u64"},
          Case{"/x?start=%2B%2B4", "Failed to deserialize query string: invalid type: string \"++4\", expected u64"},
          Case{"/x?start=%2B-4", "Failed to deserialize query string: invalid type: string \"+-4\", expected u64"},
          Case{"/x?start=%2B", "Failed to deserialize query string: invalid type: string \"+\", expected u64"}}) {
        auto refused = tolvek::read_query<RangeReq>(request("GET", c.target));
        ASSERT_FALSE(refused.has_value()) << c.target;
        EXPECT_EQ(refused.error().status, 400);
        EXPECT_EQ(refused.error().body, c.body) << c.target;
    }
}

}  // namespace
