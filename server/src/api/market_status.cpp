/*
 * Turns rate-limit counters, fixed contract lists and a coin's venue status into JSON answers. The
 * first two are built at once from data held in the process, while the coin status suspends on a
 * fetch that is given the whole query. The counter list has one writer, shared by the single-list
 * text and the combined answer.
 */
#include "api/market_status.hpp"

#include "engine/arms/coin_status.hpp"
#include "engine/theoretical_fr.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace tolvek {

namespace {

// Writes a single JSON value, so the writer must stand at the start of a document or just after a
// key.
void write_usage_list(json::Writer& w, const std::vector<RateLimitUsage>& list) {
    w.begin_array();
    for (const RateLimitUsage& u : list) {
        w.begin_object();
        w.key("endpoint");
        w.string_value(u.endpoint);
        w.key("limit");
        w.uint_value(u.limit);
        w.key("remaining");
        w.uint_value(u.remaining);
        w.key("reset_timestamp_ms");
        w.uint_value(u.reset_timestamp_ms);
        w.key("updated_at_ms");
        w.uint_value(u.updated_at_ms);
        w.end_object();
    }
    w.end_array();
}

// Takes any range whose items convert to a string view, so the container type of the lists is free
// to change.
template <typename List>
void write_texts(json::Writer& w, const List& list) {
    w.begin_array();
    for (std::string_view s : list) w.string_value(s);
    w.end_array();
}

}  // namespace

std::string rate_limit_usage_list_to_json(const std::vector<RateLimitUsage>& list) {
    json::Writer w;
    write_usage_list(w, list);
    return w.take();
}

net::HttpResponse get_ratelimit() {
    // Copied in the registries' own order, written in the answer's key order.
    std::map<std::string_view, std::vector<RateLimitUsage>> copies;
    // All snapshots are taken before writing starts. The map holds views of the names, so the text
    // behind them must live until the answer is written.
    for (const auto& [name, registry] : rate_limit_registries()) copies[name] = rate_limit_snapshot(*registry);
    json::Writer w;
    w.begin_object();
    for (const auto& [name, list] : copies) {
        w.key(name);
        write_usage_list(w, list);
    }
    w.end_object();
    return json_response(200, w.take());
}

net::HttpResponse get_kucoin_new_algo_list() {
    json::Writer w;
    w.begin_object();
    w.key("phase1");
    write_texts(w, kucoin_new_algo_phase1);
    w.key("phase2");
    write_texts(w, kucoin_new_algo_phase2);
    w.key("phase2_ts_ms");
    w.int_value(kKucoinNewAlgoPhase2StartMs);
    w.end_object();
    return json_response(200, w.take());
}

boost::asio::awaitable<net::HttpResponse> get_coin_status(AppStateHandle state, net::ServerRequest request) {
    std::map<std::string, std::string> params;
    for (auto& [key, value] : query_pairs(request.query)) params[std::move(key)] = std::move(value);
    auto job = fetch_coin_status(state->http_client, state->engine, std::move(params));
    const nlohmann::ordered_json answer = co_await std::move(job);
    // Compact output with non-ASCII text left as it is. The replace handler turns invalid UTF-8
    // into U+FFFD; with the default handler dump would throw on it.
    co_return json_response(200, answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tolvek
