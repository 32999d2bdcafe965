#include "hyperliquid/stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "exchange/frame_json.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/ws_client.hpp"
#include "stream/kit.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "tolvek_core::hyperliquid";

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An error that means the message is not JSON; a missing or differently typed member is not one.
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

// A JSON text holding a finite decimal number; 0 for anything else (a JSON number included).
double text_number(od::value& value) {
    const double number = frame_json::text_f64_or_zero(value);
    return std::isfinite(number) ? number : 0.0;
}

// The best level of one book message; 0 where a side has no level.
struct BookTop {
    double bid = 0.0;
    double bid_size = 0.0;
    double ask = 0.0;
    double ask_size = 0.0;
};

struct AssetCtx {
    double open_interest = 0.0;
    double mark = 0.0;
    double funding = 0.0;
};

// `px` and `sz` of the first level of one side ([{"px","sz","n"}, ...]); 0 for a side that is not
// a non-empty array or a level that is not an object.
simdjson::error_code read_first_level(od::value& side, double& price, double& size) {
    od::array levels;
    if (auto error = side.get_array().get(levels)) return real_error(error);
    for (auto level : levels) {
        od::object entry;
        if (auto error = level.get_object().get(entry)) return real_error(error);
        for (auto item : entry) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            if (frame_json::is(key, "px"))
                price = text_number(member->value());
            else if (frame_json::is(key, "sz"))
                size = text_number(member->value());
        }
        break;  // only the best level counts
    }
    return simdjson::SUCCESS;
}

// `levels`: element 0 the bids, element 1 the asks. `is_array` tells whether it was an array at all.
simdjson::error_code read_levels(od::value& value, BookTop& top, bool& is_array) {
    od::array sides;
    if (auto error = value.get_array().get(sides)) {
        is_array = false;
        return real_error(error);
    }
    is_array = true;
    std::size_t index = 0;
    for (auto side : sides) {
        od::value v;
        if (auto error = side.get(v)) return error;
        if (index == 0) {
            if (auto error = read_first_level(v, top.bid, top.bid_size)) return error;
        } else {
            if (auto error = read_first_level(v, top.ask, top.ask_size)) return error;
            break;
        }
        ++index;
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_ctx(od::value& value, AssetCtx& ctx) {
    od::object object;
    if (auto error = value.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        // A context carries about a dozen members; dispatch on the length first.
        switch (key.size()) {
            case 6:
                if (frame_json::is(key, "markPx")) ctx.mark = text_number(member->value());
                break;
            case 7:
                if (frame_json::is(key, "funding")) ctx.funding = text_number(member->value());
                break;
            case 12:
                if (frame_json::is(key, "openInterest")) ctx.open_interest = text_number(member->value());
                break;
            default:
                break;
        }
    }
    return simdjson::SUCCESS;
}

// What a message's `data` held of the members a handler reads. `wanted` is asked as soon as the
// coin is known; when it says no, reading stops at once and `skipped` is set.
struct DataReading {
    std::string_view coin;
    bool skipped = false;
    bool levels_array = false;
    BookTop top;
    AssetCtx ctx;
};

template <class Wanted>
simdjson::error_code read_data(od::object& root, bool book, DataReading& out, Wanted&& wanted) {
    od::object data;
    if (auto error = frame_json::field(root, "data").get_object().get(data)) {
        if (real_error(error)) return error;
        // No data object: no coin; nothing else to read.
        if (!wanted(out.coin)) out.skipped = true;
        return simdjson::SUCCESS;
    }
    bool coin_seen = false;
    for (auto item : data) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        if (frame_json::is(key, "coin")) {
            out.coin = frame_json::text(member->value()).value_or(std::string_view());
            coin_seen = true;
            if (!wanted(out.coin)) {
                out.skipped = true;
                return simdjson::SUCCESS;
            }
        } else if (book && frame_json::is(key, "levels")) {
            if (auto error = read_levels(member->value(), out.top, out.levels_array)) return error;
        } else if (!book && frame_json::is(key, "ctx")) {
            if (auto error = read_ctx(member->value(), out.ctx)) return error;
        }
    }
    if (!coin_seen && !wanted(out.coin)) out.skipped = true;
    return simdjson::SUCCESS;
}

void write_book(const BookTop& top, std::uint64_t now, LegBook& book) {
    if (top.bid > 0) book.best_bid_price = top.bid;
    if (top.bid_size > 0) book.best_bid_size = top.bid_size;
    if (top.ask > 0) book.best_ask_price = top.ask;
    if (top.ask_size > 0) book.best_ask_size = top.ask_size;
    book.updated_ms = now;
}

void write_ctx(const AssetCtx& ctx, std::uint64_t now, std::uint64_t next_settlement, LegBook& book,
               FundingInfo& funding) {
    if (ctx.mark > 0) {
        book.mark_price = ctx.mark;
        book.mark_price_from_ws = true;
    }
    const double oi_value = ctx.open_interest * ctx.mark;
    if (oi_value > 0) {
        book.open_interest_usdt = oi_value;
        if (ctx.open_interest > 0) book.open_interest_qty = ctx.open_interest;
        book.oi_updated_ms = now;
        book.oi_from_ws = true;
    }
    funding.rate = ctx.funding;
    funding.interval_hours = 1;
    funding.next_settlement_ms = next_settlement;
    funding.from_ws = true;
}

// A JSON text that is valid as a whole; checked only on the rare path of a message without a channel,
// which is logged only when it is JSON at all.
bool is_json(std::string_view text) {
    return Json::accept(text);
}

}  // namespace

