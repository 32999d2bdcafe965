/*
 * Keeps the best bid and ask of BitoPro pairs up to date in the engine state. The coroutine at the
 * end fills in a plan for the shared stream runner: how to build the address from the keys, the
 * keep-alive, the log lines and a handler for text frames. The handler reads a frame to its end,
 * looks up the subscribers of its pair and only then takes the engine lock to convert the prices
 * and write the books. A frame that cannot be used is dropped without a log line or any change.
 */
#include "bitopro/stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bitopro/rest.hpp"
#include "exchange/frame_json.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

namespace tolvek {
namespace {

namespace od = simdjson::ondemand;

// A decimal text as a finite number; 0 for anything else.
template <class Value>
double finite_text_or_zero(Value&& value) {
    // The isfinite check keeps infinity and NaN out of the books; they become 0 like an unreadable
    // text.
    const auto parsed = frame_json::text_f64(value);
    return parsed && std::isfinite(*parsed) ? *parsed : 0.0;
}

// Price and amount of the first level of one side; a side that is not an array of objects, or is
// empty, leaves both at 0. False when the frame turns out not to be valid JSON.
bool read_first_level(od::value side, double& price, double& amount) {
    od::array levels;
    // A side of the wrong type is no reason to drop the frame, but a broken document is; is_absent
    // tells the two apart.
    if (auto error = side.get_array().get(levels)) return frame_json::is_absent(error);
    for (auto item : levels) {
        od::object level;
        if (auto error = item.get_object().get(level)) return frame_json::is_absent(error);
        for (auto member : level) {
            od::field* field = nullptr;
            std::string_view key;
            if (frame_json::next_member(member, field, key)) return false;
            if (frame_json::is(key, "price"))
                price = finite_text_or_zero(field->value());
            else if (frame_json::is(key, "amount"))
                amount = finite_text_or_zero(field->value());
        }
        break;  // only the best level counts; the parser skips the rest
    }
    return true;
}

}  // namespace

std::vector<std::string> build_stream_pair_list(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (const std::string& key : keys) out.push_back(fmt::format("{}:1", key));
    return out;
}

std::string bitopro_order_book_url(std::string_view base, const std::vector<std::string>& keys) {
    std::vector<std::string> encoded;
    encoded.reserve(keys.size());
    // Encoded before the ":1" and the commas are added, so a comma inside a key cannot split the
    // list while the real separators stay as they are. Keys btc_twd and eth_twd end the address
    // with btc_twd:1,eth_twd:1.
    for (const std::string& key : keys) encoded.push_back(net::percent_encode(key));
    if (encoded.empty()) encoded.emplace_back(kBitoproPlaceholderPair);
    return fmt::format("{}{}{}", base, kBitoproOrderBookPath, fmt::join(build_stream_pair_list(encoded), ","));
}

struct BitoproBookHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::string lookup;  // reused case-mapped copy of the pair

    // The result points into the registry and holds only while that is unchanged. A key in mixed
    // case can be found by the last attempt alone, and only if the venue sends the same spelling.
    const std::vector<Subscriber>* subscribers(std::string_view pair, const SubscriptionRegistry& registry) {
        lookup.assign(pair);
        ascii_upper_in_place(lookup);
        if (auto it = registry.find(lookup); it != registry.end()) return &it->second;
        ascii_lower_in_place(lookup);
        if (auto it = registry.find(lookup); it != registry.end()) return &it->second;
        if (auto it = registry.find(pair); it != registry.end()) return &it->second;
        return nullptr;
    }

