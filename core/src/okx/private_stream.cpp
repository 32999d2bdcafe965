/*
 * Turns one account's OKX private WebSocket pushes into live balances and positions in the shared
 * engine state. A pass logs the account configuration, connects, logs in and subscribes; then text
 * frames go through handle_frame to the push handler, which parses a frame completely before it
 * takes the engine lock. A positions push that lacks a contract value stays in the handler while a
 * spawned fetch runs and later frames queue behind it, so pushes are applied in arrival order. The
 * fetch and the frame path share one pass object and rely on the stream's strand instead of a
 * lock.
 */
#include "okx/private_stream.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "exchange/frame_json.hpp"
#include "net/endpoints.hpp"
#include "okx/account.hpp"
#include "okx/ws_connect.hpp"
#include "okx_auth/rest.hpp"
#include "state/account_state.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <deque>

namespace tolvek {
namespace {

namespace od = frame_json::od;
using Json = nlohmann::json;

// Compact output. The replace handler swaps invalid UTF-8 for the replacement character, where the
// default handler would throw, so odd bytes in a key or passphrase cannot raise an exception here.
std::string dump(const Json& frame) {
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Separates "nothing usable here" from a broken frame: an error that is_absent accepts becomes
// SUCCESS, which is zero and so false in an if. Callers then carry on with default values, while
// other errors abandon the frame.
simdjson::error_code real_error(simdjson::error_code error) {
    return frame_json::is_absent(error) ? simdjson::SUCCESS : error;
}

// NaN and infinity become 0, since one such value stored in a balance or a position would spoil
// every sum it enters.
double finite_or_zero(od::value& value) {
    const double number = frame_json::text_f64_or_zero(value);
    return std::isfinite(number) ? number : 0.0;
}

// Returns a view, so callers copy it into a std::string of their own before they read on.
std::string_view text_or_empty(od::value& value) {
    return frame_json::text(value).value_or(std::string_view());
}

// Fills `out` from the first element's "details". A returned error means the whole push is to be
// dropped, even if `out` already holds some entries; the caller checks this before it touches the
// engine state.
simdjson::error_code read_details(od::array data, std::vector<BalanceEntry>& out) {
    for (auto element : data) {
        od::object first;
        // A first element that is merely absent returns SUCCESS with `out` as the caller passed
        // it, so the push merges nothing but still marks the balances as coming from the stream.
        if (auto error = element.get_object().get(first)) return real_error(error);
        for (auto item : first) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            if (key != "details") continue;
            out.clear();  // a repeated member replaces the earlier one
            od::array details;
            // Absent details leave the list just emptied and go on with the next member; other
            // errors end the read.
            if (auto error = member->value().get_array().get(details)) {
                if (real_error(error)) return error;
                continue;
            }
            for (auto detail_item : details) {
                BalanceEntry entry;
                od::object detail;
                // An absent detail still yields an entry, with its default members, so the output
                // keeps one entry for each array element.
                if (auto error = detail_item.get_object().get(detail)) {
                    if (real_error(error)) return error;
                    out.push_back(std::move(entry));
                    continue;
                }
                for (auto field_item : detail) {
                    od::field* f = nullptr;
                    std::string_view name;
                    if (auto error = frame_json::next_member(field_item, f, name)) return error;
                    auto& value = f->value();
                    if (name == "ccy")
                        entry.currency = std::string(text_or_empty(value));
                    else if (name == "eq")
                        entry.equity = finite_or_zero(value);
                    else if (name == "availBal")
                        entry.available = finite_or_zero(value);
                    else if (name == "upl")
                        entry.unrealized_pnl = finite_or_zero(value);
                }
                out.push_back(std::move(entry));
            }
        }
        // The parser is lazy, so elements after the first are not read and damage in them goes
        // unnoticed here.
        break;  // only the first element counts
    }
    return simdjson::SUCCESS;
}

// Unlike the balance reader, this takes every element of the array, one output row for each. Sizes
// stay in contracts here; complete() converts them later, once the contract values are known.
simdjson::error_code read_position_rows(od::array data, std::vector<OkxPositionRow>& out) {
    for (auto element : data) {
        OkxPositionFields fields;
        // The three texts are gathered in strings that live for the whole row and are put into
        // `fields` only after the loop, because members may arrive in any order.
        std::string inst_id;
        std::string pos_side;
        std::string mgn_mode;
        od::object row;
        // An absent element becomes a row built from untouched fields, so make_okx_position_row
        // decides what it means; other errors drop the push.
        if (auto error = element.get_object().get(row)) {
            if (real_error(error)) return error;
            out.push_back(make_okx_position_row(fields));
            continue;
        }
        for (auto item : row) {
            od::field* member = nullptr;
            std::string_view key;
            if (auto error = frame_json::next_member(item, member, key)) return error;
            auto& value = member->value();
            if (key == "instId")
                inst_id = std::string(text_or_empty(value));
            else if (key == "posSide")
                pos_side = std::string(text_or_empty(value));
            else if (key == "mgnMode")
                mgn_mode = std::string(text_or_empty(value));
            else if (key == "pos")
                fields.pos = finite_or_zero(value);
            else if (key == "avgPx")
                fields.avg_px = finite_or_zero(value);
            else if (key == "upl")
                fields.upl = finite_or_zero(value);
            else if (key == "realizedPnl")
                fields.realized_pnl = finite_or_zero(value);
            else if (key == "lever")
                fields.lever = finite_or_zero(value);
            else if (key == "liqPx")
                fields.liq_px = finite_or_zero(value);
        }
        fields.inst_id = inst_id;
        fields.pos_side = pos_side;
        fields.mgn_mode = mgn_mode;
        out.push_back(make_okx_position_row(fields));
    }
    return simdjson::SUCCESS;
}

// Needs the engine lock, since it changes the account's list in place. With USDT and BTC in the
// list and a push that names only USDT, the USDT entry is replaced and BTC stays.
void merge_balances(EngineState& state, const std::string& account_id, const std::vector<BalanceEntry>& details) {
    // Done before the loop and whatever its length, so a push without details also counts as
    // stream data.
    mark_balances_from_ws(state, account_id);
    auto& list = live_balances(state, account_id);
    for (const BalanceEntry& detail : details) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const BalanceEntry& b) { return b.currency == detail.currency; });
        // The entry is replaced whole, not member by member: a number missing from the push
        // overwrites the old one with the entry's default.
        if (it != list.end())
            *it = detail;
        else
            list.push_back(detail);
    }
}

}  // namespace

