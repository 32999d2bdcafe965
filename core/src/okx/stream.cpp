/*
 * Keeps the order books of the subscribed sides up to date from OKX's public websocket.
 * run_okx_shared_stream fills a plan with the URL, frames, ping and log texts and gives it to the
 * stream kit, which calls the handler for incoming frames. The handler parses a push into a Push
 * and two reused level lists, finds the instrument's subscribers in the registry, and only then
 * locks the engine state and writes to their books. An error met while reading therefore leaves
 * the state untouched. Tickers and books both write the best prices, so the later push wins.
 */
#include "okx/stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "net/endpoints.hpp"
#include "okx/ws_connect.hpp"
#include "okx_auth/rest.hpp"
#include "stream/kit.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using Json = nlohmann::json;

// Each instrument is subscribed to all of these. A name added here also needs a case in
// channel_of, or its pushes are dropped as Other.
constexpr std::string_view kChannels[] = {"tickers", "mark-price", "books"};

enum class Channel { Other, Tickers, MarkPrice, Books };

Channel channel_of(std::string_view name) {
    if (frame_json::is(name, "tickers")) return Channel::Tickers;
    if (frame_json::is(name, "mark-price")) return Channel::MarkPrice;
    if (frame_json::is(name, "books")) return Channel::Books;
    return Channel::Other;
}

// Two instruments give six args, three for each. The replace handler puts a substitute character
// in place of invalid UTF-8, where the default would throw.
std::string market_frame(std::string_view op, std::span<const std::string> inst_ids) {
    Json args = Json::array();
    for (const std::string& inst : inst_ids)
        for (std::string_view channel : kChannels) args.push_back(Json{{"channel", channel}, {"instId", inst}});
    return Json{{"args", std::move(args)}, {"op", op}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An error that means the frame is not JSON; a missing or differently typed member is not one.
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

// An infinite or NaN number counts as missing, so it cannot get into a book and upset its price
// order.
std::optional<double> finite_text(simdjson::simdjson_result<od::value>& value) {
    auto number = frame_json::text_f64(value);
    if (number && !std::isfinite(*number)) return std::nullopt;
    return number;
}

// okx_parse_book_levels over a value of a frame being read.
simdjson::error_code read_levels(od::value& value, std::vector<BookLevel>& out) {
    out.clear();
    od::array levels;
    if (auto error = value.get_array().get(levels)) return real_error(error);
    for (auto level : levels) {
        od::array entry;
        if (auto error = level.get_array().get(entry)) {
            // Returns only for broken JSON; an entry that is merely not an array is passed over.
            if (real_error(error)) return error;
            continue;
        }
        std::optional<double> price;
        std::optional<double> size;
        std::size_t index = 0;
        for (auto item : entry) {
            // Must be checked before the item is read, since On-Demand parsing reports broken JSON
            // only on reaching it.
            if (auto error = item.error()) return error;
            if (index == 0) {
                price = finite_text(item);
            } else {
                size = finite_text(item);
                break;  // later entries are the venue's order counts
            }
            ++index;
        }
        // A size of 0 has to pass, because okx_merge_book_levels takes it as the order to delete
        // that price. An entry with a price alone has no size and is dropped.
        // ["100.5","2","0","4"] gives price 100.5 and size 2.
        if (price && *price > 0 && size) out.push_back(BookLevel{*price, *size});
    }
    return simdjson::SUCCESS;
}

// What a push's first data element carries; each channel fills its own members.
struct Push {
    Channel channel = Channel::Other;
    // A view and not a copy, so a Push must not outlive the handling of its frame.
    std::string_view inst_id;
    // Tells a frame that named an instrument from one where inst_id is just its empty default.
    bool have_inst = false;
    bool snapshot = false;
    bool have_data = false;  // `data` is a non-empty array whose first element is an object
    // Zero means not sent; the apply functions test with positive() and then keep the old book
    // value.
    double bid = 0.0;
    double bid_size = 0.0;
    double ask = 0.0;
    double ask_size = 0.0;
    double mark = 0.0;
};

// An `arg` that is not an object is no error here: the channel stays Other, and handle drops the
// frame for that.
simdjson::error_code read_arg(od::value& value, Push& push) {
    od::object arg;
    if (auto error = value.get_object().get(arg)) return real_error(error);
    for (auto item : arg) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        if (frame_json::is(key, "channel")) {
            push.channel = channel_of(frame_json::text(member->value()).value_or(std::string_view()));
        } else if (frame_json::is(key, "instId")) {
            auto text = frame_json::text(member->value());
            push.inst_id = text.value_or(std::string_view());
            push.have_inst = true;
        }
    }
    return simdjson::SUCCESS;
}

// Fills the members for whichever channel sent the push, without knowing which it is. An empty
// array, or a first element that is not an object, leaves have_data false, so nothing gets
// applied.
simdjson::error_code read_first_element(od::value& value, Push& push, std::vector<BookLevel>& bids,
                                        std::vector<BookLevel>& asks) {
    od::array data;
    if (auto error = value.get_array().get(data)) return real_error(error);
    for (auto element : data) {
        od::object object;
        if (auto error = element.get_object().get(object)) return real_error(error);
        push.have_data = true;
        for (auto item : object) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            auto& v = member->value();
            // The length picks the few names worth comparing, so other members are passed over
            // cheaply. A new member of another length needs its own case.
            switch (key.size()) {
                case 4:
                    if (frame_json::is(key, "bids")) {
                        if (auto error = read_levels(v, bids)) return error;
                    } else if (frame_json::is(key, "asks")) {
                        if (auto error = read_levels(v, asks)) return error;
                    }
                    break;
                case 5:
                    if (frame_json::is(key, "bidPx"))
                        push.bid = frame_json::text_f64_or_zero(v);
                    else if (frame_json::is(key, "bidSz"))
                        push.bid_size = frame_json::text_f64_or_zero(v);
                    else if (frame_json::is(key, "askPx"))
                        push.ask = frame_json::text_f64_or_zero(v);
                    else if (frame_json::is(key, "askSz"))
                        push.ask_size = frame_json::text_f64_or_zero(v);
                    break;
                case 6:
                    if (frame_json::is(key, "markPx")) push.mark = frame_json::text_f64_or_zero(v);
                    break;
                default:
                    break;
            }
        }
        break;  // only the first element counts
    }
    return simdjson::SUCCESS;
}