    void handle_text(std::string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
        od::document doc;
        // simdjson may read past the end of its input, hence the padded buffer. The next frame
        // reuses the parser, so nothing of this document may be kept beyond this call.
        if (parser.iterate(buffer.view(frame)).get(doc) != simdjson::SUCCESS) return;
        od::object root;
        if (doc.get_object().get(root) != simdjson::SUCCESS) return;

        bool order_book = false;
        std::string_view pair;
        double bid_price = 0.0, bid_size = 0.0, ask_price = 0.0, ask_size = 0.0;
        // Members can come in any order, so `event` may follow the levels; values are only
        // collected here and judged after the loop. A syntax error found late thus returns before
        // anything is written.
        for (auto member : root) {
            od::field* field = nullptr;
            std::string_view key;
            if (frame_json::next_member(member, field, key)) return;
            if (frame_json::is(key, "event")) {
                order_book = frame_json::text(field->value()) == std::optional<std::string_view>("ORDER_BOOK");
            } else if (frame_json::is(key, "pair")) {
                pair = frame_json::text(field->value()).value_or(std::string_view());
            } else if (frame_json::is(key, "bids")) {
                // Reset so that a repeated `bids` replaces the earlier one completely instead of
                // mixing with it.
                bid_price = bid_size = 0.0;
                if (!read_first_level(field->value(), bid_price, bid_size)) return;
            } else if (frame_json::is(key, "asks")) {
                ask_price = ask_size = 0.0;
                if (!read_first_level(field->value(), ask_price, ask_size)) return;
            }
        }
        // One side is enough: with empty bids and an ask of 100 the frame goes on, and a bid of 0
        // is written.
        if (!order_book || (!(bid_price > 0) && !(ask_price > 0))) return;
        const std::vector<Subscriber>* subs = subscribers(pair, registry);
        if (subs == nullptr) return;

        // Parsing and lookup are done by now, so the lock is held just for the conversion and the
        // writes.
        const std::uint64_t now = now_ms();
        auto guard = state.lock();
        const double rate = guard->usdtwd_rate;
        if (!(rate > 0)) return;
        // At a rate of 32 a bid of 3200000 becomes 100000; the sizes are not prices and stay as
        // received.
        bid_price /= rate;
        ask_price /= rate;
        for_each_subscribed_side(*guard, *subs, [&](TabState& tab, bool side_a) {
            LegBook& book = side_book(tab, side_a);
            book.best_bid_price = bid_price;
            book.best_bid_size = bid_size;
            book.best_ask_price = ask_price;
            book.best_ask_size = ask_size;
            book.updated_ms = now;
        });
    }
};

BitoproBookHandler::BitoproBookHandler() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
BitoproBookHandler::~BitoproBookHandler() = default;

void BitoproBookHandler::handle_text(std::string_view frame, const SubscriptionRegistry& registry,
                                     Shared<EngineState>& state) {
    impl_->handle_text(frame, registry, state);
}

boost::asio::awaitable<void> run_bitopro_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                       stream::SharedStreamInput input) {
    const std::string base = net::endpoints::base(kBitoproWsEndpoint);
    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    link.name = "public";
    link.url = [base](const std::vector<std::string>& keys) { return bitopro_order_book_url(base, keys); };
    plan.links.push_back(std::move(link));
    // The address is the subscription: a key that joins or leaves rebuilds the connection at once.
    plan.keys_in_url = true;
    plan.rebuild_on_change = true;
    auto handler = std::make_shared<BitoproBookHandler>();
    // BitoproBookHandler cannot be copied, so the lambda holds it through a shared_ptr and stays
    // copyable itself; one handler, and with it one parser, serves the whole run.
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        if (frame.type == net::WsFrameType::Text) handler->handle_text(frame.data, context.registry(), *state);
    };
    // The venue's keep-alive is an unsolicited empty Pong, not a Ping.
    plan.ping.interval = kBitoproKeepAliveInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::ws_pong(); };
    plan.log.connect_error = [](std::size_t, const stream::ConnectError& error) {
        log::error(kBitoproLogTarget, "BitoPro shared WS connect error: {}", error.message);
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kBitoproLogTarget, "BitoPro shared WS: connected ({} pairs)", count);
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kBitoproLogTarget, "BitoPro shared WS read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kBitoproLogTarget, "BitoPro shared WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
