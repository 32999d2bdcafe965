#include "bitget/stream.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bitget/rest.hpp"
#include "exchange/exchange.hpp"
#include "exchange/frame_json.hpp"
#include "json/accessors.hpp"
#include "net/url.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kInitialTickerTimeout{30'000};

struct BookValues {
    double bid = 0.0;
    double bid_size = 0.0;
    double ask = 0.0;
    double ask_size = 0.0;
};

struct TickerValues {
    double open_interest = 0.0;
    double last_price = 0.0;
    double mark_price = 0.0;
    std::optional<double> funding_rate;  // present when the message carries the rate as text
    std::uint64_t next_funding_ms = 0;
};

std::string dump(const Json& frame) {
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An error that means the message is not JSON; a missing or differently typed member is not one.
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

void add_key_args(Json& args, std::string_view key) {
    const auto [kind, symbol] = split_stream_key(key);
    const std::string inst_type = bitget_key_inst_type(key);
    for (const char* topic : {"books1", "ticker"})
        args.push_back(Json{{"instType", inst_type}, {"symbol", symbol}, {"topic", topic}});
}

std::string subscription_frame(std::string_view key, std::string_view op) {
    Json args = Json::array();
    add_key_args(args, key);
    return dump(Json{{"args", std::move(args)}, {"op", std::string(op)}});
}

template <class Keys>
std::string batch_frame(const Keys& keys, std::string_view op) {
    Json args = Json::array();
    for (const std::string& key : keys) add_key_args(args, key);
    return dump(Json{{"args", std::move(args)}, {"op", std::string(op)}});
}

// Price and size of the first level of a book side, [[price, size], ...]; 0 for what is missing.
simdjson::error_code read_first_level(od::value& side, double& price, double& size) {
    price = 0.0;
    size = 0.0;
    od::array levels;
    if (auto error = side.get_array().get(levels)) return real_error(error);
    for (auto level : levels) {
        od::array entry;
        if (auto error = level.get_array().get(entry)) return real_error(error);
        std::size_t index = 0;
        for (auto item : entry) {
            if (item.error()) return item.error();
            if (index == 0) {
                price = frame_json::text_f64_or_zero(item);
            } else {
                size = frame_json::text_f64_or_zero(item);
                break;
            }
            ++index;
        }
        break;  // only the best level counts
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_book(simdjson::simdjson_result<od::value>& element, BookValues& out) {
    od::object object;
    if (auto error = element.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        if (frame_json::is(key, "b")) {
            if (auto error = read_first_level(member->value(), out.bid, out.bid_size)) return error;
        } else if (frame_json::is(key, "a")) {
            if (auto error = read_first_level(member->value(), out.ask, out.ask_size)) return error;
        }
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_ticker(simdjson::simdjson_result<od::value>& element, TickerValues& out) {
    od::object object;
    if (auto error = element.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& value = member->value();
        // Dispatch on the length first: a ticker carries about twenty-five members, five of them read.
        switch (key.size()) {
            case 9:
                if (frame_json::is(key, "lastPrice"))
                    out.last_price = frame_json::text_f64_or_zero(value);
                else if (frame_json::is(key, "markPrice"))
                    out.mark_price = frame_json::text_f64_or_zero(value);
                break;
            case 11:
                if (frame_json::is(key, "fundingRate")) {
                    if (auto text = frame_json::text(value))
                        out.funding_rate = parse_f64_finite(*text).value_or(0.0);
                    else
                        out.funding_rate.reset();
                }
                break;
            case 12:
                if (frame_json::is(key, "openInterest")) out.open_interest = frame_json::text_f64_or_zero(value);
                break;
            case 15:
                if (frame_json::is(key, "nextFundingTime"))
                    out.next_funding_ms = frame_json::text_u64(value).value_or(0);
                break;
            default:
                break;
        }
    }
    return simdjson::SUCCESS;
}

void write_book(const BookValues& v, std::uint64_t now, LegBook& book) {
    book.best_bid_price = v.bid;
    book.best_bid_size = v.bid_size;
    book.best_ask_price = v.ask;
    book.best_ask_size = v.ask_size;
    book.updated_ms = now;
}

void write_ticker(const TickerValues& v, std::uint64_t now, LegBook& book, FundingInfo& funding) {
    if (v.mark_price > 0) {
        book.mark_price = v.mark_price;
        book.mark_price_from_ws = true;
    }
    if (v.open_interest > 0) {
        book.open_interest_usdt = v.last_price * v.open_interest;
        book.open_interest_qty = v.open_interest;
        book.oi_updated_ms = now;
        book.oi_from_ws = true;
    }
    if (v.funding_rate) {
        funding.rate = *v.funding_rate;
        funding.from_ws = true;
        if (v.next_funding_ms > 0) funding.next_settlement_ms = v.next_funding_ms;
    }
}

}  // namespace

std::int64_t bitget_silence_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(kBitgetPingInterval.default_value() * 3).count();
}

std::string bitget_key_category(std::string_view key) {
    const auto [kind, symbol] = split_stream_key(key);
    return kind.empty() ? std::string(kBitgetDefaultKind) : kind;
}

std::string bitget_key_inst_type(std::string_view key) {
    return to_lower_unicode(bitget_key_category(key));
}

std::string bitget_subscribe_frame(std::string_view key) {
    return subscription_frame(key, "subscribe");
}

std::string bitget_unsubscribe_frame(std::string_view key) {
    return subscription_frame(key, "unsubscribe");
}

std::string bitget_subscribe_frame(const std::vector<std::string>& keys) {
    return batch_frame(keys, "subscribe");
}

std::string bitget_unsubscribe_frame(const std::vector<std::string>& keys) {
    return batch_frame(keys, "unsubscribe");
}

struct BitgetMarketHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::string key;  // reused from message to message

    std::optional<std::string> handle(simdjson::padded_string_view frame, const SubscriptionRegistry& registry,
                                      Shared<EngineState>& state);
};

BitgetMarketHandler::BitgetMarketHandler() : impl_(std::make_unique<Impl>()) {}
BitgetMarketHandler::~BitgetMarketHandler() = default;

std::optional<std::string> BitgetMarketHandler::handle_text(std::string_view frame,
                                                            const SubscriptionRegistry& registry,
                                                            Shared<EngineState>& state) {
    if (frame == kBitgetPing) return std::string(kBitgetPong);
    return impl_->handle(impl_->buffer.view(frame), registry, state);
}

std::optional<std::string> BitgetMarketHandler::handle_padded_text(std::string_view frame,
                                                                   const SubscriptionRegistry& registry,
                                                                   Shared<EngineState>& state) {
    if (frame == kBitgetPing) return std::string(kBitgetPong);
    return impl_->handle(frame_json::in_place(frame), registry, state);
}

std::optional<std::string> BitgetMarketHandler::Impl::handle(simdjson::padded_string_view frame,
                                                             const SubscriptionRegistry& registry,
                                                             Shared<EngineState>& state) {
    Impl& p = *this;
    od::document doc;
    if (p.parser.iterate(frame).get(doc)) return std::nullopt;
    od::object root;
    if (doc.get_object().get(root)) return std::nullopt;

    // Acknowledgements and error events carry no action.
    std::string_view action;
    if (frame_json::field(root, "action").get_string().get(action)) return std::nullopt;
    if (!frame_json::is(action, "snapshot") && !frame_json::is(action, "update")) return std::nullopt;

    od::object arg;
    if (frame_json::field(root, "arg").get_object().get(arg)) return std::nullopt;
    std::string_view topic;
    std::string_view symbol;
    std::optional<std::string_view> inst_type;
    for (auto item : arg) {
        od::field* member = nullptr;
        std::string_view key;
        if (frame_json::next_member(item, member, key)) return std::nullopt;
        if (frame_json::is(key, "topic"))
            topic = frame_json::text(member->value()).value_or(std::string_view());
        else if (frame_json::is(key, "symbol"))
            symbol = frame_json::text(member->value()).value_or(std::string_view());
        else if (frame_json::is(key, "instType"))
            inst_type = frame_json::text(member->value());
    }
    const bool book = frame_json::is(topic, "books1");
    if (!book && !frame_json::is(topic, "ticker")) return std::nullopt;

    // The key as join_stream_key makes it from the upper-cased instType. Kinds are ASCII product
    // types, so ASCII upper-casing finds every key there is.
    const std::string_view kind = inst_type.value_or("usdt-futures");
    p.key.resize(kind.size());
    std::transform(kind.begin(), kind.end(), p.key.begin(), ascii_upper);
    if (!p.key.empty()) p.key.push_back(':');
    p.key.append(symbol);
    // Nothing to write for a key nobody wants: skip the reading and the lock.
    auto subscribers = registry.find(p.key);
    if (subscribers == registry.end()) return std::nullopt;

    od::array data;
    if (frame_json::field(root, "data").get_array().get(data)) return std::nullopt;
    BookValues book_values;
    TickerValues ticker_values;
    bool found = false;
    for (auto element : data) {
        if (element.error()) return std::nullopt;
        if (book ? read_book(element, book_values) : read_ticker(element, ticker_values)) return std::nullopt;
        found = true;
        break;  // only the first element counts
    }
    if (!found) return std::nullopt;

    const std::uint64_t now = now_ms();
    auto guard = state.lock();
    for_each_subscribed_side(*guard, subscribers->second, [&](TabState& tab, bool side_a) {
        if (book)
            write_book(book_values, now, side_book(tab, side_a));
        else
            write_ticker(ticker_values, now, side_book(tab, side_a), side_funding(tab, side_a));
    });
    return std::nullopt;
}

std::string bitget_initial_ticker_url(std::string_view base, std::string_view category, std::string_view symbol) {
    return fmt::format("{}{}?category={}&symbol={}", base, kBitgetV3TickersPath, net::percent_encode(category),
                       net::percent_encode(symbol));
}

std::optional<BitgetTickerTop> read_bitget_initial_ticker(std::string_view body) {
    const Json answer = Json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array() || data->empty()) return std::nullopt;
    const Json& first = data->front();
    BitgetTickerTop top{json_str_f64(first, "bid1Price"), json_str_f64(first, "bid1Size"),
                        json_str_f64(first, "ask1Price"), json_str_f64(first, "ask1Size")};
    if (!(top.bid > 0) || !(top.ask > 0)) return std::nullopt;
    return top;
}

std::size_t apply_bitget_initial_ticker(EngineState& state, const std::vector<Subscriber>& subscribers,
                                        const BitgetTickerTop& top, std::uint64_t now) {
    std::size_t written = 0;
    for_each_subscribed_side(state, subscribers, [&](TabState& tab, bool side_a) {
        LegBook& book = side_book(tab, side_a);
        if (book.updated_ms != 0) return;  // a push or an earlier read got there first
        book.best_bid_price = top.bid;
        book.best_bid_size = top.bid_size;
        book.best_ask_price = top.ask;
        book.best_ask_size = top.ask_size;
        book.updated_ms = now;
        ++written;
    });
    return written;
}

boost::asio::awaitable<void> fetch_bitget_initial_ticker(std::string category, std::string symbol,
                                                         std::vector<Subscriber> subscribers, net::HttpClient client,
                                                         std::shared_ptr<Shared<EngineState>> state) {
    net::HttpRequest request(net::HttpMethod::Get, bitget_initial_ticker_url(bitget_rest_base(), category, symbol));
    if (!client.options().timeout) request.timeout = kInitialTickerTimeout;
    net::HttpResult answer = co_await client.send(std::move(request));
    if (!answer) {
        log::debug(kBitgetLogTarget, "Bitget initial ticker fetch error ({}/{}): {}", category, symbol, answer.error());
        co_return;
    }
    const auto top = read_bitget_initial_ticker(answer->body);
    if (!top) co_return;
    const std::uint64_t now = now_ms();
    std::size_t written = 0;
    {
        auto guard = state->lock();
        written = apply_bitget_initial_ticker(*guard, subscribers, *top, now);
    }
    for (std::size_t i = 0; i < written; ++i)
        log::info(kBitgetLogTarget, "Bitget initial ticker (REST fallback): {}/{} bid={} ask={}", category, symbol,
                  plain_decimal(top->bid), plain_decimal(top->ask));
}

boost::asio::awaitable<void> run_bitget_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                      stream::SharedStreamInput input) {
    // Named first: g++ 12 mishandles an aggregate temporary inside a co_await expression.
    BitgetStreamConnect connect;
    co_await run_bitget_shared_stream(std::move(state), std::move(input), std::move(connect));
}