std::string hyperliquid_ws_url() {
    return net::endpoints::base(kHyperliquidWsEndpoint) + std::string(kHyperliquidWsPath);
}

std::string hyperliquid_subscribe_frame(std::string_view coin, std::string_view type) {
    return compact(Json{{"method", "subscribe"}, {"subscription", Json{{"coin", coin}, {"type", type}}}});
}

std::string hyperliquid_unsubscribe_frame(std::string_view coin, std::string_view type) {
    return compact(Json{{"method", "unsubscribe"}, {"subscription", Json{{"coin", coin}, {"type", type}}}});
}

std::string hyperliquid_ping_frame() {
    return compact(Json{{"method", "ping"}});
}

std::uint64_t hyperliquid_next_settlement_ms(std::uint64_t now) noexcept {
    return now - now % kHyperliquidFundingIntervalMs + kHyperliquidFundingIntervalMs;
}

std::string_view hyperliquid_cut_utf8(std::string_view text, std::size_t max_bytes) noexcept {
    std::size_t end = 0;
    while (end < text.size()) {
        char32_t cp = 0;
        const std::size_t len = std::max<std::size_t>(utf8_sequence(text, end, cp), 1);
        if (end + len > max_bytes) break;
        end += len;
    }
    return text.substr(0, end);
}

struct HyperliquidMarketHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;

    void handle(simdjson::padded_string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
        od::document doc;
        if (parser.iterate(text).get(doc)) return;
        // A frame that is not an object counts as one without a channel.
        od::object root;
        std::string_view channel;
        auto channel_error = doc.get_object().get(root);
        if (!channel_error) channel_error = frame_json::field(root, "channel").get_string().get(channel);
        if (channel_error && !frame_json::is_absent(channel_error)) return;
        if (channel_error || channel.empty()) {
            if (log::enabled(kTarget, log::Level::debug) && is_json(text))
                log::debug(kTarget, "Hyperliquid shared WS msg (no channel): {}",
                           hyperliquid_cut_utf8(text, kHyperliquidNoChannelLogBytes));
            return;
        }
        const bool book = channel == kHyperliquidBookType;
        if (!book && channel != kHyperliquidAssetCtxType) return;

        const std::vector<Subscriber>* subscribers = nullptr;
        DataReading reading;
        auto wanted = [&](std::string_view coin) {
            auto it = registry.find(coin);
            if (it == registry.end()) return false;
            subscribers = &it->second;
            return true;
        };
        if (read_data(root, book, reading, wanted) || reading.skipped || subscribers == nullptr) return;
        if (book && !reading.levels_array) return;

        const std::uint64_t now = now_ms();
        const std::uint64_t next_settlement = hyperliquid_next_settlement_ms(now);
        auto guard = state.lock();
        for_each_subscribed_side(*guard, *subscribers, [&](TabState& tab, bool side_a) {
            if (book)
                write_book(reading.top, now, side_book(tab, side_a));
            else
                write_ctx(reading.ctx, now, next_settlement, side_book(tab, side_a), side_funding(tab, side_a));
        });
    }
};

HyperliquidMarketHandler::HyperliquidMarketHandler() : impl_(std::make_unique<Impl>()) {}
HyperliquidMarketHandler::~HyperliquidMarketHandler() = default;

void HyperliquidMarketHandler::handle_text(std::string_view text, const SubscriptionRegistry& registry,
                                           Shared<EngineState>& state) {
    impl_->handle(impl_->buffer.view(text), registry, state);
}

void HyperliquidMarketHandler::handle_padded_text(std::string_view text, const SubscriptionRegistry& registry,
                                                  Shared<EngineState>& state) {
    impl_->handle(frame_json::in_place(text), registry, state);
}

