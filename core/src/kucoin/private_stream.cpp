#include "kucoin/private_stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "kucoin/rest.hpp"
#include "kucoin/ws_protocol.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <utility>

namespace tolvek {
namespace {

namespace od = frame_json::od;

constexpr std::string_view kPositionSubject = "position.change";
constexpr std::string_view kWalletSubject = "availableBalance.change";
constexpr double kClosedQuantity = 1e-12;
// A connection follows the positions of one account; far fewer symbols than this.
constexpr std::size_t kMaxCachedMultipliers = 1024;

simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

double number_only(od::value& value) {
    double number = 0.0;
    if (value.get_double().get(number)) return 0.0;
    return number;
}

// A JSON text holding a finite decimal number, or a JSON number; 0 for anything else.
double number_or_text(od::value& value) {
    od::json_type type;
    if (value.type().get(type)) return 0.0;
    if (type == od::json_type::string) {
        const double parsed = frame_json::text_f64_or_zero(value);
        return std::isfinite(parsed) ? parsed : 0.0;
    }
    return type == od::json_type::number ? number_only(value) : 0.0;
}

// One position change as the message gives it.
struct PositionChange {
    std::string symbol;
    double quantity = 0.0;  // contracts, signed: positive long, negative short
    bool crossed = false;
    double entry_price = 0.0;
    double unrealized_pnl = 0.0;
    double realized_pnl = 0.0;
    double leverage = 0.0;
    double liquidation_price = 0.0;
    std::optional<double> multiplier;  // only a positive, finite JSON number counts

