#include "binance_spot/stream.hpp"

#include "binance/frame_read.hpp"
#include "binance/stream.hpp"
#include "clock.hpp"
#include "net/url.hpp"

#include <fmt/format.h>

namespace tolvek {
namespace {

namespace od = simdjson::ondemand;
using binance_frame::is_absent;

// A member holding a JSON string with a decimal number; 0 for anything else. Sets `broken` when the
// frame turns out not to be JSON.
double text_number(od::object& object, std::string_view key, bool& broken) {
    std::string_view text;
    const auto error = object.find_field_unordered(key).get_string().get(text);
    if (error != simdjson::SUCCESS) {
        if (!is_absent(error)) broken = true;
        return 0.0;
    }
    return parse_f64_decimal(text).value_or(0.0);
}

}  // namespace

std::string binance_spot_stream_url(std::string_view base, const SubscriptionRegistry& registry) {
    if (registry.empty()) return fmt::format("{}/ws/dummy", base);
    std::string streams;
    for (const auto& [key, subscribers] : registry) {
        if (!streams.empty()) streams += '/';
        streams += binance_book_ticker_stream(net::percent_encode(key));
    }
    return fmt::format("{}/stream?streams={}", base, streams);
}

struct BinanceSpotBookHandler::Impl {
    od::parser parser;
    binance_frame::PaddedBuffer buffer;
    std::string symbol;  // reused upper-case copy

    void handle(std::string_view text, Shared<EngineState>& state, const SubscriptionRegistry& registry) {
        od::document doc;
        if (parser.iterate(buffer.view(text)).get(doc) != simdjson::SUCCESS) return;
        od::object root;
        if (doc.get_object().get(root) != simdjson::SUCCESS) return;

        od::object payload = root;
        {
            od::value stream;
            const auto error = root.find_field_unordered("stream").get(stream);
            if (error == simdjson::SUCCESS) {
                od::json_type type;
                if (stream.type().get(type) != simdjson::SUCCESS) return;
                if (type == od::json_type::string && root.find_field_unordered("data").get_object().get(payload))
                    return;
            } else if (!is_absent(error)) {
                return;
            }
        }

        std::string_view s;
        if (payload.find_field_unordered("s").get_string().get(s) != simdjson::SUCCESS) return;
        symbol.assign(s);
        for (char& c : symbol)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

        bool broken = false;
        double bid_price = text_number(payload, "b", broken);
        const double bid_size = text_number(payload, "B", broken);
        double ask_price = text_number(payload, "a", broken);
        const double ask_size = text_number(payload, "A", broken);
        if (broken) return;

        const std::uint64_t now = now_ms();
        auto it = registry.find(symbol);
        if (it == registry.end() || it->second.empty()) return;

        auto guard = state.lock();
        if (symbol.ends_with("JPY")) {
            // Yen books are kept in US dollars; without a rate a yen price would pass for dollars.
            const double rate = guard->usdjpy_rate;
            if (!(rate > 0)) return;
            bid_price /= rate;
            ask_price /= rate;
        }
        for (const Subscriber& sub : it->second) {
            TabState* tab = guard->find_tab(sub.tab_id);
            if (tab == nullptr) continue;
            LegBook& book = sub.side ? tab->book_a : tab->book_b;
            if (bid_price > 0) book.best_bid_price = bid_price;
            if (bid_size > 0) book.best_bid_size = bid_size;
            if (ask_price > 0) book.best_ask_price = ask_price;
            if (ask_size > 0) book.best_ask_size = ask_size;
            book.updated_ms = now;
        }
    }
};

BinanceSpotBookHandler::BinanceSpotBookHandler() : impl_(std::make_unique<Impl>()) {}
BinanceSpotBookHandler::~BinanceSpotBookHandler() = default;

void BinanceSpotBookHandler::handle(std::string_view text, Shared<EngineState>& state,
                                    const SubscriptionRegistry& registry) {
    impl_->handle(text, state, registry);
}

}  // namespace tolvek
