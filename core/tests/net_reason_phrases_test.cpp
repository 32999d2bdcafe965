// The one table of reason phrases, as the HTTP client, the server's answers and the venue error
// texts read it.
#include "net/reason_phrases.hpp"

#include "exchange/http_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// An unlisted status gives an empty phrase rather than a placeholder, so each caller can choose
// its own fallback text.
TEST(ReasonPhrases, StandardStatusesHaveTheirPhrasesAndOthersNone) {
    struct Case {
        int status;
        const char* phrase;
    };
    for (const Case& c :
         {Case{100, "Continue"}, Case{200, "OK"}, Case{203, "Non Authoritative Information"}, Case{303, "See Other"},
          Case{404, "Not Found"}, Case{418, "I'm a teapot"}, Case{422, "Unprocessable Entity"},
          Case{426, "Upgrade Required"}, Case{429, "Too Many Requests"}, Case{501, "Not Implemented"},
          Case{511, "Network Authentication Required"}})
        EXPECT_EQ(tolvek::net::reason_phrase(c.status), c.phrase) << c.status;
    // 103, 306, 425 and 509 sit among known codes yet must stay without a phrase; -1, 0 and 1000
    // check that numbers outside the status range also give an empty one.
    for (int status : {-1, 0, 99, 103, 299, 306, 419, 425, 509, 512, 599, 1000})
        EXPECT_EQ(tolvek::net::reason_phrase(status), "") << status;
}

TEST(ReasonPhrases, VenueStatusTextsReadTheSameTable) {
    // Sweeping 100 to 599 catches a phrase changed on one side only.
    for (int status = 100; status < 600; ++status) {
        const std::string_view phrase = tolvek::net::reason_phrase(status);
        // For example, 404 expects "404 Not Found", while 103, which has no phrase, expects "103
        // <unknown status code>".
        const std::string expected = std::to_string(status) + " " +
                                     (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
        EXPECT_EQ(tolvek::http_status_text(status), expected) << status;
    }
}

}  // namespace