std::string okx_private_ws_url() {
    return net::endpoints::base(kOkxWsPrivateEndpoint) + std::string(kOkxPrivateWsPath);
}

// Takes the time as an argument, so a given secret and second give a repeatable result. For second
// 1700000000 the signed text is "1700000000GET/users/self/verify".
std::expected<OkxLoginSignature, std::string> okx_ws_login_sign_at(std::string_view secret,
                                                                   std::uint64_t epoch_seconds) {
    std::string timestamp = std::to_string(epoch_seconds);
    auto sign = okx_sign(secret, fmt::format("{}GET/users/self/verify", timestamp));
    if (!sign) return std::unexpected(sign.error());
    // The very text that was signed is handed on for the login frame; a timestamp formed a second
    // time could differ from the signed one and the signature would not match.
    return OkxLoginSignature{std::move(timestamp), std::move(*sign)};
}

std::expected<OkxLoginSignature, std::string> okx_ws_login_sign(std::string_view secret) {
    // Integer division drops the milliseconds: 1700000000999 gives 1700000000.
    return okx_ws_login_sign_at(secret, now_ms() / 1000);
}

std::string okx_login_frame(std::string_view api_key, std::string_view passphrase, const OkxLoginSignature& signature) {
    // A braced list of pairs that each start with a string becomes a JSON object, with its keys
    // kept sorted. The explicit Json::array below is what wraps that object in a one-element
    // array.
    Json arg = {
        {"apiKey", api_key}, {"passphrase", passphrase}, {"sign", signature.sign}, {"timestamp", signature.timestamp}};
    return dump(Json{{"args", Json::array({std::move(arg)})}, {"op", "login"}});
}

