#include "kucoin/stream.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "kucoin/rest.hpp"
#include "kucoin/ws_protocol.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using Json = nlohmann::json;

constexpr std::uint64_t kMsPerHour = 3'600'000;

enum class Message { Ticker, Depth, Funding, Mark };

// A value worth writing: positive and finite ("inf" text parses, but is no price).
bool usable(double value) {
    return std::isfinite(value) && value > 0;
}

// An error that means the frame is not JSON; a missing or differently typed member is not one.
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

// A JSON text holding a decimal number, or a JSON number; none for anything else.
std::optional<double> number_or_text(od::value& value) {
    od::json_type type;
    if (value.type().get(type)) return std::nullopt;
    if (type == od::json_type::string) return frame_json::text_f64(value);
    if (type != od::json_type::number) return std::nullopt;
    double number = 0.0;
    if (value.get_double().get(number)) return std::nullopt;
    return number;
}

// A JSON number's value; 0 for anything else, numbers written as text included.
double number_only(od::value& value) {
    double number = 0.0;
    if (value.get_double().get(number)) return 0.0;
    return number;
}

// Whole hours of a non-negative JSON integer of milliseconds; the default for anything else.
std::uint64_t interval_hours(od::value& value) {
    od::json_type type;
    if (value.type().get(type) || type != od::json_type::number) return kKucoinDefaultFundingHours;
    od::number_type kind;
    if (value.get_number_type().get(kind)) return kKucoinDefaultFundingHours;
    if (kind == od::number_type::signed_integer) {
        std::int64_t ms = 0;
        if (value.get_int64().get(ms) || ms < 0) return kKucoinDefaultFundingHours;
        return static_cast<std::uint64_t>(ms) / kMsPerHour;
    }
    if (kind == od::number_type::unsigned_integer) {
        std::uint64_t ms = 0;
        if (value.get_uint64().get(ms)) return kKucoinDefaultFundingHours;
        return ms / kMsPerHour;
    }
    return kKucoinDefaultFundingHours;
}

simdjson::error_code read_levels(od::value& side, std::vector<BookLevel>& out) {
    out.clear();
    od::array levels;
    if (auto error = side.get_array().get(levels)) return real_error(error);
    for (auto element : levels) {
        od::value level;
        if (auto error = element.get(level)) return error;
        od::array items;
        if (auto error = level.get_array().get(items)) {
            if (real_error(error)) return error;
            continue;
        }
        std::optional<double> price;
        std::optional<double> size;
        std::size_t count = 0;
        for (auto element_item : items) {
            od::value item;
            if (auto error = element_item.get(item)) return error;
            if (count == 0)
                price = number_or_text(item);
            else if (count == 1)
                size = number_or_text(item);
            ++count;
        }
        if (price && size && usable(*price) && usable(*size)) out.push_back(BookLevel{*price, *size});
    }
    return simdjson::SUCCESS;
}

struct Values {
    double bid = 0.0;
    double bid_size = 0.0;
    double ask = 0.0;
    double ask_size = 0.0;
    double funding_rate = 0.0;
    std::uint64_t interval_hours = kKucoinDefaultFundingHours;
    double mark = 0.0;
};

void write_ticker(const Values& v, std::uint64_t now, LegBook& book) {
    if (usable(v.bid)) book.best_bid_price = v.bid;
    if (usable(v.bid_size)) book.best_bid_size = v.bid_size;
    if (usable(v.ask)) book.best_ask_price = v.ask;
    if (usable(v.ask_size)) book.best_ask_size = v.ask_size;
    book.updated_ms = now;
}

void write_depth(const std::vector<BookLevel>& bids, const std::vector<BookLevel>& asks, std::uint64_t now,
                 LegBook& book) {
    book.depth_bids = bids;  // assignment keeps the side's capacity: no allocation once warm
    book.depth_asks = asks;
    if (!bids.empty()) {
        book.best_bid_price = bids.front().price;
        book.best_bid_size = bids.front().size;
    }
    if (!asks.empty()) {
        book.best_ask_price = asks.front().price;
        book.best_ask_size = asks.front().size;
    }
    book.updated_ms = now;
}

