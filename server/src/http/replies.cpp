/*
 * Builds the handlers' responses, taking each reason phrase from the status. JSON error bodies are
 * put together in a SortedObject, which only collects members as they are added and does its
 * ordering and dropping of repeated keys when text() is called. Refusals that arrive without a
 * body can be passed through with_error_body afterwards, which fills one in on the same response
 * object.
 */
#include "http/replies.hpp"

#include "base/text.hpp"
#include "json/writer.hpp"
#include "net/reason_phrases.hpp"

#include <algorithm>

namespace tolvek {

net::HttpResponse json_response(int status, std::string body) {
    return net::HttpResponse(status, std::string(net::reason_phrase(status)),
                             net::HttpHeaders{{"content-type", std::string(kJsonContentType)}}, std::move(body));
}

net::HttpResponse text_response(int status, std::string body) {
    return net::HttpResponse(status, std::string(net::reason_phrase(status)),
                             net::HttpHeaders{{"content-type", std::string(kTextContentType)}}, std::move(body));
}

net::HttpResponse json_error(int status, std::string_view error) {
    return json_response(status, SortedObject().add("error", error).text());
}

net::HttpResponse empty_response(int status) {
    return net::HttpResponse(status, std::string(net::reason_phrase(status)));
}

// The closing slash is part of the test: "/api" itself and "/apiary" are both outside.
bool is_under_api(std::string_view path) {
    return path.starts_with("/api/");
}

net::HttpResponse with_api_error_body(std::string_view path, net::HttpResponse response) {
    return is_under_api(path) ? with_error_body(std::move(response)) : response;
}

net::HttpResponse with_error_body(net::HttpResponse response) {
    if (response.status < 400 || response.status > 499 || !response.body.empty()) return response;
    // A reason the response already carries wins over the standard phrase for its status; the
    // fixed text below covers a status that has neither.
    std::string_view reason = response.reason.empty() ? net::reason_phrase(response.status) : response.reason;
    if (reason.empty()) reason = "request refused";
    response.body = SortedObject().add("error", to_ascii_lower(reason)).text();
    response.headers.set("content-type", std::string(kJsonContentType));
    return response;
}

SortedObject& SortedObject::add(std::string key, std::string_view text) {
    members_.emplace_back(std::move(key), std::string(text));
    return *this;
}
// A string literal would convert to bool sooner than to string_view, which is why the class also
// has a const char* overload.
SortedObject& SortedObject::add(std::string key, bool value) {
    members_.emplace_back(std::move(key), value);
    return *this;
}
// A plain int fits bool, this overload and double equally well and does not compile, so callers
// pass a std::uint64_t.
SortedObject& SortedObject::add(std::string key, std::uint64_t value) {
    members_.emplace_back(std::move(key), value);
    return *this;
}
SortedObject& SortedObject::add(std::string key, double value) {
    members_.emplace_back(std::move(key), value);
    return *this;
}

std::string SortedObject::text() const {
    // Stable, so the last of equal keys comes last and wins below.
    std::vector<const std::pair<std::string, Value>*> order;
    // Sorting pointers copies no values and leaves members_ in the order of adding, so text() can
    // be called again after further adds.
    for (const auto& m : members_) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    json::Writer w;
    w.begin_object();
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Of a run of equal keys only the last is written: b=1, a=2, b=3 sorts to a=2, b=1, b=3
        // and gives {"a":2,"b":3}.
        if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
        w.key(order[i]->first);
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // The last branch takes whatever is not named before it, so a new alternative in
                // Value needs its own branch here.
                if constexpr (std::is_same_v<V, std::string>)
                    w.string_value(v);
                else if constexpr (std::is_same_v<V, bool>)
                    w.bool_value(v);
                else if constexpr (std::is_same_v<V, std::uint64_t>)
                    w.uint_value(v);
                else
                    w.double_value(v);
            },
            order[i]->second);
    }
    w.end_object();
    return w.take();
}

}  // namespace tolvek