std::string okx_account_subscribe_frame() {
    return dump(Json{{"args", Json::array({Json{{"channel", "account"}}})}, {"op", "subscribe"}});
}

std::string okx_positions_subscribe_frame() {
    return dump(
        Json{{"args", Json::array({Json{{"channel", "positions"}, {"instType", "SWAP"}}})}, {"op", "subscribe"}});
}

std::expected<void, std::string> check_okx_login_answer(std::string_view answer) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
    // before any member is read.
    const Json parsed = Json::parse(answer, nullptr, false);
    if (parsed.is_discarded())
        return std::unexpected(fmt::format("OKX WS login failed: unexpected answer: {}", answer));
    const std::string code = okx_text(parsed, "code");
    if (code == "0") return {};
    return std::unexpected(fmt::format("OKX WS login failed: code={} msg={}", code, okx_text(parsed, "msg")));
}

std::string_view okx_account_level_name(std::string_view level) {
    if (level == "1") return "Simple";
    if (level == "2") return "Single-currency margin";
    if (level == "3") return "Multi-currency margin";
    if (level == "4") return "Portfolio margin";
    return "Unknown";
}

std::optional<std::string> okx_account_config_line(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array() || data->empty()) return std::nullopt;
    const Json& first = data->front();
    // Gives "?" also when the first element is not an object, so a malformed answer still yields a
    // line, such as "acctLv=? (Unknown) posMode=?".
    auto text_or_mark = [&](std::string_view field) {
        if (first.is_object()) {
            auto it = first.find(field);
            if (it != first.end() && it->is_string()) return it->get<std::string>();
        }
        return std::string("?");
    };
    const std::string level = text_or_mark("acctLv");
    return fmt::format("OKX account config: acctLv={} ({}) posMode={}", level, okx_account_level_name(level),
                       text_or_mark("posMode"));
}

boost::asio::awaitable<void> log_okx_account_config(net::HttpClient client, std::string api_key, std::string secret,
                                                    std::string passphrase) {
    auto answer = co_await okx_signed_get(std::move(client), std::move(api_key), std::move(secret),
                                          std::move(passphrase), std::string(kOkxAccountConfigPath), std::string());
    // The failure stops here as a warning and is not passed on, so a pass can go on to connect
    // without the configuration.
    if (!answer) {
        log::warn(kOkxLogTarget, "OKX account config fetch failed: {}", answer.error());
        co_return;
    }
    // An answer with no usable data logs nothing at all.
    if (auto line = okx_account_config_line(*answer)) log::info(kOkxLogTarget, "{}", *line);
}

boost::asio::awaitable<OkxCtValResults> fetch_okx_ct_vals(net::HttpClient client, std::vector<std::string> inst_ids) {
    OkxCtValResults results;
    for (std::string& inst : inst_ids) {
        // The name is moved into the results only after this wait has ended, because the request
        // still needs it. A failed value is stored like a good one and does not stop the loop.
        auto value = co_await okx_ct_val(client, inst);
        results.emplace_back(std::move(inst), std::move(value));
    }
    co_return results;
}

// The parser, its padded buffer and the two vectors are reused from frame to frame. While `held`
// is true, `rows` must not be cleared or refilled, as it is the only copy of the waiting push.
struct OkxPrivateHandler::Impl {
    od::parser parser;
    frame_json::PaddedBuffer buffer;
    std::vector<BalanceEntry> details;
    std::vector<OkxPositionRow> rows;
    bool held = false;  // `rows` is a positions push waiting for contract values

