#include "bybit/stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "net/async.hpp"
#include "net/ws_client.hpp"
#include "state/engine_state.hpp"
#include "stream/kit.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

namespace tolvek {
namespace {

namespace asio = boost::asio;
namespace od = frame_json::od;
using Json = nlohmann::json;

constexpr std::string_view kLog = "tolvek_core::bybit";
constexpr std::string_view kTickerPrefix = "tickers.";
constexpr std::string_view kBookPrefix = "orderbook.1.";

// The values one market message carries; 0 (or none) for what it does not carry.
struct MarketValues {
    double bid = 0.0;
    double bid_size = 0.0;
    double ask = 0.0;
    double ask_size = 0.0;
    double oi_value = 0.0;
    double oi_qty = 0.0;
    double mark = 0.0;
    double index = 0.0;
    std::optional<double> funding_rate;
    std::uint64_t next_funding_ms = 0;
};

std::string dump(const Json& frame) {
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An error that means the message is not JSON; a missing or differently typed member is not one.
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

simdjson::error_code read_ticker(simdjson::simdjson_result<od::value> data, MarketValues& out) {
    od::object object;
    if (auto error = data.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::field& field = *member;
        // Dispatch on the length first: a frame carries about twenty members, most of them unread.
        switch (key.size()) {
            case 8:
                if (frame_json::is(key, "bid1Size"))
                    out.bid_size = frame_json::text_f64_or_zero(field.value());
                else if (frame_json::is(key, "ask1Size"))
                    out.ask_size = frame_json::text_f64_or_zero(field.value());
                break;
            case 9:
                if (frame_json::is(key, "bid1Price"))
                    out.bid = frame_json::text_f64_or_zero(field.value());
                else if (frame_json::is(key, "ask1Price"))
                    out.ask = frame_json::text_f64_or_zero(field.value());
                else if (frame_json::is(key, "markPrice"))
                    out.mark = frame_json::text_f64_or_zero(field.value());
                break;
            case 10:
                if (frame_json::is(key, "indexPrice")) out.index = frame_json::text_f64_or_zero(field.value());
                break;
            case 11:
                if (frame_json::is(key, "fundingRate")) out.funding_rate = frame_json::text_f64(field.value());
                break;
            case 12:
                if (frame_json::is(key, "openInterest")) out.oi_qty = frame_json::text_f64_or_zero(field.value());
                break;
            case 15:
                if (frame_json::is(key, "nextFundingTime")) out.next_funding_ms = frame_json::text_u64(field.value()).value_or(0);
                break;
            case 17:
                if (frame_json::is(key, "openInterestValue")) out.oi_value = frame_json::text_f64_or_zero(field.value());
                break;
            default:
                break;
        }
    }
    return simdjson::SUCCESS;
}

// Price and size of the first level of a book side: [[price, size], ...].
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

simdjson::error_code read_book(simdjson::simdjson_result<od::value> data, MarketValues& out) {
    od::object object;
    if (auto error = data.get_object().get(object)) return real_error(error);
    for (auto item : object) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::field& field = *member;
        if (frame_json::is(key, "b")) {
            if (auto error = read_first_level(field.value(), out.bid, out.bid_size)) return error;
        } else if (frame_json::is(key, "a")) {
            if (auto error = read_first_level(field.value(), out.ask, out.ask_size)) return error;
        }
    }
    return simdjson::SUCCESS;
}

void apply(const MarketValues& v, std::uint64_t now, LegBook& book, FundingInfo& funding) {
    if (v.bid > 0) book.best_bid_price = v.bid;
    if (v.bid_size > 0) book.best_bid_size = v.bid_size;
    if (v.ask > 0) book.best_ask_price = v.ask;
    if (v.ask_size > 0) book.best_ask_size = v.ask_size;
    if (v.oi_value > 0) {
        book.open_interest_usdt = v.oi_value;
        if (v.oi_qty > 0) book.open_interest_qty = v.oi_qty;
        book.oi_updated_ms = now;
        book.oi_from_ws = true;
    }
    if (v.mark > 0) {
        book.mark_price = v.mark;
        book.mark_price_from_ws = true;
    }
    if (v.index > 0) book.index_price = v.index;
    book.updated_ms = now;
    if (v.funding_rate) {
        funding.rate = *v.funding_rate;
        funding.from_ws = true;
        if (v.next_funding_ms != 0) funding.next_settlement_ms = v.next_funding_ms;
    }
}

// Whether a tab side supplies prices to the price-limit check of a symbol: a Bybit linear side
// of exactly that symbol. A spot book or another venue's book with the same name must not block
// or unblock the Bybit contract.
bool takes_part(const EngineState& state, std::string_view symbol, const std::string& side_symbol,
                const std::string& account_id, const std::string& exchange_type, const std::string& product_type) {
    if (side_symbol != symbol || product_type == "SPOT") return false;
    return side_exchange(state, account_id, exchange_type) == ExchangeType::Bybit;
}

void gather(const LegBook& book, double& mark, double& index, double& bid, double& ask) {
    if (book.mark_price > 0) mark = book.mark_price;
    if (book.index_price > 0) index = book.index_price;
    if (book.best_bid_price > 0) bid = book.best_bid_price;
    if (book.best_ask_price > 0) ask = book.best_ask_price;
}

}  // namespace

std::string bybit_market_topic(std::string_view key, bool spot) {
    return std::string(spot ? kBookPrefix : kTickerPrefix) + std::string(key);
}

std::string bybit_subscribe_frame(std::string_view topic) {
    return dump(Json{{"args", Json::array({std::string(topic)})}, {"op", "subscribe"}});
}

std::string bybit_unsubscribe_frame(std::string_view topic) {
    return dump(Json{{"args", Json::array({std::string(topic)})}, {"op", "unsubscribe"}});
}

std::string bybit_ping_frame() {
    return dump(Json{{"op", "ping"}});
}

struct BybitMarketHandler::Impl {
    bool spot = false;
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    void handle(simdjson::padded_string_view text, const SubscriptionRegistry& registry, Shared<EngineState>& state);
};

BybitMarketHandler::BybitMarketHandler(std::string_view kind) : impl_(std::make_unique<Impl>()) {
    impl_->spot = kind == "spot";
}

BybitMarketHandler::~BybitMarketHandler() = default;

void BybitMarketHandler::handle_text(std::string_view text, const SubscriptionRegistry& registry,
                                     Shared<EngineState>& state) {
    impl_->handle(impl_->buffer.view(text), registry, state);
}

void BybitMarketHandler::handle_padded_text(std::string_view text, const SubscriptionRegistry& registry,
                                            Shared<EngineState>& state) {
    impl_->handle(frame_json::in_place(text), registry, state);
}

void BybitMarketHandler::Impl::handle(simdjson::padded_string_view text, const SubscriptionRegistry& registry,
                                      Shared<EngineState>& state) {
    Impl& p = *this;
    od::document doc;
    if (p.parser.iterate(text).get(doc)) return;
    od::object root;
    if (doc.get_object().get(root)) return;
    std::string_view topic;
    if (frame_json::field(root, "topic").get_string().get(topic)) return;

    std::string_view symbol;
    bool book = false;
    if (topic.starts_with(kTickerPrefix)) {
        symbol = topic.substr(kTickerPrefix.size());
    } else if (topic.starts_with(kBookPrefix)) {
        symbol = topic.substr(kBookPrefix.size());
        book = true;
    } else {
        return;
    }
    // Nothing to write for a symbol nobody wants: skip the reading and the lock.
    auto subscribers = registry.find(symbol);
    if (subscribers == registry.end()) return;

    MarketValues values;
    auto data = frame_json::field(root, "data");
    if (book ? read_book(data, values) : read_ticker(data, values)) return;

    const std::uint64_t now = now_ms();
    std::optional<log::Deferred> line;
    {
        auto guard = state.lock();
        for_each_subscribed_side(*guard, subscribers->second, [&](TabState& tab, bool side_a) {
            apply(values, now, side_book(tab, side_a), side_funding(tab, side_a));
        });
        if (!p.spot && (values.ask > 0 || values.bid > 0 || values.mark > 0))
            line = evaluate_bybit_price_limit(*guard, symbol, &subscribers->second);
    }
    if (line) log::write(kLog, line->level, line->text);
}

void update_bybit_price_limit_block(EngineState& state, std::string_view symbol) {
    if (auto line = evaluate_bybit_price_limit(state, symbol, nullptr)) log::write(kLog, line->level, line->text);
}

std::optional<log::Deferred> evaluate_bybit_price_limit(EngineState& state, std::string_view symbol,
                                                        const std::vector<Subscriber>* subscribers) {
    auto ratios = state.bybit_price_limits.find(std::string(symbol));
    if (ratios == state.bybit_price_limits.end()) return std::nullopt;
    const std::string& name = ratios->first;

    double mark = 0.0;
    double index = 0.0;
    double bid = 0.0;
    double ask = 0.0;
    if (subscribers != nullptr)
        for_each_subscribed_side(state, *subscribers, [&](TabState& tab, bool side_a) {
            gather(side_book(tab, side_a), mark, index, bid, ask);
        });
    if (!(mark > 0 && index > 0 && bid > 0 && ask > 0)) {
        mark = index = bid = ask = 0.0;
        for (const TabState& tab : state.tabs) {
            if (takes_part(state, symbol, tab.symbol_a, tab.account_id_a, tab.exchange_type_a, tab.product_type_a))
                gather(tab.book_a, mark, index, bid, ask);
            if (takes_part(state, symbol, tab.symbol_b, tab.account_id_b, tab.exchange_type_b, tab.product_type_b))
                gather(tab.book_b, mark, index, bid, ask);
            if (mark > 0 && index > 0 && bid > 0 && ask > 0) break;
        }
    }
    if (!(mark > 0 && index > 0 && bid > 0 && ask > 0)) return std::nullopt;

    const double x = ratios->second.ratio_x;
    const double y = ratios->second.ratio_y;
    // fmin / fmax give the other operand when one is NaN.
    const double cap = std::fmin(std::fmax(index, mark * (1.0 + x)), mark * (1.0 + y));
    const double floor = std::fmax(std::fmin(index, mark * (1.0 - x)), mark * (1.0 - y));

    if (ask > cap || bid < floor) {
        if (state.bybit_price_limit.insert(name).second)
            return log::Deferred{log::Level::warn,
                                 fmt::format("Bybit PriceLimit blocked: {} (bid={:.6f}, ask={:.6f}, mark={:.6f}, "
                                             "index={:.6f}, floor={:.6f}, cap={:.6f})",
                                             name, bid, ask, mark, index, floor, cap)};
    } else if (!state.bybit_price_limit.empty() && state.bybit_price_limit.erase(name) > 0) {
        return log::Deferred{
            log::Level::info,
            fmt::format("Bybit PriceLimit unblocked: {} (bid={:.6f}, ask={:.6f}, mark={:.6f}, index={:.6f})", name, bid,
                        ask, mark, index)};
    }
    return std::nullopt;
}

asio::awaitable<void> run_bybit_shared_stream(std::string url, std::string kind,
                                              std::shared_ptr<Shared<EngineState>> state,
                                              stream::SharedStreamInput input) {
    const bool spot = kind == "spot";
    auto handler = std::make_shared<BybitMarketHandler>(kind);
    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    link.name = kind;
    link.url = [url](const std::vector<std::string>&) { return url; };
    link.subscribe = [spot](std::span<const std::string> keys, std::uint64_t) {
        return bybit_subscribe_frame(bybit_market_topic(keys.front(), spot));
    };
    link.unsubscribe = [spot](std::span<const std::string> keys, std::uint64_t) {
        return bybit_unsubscribe_frame(bybit_market_topic(keys.front(), spot));
    };
    plan.links.push_back(std::move(link));
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        // Binary frames carry nothing here.
        if (frame.type == net::WsFrameType::Text) handler->handle_padded_text(frame.data, context.registry(), *state);
    };
    plan.ping.interval = kBybitPingInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::text(bybit_ping_frame()); };
    plan.log.connect_error = [](std::size_t, const stream::ConnectError& error) {
        log::error(kLog, "Bybit shared WS connect error: {}", error.message);
    };
    plan.log.connected = [kind](std::size_t count) {
        log::info(kLog, "Bybit shared WS ({}): connected ({} symbols)", kind, count);
    };
    plan.log.subscribed = [kind](const std::string& key) {
        log::info(kLog, "Bybit shared ({}): +subscribe {}", kind, key);
    };
    plan.log.unsubscribed = [kind](const std::string& key) {
        log::info(kLog, "Bybit shared ({}): -unsubscribe {}", kind, key);
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kLog, "Bybit shared WS read error: {}", error);
    };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kLog, "Bybit shared WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