// Rejects zero, negative, NaN and infinite values, so neither a missing field nor a bad one
// replaces a good price.
bool positive(double value) {
    return value > 0 && std::isfinite(value);
}

void copy_levels(std::vector<BookLevel>& depth, const std::vector<BookLevel>& levels) {
    // The smaller of the two counts keeps the end iterator inside `levels`. As the best level
    // comes first, the cut drops the worst ones.
    const std::size_t n = std::min(levels.size(), kOkxMaxBookLevels);
    depth.assign(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

std::string okx_public_ws_url() {
    return net::endpoints::base(kOkxWsPublicEndpoint) + std::string(kOkxPublicWsPath);
}

std::string okx_subscribe_frame(std::string_view inst_id) {
    // The span below points at this string, so it needs a name and must live until the frame is
    // built.
    const std::string one(inst_id);
    return market_frame("subscribe", std::span<const std::string>(&one, 1));
}

std::string okx_unsubscribe_frame(std::string_view inst_id) {
    const std::string one(inst_id);
    return market_frame("unsubscribe", std::span<const std::string>(&one, 1));
}

std::string okx_subscribe_batch_frame(std::span<const std::string> inst_ids) {
    return market_frame("subscribe", inst_ids);
}

std::string okx_unsubscribe_batch_frame(std::span<const std::string> inst_ids) {
    return market_frame("unsubscribe", inst_ids);
}

std::string okx_ping_frame() {
    return std::string(kOkxPingText);
}

std::vector<BookLevel> okx_parse_book_levels(std::string_view levels_json) {
    std::vector<BookLevel> levels;
    // The parser and the buffer must outlive the document, which reads from both while it is
    // walked.
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    od::document doc;
    if (parser.iterate(buffer.view(levels_json)).get(doc)) return levels;
    od::value value;
    if (doc.get_value().get(value)) return levels;
    // An error half way discards the levels read so far, so the caller gets a whole list or an
    // empty one.
    if (read_levels(value, levels)) levels.clear();
    return levels;
}

// `depth` must already be sorted best first in the given order, and it stays so. With bids 101,
// 100, 98, an update of 99 with size 2 goes in before 98, and an update of 100 with size 0 removes
// that level.
void okx_merge_book_levels(std::vector<BookLevel>& depth, std::span<const BookLevel> updates, OkxBookOrder order) {
    const bool descending = order == OkxBookOrder::Descending;
    for (const BookLevel& update : updates) {
        // What a front-to-back scan for the first level that is either within the epsilon or past
        // the update's price finds; the list is in order, so that is a partition point and a binary
        // search finds the same level.
        auto before = [&](const BookLevel& level) {
            // A level within the epsilon counts as not before the update, so the search stops on
            // the match itself and not one past it.
            if (std::fabs(level.price - update.price) < kOkxPriceEpsilon) return false;
            return descending ? !(level.price < update.price) : !(level.price > update.price);
        };
        auto it = std::partition_point(depth.begin(), depth.end(), before);
        // The search may also stop at the end or at a worse price, so the match is tested again.
        const bool found = it != depth.end() && std::fabs(it->price - update.price) < kOkxPriceEpsilon;
        if (found) {
            if (update.size > 0)
                it->size = update.size;
            else
                depth.erase(it);
        } else if (update.size > 0) {
            // Inserting at the partition point keeps the order. A removal for a price that is not
            // in the list falls through and changes nothing.
            depth.insert(it, update);
        }
    }
    // Cut only after the last update, since a later removal may bring the list back under the
    // limit and save a level.
    if (depth.size() > kOkxMaxBookLevels) depth.resize(kOkxMaxBookLevels);
}

struct OkxMarketHandler::Impl {
    // Kept between frames so its memory is reused. It serves one document at a time, so calls on
    // one handler must not overlap.
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::vector<BookLevel> bids;  // reused from frame to frame
    std::vector<BookLevel> asks;

    // Reads the whole frame before touching the state. Frames that are not a JSON object, such as
    // the pong, end early.
    void handle(simdjson::padded_string_view frame, const SubscriptionRegistry& registry, Shared<EngineState>& state) {
        if (std::string_view(frame) == kOkxPongText) return;
        od::document doc;
        if (parser.iterate(frame).get(doc)) return;
        od::object root;
        if (doc.get_object().get(root)) return;

        Push push;
        bids.clear();
        asks.clear();
        // Will point into the registry, which must not change until the frame has been applied.
        const std::vector<Subscriber>* subscribers = nullptr;
        for (auto item : root) {
            od::field* member = nullptr;
            std::string_view key;
            if (frame_json::next_member(item, member, key)) return;
            auto& value = member->value();
            if (frame_json::is(key, "arg")) {
                if (read_arg(value, push)) return;
                // The venue sends `arg` first: a push nobody wants is not read any further.
                if (push.channel == Channel::Other || !push.have_inst) return;
                auto it = registry.find(push.inst_id);
                if (it == registry.end() || it->second.empty()) return;
                subscribers = &it->second;
            } else if (frame_json::is(key, "action")) {
                // A missing action, or one other than "snapshot", means the levels are merged into
                // the book instead of replacing it.
                push.snapshot = frame_json::is(frame_json::text(value).value_or(std::string_view()), "snapshot");
            } else if (frame_json::is(key, "data")) {
                // Clears what an earlier `data` member left behind, so a repeated one counts alone
                // and is not mixed with the first.
                push.have_data = false;
                bids.clear();
                asks.clear();
                if (read_first_element(value, push, bids, asks)) return;
            }
        }
        // Tested after the loop because a frame may lack `arg` or `data` altogether; a
        // subscription reply without data ends here.
        if (push.channel == Channel::Other || !push.have_inst || !push.have_data) return;
        if (subscribers == nullptr) {
            auto it = registry.find(push.inst_id);
            if (it == registry.end() || it->second.empty()) return;
            subscribers = &it->second;
        }
        switch (push.channel) {
            case Channel::Tickers:
                apply_ticker(push, *subscribers, state);
                break;
            case Channel::MarkPrice:
                apply_mark(push, *subscribers, state);
                break;
            case Channel::Books:
                apply_books(push, *subscribers, state);
                break;
            case Channel::Other:
                break;
        }
    }

    static void apply_ticker(const Push& push, const std::vector<Subscriber>& subscribers, Shared<EngineState>& state) {
        // Read before taking the lock to keep the locked part short; the sides updated by this
        // push share one time.
        const std::uint64_t now = now_ms();
        auto guard = state.lock();
        for_each_subscribed_side(*guard, subscribers, [&](TabState& tab, bool side_a) {
            LegBook& book = side_book(tab, side_a);
            // Each field is judged by itself: a push with a bid of 0 and an ask of 101 moves the
            // ask and leaves the old bid.
            if (positive(push.bid)) book.best_bid_price = push.bid;
            if (positive(push.bid_size)) book.best_bid_size = push.bid_size;
            if (positive(push.ask)) book.best_ask_price = push.ask;
            if (positive(push.ask_size)) book.best_ask_size = push.ask_size;
            // Set even if no field passed, as the push still shows that the feed is alive.
            book.updated_ms = now;
        });
    }

    static void apply_mark(const Push& push, const std::vector<Subscriber>& subscribers, Shared<EngineState>& state) {
        // Returns before locking, so an unusable mark price costs no wait. A good one leaves
        // updated_ms alone, so that time speaks for tickers and books only.
        if (!positive(push.mark)) return;
        auto guard = state.lock();
        for_each_subscribed_side(*guard, subscribers, [&](TabState& tab, bool side_a) {
            LegBook& book = side_book(tab, side_a);
            book.mark_price = push.mark;
            book.mark_price_from_ws = true;
        });
    }

    void apply_books(const Push& push, const std::vector<Subscriber>& subscribers, Shared<EngineState>& state) {
        // An update without levels only refreshes the time. An empty snapshot is not treated so:
        // it clears the stored depth.
        const bool empty = !push.snapshot && bids.empty() && asks.empty();
        const std::uint64_t now = now_ms();
        auto guard = state.lock();
        for_each_subscribed_side(*guard, subscribers, [&](TabState& tab, bool side_a) {
            LegBook& book = side_book(tab, side_a);
            if (!empty) {
                if (push.snapshot) {
                    // The frame's lists are copied, not moved, since several sides may need them
                    // and their memory is reused for the next frame.
                    copy_levels(book.depth_bids, bids);
                    copy_levels(book.depth_asks, asks);
                } else {
                    okx_merge_book_levels(book.depth_bids, bids, OkxBookOrder::Descending);
                    okx_merge_book_levels(book.depth_asks, asks, OkxBookOrder::Ascending);
                }
                // When one side of the book has no levels left, its best price and size keep their
                // last values.
                if (!book.depth_bids.empty()) {
                    book.best_bid_price = book.depth_bids.front().price;
                    book.best_bid_size = book.depth_bids.front().size;
                }
                if (!book.depth_asks.empty()) {
                    book.best_ask_price = book.depth_asks.front().price;
                    book.best_ask_size = book.depth_asks.front().size;
                }
            }
            book.updated_ms = now;
        });
    }
};

OkxMarketHandler::OkxMarketHandler() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because deleting it through the pointer requires that.
OkxMarketHandler::~OkxMarketHandler() = default;

void OkxMarketHandler::handle_text(std::string_view frame, const SubscriptionRegistry& registry,
                                   Shared<EngineState>& state) {
    // For text without spare bytes behind it: the handler's own buffer supplies the padded view
    // simdjson needs. The view must stay valid until handle returns.
    impl_->handle(impl_->buffer.view(frame), registry, state);
}

void OkxMarketHandler::handle_padded_text(std::string_view frame, const SubscriptionRegistry& registry,
                                          Shared<EngineState>& state) {
    // Reads the caller's bytes directly. simdjson may read beyond the end of the text, so the
    // frame must have its padding behind it.
    impl_->handle(frame_json::in_place(frame), registry, state);
}

boost::asio::awaitable<void> run_okx_shared_stream(std::shared_ptr<Shared<EngineState>> state,
                                                   stream::SharedStreamInput input, OkxStreamOptions options) {
    const std::string url = okx_public_ws_url();
    // One handler serves the whole stream, so its parser and level lists are reused from frame to
    // frame.
    auto handler = std::make_shared<OkxMarketHandler>();
    stream::SharedStreamPlan plan;
    stream::LinkPlan link;
    link.name = "public";
    // Leaves the keys unused, as the address is the same for any set of instruments.
    link.url = [url](const std::vector<std::string>&) { return url; };
    link.options = okx_ws_connect_options(std::move(options.extra_ca_pem));
    // One instrument per frame (max_keys_per_frame stays 1); a one-key batch is the single frame.
    link.subscribe = [](std::span<const std::string> keys, std::uint64_t) { return okx_subscribe_batch_frame(keys); };
    link.unsubscribe = [](std::span<const std::string> keys, std::uint64_t) {
        return okx_unsubscribe_batch_frame(keys);
    };
    plan.links.push_back(std::move(link));
    // Holds shared ownership of the handler and the state, so both live as long as the plan's
    // callback.
    plan.handler = [handler, state](const stream::Frame& frame, stream::FrameContext& context) {
        // The venue sends text only; its "pong" is ignored by the handler.
        if (frame.type == net::WsFrameType::Text) handler->handle_padded_text(frame.data, context.registry(), *state);
    };
    plan.ping.interval = kOkxPingInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::text(okx_ping_frame()); };
    // The kit's limit applies (three ping intervals without any frame); the venue answers every ping.
    plan.silence.on_silent = [limit = okx_duration_text(plan.ping.interval * 3)](std::size_t) {
        log::error(kOkxLogTarget, "OKX shared WS read error: no frame for {}", limit);
    };
    plan.log.connect_error = [url](std::size_t, const stream::ConnectError& error) {
        log::error(kOkxLogTarget, "OKX shared WS connect error: {}", okx_ws_connect_error(url, error));
    };
    plan.log.connected = [](std::size_t count) {
        log::info(kOkxLogTarget, "OKX shared WS: connected ({} symbols)", count);
    };
    plan.log.subscribed = [](const std::string& key) {
        log::info(kOkxLogTarget, "OKX shared: +subscribe tickers+mark-price+books {}", key);
    };
    plan.log.unsubscribed = [](const std::string& key) {
        log::info(kOkxLogTarget, "OKX shared: -unsubscribe {}", key);
    };
    plan.log.read_error = [](std::size_t, std::string_view error) {
        log::error(kOkxLogTarget, "OKX shared WS read error: {}", error);
    };
    plan.log.failed = [](std::string_view reason) { log::error(kOkxLogTarget, "OKX shared WS error: {}", reason); };
    plan.log.reconnecting = [](std::int64_t seconds) {
        log::warn(kOkxLogTarget, "OKX shared WS: reconnecting in {}s...", seconds);
    };
    // The plan and the input are moved away, so everything has to be set by now. The coroutine
    // finishes when the kit's run does.
    co_await stream::run_shared_stream(std::move(plan), std::move(input));
}

}  // namespace tolvek
