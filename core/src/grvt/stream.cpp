#include "grvt/stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "grvt/rest.hpp"
#include "net/endpoints.hpp"
#include "net/url.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using Json = nlohmann::json;

// The values of one ticker frame; a member that is absent, no text or unparsable stays unset.
struct TickerValues {
    double bid = 0.0;
    double bid_size = 0.0;
    double ask = 0.0;
    double ask_size = 0.0;
    std::optional<double> mark;
    std::optional<double> open_interest;
    std::optional<double> funding_pct;
    std::optional<std::uint64_t> next_funding_ns;
    // The instrument keys e, i and s: present (of any type) and, when text, the text.
    bool name_present[3] = {false, false, false};
    std::optional<std::string_view> name[3];
};

simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

simdjson::error_code read_ticker(od::object& object, TickerValues& out) {
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::field& field = *member;
        switch (key.size()) {
            case 1: {
                const int slot = key[0] == 'e' ? 0 : key[0] == 'i' ? 1 : key[0] == 's' ? 2 : -1;
                if (slot >= 0 && !out.name_present[slot]) {
                    out.name_present[slot] = true;
                    out.name[slot] = frame_json::text(field.value());
                }
                break;
            }
            case 2:
                if (frame_json::is(key, "bb"))
                    out.bid = frame_json::text_f64_or_zero(field.value());
                else if (frame_json::is(key, "ba"))
                    out.ask = frame_json::text_f64_or_zero(field.value());
                else if (frame_json::is(key, "mp"))
                    out.mark = frame_json::text_f64(field.value());
                else if (frame_json::is(key, "oi"))
                    out.open_interest = frame_json::text_f64(field.value());
                else if (frame_json::is(key, "nf"))
                    out.next_funding_ns = frame_json::text_u64(field.value());
                break;
            case 3:
                if (frame_json::is(key, "bb1"))
                    out.bid_size = frame_json::text_f64_or_zero(field.value());
                else if (frame_json::is(key, "ba1"))
                    out.ask_size = frame_json::text_f64_or_zero(field.value());
                else if (frame_json::is(key, "fr2"))
                    out.funding_pct = frame_json::text_f64(field.value());
                break;
            default:
                break;
        }
    }
    return simdjson::SUCCESS;
}

// The first of e, i, s present in the frame, when it is text.
std::optional<std::string_view> instrument_of(const TickerValues& v) {
    for (int slot = 0; slot < 3; ++slot) {
        if (v.name_present[slot]) return v.name[slot];
    }
    return std::nullopt;
}

void apply(const TickerValues& v, std::uint64_t now, LegBook& book, FundingInfo& funding) {
    book.best_bid_price = v.bid;
    book.best_bid_size = v.bid_size;
    book.best_ask_price = v.ask;
    book.best_ask_size = v.ask_size;
    book.updated_ms = now;
    if (v.mark && *v.mark > 0) {
        book.mark_price = *v.mark;
        book.mark_price_from_ws = true;
    }
    if (v.open_interest) {
        // Valued at the mark when the frame carries one (whatever it is), else at the better price.
        const double price = v.mark ? *v.mark : std::max(v.bid, v.ask);
        book.open_interest_qty = *v.open_interest;
        book.open_interest_usdt = *v.open_interest * price;
        book.oi_updated_ms = now;
        book.oi_from_ws = true;
    }
    if (v.funding_pct) {
        funding.rate = *v.funding_pct / 100.0;
        funding.from_ws = true;
        if (v.next_funding_ns) funding.next_settlement_ms = *v.next_funding_ns / 1'000'000;
    }
}

}  // namespace

std::string grvt_market_stream_url() {
    return net::endpoints::base(kGrvtMarketWsEndpoint) + std::string(kGrvtWsPath);
}

std::string grvt_ticker_feed(std::string_view instrument) {
    return fmt::format("{}@500", instrument);
}

std::string grvt_stream_frame(std::string_view method, std::string_view stream, const std::vector<std::string>& feeds,
                              bool is_full) {
    // nlohmann writes members in ascending name order: feed, is_full, method, request_id, stream.
    const Json frame{{"feed", feeds},
                     {"is_full", is_full},
                     {"method", std::string(method)},
                     {"request_id", 1},
                     {"stream", std::string(stream)}};
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
std::vector<std::string> ticker_feeds(const std::vector<std::string>& instruments) {
    std::vector<std::string> feeds;
    feeds.reserve(instruments.size());
    for (const auto& instrument : instruments) feeds.push_back(grvt_ticker_feed(instrument));
    return feeds;
}
}  // namespace

std::string grvt_ticker_subscribe_frame(const std::vector<std::string>& instruments) {
    return grvt_stream_frame("subscribe", kGrvtTickerStream, ticker_feeds(instruments), false);
}

std::string grvt_ticker_unsubscribe_frame(const std::vector<std::string>& instruments) {
    return grvt_stream_frame("unsubscribe", kGrvtTickerStream, ticker_feeds(instruments), false);
}

net::WsFrame grvt_ping_frame() {
    return net::WsFrame(net::WsFrameType::Ping);
}

struct GrvtMarketHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;

    void handle(simdjson::padded_string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state);
};

