#include "grvt/login.hpp"

#include "base/log.hpp"
#include "grvt/rest.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "testkit/fake_venue.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tolvek::net::HttpHeaders;
using tolvek::net::HttpResponse;

class GrvtLogin : public ::testing::Test {
protected:
    void TearDown() override { tolvek::net::shutdown_http_transfers(); }

    std::expected<std::string, std::string> login(std::string key) {
        return tolvek::net::run_local(tolvek::grvt_login(client_, std::move(key)));
    }

    testkit::FakeVenue venue_;
    tolvek::net::endpoints::ScopedOverride auth_{tolvek::kGrvtAuthEndpoint, venue_.http_url()};
    tolvek::net::HttpClient client_;
};

TEST_F(GrvtLogin, PostsTheKeyAndTakesTheGravityCookieWithoutLoggingIt) {
    testkit::Reply reply = testkit::Reply::json(R"({"status":"success"})");
    reply.headers.add("Set-Cookie", "gravity=abc123; Path=/; HttpOnly; Secure");
    venue_.on("POST", "/auth/api_key/login", reply);
    tolvek::log::Capture capture;

    auto session = login("k");
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(*session, "abc123");

    const auto requests = venue_.requests("/auth/api_key/login");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"api_key":"k"})");
    EXPECT_EQ(requests[0].headers.get("Content-Type"), std::optional<std::string_view>("application/json"));

    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "Grvt login response status: 200 OK"));
    EXPECT_TRUE(capture.contains(tolvek::log::Level::info, "Grvt login OK, cookie length=6"));
    EXPECT_TRUE(capture.contains("Set-Cookie: gravity"));
    EXPECT_TRUE(capture.contains("Set-Cookie headers count: 1"));
    for (const auto& record : capture.records())
        EXPECT_EQ(record.text.find("abc123"), std::string::npos) << record.text;
}

TEST_F(GrvtLogin, RefusedLoginAndTransportFailure) {
    testkit::Reply refused = testkit::Reply::text("bad key", 401);
    refused.headers.add("Set-Cookie", "gravity=abc; Path=/");
    venue_.on("POST", "/auth/api_key/login", refused);
    auto session = login("k");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "Grvt login failed (401 Unauthorized): bad key");

    tolvek::net::endpoints::ScopedOverride nowhere(tolvek::kGrvtAuthEndpoint, "http://127.0.0.1:1");
    auto failed = login("k");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
    EXPECT_EQ(failed.error().find("Grvt"), std::string::npos) << "the client's own error: " << failed.error();
}

struct AnswerCase {
    std::string name;
    int status;
    std::vector<std::string> cookies;
    std::string body;
    std::expected<std::string, std::string> expected;
};

class GrvtLoginAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(GrvtLoginAnswer, GivesTheSessionOrTheError) {
    const AnswerCase& c = GetParam();
    HttpHeaders headers{{"Content-Type", "application/json"}};
    for (const auto& cookie : c.cookies) headers.add("Set-Cookie", cookie);
    const HttpResponse answer(c.status, c.status == 401 ? "Unauthorized" : "OK", headers, c.body);
    tolvek::log::Capture capture;
    const auto session = tolvek::read_grvt_login_answer(answer);
    EXPECT_EQ(session, c.expected);
    if (session) {
        EXPECT_TRUE(capture.contains(fmt::format("Grvt login OK, cookie length={}", session->size())));
        if (!session->empty()) {
            for (const auto& record : capture.records())
                EXPECT_EQ(record.text.find(*session), std::string::npos) << record.text;
        }
    }
}

std::unexpected<std::string> fails(std::string text) {
    return std::unexpected(std::move(text));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GrvtLoginAnswer,
    testing::Values(
        AnswerCase{"LaterCookieSetsGravity", 200, {"other=1; Path=/", "gravity=s3ss10n; Secure"}, "{}", "s3ss10n"},
        AnswerCase{"FirstGravityWins", 200, {"gravity=first1", "gravity=second2"}, "{}", "first1"},
        AnswerCase{"NoAttributes", 200, {"gravity=xyz789"}, "{}", "xyz789"},
        AnswerCase{"EmptyValueIsAccepted", 200, {"gravity=; Path=/"}, "{}", ""},
        AnswerCase{"EmptyValueAtTheEnd", 200, {"gravity="}, "{}", ""},
        AnswerCase{"OtherNamesNeverQualify",
                   200,
                   {"gravity_old=1", "Gravity=2"},
                   R"({"status":"success"})",
                   fails(R"(gravity cookie not found. body={"status":"success"})")},
        AnswerCase{"CookieWithAControlByteIsSkipped", 200, {"gravity=\x01zz", "gravity=s3cr3t"}, "{}", "s3cr3t"},
        AnswerCase{"RefusedEvenWithACookie",
                   401,
                   {"gravity=abc"},
                   R"({"code":1000})",
                   fails(R"(Grvt login failed (401 Unauthorized): {"code":1000})")},
        AnswerCase{"OneWordBodyWithoutCookie", 200, {}, "tok\n", "tok"},
        AnswerCase{"BodyWithALeadingSpace", 200, {}, " tok", fails("gravity cookie not found. body= tok")},
        AnswerCase{"BodyWithASpaceInside", 200, {}, "a b", fails("gravity cookie not found. body=a b")},
        AnswerCase{"JsonBodyWithoutCookie", 200, {}, R"({"a":1})", fails(R"(gravity cookie not found. body={"a":1})")},
        AnswerCase{"EmptyBodyWithoutCookie", 204, {}, "", fails("gravity cookie not found. body=")},
        AnswerCase{"BlankBodyWithoutCookie", 200, {}, "\n\t\n", fails("gravity cookie not found. body=\n\t\n")}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

}  // namespace