void write_mark(double mark, LegBook& book) {
    book.mark_price = mark;
    book.mark_price_from_ws = true;
    if (book.open_interest_qty > 0) book.open_interest_usdt = book.open_interest_qty * mark;
}

}  // namespace

std::vector<BookLevel> read_kucoin_depth_levels(std::string_view json_value) {
    std::vector<BookLevel> levels;
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    od::document doc;
    if (parser.iterate(buffer.view(json_value)).get(doc)) return levels;
    od::value value;
    if (doc.get_value().get(value)) return levels;
    if (read_levels(value, levels)) levels.clear();
    return levels;
}

struct KucoinMarketHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::vector<BookLevel> bids;
    std::vector<BookLevel> asks;

    // Reads the members of `data` the message kind needs. An error means the frame is not JSON.
    simdjson::error_code read(Message kind, od::object& data, Values& v) {
        for (auto item : data) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            od::value& value = member->value();
            switch (kind) {
                case Message::Ticker:
                    if (frame_json::is(key, "bestBidPrice"))
                        v.bid = number_or_text(value).value_or(0.0);
                    else if (frame_json::is(key, "bestAskPrice"))
                        v.ask = number_or_text(value).value_or(0.0);
                    else if (frame_json::is(key, "bestBidSize"))
                        v.bid_size = number_only(value);
                    else if (frame_json::is(key, "bestAskSize"))
                        v.ask_size = number_only(value);
                    break;
                case Message::Depth:
                    if (frame_json::is(key, "bids")) {
                        if (auto error = read_levels(value, bids)) return error;
                    } else if (frame_json::is(key, "asks")) {
                        if (auto error = read_levels(value, asks)) return error;
                    }
                    break;
                case Message::Funding:
                    if (frame_json::is(key, "fundingRate"))
                        v.funding_rate = number_only(value);
                    else if (frame_json::is(key, "granularity"))
                        v.interval_hours = interval_hours(value);
                    break;
                case Message::Mark:
                    if (frame_json::is(key, "markPrice")) v.mark = number_only(value);
                    break;
            }
        }
        return simdjson::SUCCESS;
    }

    void handle(simdjson::padded_string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);
};

KucoinMarketHandler::KucoinMarketHandler() : impl_(std::make_unique<Impl>()) {}

KucoinMarketHandler::~KucoinMarketHandler() = default;

void KucoinMarketHandler::handle_text(std::string_view text, const SubscriptionRegistry& registry,
                                      Shared<EngineState>& state) {
    impl_->handle(impl_->buffer.view(text), registry, state);
}

void KucoinMarketHandler::handle_padded_text(std::string_view text, const SubscriptionRegistry& registry,
                                             Shared<EngineState>& state) {
    impl_->handle(frame_json::in_place(text), registry, state);
}

void KucoinMarketHandler::Impl::handle(simdjson::padded_string_view text, const SubscriptionRegistry& registry,
                                       Shared<EngineState>& state) {
    Impl& p = *this;
    od::document doc;
    if (p.parser.iterate(text).get(doc)) return;
    od::object root;
    if (doc.get_object().get(root)) return;
    std::string_view topic;
    if (frame_json::field(root, "topic").get_string().get(topic)) return;

    Message kind = Message::Ticker;
    std::string_view symbol;
    if (topic.starts_with(kKucoinTickerTopic)) {
        symbol = topic.substr(kKucoinTickerTopic.size());
    } else if (topic.starts_with(kKucoinDepthTopic)) {
        kind = Message::Depth;
        symbol = topic.substr(kKucoinDepthTopic.size());
    } else if (topic.starts_with(kKucoinInstrumentTopic)) {
        symbol = topic.substr(kKucoinInstrumentTopic.size());
        std::string_view subject;
        if (frame_json::field(root, "subject").get_string().get(subject)) return;
        if (frame_json::is(subject, "funding.rate"))
            kind = Message::Funding;
        else if (frame_json::is(subject, "mark.index.price"))
            kind = Message::Mark;
        else
            return;
    } else {
        return;
    }
    // Nothing to write for a symbol nobody wants: skip the reading and the lock.
    auto subscribers = registry.find(symbol);
    if (subscribers == registry.end()) return;

    Values values;
    p.bids.clear();
    p.asks.clear();
    od::object data;
    const auto found = frame_json::field(root, "data").get_object().get(data);
    if (found == simdjson::SUCCESS) {
        if (p.read(kind, data, values)) return;
    } else if (real_error(found)) {
        return;
    }
    if (kind == Message::Mark && !usable(values.mark)) return;

    const std::uint64_t now = now_ms();
    auto guard = state.lock();
    for_each_subscribed_side(*guard, subscribers->second, [&](TabState& tab, bool side_a) {
        switch (kind) {
            case Message::Ticker:
                write_ticker(values, now, side_book(tab, side_a));
                break;
            case Message::Depth:
                write_depth(p.bids, p.asks, now, side_book(tab, side_a));
                break;
            case Message::Funding: {
                FundingInfo& funding = side_funding(tab, side_a);
                funding.rate = values.funding_rate;
                funding.interval_hours = values.interval_hours;
                funding.from_ws = true;
                break;
            }
            case Message::Mark:
                write_mark(values.mark, side_book(tab, side_a));
                break;
        }
    });
}

