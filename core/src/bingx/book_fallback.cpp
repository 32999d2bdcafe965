#include "bingx/book_fallback.hpp"

#include "bingx/rest.hpp"
#include "bingx/timings.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "exchange/exchange.hpp"
#include "json/accessors.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolvek {

using Json = nlohmann::json;

std::optional<BingxBookTicker> parse_bingx_book_ticker(std::string_view body) {
    const Json reply = Json::parse(body, nullptr, false);
    if (reply.is_discarded() || !check_bingx_response(reply, "bookTicker")) return std::nullopt;
    auto data = reply.find("data");
    const Json* book = nullptr;
    if (data != reply.end()) {
        if (data->is_array()) {
            if (data->empty()) return std::nullopt;
            book = &data->front();
        } else {
            book = &*data;
        }
    }
    // A missing data member reads like an object without prices: nothing gets written.
    if (book == nullptr) return BingxBookTicker{};
    return BingxBookTicker{json_str_f64(*book, "bidPrice"), json_str_f64(*book, "bidQty"),
                           json_str_f64(*book, "askPrice"), json_str_f64(*book, "askQty")};
}

std::size_t apply_bingx_book_ticker_fallback(EngineState& state, const std::vector<Subscriber>& subscribers,
                                             const BingxBookTicker& book, std::uint64_t now) {
    if (!(book.bid > 0) || !(book.ask > 0)) return 0;
    std::size_t written = 0;
    for_each_subscribed_side(state, subscribers, [&](TabState& tab, bool side_a) {
        LegBook& leg = side_book(tab, side_a);
        if (leg.updated_ms != 0) return;  // the stream or an earlier read came first
        leg.best_bid_price = book.bid;
        leg.best_bid_size = book.bid_size;
        leg.best_ask_price = book.ask;
        leg.best_ask_size = book.ask_size;
        leg.updated_ms = now;
        ++written;
    });
    return written;
}

boost::asio::awaitable<void> fetch_bingx_book_ticker_fallback(net::HttpClient client, EngineStateHandle state,
                                                              std::string key, std::vector<Subscriber> subscribers) {
    net::HttpRequest request = build_bingx_public_get(bingx_rest_base(), kBingxBookTickerPath, to_dash_symbol(key),
                                                      bingx_timings().public_request_timeout);
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) {
        log::debug(kBingxLogTarget, "BingX initial bookTicker fetch error ({}): {}", key, response.error());
        co_return;
    }
    const std::optional<BingxBookTicker> book = parse_bingx_book_ticker(response->body);
    if (!book) co_return;
    const std::uint64_t now = now_ms();
    std::size_t written = 0;
    {
        auto guard = state->lock();
        written = apply_bingx_book_ticker_fallback(*guard, subscribers, *book, now);
    }
    for (std::size_t i = 0; i < written; ++i)
        log::info(kBingxLogTarget, "BingX initial bookTicker (REST fallback): {} bid={} ask={}", key,
                  plain_decimal(book->bid), plain_decimal(book->ask));
}

}  // namespace tolvek