boost::asio::awaitable<void> run_bitget_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                      stream::SharedStreamInput input, BitgetStreamConnect connect) {
    auto handler = std::make_shared<BitgetMarketHandler>();
    const net::HttpClient client(std::move(connect.http));

    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    link.name = "public";
    link.url = [url = bitget_ws_public_url()](const std::vector<std::string>&) { return url; };
    link.options = std::move(connect.ws);
    link.subscribe = [](std::span<const std::string> keys, std::uint64_t) { return batch_frame(keys, "subscribe"); };
    link.unsubscribe = [](std::span<const std::string> keys, std::uint64_t) {
        return batch_frame(keys, "unsubscribe");
    };
    plan.links.push_back(std::move(link));
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        // Binary frames carry nothing here.
        if (frame.type != net::WsFrameType::Text) return;
        if (auto reply = handler->handle_padded_text(frame.data, context.registry(), *state))
            context.reply_text(std::move(*reply));
    };
    plan.ping.interval = kBitgetPingInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::text(std::string(kBitgetPing)); };
    // Three ping intervals without a frame (the kit's limit) count as a failed read.
    plan.silence.on_silent = [](std::size_t) {
        log::error(kBitgetLogTarget, "Bitget shared WS read error: no frame for {}s", bitget_silence_seconds());
    };
    plan.max_keys_per_frame = kBitgetKeysPerFrame;
    plan.frames_per_second = kBitgetFramesPerSecond;
    // A channel found closed before a connect still lets that attempt subscribe; the task ends
    // once it is connected.
    plan.end_only_when_connected = true;
    // Every key subscribed at a connect, and each key that joins later, gets one REST ticker read
    // for the books no push has reached yet.
    plan.on_new_keys = [client, state](const std::vector<std::string>& keys, const SubscriptionRegistry& registry,
                                       stream::SideJobs& jobs) {
        for (const std::string& key : keys) {
            auto subscribers = registry.find(key);
            if (subscribers == registry.end()) continue;
            std::string symbol = split_stream_key(key).second;
            jobs.spawn(fetch_bitget_initial_ticker(bitget_key_category(key), std::move(symbol), subscribers->second,
                                                   client, state));
        }
    };
    plan.log.connect_error = [](std::size_t, const stream::ConnectError& error) {
        log::error(kBitgetLogTarget, "Bitget shared WS connect error: {}", net::redact_urls_in_text(error.message));
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kBitgetLogTarget, "Bitget shared WS: connected ({} subscriptions)", count);
    };
    plan.log.subscribed = [](const std::string& key) {
        log::info(kBitgetLogTarget, "Bitget shared: +subscribe books1+ticker {} ({})", split_stream_key(key).second,
                  bitget_key_inst_type(key));
    };
    plan.log.unsubscribed = [](const std::string& key) {
        log::info(kBitgetLogTarget, "Bitget shared: -unsubscribe {} ({})", split_stream_key(key).second,
                  bitget_key_inst_type(key));
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kBitgetLogTarget, "Bitget shared WS read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kBitgetLogTarget, "Bitget shared WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