// ---- Ticker seed over REST ----

std::optional<KucoinTickerSeed> read_kucoin_initial_ticker(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return std::nullopt;
    auto price = [&](std::string_view name) {
        auto it = data->find(name);
        if (it == data->end()) return 0.0;
        if (it->is_string()) return parse_f64_finite(it->get_ref<const std::string&>()).value_or(0.0);
        return it->is_number() ? it->get<double>() : 0.0;
    };
    auto size = [&](std::string_view name) {
        auto it = data->find(name);
        return it != data->end() && it->is_number() ? it->get<double>() : 0.0;
    };
    KucoinTickerSeed seed{price("bestBidPrice"), size("bestBidSize"), price("bestAskPrice"), size("bestAskSize")};
    if (!usable(seed.bid) || !usable(seed.ask)) return std::nullopt;
    return seed;
}

std::size_t apply_kucoin_initial_ticker(EngineState& state, const std::vector<Subscriber>& subscribers,
                                        const KucoinTickerSeed& seed, std::uint64_t now) {
    std::size_t written = 0;
    for_each_subscribed_side(state, subscribers, [&](TabState& tab, bool side_a) {
        LegBook& book = side_book(tab, side_a);
        if (book.updated_ms != 0) return;  // the stream has fed this side already
        book.best_bid_price = seed.bid;
        book.best_bid_size = seed.bid_size;
        book.best_ask_price = seed.ask;
        book.best_ask_size = seed.ask_size;
        book.updated_ms = now;
        ++written;
    });
    return written;
}

boost::asio::awaitable<void> fetch_kucoin_initial_ticker(net::HttpClient client, std::string symbol,
                                                         std::vector<Subscriber> subscribers, EngineStateHandle state) {
    net::HttpRequest request(net::HttpMethod::Get, kucoin_ticker_url(kucoin_rest_base(), symbol));
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) {
        log::debug(kKucoinLogTarget, "KuCoin initial ticker fetch error ({}): {}", symbol, response.error());
        co_return;
    }
    const Json reply = Json::parse(response->body, nullptr, false);
    if (reply.is_discarded()) co_return;
    const auto seed = read_kucoin_initial_ticker(reply);
    if (!seed) co_return;
    const std::uint64_t now = now_ms();
    std::size_t written = 0;
    {
        auto guard = state->lock();
        written = apply_kucoin_initial_ticker(*guard, subscribers, *seed, now);
    }
    for (std::size_t i = 0; i < written; ++i)
        log::info(kKucoinLogTarget, "KuCoin initial ticker (REST fallback): {} bid={} ask={}", symbol,
                  plain_decimal(seed->bid), plain_decimal(seed->ask));
}

