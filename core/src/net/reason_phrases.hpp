// The standard reason phrases of HTTP statuses: the one table the HTTP client (for an answer
// whose status line carries none, as HTTP/2 answers do), the server's answers and the venue
// error texts all read, so that a status reads the same wherever it is named.
#pragma once

#include <string_view>

namespace tolvek::net {

// "OK" for 200, "Too Many Requests" for 429; empty for a number without a standard phrase.
std::string_view reason_phrase(int status) noexcept;

}  // namespace tolvek::net
