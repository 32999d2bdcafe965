/*
 * Explains to a client why its plain request for the feed's path cannot be served: the Connection
 * header is tested first, then Upgrade, and the first one without its token decides the answer.
 */
#include "api/state_routes.hpp"

#include "base/text.hpp"
#include "http/replies.hpp"

namespace tolvek {

namespace {

// Whether a comma-separated header holds the token, ignoring ASCII case and blanks around it.
bool header_has_token(const net::HttpHeaders& headers, std::string_view name, std::string_view token) {
    // A header may be repeated and each value may be a list: "keep-alive, Upgrade" is cut into two
    // parts, and the second matches "upgrade".
    for (std::string_view value : headers.get_all(name)) {
        while (!value.empty()) {
            const auto comma = value.find(',');
            std::string_view part = value.substr(0, comma);
            while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
            while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
            if (ascii_iequals(part, token)) return true;
            // Without a further comma the rest is set empty to end the loop; npos + 1 would wrap
            // to 0 and scan the same text forever.
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    return false;
}

}  // namespace

net::HttpResponse refuse_plain_state_feed_request(const net::ServerRequest& request) {
    if (!header_has_token(request.headers, "connection", "upgrade"))
        return text_response(400, "Connection header did not include 'upgrade'");
    if (!header_has_token(request.headers, "upgrade", "websocket"))
        return text_response(400, "`Upgrade` header did not include 'websocket'");
    return text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

}  // namespace tolvek