namespace {

// The public token step of every connect: asks until a token comes (or the stop), waiting
// kKucoinTokenRetryDelay after each failure, and gives the connection's address with a new
// connect id.
boost::asio::awaitable<std::expected<stream::Prepared, std::string>> public_token_step(net::HttpClient client,
                                                                                       std::stop_token stop) {
    for (;;) {
        auto token = co_await fetch_kucoin_public_token(client);
        if (token) {
            stream::Prepared prepared;
            prepared.urls.push_back(kucoin_ws_url(token->endpoint, token->token, kucoin_connect_id()));
            co_return prepared;
        }
        log::error(kKucoinLogTarget, "KuCoin WS token error: {}", token.error());
        const bool waited = co_await stream::wait_for(kKucoinTokenRetryDelay.get(), stop);
        if (!waited) co_return std::unexpected(std::string("stopped"));
    }
}

// "45s", or "900ms" for a limit that is no whole number of seconds (shortened in tests).
std::string duration_text(stream::Millis duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
    return fmt::format("{}ms", duration.count());
}

// One frame per topic of each key, ids running on from the batch's first.
std::vector<stream::Outgoing> market_frames(const stream::KeyBatch& batch, bool subscribe) {
    std::vector<stream::Outgoing> out;
    std::uint64_t id = batch.first_id;
    for (const std::string& key : batch.keys)
        for (const std::string& topic : kucoin_market_topics(key))
            out.push_back(stream::Outgoing::text(subscribe ? kucoin_subscribe_frame(id++, topic, false)
                                                           : kucoin_unsubscribe_frame(id++, topic, false)));
    return out;
}

}  // namespace

boost::asio::awaitable<void> run_kucoin_shared_stream(EngineStateHandle state, stream::SharedStreamInput input,
                                                      KucoinStreamOptions options) {
    net::HttpClientOptions http;
    http.extra_ca_pem = options.extra_ca_pem;
    const net::HttpClient client(http);
    auto handler = std::make_shared<KucoinMarketHandler>();

    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    link.name = "public";
    // The address comes from the token step of each connect.
    link.url = [](const std::vector<std::string>&) { return std::string(); };
    link.options.extra_ca_pem = std::move(options.extra_ca_pem);
    link.subscribe_frames = [](const stream::KeyBatch& batch) { return market_frames(batch, true); };
    link.unsubscribe_frames = [](const stream::KeyBatch& batch) { return market_frames(batch, false); };
    plan.links.push_back(std::move(link));
    plan.prepare = [client](std::stop_token stop) { return public_token_step(client, stop); };
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        // The welcome, acknowledgements and pongs reach the handler too and change nothing.
        if (frame.type == net::WsFrameType::Text) handler->handle_padded_text(frame.data, context.registry(), *state);
    };
    plan.on_new_keys = [client, state](const std::vector<std::string>& keys, const SubscriptionRegistry& registry,
                                       stream::SideJobs& jobs) {
        for (const std::string& key : keys) {
            auto it = registry.find(key);
            if (it == registry.end()) continue;
            jobs.spawn(fetch_kucoin_initial_ticker(client, key, it->second, state));
        }
    };
    plan.ping.interval = kKucoinPingInterval.get();
    plan.ping.numbered_frame = [](std::uint64_t id) { return stream::Outgoing::text(kucoin_ping_frame(id)); };
    // Three ping intervals without a frame (the venue answers every ping) count as a failed read.
    plan.silence.on_silent = [limit = duration_text(plan.ping.interval * 3)](std::size_t) {
        log::error(kKucoinLogTarget, "KuCoin shared WS read error: no frame for {}", limit);
    };
    plan.end_only_when_connected = true;
    plan.log.connect_error = [](std::size_t, const stream::ConnectError& error) {
        log::error(kKucoinLogTarget, "KuCoin shared WS connect error: {}", error.message);
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kKucoinLogTarget, "KuCoin shared WS: connected ({} symbols)", count);
    };
    plan.log.subscribed = [](const std::string& key) {
        log::info(kKucoinLogTarget, "KuCoin shared: +subscribe {}", key);
    };
    plan.log.unsubscribed = [](const std::string& key) {
        log::info(kKucoinLogTarget, "KuCoin shared: -unsubscribe {}", key);
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kKucoinLogTarget, "KuCoin shared WS read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kKucoinLogTarget, "KuCoin shared WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