    // Ignored or broken frames return an empty list just like applied ones; a non-empty list means
    // `held` is now true and the caller owes a completion.
    std::vector<std::string> handle(std::string_view frame, const std::string& account_id, Shared<EngineState>& state) {
        // Has to come first: parsing a new positions push clears `rows` and would lose the held
        // one. It also keeps the older push ahead of the newer.
        if (held) complete(account_id, state, {});
        if (frame == "pong") return {};
        od::document doc;
        // The frame goes through the padded buffer because simdjson reads a few bytes past the end
        // of its input.
        if (parser.iterate(buffer.view(frame)).get(doc)) return {};
        od::object root;
        if (doc.get_object().get(root)) return {};
        std::string_view channel;
        {
            od::object arg;
            if (frame_json::field(root, "arg").get_object().get(arg)) return {};
            if (frame_json::field(arg, "channel").get_string().get(channel)) return {};
        }
        const bool account = channel == "account";
        if (!account && channel != "positions") return {};
        od::array data;
        // Messages on these channels that carry no data array, such as a subscription
        // confirmation, end here without touching the state.
        if (frame_json::field(root, "data").get_array().get(data)) return {};

        if (account) {
            details.clear();
            // Returns before the lock is taken, so a frame that breaks halfway changes no balance.
            if (read_details(data, details)) return {};
            auto guard = state.lock();
            merge_balances(*guard, account_id, details);
            return {};
        }

        rows.clear();
        if (read_position_rows(data, rows)) return {};
        std::vector<std::string> missing;
        for (const OkxPositionRow& row : rows) {
            // Closed rows are skipped because complete() does not multiply their size, so they
            // must not delay a push. One open row without a cached value holds the whole push,
            // including rows that could be applied now.
            if (row.closed || okx_ct_val_cache::lookup(row.entry.symbol)) continue;
            if (std::find(missing.begin(), missing.end(), row.entry.symbol) == missing.end())
                missing.push_back(row.entry.symbol);
        }
        if (!missing.empty()) {
            held = true;
            return missing;
        }
        // Also reached with no rows, in which case the account's positions are still marked as
        // coming from the stream.
        complete(account_id, state, {});
        return {};
    }

    // Applies `rows`: sizes through the given values or the cache; rows without a value are left
    // out and their instruments logged after the lock is released.
    void complete(const std::string& account_id, Shared<EngineState>& state, const OkxCtValResults& results) {
        // Cleared at the start, so the push is used once: each size is multiplied in place, and a
        // second run over the same rows would scale it twice.
        held = false;
        std::vector<std::pair<std::string, std::string>> failures;  // (instrument, error)
        std::vector<OkxPositionRow> ready;
        ready.reserve(rows.size());
        for (OkxPositionRow& row : rows) {
            if (!row.closed) {
                // Starts as an error, which remains when neither the results nor the cache knows
                // the instrument, as can happen when a push is completed without waiting for its
                // fetch.
                std::expected<double, std::string> ct_val = std::unexpected(std::string("contract value not fetched"));
                auto given = std::find_if(results.begin(), results.end(),
                                          [&](const auto& r) { return r.first == row.entry.symbol; });
                // A listed result wins over the cache even when it is an error; the cache is asked
                // only for instruments that are not listed.
                if (given != results.end()) {
                    ct_val = given->second;
                } else if (auto cached = okx_ct_val_cache::lookup(row.entry.symbol)) {
                    ct_val = *cached;
                }
                if (!ct_val) {
                    // A long and a short row of one instrument would fail alike, so only the first
                    // is recorded and one warning is logged.
                    const bool known = std::any_of(failures.begin(), failures.end(),
                                                   [&](const auto& f) { return f.first == row.entry.symbol; });
                    if (!known) failures.emplace_back(row.entry.symbol, ct_val.error());
                    continue;
                }
                // Contracts become base units: 5 contracts at a contract value of 0.01 give a size
                // of 0.05.
                row.entry.size *= *ct_val;
            }
            ready.push_back(std::move(row));
        }
        rows.clear();
        // Taken once, so every row of the push is merged with the same time.
        const std::uint64_t now = now_ms();
        {
            auto guard = state.lock();
            mark_positions_from_ws(*guard, account_id);
            auto& list = live_positions(*guard, account_id);
            for (OkxPositionRow& row : ready) merge_okx_position(list, std::move(row), now);
        }
        for (const auto& [inst, error] : failures)
            log::warn(kOkxLogTarget, "OKX ctVal fetch failed for {}: {} (position not updated)", inst, error);
    }
};