struct HyperliquidSpotHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::vector<const std::vector<Subscriber>*> targets;  // reused from message to message

    void handle(std::string_view text, const SubscriptionRegistry& registry, const HyperliquidSpotCoins& coins,
                Shared<EngineState>& state) {
        od::document doc;
        if (parser.iterate(buffer.view(text)).get(doc)) return;
        od::object root;
        if (doc.get_object().get(root)) return;
        std::string_view channel;
        if (frame_json::field(root, "channel").get_string().get(channel)) return;
        if (channel != kHyperliquidBookType) return;

        targets.clear();
        DataReading reading;
        auto wanted = [&](std::string_view coin) {
            const auto names = coins.names_by_coin(coin);
            auto add = [&](std::string_view key) {
                auto it = registry.find(key);
                if (it != registry.end()) targets.push_back(&it->second);
            };
            if (names.empty()) {
                add(coin);
            } else {
                for (const std::string& name : names) add(name);
            }
            return !targets.empty();
        };
        if (read_data(root, true, reading, wanted) || reading.skipped || targets.empty()) return;
        if (!reading.levels_array) return;

        const std::uint64_t now = now_ms();
        auto guard = state.lock();
        for (const std::vector<Subscriber>* subscribers : targets) {
            for_each_subscribed_side(*guard, *subscribers, [&](TabState& tab, bool side_a) {
                write_book(reading.top, now, side_book(tab, side_a));
            });
        }
    }
};

HyperliquidSpotHandler::HyperliquidSpotHandler() : impl_(std::make_unique<Impl>()) {}
HyperliquidSpotHandler::~HyperliquidSpotHandler() = default;

void HyperliquidSpotHandler::handle_text(std::string_view text, const SubscriptionRegistry& registry,
                                         const HyperliquidSpotCoins& coins, Shared<EngineState>& state) {
    impl_->handle(text, registry, coins, state);
}

namespace {

namespace asio = boost::asio;

net::WsConnectOptions ws_connect_options(std::string extra_ca_pem) {
    net::WsConnectOptions options;
    options.extra_ca_pem = std::move(extra_ca_pem);
    return options;
}

stream::LinkPlan market_link() {
    stream::LinkPlan link;
    link.name = "market";
    link.url = [](const std::vector<std::string>&) { return hyperliquid_ws_url(); };
    return link;
}

// The spot stream's spotMeta look-ups; everything is held through shared pointers so that a request
// that lost its race with the stop can run to its end on its own.
struct SpotLookup {
    net::HttpClient client;
    std::shared_ptr<HyperliquidSpotCoins> coins;
};

asio::awaitable<bool> load_coins(std::shared_ptr<SpotLookup> lookup) {
    co_await load_hyperliquid_spot_coins(lookup->client, *lookup->coins);
    co_return true;
}

// Before keys that join while connected are subscribed: one spotMeta request when any of them has
// no coin yet (a token listed after the task started).
asio::awaitable<void> prepare_spot_keys(std::shared_ptr<SpotLookup> lookup, std::vector<std::string> keys,
                                        std::stop_token stop) {
    const bool unknown = std::any_of(keys.begin(), keys.end(),
                                     [&](const std::string& key) { return !lookup->coins->coin_by_token(key); });
    if (!unknown) co_return;
    auto job = load_coins(lookup);
    co_await stream::race(std::move(job), stop);
}

}  // namespace

