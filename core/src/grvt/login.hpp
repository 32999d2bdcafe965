// The GRVT session login: an API key buys the `gravity` session cookie that every private GRVT
// request and the position stream send back. Nothing is kept here; the engine stores the value
// per account. Log lines carry lengths of the cookie, never its value.
#pragma once

#include "net/http_client.hpp"
#include "net/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::string_view kGrvtLoginPath = "/auth/api_key/login";

// POST base + "/auth/api_key/login" with {"api_key": key} and "Content-Type: application/json".
net::HttpRequest build_grvt_login_request(std::string_view base, std::string_view api_key);

// The session value of a login answer, logging the status, the headers (Set-Cookie values only by
// length), the cookies by name and value length, and the body length. Errors:
// "Grvt login failed ({status} {reason}): {body}" for a status outside 200-299, and
// "gravity cookie not found. body={body}" when neither a cookie nor a one-word body gives a session.
std::expected<std::string, std::string> read_grvt_login_answer(const net::HttpResponse& answer);

// One login through the caller's client (its time-outs hold); no retry. Errors: the client's
// transport error, or those of read_grvt_login_answer.
boost::asio::awaitable<std::expected<std::string, std::string>> grvt_login(net::HttpClient client, std::string api_key);

}  // namespace tolvek
