/*
 * Answers a request for the funding settlements of two markets by asking both venues at once and
 * writing the two lists as one JSON object. The route reads the query into its record, the handler
 * turns each exchange id and symbol into a venue with a spot flag, and each side runs its own
 * coroutine down to fetch_live_funding_page. An error reported for a page ends as a log line and
 * an empty list, so one side's failure does not cost the other side its answer.
 */
#include "api/fr_live_history.hpp"

#include "base/log.hpp"
#include "engine/arms/funding_history_pages.hpp"
#include "http/replies.hpp"
#include "http/request_readers.hpp"
#include "json/writer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <expected>
#include <utility>

// g++ 12 reports operator delete on the coroutine frame itself when a frame that holds a
// std::vector result is destroyed after inlining (a false positive: the frame is heap memory).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace tolvek {
namespace {

namespace asio = boost::asio;
using Settlements = std::vector<FundingSettlement>;
using SettlementsResult = std::expected<Settlements, std::string>;

constexpr std::string_view kTarget = "tolvek_server";

// One side: spot and switched-off sides ask nothing; the Bitget venues without an end time page by
// number, every other side by its end time.
asio::awaitable<Settlements> fetch_side(net::HttpClient client, FrHistoryVenue side, std::string symbol,
                                        std::string product_type, std::uint64_t before_ms, std::uint32_t page,
                                        std::uint32_t limit) {
    if (side.spot) co_return Settlements{};
    // A nonzero before_ms wins over the page number even on a venue that pages by number. The off
    // value 1 therefore turns page mode off and reaches fetch_live_fr_history, which recognises
    // it.
    const bool page_mode = live_pages_by_number(side.venue) && before_ms == 0;
    // At most one cursor is passed on and the other is 0: on a venue paging by number, before_ms 0
    // with page 3 gives (0, 3), while before_ms 1700000000000 with page 3 gives (1700000000000,
    // 0).
    co_return co_await fetch_live_fr_history(std::move(client), side.venue, std::move(symbol), std::move(product_type),
                                             page_mode ? 0 : before_ms, page_mode ? page : 0, limit);
}

std::vector<FundingHistDto> to_dtos(const Settlements& list) {
    std::vector<FundingHistDto> out;
    out.reserve(list.size());
    for (const FundingSettlement& s : list) out.push_back(FundingHistDto{s.settlement_ms, s.rate});
    return out;
}

// An empty list is written as [], so a side that is off, spot or failed still has its key in the
// answer.
void write_history(json::Writer& w, const std::vector<FundingHistDto>& list) {
    w.begin_array();
    for (const FundingHistDto& e : list) {
        w.begin_object();
        w.key("settlement_ms");
        w.uint_value(e.settlement_ms);
        w.key("rate");
        w.double_value(e.rate);
        w.end_object();
    }
    w.end_array();
}

}  // namespace

FrHistoryVenue resolve_fr_history_exchange(const std::optional<std::string>& exchange_id, std::string_view symbol) {
    // Worked out first because it serves both as the answer for an absent id and as the fallback
    // when from_id finds no venue.
    const ExchangeType by_symbol =
        symbol.find('_') != std::string_view::npos ? ExchangeType::Grvt : ExchangeType::Bitget;
    if (!exchange_id || exchange_id->empty()) return {by_symbol, false};
    const std::string_view id = *exchange_id;
    if (id == "bitbank") return {ExchangeType::Bitbank, false};
    if (id == "binance_spot") return {ExchangeType::BinanceSpot, true};
    // Needs its own line: the id is spot but lacks the "_spot" ending, so the rule below would not
    // set the flag.
    if (id == "binance_japan") return {ExchangeType::BinanceJapan, true};
    if (id == "bitget_uta_spot") return {ExchangeType::BitgetUta, true};
    if (id == "bitget_uta_usdc") return {ExchangeType::BitgetUta, false};
    constexpr std::string_view kSpotEnding = "_spot";
    if (id.ends_with(kSpotEnding)) {
        // Strips the ending as often as it occurs, so "okx_spot_spot" is looked up as "okx". With
        // an unknown base the venue comes from the symbol but the side stays spot, and fetch_side
        // asks nothing.
        std::string_view base = id;
        while (base.ends_with(kSpotEnding)) base.remove_suffix(kSpotEnding.size());
        return {ExchangeType::from_id(base).value_or(by_symbol), true};
    }
    return {ExchangeType::from_id(id).value_or(by_symbol), false};
}

asio::awaitable<Settlements> fetch_live_fr_history(net::HttpClient client, ExchangeType venue, std::string symbol,
                                                   std::string product_type, std::uint64_t before_ms,
                                                   std::uint32_t page, std::uint32_t limit) {
    // Must stay ahead of the request, or the 1 would go out as an end time.
    if (before_ms == kFrHistorySideOff) co_return Settlements{};
    FundingPageCall call;
    call.client = std::move(client);
    // Copied, not moved, because the error line after the await still names the symbol.
    call.symbol = symbol;
    call.product_type = std::move(product_type);
    call.limit = limit;
    call.end_ms = before_ms;
    call.page = page;
    SettlementsResult result = co_await fetch_live_funding_page(venue, std::move(call));
    if (!result) {
        log::error(kTarget, "FR history fetch error for {} ({}): {}", symbol, venue.display_name(), result.error());
        co_return Settlements{};
    }
    co_return std::move(*result);
}

std::string fr_history_response_json(const FrHistoryResponse& response) {
    json::Writer w;
    w.begin_object();
    w.key("history_a");
    write_history(w, response.history_a);
    w.key("history_b");
    write_history(w, response.history_b);
    w.end_object();
    return w.take();
}

asio::awaitable<net::HttpResponse> get_fr_history(AppStateHandle state, FrHistoryQuery query) {
    using namespace asio::experimental::awaitable_operators;
    // The minimum is taken in 64 bits before the narrowing: 4294967297 becomes 100, where casting
    // first would give 1.
    const auto limit = static_cast<std::uint32_t>(std::min(query.limit, kFrHistoryLimitCap));
    // Both sides are resolved before the symbols are moved into the jobs below.
    const FrHistoryVenue side_a = resolve_fr_history_exchange(query.exchange_a, query.symbol_a);
    const FrHistoryVenue side_b = resolve_fr_history_exchange(query.exchange_b, query.symbol_b);
    auto a_job = fetch_side(state->http_client, side_a, std::move(query.symbol_a), std::move(query.product_type_a),
                            query.before_ms_a, query.page_a, limit);
    auto b_job = fetch_side(state->http_client, side_b, std::move(query.symbol_b), std::move(query.product_type_b),
                            query.before_ms_b, query.page_b, limit);
    // Waits for both sides. An exception in one would cancel the other, which is why venue errors
    // travel as values and not as exceptions.
    auto [list_a, list_b] = co_await (std::move(a_job) && std::move(b_job));
    const FrHistoryResponse response{to_dtos(list_a), to_dtos(list_b)};
    co_return json_response(200, fr_history_response_json(response));
}

asio::awaitable<net::HttpResponse> fr_live_history_route(AppStateHandle state, net::ServerRequest request) {
    return answer_with_query<FrHistoryQuery>(std::move(request), [state = std::move(state)](FrHistoryQuery q) {
        return get_fr_history(state, std::move(q));
    });
}

}  // namespace tolvek