asio::awaitable<void> run_hyperliquid_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                    stream::SharedStreamInput input, HyperliquidStreamOptions options) {
    auto handler = std::make_shared<HyperliquidMarketHandler>();
    stream::SharedStreamPlan plan;
    stream::LinkPlan link = market_link();
    link.options = ws_connect_options(std::move(options.extra_ca_pem));
    // The venue takes one subscription per message: the book, then the asset context of each coin.
    link.subscribe_frames = [](const stream::KeyBatch& batch) {
        std::vector<stream::Outgoing> out;
        for (const std::string& coin : batch.keys) {
            out.push_back(stream::Outgoing::text(hyperliquid_subscribe_frame(coin, kHyperliquidBookType)));
            out.push_back(stream::Outgoing::text(hyperliquid_subscribe_frame(coin, kHyperliquidAssetCtxType)));
        }
        return out;
    };
    link.unsubscribe_frames = [](const stream::KeyBatch& batch) {
        std::vector<stream::Outgoing> out;
        for (const std::string& coin : batch.keys) {
            out.push_back(stream::Outgoing::text(hyperliquid_unsubscribe_frame(coin, kHyperliquidBookType)));
            out.push_back(stream::Outgoing::text(hyperliquid_unsubscribe_frame(coin, kHyperliquidAssetCtxType)));
        }
        return out;
    };
    plan.links.push_back(std::move(link));
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        // The greeting text, "pong" and subscription answers are dropped by the handler.
        if (frame.type == net::WsFrameType::Text) handler->handle_padded_text(frame.data, context.registry(), *state);
    };
    plan.ping.interval = kHyperliquidPingInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::text(hyperliquid_ping_frame()); };
    plan.log.connect_error = [](std::size_t, const stream::ConnectError& error) {
        log::error(kTarget, "Hyperliquid shared WS connect error: {}", error.message);
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kTarget, "Hyperliquid shared WS: connected ({} symbols)", count);
    };
    plan.log.subscribed_at_connect = [](const std::string& coin) {
        log::info(kTarget, "Hyperliquid shared: +subscribe {}", coin);
    };
    plan.log.subscribed = [](const std::string& coin) {
        log::info(kTarget, "Hyperliquid shared WS: +subscribe {}", coin);
    };
    plan.log.unsubscribed = [](const std::string& coin) {
        log::info(kTarget, "Hyperliquid shared WS: -unsubscribe {}", coin);
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kTarget, "Hyperliquid shared WS read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kTarget, "Hyperliquid shared WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

asio::awaitable<void> run_hyperliquid_spot_stream(std::shared_ptr<Shared<EngineState>> state,
                                                  stream::SharedStreamInput input, HyperliquidStreamOptions options) {
    net::HttpClientOptions http;
    http.timeout = kHyperliquidSpotMetaTimeout.get();
    http.connect_timeout = kHyperliquidSpotMetaConnectTimeout.get();
    http.extra_ca_pem = options.extra_ca_pem;
    auto coins = std::make_shared<HyperliquidSpotCoins>();
    auto lookup = std::make_shared<SpotLookup>(SpotLookup{net::HttpClient(std::move(http)), coins});

    // The map is filled once before the first connect (commands wait in the channel meanwhile); a
    // failure leaves it empty and the keys without a coin are reported at connect.
    {
        auto job = load_coins(lookup);
        auto loaded = co_await stream::race(std::move(job), input.stop);
        if (std::holds_alternative<stream::Stopped>(loaded)) co_return;
    }

    auto handler = std::make_shared<HyperliquidSpotHandler>();
    stream::SharedStreamPlan plan;
    stream::LinkPlan link = market_link();
    link.options = ws_connect_options(std::move(options.extra_ca_pem));
    // A token without a coin has no book to ask for: no frame at all.
    link.subscribe_frames = [coins](const stream::KeyBatch& batch) {
        std::vector<stream::Outgoing> out;
        for (const std::string& token : batch.keys)
            if (auto coin = coins->coin_by_token(token))
                out.push_back(stream::Outgoing::text(hyperliquid_subscribe_frame(*coin, kHyperliquidBookType)));
        return out;
    };
    // Two names can read one book ("UXYZ" and "XYZ"): the coin is given up only when no key left in
    // the registry still maps to it, or the other name's side would lose its book.
    link.unsubscribe_frames = [coins](const stream::KeyBatch& batch) {
        std::vector<stream::Outgoing> out;
        for (const std::string& token : batch.keys) {
            auto coin = coins->coin_by_token(token);
            if (!coin) continue;
            const auto names = coins->names_by_coin(*coin);
            const bool still_read = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                return name != token && batch.registry != nullptr && batch.registry->contains(name);
            });
            if (!still_read)
                out.push_back(stream::Outgoing::text(hyperliquid_unsubscribe_frame(*coin, kHyperliquidBookType)));
        }
        return out;
    };
    plan.links.push_back(std::move(link));
    plan.prepare_keys = [lookup](std::vector<std::string> keys, std::stop_token stop) {
        return prepare_spot_keys(lookup, std::move(keys), std::move(stop));
    };
    plan.handler = [handler, coins, state](const stream::Frame& frame, stream::FrameContext& context) {
        if (frame.type == net::WsFrameType::Text) handler->handle_text(frame.data, context.registry(), *coins, *state);
    };
    plan.ping.interval = kHyperliquidPingInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::text(hyperliquid_ping_frame()); };
    plan.log.connect_error = [](std::size_t, const stream::ConnectError& error) {
        log::error(kTarget, "Hyperliquid Spot WS connect error: {}", error.message);
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kTarget, "Hyperliquid Spot WS: connected ({} symbols)", count);
    };
    plan.log.subscribed_at_connect = [coins](const std::string& token) {
        if (auto coin = coins->coin_by_token(token))
            log::info(kTarget, "Hyperliquid Spot WS: +subscribe {} ({})", token, *coin);
        else
            log::warn(kTarget, "Hyperliquid Spot WS: no @index mapping for {}", token);
    };
    // A joining token still without a coin is reported at the next connect only.
    plan.log.subscribed = [coins](const std::string& token) {
        if (auto coin = coins->coin_by_token(token))
            log::info(kTarget, "Hyperliquid Spot WS: +subscribe {} ({})", token, *coin);
    };
    plan.log.unsubscribed = [coins](const std::string& token) {
        if (auto coin = coins->coin_by_token(token))
            log::info(kTarget, "Hyperliquid Spot WS: -unsubscribe {} ({})", token, *coin);
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kTarget, "Hyperliquid Spot WS read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kTarget, "Hyperliquid Spot WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
