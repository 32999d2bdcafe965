/*
 * Keeps one account's live balances current, first from a signed WebSocket and, when that ends
 * without a stop, from REST polls on a timer. run_bitopro_private_stream runs the two phases in
 * sequence: run_balance_stream_part fills a plan with callbacks and awaits it, and the error text
 * it returns starts the polling job. Pushes are parsed in full by BitoproBalanceHandler and then
 * merged currency by currency, while a successful poll replaces the whole list. Both write to the
 * shared EngineState under its lock, which is not held across an await.
 */
#include "bitopro/private_stream.hpp"

#include "base/clock.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "bitopro/account.hpp"
#include "bitopro/rest.hpp"
#include "bitopro/stream.hpp"
#include "exchange/exchange.hpp"
#include "exchange/frame_json.hpp"
#include "net/async.hpp"
#include "net/endpoints.hpp"
#include "state/account_state.hpp"
#include "stream/job.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

namespace tolvek {
namespace {

namespace od = simdjson::ondemand;

// Gives 0 both for a value that does not parse and for an infinity or NaN, so the merge compares
// and stores finite numbers only: "1.5" gives 1.5, "nan" gives 0.
template <class Value>
double finite_text_or_zero(Value&& value) {
    const auto parsed = frame_json::text_f64(value);
    return parsed && std::isfinite(*parsed) ? *parsed : 0.0;
}

// One member of a push's `data`, as read.
struct CurrencyUpdate {
    // An owned copy of the member name, so sorting and merging do not depend on the parser's text.
    std::string name;
    // The zeros stand when the push leaves the member out or gives the currency something other
    // than an object.
    double amount = 0.0;
    double available = 0.0;
};

// Applies one currency's update to the list by the stream's rules.
void merge_currency(std::vector<BalanceEntry>& list, const CurrencyUpdate& update) {
    // Entries are compared by the upper-cased name, but duplicates in a push are found by the raw
    // one. "USDT" and "usdt" in one push therefore both get here, and "usdt", later in byte order,
    // has the last word.
    std::string currency = to_upper_unicode(update.name);
    // An amount of 0 removes "usdt" from the list, while "twd" at 0 stays as an entry.
    if (!bitopro_balance_kept(currency, update.amount)) {
        std::erase_if(list, [&](const BalanceEntry& e) { return e.currency == currency; });
        return;
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const BalanceEntry& e) { return e.currency == currency; });
    if (it != list.end()) {
        // Set member by member, because assigning a fresh entry would reset its unrealized_pnl.
        it->equity = update.amount;
        it->available = update.available;
        return;
    }
    list.push_back(BalanceEntry{std::move(currency), update.amount, update.available, 0.0});
}

}  // namespace

std::string bitopro_private_build_error(std::string_view cause) {
    return fmt::format("BitoPro private WS request build error: {}", cause);
}

std::string bitopro_private_connect_error(std::string_view cause) {
    return fmt::format("BitoPro private WS connect error: {}", cause);
}

std::string bitopro_private_read_error(std::string_view cause) {
    return fmt::format("BitoPro private WS read error: {}", cause);
}

std::string bitopro_fallback_line(std::string_view error) {
    // The error brings its own prefix, so a read error "reset" gives "BitoPro private WS failed:
    // BitoPro private WS read error: reset. Falling back to REST polling."
    return fmt::format("BitoPro private WS failed: {}. Falling back to REST polling.", error);
}

std::string bitopro_private_connected_line(std::string_view account_id) {
    return fmt::format("BitoPro private WS: connected (account={})", account_id);
}

std::string bitopro_balance_stream_url(std::string_view base) {
    // Joined without a separator: the path starts with a slash, so the base must not end with one.
    return fmt::format("{}{}", base, kBitoproBalanceStreamPath);
}