GrvtMarketHandler::GrvtMarketHandler() : impl_(std::make_unique<Impl>()) {}

GrvtMarketHandler::~GrvtMarketHandler() = default;

void GrvtMarketHandler::handle_text(std::string_view frame, const SubscriptionRegistry& registry,
                                    Shared<EngineState>& state) {
    impl_->handle(impl_->buffer.view(frame), registry, state);
}

void GrvtMarketHandler::handle_padded_text(std::string_view frame, const SubscriptionRegistry& registry,
                                           Shared<EngineState>& state) {
    impl_->handle(frame_json::in_place(frame), registry, state);
}

void GrvtMarketHandler::Impl::handle(simdjson::padded_string_view frame, const SubscriptionRegistry& registry,
                                     Shared<EngineState>& state) {
    Impl& p = *this;
    od::document doc;
    if (p.parser.iterate(frame).get(doc)) return;
    od::object root;
    if (doc.get_object().get(root)) return;
    od::object ticker;
    if (frame_json::field(root, "f").get_object().get(ticker)) return;
    TickerValues values;
    if (real_error(read_ticker(ticker, values))) return;
    if (!(values.bid > 0) && !(values.ask > 0)) return;

    const std::uint64_t now = now_ms();
    auto subscribers = registry.end();
    if (const auto name = instrument_of(values)) {
        subscribers = registry.find(*name);
    } else if (registry.size() == 1) {
        subscribers = registry.begin();
    } else {
        log::warn(kGrvtLogTarget, "Grvt shared: instrument不明、{}銘柄購読中", registry.size());
        return;
    }
    if (subscribers == registry.end()) return;

    auto guard = state.lock();
    for_each_subscribed_side(*guard, subscribers->second, [&](TabState& tab, bool side_a) {
        apply(values, now, side_book(tab, side_a), side_funding(tab, side_a));
    });
}

std::string grvt_connect_error(const stream::ConnectError& error, std::string_view url) {
    switch (error.kind) {
        case stream::ConnectError::Kind::NoHost:
            return "no host in URI";
        case stream::ConnectError::Kind::NoIpv4Address: {
            auto parts = net::split_url(url);
            return fmt::format("no IPv4 address found for {}", parts ? parts->host : std::string());
        }
        case stream::ConnectError::Kind::Other:
            break;
    }
    return error.message;
}

namespace {

std::vector<std::string> key_list(std::span<const std::string> keys) {
    return std::vector<std::string>(keys.begin(), keys.end());
}

}  // namespace

boost::asio::awaitable<void> run_grvt_shared_stream(EngineStateHandle state, stream::SharedStreamInput input) {
    co_await run_grvt_shared_stream(std::move(state), std::move(input), std::string());
}

boost::asio::awaitable<void> run_grvt_shared_stream(EngineStateHandle state, stream::SharedStreamInput input,
                                                    std::string extra_ca_pem) {
    const std::string url = grvt_market_stream_url();
    auto handler = std::make_shared<GrvtMarketHandler>();
    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    link.name = "market";
    link.url = [url](const std::vector<std::string>&) { return url; };
    link.options.ipv4_first = true;
    link.options.extra_ca_pem = std::move(extra_ca_pem);
    link.subscribe = [](std::span<const std::string> keys, std::uint64_t) {
        return grvt_ticker_subscribe_frame(key_list(keys));
    };
    link.unsubscribe = [](std::span<const std::string> keys, std::uint64_t) {
        return grvt_ticker_unsubscribe_frame(key_list(keys));
    };
    plan.links.push_back(std::move(link));
    // At connect one frame carries every instrument; the venue takes any number of feeds per frame.
    plan.max_keys_per_frame = std::numeric_limits<std::size_t>::max();
    plan.end_only_when_connected = true;
    plan.reconnect_delay = &kGrvtReconnectDelay;
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        // The feed comes as text; other frames only count as life.
        if (frame.type == net::WsFrameType::Text) handler->handle_padded_text(frame.data, context.registry(), *state);
    };
    plan.ping.interval = kGrvtPingInterval.get();
    plan.ping.frame = [] {
        net::WsFrame ping = grvt_ping_frame();
        return stream::Outgoing(ping.type, std::move(ping.data));
    };
    // The venue's own rule, checked at the ping ticks instead of the kit's three intervals.
    plan.silence.limit = kGrvtSilenceLimit.get();
    plan.silence.check_every = kGrvtPingInterval.get();
    plan.silence.on_silent = [](std::size_t) { log::warn(kGrvtLogTarget, "Grvt shared: 30秒データなし, 再接続"); };
    plan.log.connect_error = [url](std::size_t, const stream::ConnectError& error) {
        log::error(kGrvtLogTarget, "Grvt shared WS connect error: {}", grvt_connect_error(error, url));
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kGrvtLogTarget, "Grvt shared WS: connected ({} symbols)", count);
    };
    plan.log.subscribed = [](const std::string& key) { log::info(kGrvtLogTarget, "Grvt shared: +subscribe {}", key); };
    plan.log.unsubscribed = [](const std::string& key) {
        log::info(kGrvtLogTarget, "Grvt shared: -unsubscribe {}", key);
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kGrvtLogTarget, "Grvt shared WS read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kGrvtLogTarget, "Grvt shared WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