    bool closes() const { return std::fabs(quantity) < kClosedQuantity; }
};

struct BalanceChange {
    std::string currency = "USDT";
    double available = 0.0;
    double hold = 0.0;
};

simdjson::error_code read_position(od::object& data, PositionChange& out) {
    for (auto item : data) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& value = member->value();
        if (key == "symbol") {
            std::string_view symbol;
            if (auto error = value.get_string().get(symbol)) {
                if (real_error(error)) return error;
                out.symbol.clear();
            } else {
                out.symbol.assign(symbol);
            }
        } else if (key == "currentQty") {
            out.quantity = number_only(value);
        } else if (key == "crossMode") {
            bool crossed = false;
            out.crossed = value.get_bool().get(crossed) == simdjson::SUCCESS && crossed;
        } else if (key == "avgEntryPrice") {
            out.entry_price = number_only(value);
        } else if (key == "unrealisedPnl") {
            out.unrealized_pnl = number_only(value);
        } else if (key == "realisedPnl") {
            out.realized_pnl = number_only(value);
        } else if (key == "realLeverage") {
            out.leverage = number_only(value);
        } else if (key == "liquidationPrice") {
            out.liquidation_price = number_only(value);
        } else if (key == "multiplier") {
            double multiplier = 0.0;
            if (value.get_double().get(multiplier) == simdjson::SUCCESS && std::isfinite(multiplier) && multiplier > 0)
                out.multiplier = multiplier;
            else
                out.multiplier.reset();
        }
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_balance(od::object& data, BalanceChange& out) {
    for (auto item : data) {
        od::field* member = nullptr;
        std::string_view key;
        if (auto error = frame_json::next_member(item, member, key)) return error;
        od::value& value = member->value();
        if (key == "currency") {
            std::string_view currency;
            if (auto error = value.get_string().get(currency)) {
                if (real_error(error)) return error;
                out.currency = "USDT";
            } else {
                out.currency.assign(currency);
            }
        } else if (key == "availableBalance") {
            out.available = number_or_text(value);
        } else if (key == "holdBalance") {
            out.hold = number_or_text(value);
        }
    }
    return simdjson::SUCCESS;
}

void write_position(const PositionChange& change, double multiplier, const std::string& account_id,
                    Shared<EngineState>& state) {
    std::optional<PositionEntry> entry;
    if (!change.closes()) {
        entry.emplace();
        entry->symbol = change.symbol;
        entry->side = change.quantity > 0 ? "long" : "short";
        entry->margin_mode = change.crossed ? "crossed" : "isolated";
        entry->size = std::fabs(change.quantity) * multiplier;
        entry->entry_price = change.entry_price;
        entry->unrealized_pnl = change.unrealized_pnl;
        entry->realized_pnl = change.realized_pnl;
        entry->leverage = change.leverage;
        entry->liquidation_price = change.liquidation_price;
        entry->updated_ms = now_ms();
    }
    {
        auto guard = state.lock();
        std::vector<PositionEntry>& list = live_positions(*guard, account_id);
        if (!entry) {
            std::erase_if(list, [&](const PositionEntry& p) { return p.symbol == change.symbol; });
        } else {
            auto same = std::find_if(list.begin(), list.end(),
                                     [&](const PositionEntry& p) { return p.symbol == change.symbol; });
            if (same != list.end())
                *same = std::move(*entry);
            else
                list.push_back(std::move(*entry));
        }
        mark_positions_from_ws(*guard, account_id);
    }
    log::info(kKucoinLogTarget, "KuCoin private WS position change (account {})", account_id);
}

void write_balance(const BalanceChange& change, const std::string& account_id, Shared<EngineState>& state) {
    {
        auto guard = state.lock();
        std::vector<BalanceEntry>& list = live_balances(*guard, account_id);
        const double equity = change.available + change.hold;
        auto same = std::find_if(list.begin(), list.end(),
                                 [&](const BalanceEntry& b) { return b.currency == change.currency; });
        if (same != list.end()) {
            same->equity = equity;
            same->available = change.available;  // the unrealised profit stays as polled
        } else {
            list.push_back(BalanceEntry{change.currency, equity, change.available, 0.0});
        }
        mark_balances_from_ws(*guard, account_id);
    }
    log::info(kKucoinLogTarget, "KuCoin private WS balance change (account {})", account_id);
}

}  // namespace

struct KucoinPrivateHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::map<std::string, double, std::less<>> multipliers;
    std::optional<PositionChange> pending;
};

KucoinPrivateHandler::KucoinPrivateHandler() : impl_(std::make_unique<Impl>()) {}

KucoinPrivateHandler::~KucoinPrivateHandler() = default;

std::optional<std::string> KucoinPrivateHandler::handle_text(std::string_view text, const std::string& account_id,
                                                             Shared<EngineState>& state) {
    Impl& p = *impl_;
    p.pending.reset();
    od::document doc;
    if (p.parser.iterate(p.buffer.view(text)).get(doc)) return std::nullopt;
    od::object root;
    if (doc.get_object().get(root)) return std::nullopt;
    std::string_view topic;
    std::string_view subject;
    if (frame_json::field(root, "topic").get_string().get(topic)) return std::nullopt;
    const bool position = topic == kKucoinPositionTopic;
    if (!position && topic != kKucoinWalletTopic) return std::nullopt;
    if (frame_json::field(root, "subject").get_string().get(subject)) return std::nullopt;
    if (subject != (position ? kPositionSubject : kWalletSubject)) return std::nullopt;

    od::object data;
    const auto found = frame_json::field(root, "data").get_object().get(data);
    const bool has_data = found == simdjson::SUCCESS;
    if (!has_data && real_error(found)) return std::nullopt;

    if (!position) {
        BalanceChange change;
        if (has_data && read_balance(data, change)) return std::nullopt;
        write_balance(change, account_id, state);
        return std::nullopt;
    }

    PositionChange change;
    if (has_data && read_position(data, change)) return std::nullopt;
    std::optional<double> multiplier = change.multiplier;
    if (!multiplier && !change.closes()) {
        if (auto cached = p.multipliers.find(change.symbol); cached != p.multipliers.end()) multiplier = cached->second;
    }
    if (!multiplier && !change.closes()) {
        std::string symbol = change.symbol;
        p.pending = std::move(change);
        return symbol;
    }
    write_position(change, multiplier.value_or(0.0), account_id, state);
    return std::nullopt;
}

void KucoinPrivateHandler::resolve_pending(double multiplier, const std::string& account_id,
                                           Shared<EngineState>& state) {
    Impl& p = *impl_;
    if (!p.pending) return;
    PositionChange change = std::move(*p.pending);
    p.pending.reset();
    if (p.multipliers.size() < kMaxCachedMultipliers || p.multipliers.contains(change.symbol))
        p.multipliers[change.symbol] = multiplier;
    write_position(change, multiplier, account_id, state);
}

void KucoinPrivateHandler::drop_pending(const std::string& account_id, std::string_view error) {
    if (!impl_->pending) return;
    impl_->pending.reset();
    log::warn(kKucoinLogTarget, "KuCoin private WS: position change skipped (account {}): {}", account_id, error);
}

void KucoinPrivateHandler::reset_connection() {
    impl_->multipliers.clear();
    impl_->pending.reset();
}

std::size_t KucoinPrivateHandler::cached_multipliers() const {
    return impl_->multipliers.size();
}

boost::asio::awaitable<void> apply_kucoin_private_frame(net::HttpClient client, KucoinPrivateHandler& handler,
                                                        std::string_view text, const std::string& account_id,
                                                        Shared<EngineState>& state) {
    const std::optional<std::string> symbol = handler.handle_text(text, account_id, state);
    if (!symbol) co_return;
    auto multiplier = co_await fetch_kucoin_contract_multiplier(std::move(client), *symbol);
    if (multiplier)
        handler.resolve_pending(*multiplier, account_id, state);
    else
        handler.drop_pending(account_id, multiplier.error());
}

namespace {

namespace asio = boost::asio;

constexpr std::string_view kAccountGone = "account removed or replaced";

// What one connection shares between its open step, its frame handler and the contract reads it
// starts. Touched only on the stream's strand (the stop source aside).
struct PrivatePass {
    std::string account_id;
    EngineStateHandle engine;
    net::HttpClient client;
    KucoinPrivateHandler handler;
    // Frames that came while a position change waits for its multiplier, in order.
    std::deque<std::string> waiting;
    bool awaiting = false;
    std::optional<asio::any_io_executor> strand;
    bool connect_failed = false;
    bool account_gone = false;
    // Requested when the connection is over: a contract read's answer is no longer wanted.
    std::stop_source over;
};

void start_read(const std::shared_ptr<PrivatePass>& pass, std::string symbol);

void apply_frame(const std::shared_ptr<PrivatePass>& pass, std::string_view text) {
    auto symbol = pass->handler.handle_text(text, pass->account_id, *pass->engine);
    if (symbol) start_read(pass, std::move(*symbol));
}

// Handles the frames that waited, until one of them waits for a multiplier again.
void drain(const std::shared_ptr<PrivatePass>& pass) {
    while (!pass->awaiting && !pass->waiting.empty() && !pass->over.stop_requested()) {
        std::string text = std::move(pass->waiting.front());
        pass->waiting.pop_front();
        apply_frame(pass, text);
    }
}

void handle_frame(const std::shared_ptr<PrivatePass>& pass, std::string_view text, stream::FrameContext& context) {
    if (pass->over.stop_requested()) return;
    if (!pass->awaiting) {
        apply_frame(pass, text);
        return;
    }
    if (pass->waiting.size() >= kKucoinMaxWaitingFrames) {
        pass->waiting.clear();
        pass->over.request_stop();
        context.fail("KuCoin private WS: too many frames behind a contract read");
        return;
    }
    pass->waiting.emplace_back(text);
}

asio::awaitable<void> read_and_resume(std::shared_ptr<PrivatePass> pass, std::string symbol) {
    auto job = fetch_kucoin_contract_multiplier(pass->client, symbol);
    auto raced = co_await stream::race(std::move(job), pass->over.get_token());
    if (raced.index() != 0 || pass->over.stop_requested()) co_return;
    pass->awaiting = false;
    auto& multiplier = std::get<0>(raced);
    if (multiplier)
        pass->handler.resolve_pending(*multiplier, pass->account_id, *pass->engine);
    else
        pass->handler.drop_pending(pass->account_id, multiplier.error());
    drain(pass);
}

void start_read(const std::shared_ptr<PrivatePass>& pass, std::string symbol) {
    if (!pass->strand) {
        // Not reached: frames come only after the open step, which learns the strand.
        pass->handler.drop_pending(pass->account_id, "KuCoin private WS: no executor for the contract read");
        return;
    }
    pass->awaiting = true;
    asio::co_spawn(*pass->strand, read_and_resume(pass, std::move(symbol)), asio::detached);
}

struct Keys {
    std::string api_key;
    std::string secret_key;
    std::string passphrase;
};

// The token step of every connect: while the account is current, asks until a token comes,
// waiting kKucoinTokenRetryDelay after each failure.
asio::awaitable<std::expected<stream::Prepared, std::string>> private_token_step(std::shared_ptr<PrivatePass> pass,
                                                                                 std::shared_ptr<const Keys> keys,
                                                                                 std::function<bool()> current,
                                                                                 std::stop_token stop) {
    for (;;) {
        if (!current()) {
            pass->account_gone = true;
            co_return std::unexpected(std::string(kAccountGone));
        }
        auto token =
            co_await fetch_kucoin_private_token(pass->client, keys->api_key, keys->secret_key, keys->passphrase);
        if (token) {
            stream::Prepared prepared;
            prepared.urls.push_back(kucoin_ws_url(token->endpoint, token->token, kucoin_connect_id()));
            co_return prepared;
        }
        log::error(kKucoinLogTarget, "KuCoin private WS token error: {}", token.error());
        const bool waited = co_await stream::wait_for(kKucoinTokenRetryDelay.get(), stop);
        if (!waited) co_return std::unexpected(std::string("stopped"));
    }
}

// The token is the log-in: the connection subscribes its two topics and reads.
asio::awaitable<std::expected<void, std::string>> open_private(stream::OpenContext& open,
                                                               std::shared_ptr<PrivatePass> pass) {
    pass->strand = co_await asio::this_coro::executor;
    log::info(kKucoinLogTarget, "KuCoin private WS: connected (account {})", pass->account_id);
    const std::uint64_t positions_id = open.next_id();
    const std::uint64_t wallet_id = open.next_id();
    // A failed send shows as the connection's end on the first read.
    std::string positions = kucoin_subscribe_frame(positions_id, kKucoinPositionTopic, true);
    (void)co_await open.send_text(std::move(positions));
    std::string wallet = kucoin_subscribe_frame(wallet_id, kKucoinWalletTopic, true);
    (void)co_await open.send_text(std::move(wallet));
    pass->handler.reset_connection();
    co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_kucoin_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string passphrase,
    EngineStateHandle engine, std::uint64_t generation, std::stop_token stop, KucoinStreamOptions options) {
    net::HttpClientOptions http;
    http.extra_ca_pem = options.extra_ca_pem;
    const net::HttpClient client(http);
    auto keys = std::make_shared<const Keys>(Keys{std::move(api_key), std::move(secret_key), std::move(passphrase)});
    std::function<bool()> current = [engine, account_id, generation] {
        auto guard = engine->lock();
        return account_current(*guard, account_id, generation);
    };
    // The pass of the connection being made or read (the hooks look at how it ended).
    auto latest = std::make_shared<std::shared_ptr<PrivatePass>>();
    std::stop_callback end_reads(stop, [latest] {
        if (auto pass = *latest) pass->over.request_stop();
    });

    auto make_plan = [=, link_options = options]() {
        if (auto previous = *latest) previous->over.request_stop();
        auto pass = std::make_shared<PrivatePass>();
        pass->account_id = account_id;
        pass->engine = engine;
        pass->client = client;
        *latest = pass;

        stream::PrivateStreamPlan plan;
        plan.prepare = [pass, keys, current](std::stop_token token_stop) {
            return private_token_step(pass, keys, current, token_stop);
        };
        plan.link.name = "private";
        plan.link.url = [](const std::vector<std::string>&) { return std::string(); };
        plan.link.options.extra_ca_pem = link_options.extra_ca_pem;
        plan.link.open = [pass](stream::OpenContext& open) { return open_private(open, pass); };
        plan.handler = [pass](const stream::Frame& frame, stream::FrameContext& context) {
            if (frame.type == net::WsFrameType::Text) handle_frame(pass, frame.data, context);
        };
        plan.ping.interval = kKucoinPingInterval.get();
        plan.ping.numbered_frame = [](std::uint64_t id) { return stream::Outgoing::text(kucoin_ping_frame(id)); };
        plan.connect_error = [pass](const stream::ConnectError& error) {
            pass->connect_failed = true;
            return error.message;
        };
        // A broken connection is the end of a connection like the venue's close: no line of its own.
        plan.read_error_is_end = true;
        return plan;
    };

    stream::ForeverHooks hooks;
    hooks.keep_going = current;
    hooks.on_pass_end = [latest](const std::expected<void, std::string>& result) {
        auto pass = *latest;
        if (!pass) return;
        pass->over.request_stop();
        if (!result && pass->connect_failed)
            log::error(kKucoinLogTarget, "KuCoin private WS connect error: {}", result.error());
    };
    hooks.reconnecting = [latest](std::int64_t seconds) {
        auto pass = *latest;
        // A failed connect has its own line; a failed token step logged its errors already.
        if (pass && (pass->connect_failed || pass->account_gone)) return;
        log::warn(kKucoinLogTarget, "KuCoin private WS: reconnecting in {}s...", seconds);
    };
    co_await stream::run_private_stream_forever(make_plan, std::move(hooks), stop);
    co_return std::expected<void, std::string>{};
}

}  // namespace tolvek
