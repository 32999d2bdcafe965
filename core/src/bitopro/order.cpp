/*
 * Turns one buy or sell into a signed BitoPro market order. A sell uses the quantity as it stands;
 * a buy first sends an unsigned book request and converts the quantity into TWD at the ask found
 * there. The paths, the ask reader, the amount and the body text are plain functions without I/O,
 * which place_bitopro_order strings together around its two requests. A step that fails before the
 * POST ends the call with its error text, so no order is sent.
 */
#include "bitopro/order.hpp"

#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bitopro/rest.hpp"
#include "json/writer.hpp"
#include "net/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace tolvek {
namespace {

using Json = nlohmann::json;

// The clock text is parsed back into an integer because the body carries the timestamp as a JSON
// number, not as text.
std::expected<std::uint64_t, std::string> timestamp_now() {
    auto text = timestamp_ms_string();
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = parse_u64_decimal(*text);
    if (!value) return std::unexpected(fmt::format("clock reading {} is not a timestamp", *text));
    return *value;
}

// The public book read, whatever the HTTP status: the body decides.
boost::asio::awaitable<std::expected<Json, std::string>> fetch_book(net::HttpClient client, std::string pair) {
    net::HttpRequest request(net::HttpMethod::Get, bitopro_rest_base() + bitopro_order_book_path(pair));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return decode_bitopro_body(response->body);
}

}  // namespace

std::string bitopro_order_book_path(std::string_view pair) {
    // One level is enough: read_bitopro_best_ask looks only at the front of `asks`.
    return fmt::format("/order-book/{}?limit=1", net::percent_encode(pair));
}

std::string bitopro_order_path(std::string_view pair) {
    return fmt::format("/orders/{}", net::percent_encode(pair));
}

std::expected<double, std::string> read_bitopro_best_ask(const Json& book, std::string_view pair) {
    if (book.is_object()) {
        auto asks = book.find("asks");
        // The order of the tests matters: front() on an empty array is undefined, so emptiness is
        // ruled out first.
        if (asks != book.end() && asks->is_array() && !asks->empty() && asks->front().is_object()) {
            auto price = asks->front().find("price");
            // get_ref throws on another JSON type, so a price sent as a bare number ends in the
            // error below instead.
            if (price != asks->front().end() && price->is_string()) {
                const auto ask = parse_f64_finite(price->get_ref<const std::string&>());
                if (ask && *ask > 0.0) return *ask;
            }
        }
    }
    return std::unexpected(fmt::format("BitoPro: cannot get ask price for {}", pair));
}

double bitopro_buy_amount(double ask, double quantity) {
    // Ask 31.5 and quantity 10.001 cost 315.0315; times 100 is 31503.15, rounded up 31504, so
    // 315.04 TWD.
    return std::ceil(ask * quantity * 100.0) / 100.0;
}

std::string bitopro_order_body_text(bool buy, double amount, std::uint64_t timestamp_ms) {
    json::Writer w;
    w.reserve(96);
    w.begin_object();
    w.key("action");
    w.string_value(buy ? "BUY" : "SELL");
    w.key("amount");
    w.string_value(plain_decimal(amount));
    w.key("timestamp");
    w.uint_value(timestamp_ms);
    w.key("type");
    w.string_value("MARKET");
    w.end_object();
    return w.take();
}

boost::asio::awaitable<OrderResponse> place_bitopro_order(net::HttpClient client, std::string api_key,
                                                          std::string secret, std::string pair, bool buy,
                                                          double quantity) {
    double amount = quantity;
    if (buy) {
        // The client is passed as a copy here, since the POST below still needs it.
        auto book = co_await fetch_book(client, pair);
        if (!book) co_return std::unexpected(std::move(book.error()));
        auto ask = read_bitopro_best_ask(*book, pair);
        if (!ask) co_return std::unexpected(std::move(ask.error()));
        // The ask only sizes the order; the body carries no price.
        amount = bitopro_buy_amount(*ask, quantity);
        log::info(kBitoproLogTarget, "BitoPro market BUY: {} qty={} → TWD={} (ask={})", pair, plain_decimal(quantity),
                  plain_decimal(amount), plain_decimal(*ask));
    } else {
        log::info(kBitoproLogTarget, "BitoPro market SELL: {} qty={}", pair, plain_decimal(quantity));
    }
    // Read after the book request, so that waiting for the book does not age the timestamp.
    auto timestamp = timestamp_now();
    if (!timestamp) co_return std::unexpected(std::move(timestamp.error()));
    auto reply = co_await bitopro_signed_post_text(std::move(client), bitopro_order_path(pair),
                                                   bitopro_order_body_text(buy, amount, *timestamp),
                                                   std::move(api_key), std::move(secret));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    log::info(kBitoproLogTarget, "BitoPro place_order response: {}", bitopro_payload_text(*reply));
    co_return std::move(*reply);
}

}  // namespace tolvek