std::expected<net::HttpHeaders, std::string> build_bitopro_balance_stream_headers(std::string_view api_key,
                                                                                  std::string_view secret_key,
                                                                                  std::string_view email,
                                                                                  std::uint64_t nonce) {
    // Tested here too, since this function can be called directly with a nonce of the caller's
    // choice.
    if (email.empty()) return std::unexpected(std::string(kBitoproPrivateNeedsEmail));
    // The signature covers the encoded payload, so email and nonce must be final before this step;
    // the API key is not part of it and joins only in the headers.
    auto signed_payload = bitopro_sign_payload(bitopro_nonce_payload(email, nonce), secret_key);
    if (!signed_payload) return std::unexpected(bitopro_private_build_error(signed_payload.error()));
    auto headers = bitopro_auth_headers(api_key, *signed_payload);
    if (!headers) return std::unexpected(bitopro_private_build_error(headers.error()));
    return headers;
}

std::expected<net::HttpHeaders, std::string> bitopro_balance_stream_headers(std::string_view api_key,
                                                                            std::string_view secret_key,
                                                                            std::string_view email) {
    if (email.empty()) return std::unexpected(std::string(kBitoproPrivateNeedsEmail));
    auto text = timestamp_ms_string();
    // The clock's error is passed on as it is, without the build-error prefix.
    if (!text) return std::unexpected(text.error());
    const auto nonce = parse_u64_decimal(*text);
    if (!nonce) return std::unexpected(fmt::format("clock reading {} is not a nonce", *text));
    return build_bitopro_balance_stream_headers(api_key, secret_key, email, *nonce);
}

struct BitoproBalanceHandler::Impl {
    // On-demand values point into the parser and the buffer, so a frame must be read to its end
    // before the next one is started, and calls must not overlap.
    od::parser parser;
    // simdjson reads a little past the end of its input; the frame is a plain view that does not
    // promise such room, so it is parsed through this buffer.
    frame_json::PaddedBuffer buffer;
    std::vector<CurrencyUpdate> updates;  // reused from push to push

    // The handler ignores a push with not_object but keeps reading its other members; broken means
    // the JSON itself failed, and reading stops at once.
    enum class Data { object, not_object, broken };

    // Reads `data` into `updates`.
    Data read_data(od::value data) {
        // Cleared before the type test, so neither the previous push nor an earlier `data` member
        // of the same frame leaves entries behind.
        updates.clear();
        od::object object;
        if (auto error = data.get_object().get(object))
            return frame_json::is_absent(error) ? Data::not_object : Data::broken;
        for (auto member : object) {
            od::field* field = nullptr;
            std::string_view name;
            if (frame_json::next_member(member, field, name)) return Data::broken;
            CurrencyUpdate update;
            update.name.assign(name);
            od::object values;
            // A currency whose value is not an object is not skipped: it goes on with zeros, which
            // makes the merge remove it, or set it to 0 when it is TWD.
            if (auto error = field->value().get_object().get(values)) {
                if (!frame_json::is_absent(error)) return Data::broken;
            } else {
                for (auto item : values) {
                    od::field* inner = nullptr;
                    std::string_view key;
                    if (frame_json::next_member(item, inner, key)) return Data::broken;
                    if (key == "amount")
                        update.amount = finite_text_or_zero(inner->value());
                    else if (key == "available")
                        update.available = finite_text_or_zero(inner->value());
                }
            }
            updates.push_back(std::move(update));
        }
        return Data::object;
    }

