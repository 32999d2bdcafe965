// Texts that name an HTTP answer a venue gave instead of the one expected: the status with its
// standard reason phrase, and the error of a non-2xx answer with the start of its body. Shared by
// every connector, so that one status reads the same whichever venue sent it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvek {

// Characters of an answer body that an error text keeps.
inline constexpr std::size_t kHttpBodySnippetChars = 1000;

// The status number, a blank and its standard reason phrase ("400 Bad Request", "429 Too Many
// Requests"); "<unknown status code>" takes the phrase's place for a number that has none.
std::string http_status_text(int status);

// The first n code points of UTF-8 text; a broken sequence counts byte by byte, and a cut never
// splits a well-formed character.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// "HTTP {status} from {where}: body_snippet={the first 1000 characters of the body}". `where` is
// the request path, optionally followed by what the caller asked for ("/x (symbol=BTCUSDT)").
std::string http_status_error(int status, std::string_view where, std::string_view body);

}  // namespace tolvek
