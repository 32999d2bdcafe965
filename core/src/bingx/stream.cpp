#include "bingx/stream.hpp"

#include "bingx/frames.hpp"
#include "bingx/rest.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"

#include <algorithm>

namespace tolvek {
namespace {

namespace od = frame_json::od;

constexpr std::string_view kBookTicker = "bookTicker";
constexpr std::string_view kMarkPrice = "markPrice";

// An error that means the frame is not JSON; a missing or differently typed member is not one.
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

struct MarketValues {
    double bid = 0.0;
    double bid_size = 0.0;
    double ask = 0.0;
    double ask_size = 0.0;
    double mark = 0.0;
};

simdjson::error_code read_data(simdjson::simdjson_result<od::value> data, MarketValues& out) {
    od::object object;
    if (auto error = data.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        if (key.size() != 1) continue;
        auto& value = member->value();
        switch (key[0]) {
            case 'b':
                out.bid = frame_json::text_f64_or_zero(value);
                break;
            case 'B':
                out.bid_size = frame_json::text_f64_or_zero(value);
                break;
            case 'a':
                out.ask = frame_json::text_f64_or_zero(value);
                break;
            case 'A':
                out.ask_size = frame_json::text_f64_or_zero(value);
                break;
            case 'p':
                out.mark = frame_json::text_f64_or_zero(value);
                break;
            default:
                break;
        }
    }
    return simdjson::SUCCESS;
}

void write_book(const MarketValues& v, std::uint64_t now, LegBook& book) {
    if (v.bid > 0) book.best_bid_price = v.bid;
    if (v.bid_size > 0) book.best_bid_size = v.bid_size;
    if (v.ask > 0) book.best_ask_price = v.ask;
    if (v.ask_size > 0) book.best_ask_size = v.ask_size;
    book.updated_ms = now;
}

}  // namespace

struct BingxMarketHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    BingxGzipDecoder gzip;
    std::string undashed;

    void apply(simdjson::padded_string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state);
};

void BingxMarketHandler::Impl::apply(simdjson::padded_string_view frame, const SubscriptionRegistry& registry,
                                     Shared<EngineState>& state) {
    od::document doc;
    if (parser.iterate(frame).get(doc)) return;
    od::object root;
    if (doc.get_object().get(root)) return;
    std::string_view data_type;
    if (frame_json::field(root, "dataType").get_string().get(data_type) || data_type.empty()) return;
    // The first "@", found inline: a memchr call costs more than the dozen bytes a name has.
    std::size_t at = 0;
    while (at < data_type.size() && data_type[at] != '@') ++at;
    if (at == data_type.size()) return;
    const std::string_view symbol = data_type.substr(0, at);
    const std::string_view kind = data_type.substr(at + 1);
    const bool book = kind == kBookTicker;
    if (!book && kind != kMarkPrice) return;

    // Tab sides may name the symbol dashed, as BingX does, or without the dash.
    const std::vector<Subscriber>* dashed_subscribers = nullptr;
    const std::vector<Subscriber>* plain_subscribers = nullptr;
    if (auto it = registry.find(symbol); it != registry.end()) dashed_subscribers = &it->second;
    undashed.assign(symbol);
    if (auto end = std::remove(undashed.begin(), undashed.end(), '-'); end != undashed.end()) {
        undashed.erase(end, undashed.end());
        if (auto it = registry.find(undashed); it != registry.end()) plain_subscribers = &it->second;
    }
    if (dashed_subscribers == nullptr && plain_subscribers == nullptr) return;

    MarketValues values;
    if (read_data(frame_json::field(root, "data"), values)) return;
    if (!book && !(values.mark > 0)) return;

    const std::uint64_t now = now_ms();
    auto guard = state.lock();
    for (const std::vector<Subscriber>* subscribers : {dashed_subscribers, plain_subscribers}) {
        if (subscribers == nullptr) continue;
        for_each_subscribed_side(*guard, *subscribers, [&](TabState& tab, bool side_a) {
            LegBook& leg = side_book(tab, side_a);
            if (book) {
                write_book(values, now, leg);
            } else {
                leg.mark_price = values.mark;
                leg.mark_price_from_ws = true;
            }
        });
    }
}

BingxMarketHandler::BingxMarketHandler() : impl_(std::make_unique<Impl>()) {}
BingxMarketHandler::~BingxMarketHandler() = default;

std::optional<std::string> BingxMarketHandler::handle_text(std::string_view frame, const SubscriptionRegistry& registry,
                                                           Shared<EngineState>& state) {
    if (is_bingx_ping(frame)) return std::string(kBingxPong);
    impl_->apply(impl_->buffer.view(frame), registry, state);
    return std::nullopt;
}

std::optional<std::string> BingxMarketHandler::handle_padded_text(std::string_view frame,
                                                                  const SubscriptionRegistry& registry,
                                                                  Shared<EngineState>& state) {
    if (is_bingx_ping(frame)) return std::string(kBingxPong);
    impl_->apply(frame_json::in_place(frame), registry, state);
    return std::nullopt;
}

std::optional<std::string> BingxMarketHandler::handle_binary(std::string_view frame,
                                                             const SubscriptionRegistry& registry,
                                                             Shared<EngineState>& state) {
    auto text = impl_->gzip.decode(frame);
    if (!text) {
        log::warn(kBingxLogTarget, "BingX gzip decode failed: {}", text.error());
        return std::nullopt;
    }
    return handle_text(*text, registry, state);
}

}  // namespace tolvek