    // Works in two stages: the whole frame is read into `updates` without the lock, and only a
    // complete, matching push goes on to the merge. A frame that breaks halfway therefore changes
    // nothing in the engine state.
    bool handle_text(std::string_view frame, const std::string& account_id, Shared<EngineState>& state) {
        od::document doc;
        // Success here does not prove the JSON valid: the on-demand parser reports many errors
        // only when a value is reached, hence the checks at each later step.
        if (parser.iterate(buffer.view(frame)).get(doc) != simdjson::SUCCESS) return false;
        od::object root;
        if (doc.get_object().get(root) != simdjson::SUCCESS) return false;
        // `event` and `data` may come in either order, so both are only noted in the loop and
        // judged after it. If one is repeated, its last occurrence counts.
        bool balance_event = false;
        bool data_object = false;
        for (auto member : root) {
            od::field* field = nullptr;
            std::string_view key;
            if (frame_json::next_member(member, field, key)) return false;
            if (key == "event") {
                // A value that is not text yields an empty optional, which compares unequal.
                balance_event = frame_json::text(field->value()) == std::optional<std::string_view>("ACCOUNT_BALANCE");
            } else if (key == "data") {
                const Data data = read_data(field->value());
                if (data == Data::broken) return false;
                data_object = data == Data::object;
            }
        }
        if (!balance_event || !data_object) return false;

        // Members in byte order of their names; a name given twice keeps its last value.
        std::stable_sort(updates.begin(), updates.end(),
                         [](const CurrencyUpdate& a, const CurrencyUpdate& b) { return a.name < b.name; });
        // Taken only after parsing and sorting, to keep the lock short, and held to the end so
        // that other holders of the lock see the push either whole or not at all.
        auto guard = state.lock();
        mark_balances_from_ws(*guard, account_id);
        // This reference into the engine state may be used only while the guard lives.
        std::vector<BalanceEntry>& list = live_balances(*guard, account_id);
        for (std::size_t i = 0; i < updates.size(); ++i) {
            // The stable sort left equal names in frame order, so the last of a run is the newest.
            // With twd=5, usdt=1, usdt=2 the entry usdt=1 is skipped and usdt=2 merged.
            if (i + 1 < updates.size() && updates[i + 1].name == updates[i].name) continue;
            merge_currency(list, updates[i]);
        }
        // Reached for an empty `data` object too: such a push changes no balance but still clears
        // the error.
        clear_fetch_error(*guard, account_id);
        return true;
    }
};

// Constructor and destructor are defined here because unique_ptr needs the complete Impl to create
// and delete it; the header only declares that type.
BitoproBalanceHandler::BitoproBalanceHandler() : impl_(std::make_unique<Impl>()) {}
BitoproBalanceHandler::~BitoproBalanceHandler() = default;

bool BitoproBalanceHandler::handle_text(std::string_view frame, const std::string& account_id,
                                        Shared<EngineState>& state) {
    return impl_->handle_text(frame, account_id, state);
}

void apply_bitopro_balance_poll(EngineState& state, const std::string& account_id,
                                const std::expected<std::vector<BalanceEntry>, std::string>& result,
                                std::uint64_t now) {
    if (result) {
        // A poll's list is complete, so a currency missing from it disappears, whereas a push
        // leaves the currencies it does not name alone.
        live_balances(state, account_id) = *result;
        clear_fetch_error(state, account_id);
    } else {
        record_fetch_error(state, account_id, now, result.error());
    }
}

boost::asio::awaitable<std::expected<std::vector<BalanceEntry>, std::string>> poll_bitopro_balances_once(
    net::HttpClient client, std::string account_id, std::string api_key, std::string secret_key,
    EngineStateHandle state) {
    auto result = co_await fetch_bitopro_balances(std::move(client), std::move(api_key), std::move(secret_key));
    // Read after the fetch, so a recorded error carries the time it was known, not the time the
    // request began.
    const std::uint64_t now = now_ms();
    {
        auto guard = state->lock();
        apply_bitopro_balance_poll(*guard, account_id, result, now);
    }
    co_return result;
}

