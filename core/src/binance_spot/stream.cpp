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

// A JSON string holding a decimal number; 0 for anything else.
double text_number(od::value value) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return 0.0;
    return parse_f64_decimal(text).value_or(0.0);
}

struct Payload {
    std::optional<std::string_view> symbol;
    double b = 0.0, B = 0.0, a = 0.0, A = 0.0;
};

// One pass over the payload; its members of interest all have one-character keys.
simdjson::error_code read_payload(od::object object, Payload& out) {
    for (auto item : object) {
        od::field field;
        std::string_view key;
        if (auto error = binance_frame::next_member(item, field, key)) return error;
        if (key.size() != 1) continue;
        od::value value = field.value();
        switch (key[0]) {
            case 's': {
                std::string_view text;
                if (value.get_string().get(text) == simdjson::SUCCESS)
                    out.symbol = text;
                else
                    out.symbol.reset();
                break;
            }
            case 'b':
                out.b = text_number(value);
                break;
            case 'B':
                out.B = text_number(value);
                break;
            case 'a':
                out.a = text_number(value);
                break;
            case 'A':
                out.A = text_number(value);
                break;
            default:
                break;
        }
    }
    return simdjson::SUCCESS;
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

        od::object payload;
        bool envelope = false;
        {
            od::value stream;
            const auto error = root.find_field_unordered("stream").get(stream);
            if (error == simdjson::SUCCESS) {
                od::json_type type;
                if (stream.type().get(type) != simdjson::SUCCESS) return;
                envelope = type == od::json_type::string;
            } else if (!is_absent(error)) {
                return;
            }
        }
        if (envelope) {
            if (root.find_field_unordered("data").get_object().get(payload) != simdjson::SUCCESS) return;
        } else {
            // A bare event: the search for `stream` went through it, so start it over.
            bool empty = false;
            if (root.reset().get(empty) != simdjson::SUCCESS) return;
            payload = root;
        }

        Payload fields;
        if (read_payload(payload, fields) != simdjson::SUCCESS || !fields.symbol) return;
        symbol.assign(*fields.symbol);
        for (char& c : symbol)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        double bid_price = fields.b;
        const double bid_size = fields.B;
        double ask_price = fields.a;
        const double ask_size = fields.A;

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