// Constructor and destructor are defined here, where Impl is complete, because unique_ptr must see
// the full type to delete it.
OkxPrivateHandler::OkxPrivateHandler() : impl_(std::make_unique<Impl>()) {}
OkxPrivateHandler::~OkxPrivateHandler() = default;

std::vector<std::string> OkxPrivateHandler::handle_text(std::string_view frame, const std::string& account_id,
                                                        Shared<EngineState>& state) {
    return impl_->handle(frame, account_id, state);
}

bool OkxPrivateHandler::pending() const {
    return impl_->held;
}

void OkxPrivateHandler::complete_pending(const std::string& account_id, Shared<EngineState>& state,
                                         const OkxCtValResults& results) {
    // Without a held push this does nothing, so a late or repeated call cannot apply rows again.
    if (impl_->held) impl_->complete(account_id, state, results);
}

namespace {

namespace asio = boost::asio;

// What one pass shares between its open step, its frame handler and the contract-value fetches it
// starts. Touched only on the stream's strand (the stop source aside).
struct PrivatePass {
    std::string account_id;
    std::shared_ptr<Shared<EngineState>> engine;
    // Checked through account_current after a fetch, to notice that the account was replaced or
    // removed meanwhile.
    std::uint64_t generation = 0;
    net::HttpClient client;
    OkxPrivateHandler handler;
    // Frames that came while a held positions push waits for its contract values, in order.
    std::deque<std::string> waiting;
    std::uint64_t awaited_fetch = 0;  // the fetch whose answer the held push waits for; 0: none
    // Raised before each use, so fetch numbers begin at 1 and 0 stays free to mean that no fetch
    // is awaited.
    std::uint64_t fetches = 0;
    std::optional<asio::any_io_executor> strand;
    // Weak, so the pass does not keep the link alive; it has to be locked before use and may be
    // gone by then.
    std::weak_ptr<stream::Link> link;
    // Requested when the pass is over (or the engine stops): a fetch's answer is no longer awaited.
    std::stop_source over;
};

// Declared early because the calls form a ring: apply_frame starts a fetch, the fetch resumes in
// drain, and drain calls apply_frame again.
void start_fetch(const std::shared_ptr<PrivatePass>& pass, std::vector<std::string> missing);

void apply_frame(const std::shared_ptr<PrivatePass>& pass, std::string_view text) {
    auto missing = pass->handler.handle_text(text, pass->account_id, *pass->engine);
    if (!missing.empty()) start_fetch(pass, std::move(missing));
}

// Handles the frames that waited, until one of them holds a push again.
void drain(const std::shared_ptr<PrivatePass>& pass) {
    // All three conditions are tested again after each frame, since applying one may start a new
    // fetch; the frames behind it then stay queued.
    while (pass->awaited_fetch == 0 && !pass->waiting.empty() && !pass->over.stop_requested()) {
        std::string text = std::move(pass->waiting.front());
        pass->waiting.pop_front();
        apply_frame(pass, text);
    }
}

void handle_frame(const std::shared_ptr<PrivatePass>& pass, std::string_view text) {
    if (pass->over.stop_requested()) return;
    if (pass->awaited_fetch == 0) {
        apply_frame(pass, text);
        return;
    }
    // Copied into a string, as the view belongs to the frame being delivered while the queue
    // outlasts this call. The 257th waiting frame is the first to exceed the limit.
    pass->waiting.emplace_back(text);
    if (pass->waiting.size() <= kOkxMaxWaitingFrames) return;
    // Too far behind: the held push is completed from the cache by the next frame handled (its
    // fetch still fills the cache for later pushes).
    pass->awaited_fetch = 0;
    // The first queued frame makes the handler finish the held push. If that frame lacks a
    // contract value itself, a new fetch starts and the remaining frames wait for that one.
    drain(pass);
}

// Takes its arguments by value: it runs detached, so its own shared pointer is what keeps the pass
// alive across the wait.
asio::awaitable<void> fetch_and_resume(std::shared_ptr<PrivatePass> pass, std::uint64_t fetch,
                                       std::vector<std::string> missing) {
    auto job = fetch_okx_ct_vals(pass->client, std::move(missing));
    auto raced = co_await stream::race(std::move(job), pass->over.get_token());
    // Index 0 means the fetch finished before the stop. The number check discards an overtaken
    // answer: if fetch 1 was given up and fetch 2 is awaited, the answer to 1 ends here and leaves
    // the held push to 2.
    if (raced.index() != 0 || pass->awaited_fetch != fetch || pass->over.stop_requested()) co_return;
    // Reset before drain below, which handles nothing while a fetch is awaited.
    pass->awaited_fetch = 0;
    bool current = false;
    {
        // The guard sits in its own block so that the lock is released before complete_pending,
        // which takes it again.
        auto guard = pass->engine->lock();
        current = account_current(*guard, pass->account_id, pass->generation);
    }
    if (!current) {
        // The account was replaced or removed while the values were fetched: nothing more of this
        // connection is written, and the pass ends (the account thread then stops).
        pass->waiting.clear();
        // From here on handle_frame and drain ignore frames, even those that arrive before the
        // link has dropped.
        pass->over.request_stop();
        if (auto link = pass->link.lock()) link->drop();
        co_return;
    }
    // The held push goes in before the queue is drained, otherwise newer frames would be
    // overwritten by older positions.
    pass->handler.complete_pending(pass->account_id, *pass->engine, std::get<0>(raced));
    drain(pass);
}

void start_fetch(const std::shared_ptr<PrivatePass>& pass, std::vector<std::string> missing) {
    if (!pass->strand) {
        // Not reached: frames come only after the open step, which learns the strand.
        pass->handler.complete_pending(pass->account_id, *pass->engine, {});
        return;
    }
    const std::uint64_t fetch = ++pass->fetches;
    // Set before the coroutine is spawned, so the fetch finds its own number and frames arriving
    // from now on are queued.
    pass->awaited_fetch = fetch;
    asio::co_spawn(*pass->strand, fetch_and_resume(pass, fetch, std::move(missing)), asio::detached);
}

// Always succeeds with a default Prepared: the configuration is read for the log only, and a
// failed read must not keep the stream from opening.
asio::awaitable<std::expected<stream::Prepared, std::string>> read_account_config(net::HttpClient client,
                                                                                  std::string api_key,
                                                                                  std::string secret,
                                                                                  std::string passphrase) {
    co_await log_okx_account_config(std::move(client), std::move(api_key), std::move(secret), std::move(passphrase));
    stream::Prepared prepared;
    co_return prepared;
}

// Logs in (the first text frame is the answer, within kLoginTimeout), then subscribes the account
// and positions channels.
asio::awaitable<std::expected<void, std::string>> open_private(stream::OpenContext& open,
                                                               std::shared_ptr<PrivatePass> pass, std::string api_key,
                                                               std::string secret, std::string passphrase) {
    // The strand and the link are stored before anything is sent, as a later frame may need the
    // strand for a fetch and the fetch may need the link to drop it.
    pass->strand = co_await asio::this_coro::executor;
    pass->link = open.link().weak_from_this();
    // Signed at each opening, right before sending, so the timestamp is current and not left over
    // from when the pass was created.
    auto signature = okx_ws_login_sign(secret);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    std::string login = okx_login_frame(api_key, passphrase, *signature);
    stream::AnswerCheck check = [](std::string_view answer) {
        log::info(kOkxLogTarget, "OKX private WS login response: {}", answer);
        auto checked = check_okx_login_answer(answer);
        if (checked) return stream::LoginAnswer{stream::AnswerVerdict::Accept, {}};
        // The refusal carries the text built by check_okx_login_answer, with the venue's code and
        // message.
        return stream::LoginAnswer{stream::AnswerVerdict::Refuse, std::move(checked.error())};
    };
    const stream::Millis timeout = stream::kLoginTimeout.get();
    stream::LoginTexts texts;
    texts.timeout = fmt::format("OKX WS login failed: no answer within {}", okx_duration_text(timeout));
    texts.closed = "OKX WS login failed: connection closed";
    texts.read_error_prefix = "OKX WS login failed: ";
    // Neither a refused nor an unanswered login may look like a healthy connection.
    auto answer = co_await stream::login(open, std::move(login), std::move(check), std::move(texts), timeout);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Sent only after the login was accepted, account first and then positions; a failed send ends
    // the opening with its error.
    auto account = co_await open.send_text(okx_account_subscribe_frame());
    if (!account) co_return std::unexpected(std::move(account.error()));
    auto positions = co_await open.send_text(okx_positions_subscribe_frame());
    if (!positions) co_return std::unexpected(std::move(positions.error()));
    log::info(kOkxLogTarget, "OKX private WS: subscribed to account + positions (account {})", pass->account_id);
    co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_okx_private_stream(
    std::string account_id, std::string api_key, std::string secret, std::string passphrase,
    std::shared_ptr<Shared<EngineState>> engine, std::uint64_t generation, std::stop_token stop,
    OkxStreamOptions options) {
    net::HttpClientOptions http;
    // Copied here because the same certificate text is moved into the WebSocket options further
    // down; moving it already here would leave those empty.
    http.extra_ca_pem = options.extra_ca_pem;
    auto pass = std::make_shared<PrivatePass>();
    pass->account_id = account_id;
    pass->engine = std::move(engine);
    pass->generation = generation;
    pass->client = net::HttpClient(http);
    // If the stop was requested before this line, the callback runs at once. The outer stop thus
    // reaches a running fetch through the pass's own stop source.
    std::stop_callback stop_fetches(stop, [pass] { pass->over.request_stop(); });

    const std::string url = okx_private_ws_url();
    stream::PrivateStreamPlan plan;
    // A plain lambda that passes copies to the coroutine, whose parameters then own them; the
    // coroutine does not depend on the lambda's captures while it is suspended.
    plan.prepare = [client = pass->client, api_key, secret, passphrase](std::stop_token) {
        return read_account_config(client, api_key, secret, passphrase);
    };
    plan.link.name = "private";
    plan.link.url = [url](const std::vector<std::string>&) { return url; };
    plan.link.options = okx_ws_connect_options(std::move(options.extra_ca_pem));
    plan.link.open = [pass, api_key, secret, passphrase](stream::OpenContext& open) {
        return open_private(open, pass, api_key, secret, passphrase);
    };
    // The captured pointer gives the frame handler the same pass that the open step filled in.
    plan.handler = [pass](const stream::Frame& frame, stream::FrameContext&) {
        // The venue sends text only; its "pong" is ignored by the handler.
        if (frame.type == net::WsFrameType::Text) handle_frame(pass, frame.data);
    };
    plan.ping.interval = kOkxPingInterval.get();
    plan.ping.frame = [] { return stream::Outgoing::text(okx_ping_frame()); };
    plan.connect_error = [url](const stream::ConnectError& error) { return okx_ws_connect_error(url, error); };
    plan.read_error = [](std::string_view error) { return fmt::format("OKX private WS read error: {}", error); };
    plan.silence_error = [](stream::Millis limit) {
        return fmt::format("OKX private WS: no frame for {}", okx_duration_text(limit));
    };
    plan.log.closed = [] { log::warn(kOkxLogTarget, "OKX private WS closed"); };
    auto result = co_await stream::run_private_stream(std::move(plan), stop);
    // The stream can end without an outside stop, for example on a read error. This request
    // releases a fetch still in flight, so its answer is no longer applied.
    pass->over.request_stop();
    co_return result;
}

}  // namespace tolvek