namespace {

using Outcome = std::expected<void, std::string>;

// The stream's opening step: the connect line, then the account's fetch error removed.
boost::asio::awaitable<Outcome> balance_stream_opened(std::string account_id, EngineStateHandle engine) {
    log::info(kBitoproLogTarget, "{}", bitopro_private_connected_line(account_id));
    {
        // The inner scope releases the lock before the coroutine finishes.
        auto guard = engine->lock();
        clear_fetch_error(*guard, account_id);
    }
    co_return Outcome{};
}

// The one attempt at the account-balance stream: the error it ended with, or none after the stop.
boost::asio::awaitable<std::optional<std::string>> run_balance_stream_part(std::string account_id, std::string api_key,
                                                                           std::string secret_key, std::string email,
                                                                           EngineStateHandle engine,
                                                                           std::stop_token stop,
                                                                           std::string extra_ca_pem) {
    // Built before anything is opened, with a fresh nonce: a credential that cannot be signed or sent
    // leads straight to the polling.
    auto headers = bitopro_balance_stream_headers(api_key, secret_key, email);
    // A filled optional tells the caller to start polling; an empty one means stopped.
    if (!headers) co_return std::move(headers.error());

    stream::PrivateStreamPlan plan;
    const std::string url = bitopro_balance_stream_url(net::endpoints::base(kBitoproWsEndpoint));
    plan.link.name = "account-balance";
    // The address does not depend on the argument, which is ignored.
    plan.link.url = [url](const std::vector<std::string>&) { return url; };
    // The headers hold one signed nonce, so this plan serves a single connection; another attempt
    // would need newly built headers.
    plan.link.options.headers = std::move(*headers);
    // The WebSocket upgrade used here is an HTTP/1.1 request, so no other protocol may be
    // negotiated in the TLS handshake.
    plan.link.options.alpn = {std::string(kBitoproBalanceStreamAlpn)};
    plan.link.options.extra_ca_pem = std::move(extra_ca_pem);
    plan.link.open = [account_id, engine](stream::OpenContext&) { return balance_stream_opened(account_id, engine); };
    // Shared because the handler cannot be copied, and a lambda holding it by value could not be
    // copied either.
    auto handler = std::make_shared<BitoproBalanceHandler>();
    // Frames other than text are passed over, and the handler's result is not used: an unknown or
    // unreadable push does not end the stream.
    plan.handler = [handler, account_id, engine](const stream::Frame& frame, stream::FrameContext&) {
        if (frame.type == net::WsFrameType::Text) handler->handle_text(frame.data, account_id, *engine);
    };
    plan.ping.interval = kBitoproKeepAliveInterval.get();
    // An unsolicited Pong is allowed by the WebSocket protocol and asks for no reply, so it keeps
    // traffic flowing without an answer to wait for.
    plan.ping.frame = [] { return stream::Outgoing::ws_pong(); };
    plan.connect_error = [](const stream::ConnectError& error) { return bitopro_private_connect_error(error.message); };
    plan.read_error = [](std::string_view error) { return bitopro_private_read_error(error); };
    plan.silence_error = [](stream::Millis limit) {
        // Whole seconds by integer division: a limit of 90000 ms reads "no frame for 90s", one of
        // 1500 ms "no frame for 1s".
        return bitopro_private_read_error(fmt::format("no frame for {}s", limit.count() / 1000));
    };
    plan.peer_end_error = [](stream::PeerEnd end) {
        return std::string(end == stream::PeerEnd::CloseFrame ? kBitoproPrivateServerClosed
                                                              : kBitoproPrivateConnectionClosed);
    };
    auto result = co_await stream::run_private_stream(std::move(plan), stop);
    // Tested before the result, so that an error arriving together with a stop does not start the
    // polling.
    if (stop.stop_requested()) co_return std::nullopt;
    if (!result) co_return std::move(result.error());
    co_return std::string(kBitoproPrivateConnectionClosed);  // no other end is planned for this stream
}

// The lock is released on return, so the answer may be outdated at once. It serves to avoid a
// needless request; a write needs its own check under the lock that covers it.
bool still_current(const EngineStateHandle& engine, const std::string& account_id, std::uint64_t generation) {
    auto guard = engine->lock();
    return account_current(*guard, account_id, generation);
}

// What the balance polling keeps for its whole life; shared with a poll that a stop leaves running.
struct BalancePoll {
    net::HttpClient client;
    std::string account_id;
    std::string api_key;
    std::string secret_key;
    EngineStateHandle engine;
    // Tells the account this polling was started for from a later one under the same id.
    std::uint64_t generation = 0;
    std::stop_token stop;
};

// One poll; false when the account was removed or replaced (before the poll, or while it ran), which
// ends the polling.
boost::asio::awaitable<bool> balance_poll_step(std::shared_ptr<const BalancePoll> poll) {
    // Spares a request with the credentials of an account that is already gone.
    if (!still_current(poll->engine, poll->account_id, poll->generation)) co_return false;
    const auto result = co_await fetch_bitopro_balances(poll->client, poll->api_key, poll->secret_key);
    // A result that arrives after the stop is dropped unwritten.
    if (poll->stop.stop_requested()) co_return false;
    const std::uint64_t now = now_ms();
    auto guard = poll->engine->lock();
    // Checked again because the account may have changed during the fetch. Check and write share
    // one guard, so no replacement can slip in between.
    if (!account_current(*guard, poll->account_id, poll->generation)) co_return false;
    apply_bitopro_balance_poll(*guard, poll->account_id, result, now);
    // Also true after a failed fetch: the error has been recorded, and the next poll tries again.
    co_return true;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_bitopro_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string email,
    std::shared_ptr<Shared<EngineState>> engine, std::uint64_t generation, std::stop_token stop) {
    co_return co_await run_bitopro_private_stream(std::move(account_id), std::move(api_key), std::move(secret_key),
                                                  std::move(email), std::move(engine), generation, stop,
                                                  BitoproPrivateOptions());
}

boost::asio::awaitable<std::expected<void, std::string>> run_bitopro_private_stream(
    std::string account_id, std::string api_key, std::string secret_key, std::string email,
    std::shared_ptr<Shared<EngineState>> engine, std::uint64_t generation, std::stop_token stop,
    BitoproPrivateOptions options) {
    // The id, keys and engine are passed as copies because the polling below needs them again; the
    // email is moved, as only the stream's payload uses it.
    auto ended = co_await run_balance_stream_part(account_id, api_key, secret_key, std::move(email), engine, stop,
                                                  options.extra_ca_pem);
    // No error text means the stop was requested, so the polling is not started.
    if (!ended) co_return Outcome{};
    log::warn(kBitoproLogTarget, "{}", bitopro_fallback_line(*ended));

    // The stream is never tried again: the balances are polled on a fixed grid from now on.
    net::HttpClientOptions http;
    http.timeout = kBitoproBalancePollTimeout.get();
    http.extra_ca_pem = std::move(options.extra_ca_pem);
    auto poll = std::make_shared<const BalancePoll>(BalancePoll{net::HttpClient(std::move(http)), account_id,
                                                                std::move(api_key), std::move(secret_key),
                                                                std::move(engine), generation, stop});
    stream::JobPlan plan;
    plan.name = fmt::format("bitopro balance poll {}", account_id);
    // Time-out and period are both 10000 ms by default, so a hung request can use up a whole
    // period; the polling then goes on at the next tick of the grid.
    plan.pacing = stream::JobPacing::fixed_rate(kBitoproBalancePollPeriod.get())
                      .when_behind(stream::JobPacing::Behind::next_tick);
    // What escapes a poll ends the arm as it escapes the stream: the account loop logs it.
    plan.on_exception = stream::end_job_with;
    // Each step gets its own shared pointer, so a poll still running when the job ends keeps its
    // client and credentials alive.
    stream::JobStep step = [poll] { return balance_poll_step(poll); };
    co_await stream::run_job(std::move(plan), stop, std::move(step));
    co_return Outcome{};
}

}  // namespace tolvek
