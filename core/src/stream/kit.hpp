// The stream kit: the connection loop every venue stream runs on. A venue describes its stream
// (connection table, frame builders, limits, timings, frame handler, log lines) in a plan; the kit
// owns connecting, the subscription registry and its commands, paced and batched control frames,
// ping ticks, reading, silence limits, log-in deadlines, backoff, stopping and reconnecting with
// every current key. Three shapes: a shared market stream (run_shared_stream), a private stream
// (run_private_stream for one pass, run_private_stream_forever for streams that reconnect inside
// themselves) and an HTTP long-poll channel (run_long_poll).
//
// Concurrency: each stream runs on one strand. Every connection has one read coroutine that calls
// the venue's handler in place with a frame the parser can read without a copy; one control
// coroutine takes commands and timer firings; writes go out through the connection's write queue.
// Nothing here holds a lock across a wait; the kit never takes the engine lock.
#pragma once

#include "exchange/subscriptions.hpp"
#include "net/async.hpp"
#include "net/channel.hpp"
#include "net/ws_client.hpp"
#include "stream/link.hpp"
#include "stream/timing.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvek::stream {

// ---- Timer ----

// One timer of a stream: fires once after a delay, or periodically (the first firing after
// `first`, then every `period`). Each firing is counted and notifies `wake`; the owner takes
// firings with take(). Call it from the executor it was made on (the stream's strand).
class Timer {
public:
    Timer(net::asio::any_io_executor executor, std::shared_ptr<net::AsyncNotify> wake);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void once(Millis delay);
    void at(Clock::time_point when);
    void periodic(Millis period) { periodic(period, period); }
    void periodic(Millis first, Millis period);
    // Disarms and forgets firings not taken yet.
    void cancel();
    // Takes one firing, if one happened since the last take.
    bool take() noexcept;
    bool armed() const noexcept;

    struct State;

private:
    void arm(Clock::time_point first, Millis period);
    net::asio::any_io_executor executor_;
    std::shared_ptr<net::AsyncNotify> wake_;
    std::shared_ptr<State> state_;
};

// ---- Waiting on something with a stop and a deadline ----

struct Stopped {};
struct TimedOut {};
template <class T>
using Raced = std::variant<T, Stopped, TimedOut>;

namespace detail {
template <class T>
struct RaceSlot {
    explicit RaceSlot(const net::asio::any_io_executor& ex) : notify(ex) {}
    // Written by the job's strand before `done` is set; read by the caller only after it saw `done`.
    std::optional<T> value;
    std::exception_ptr error;
    std::atomic<bool> done{false};
    net::AsyncNotify notify;
    net::asio::cancellation_signal cancel;  // emitted on the job's strand only
};
template <class T>
net::awaitable<void> fill_slot(std::shared_ptr<RaceSlot<T>> slot, net::awaitable<T> job) {
    try {
        slot->value.emplace(co_await std::move(job));
    } catch (...) {
        slot->error = std::current_exception();
    }
    slot->done.store(true, std::memory_order_release);
    slot->notify.notify();
}
void arm_race_timer(const net::asio::any_io_executor& ex, Clock::time_point deadline, std::function<void()> on_fire,
                    std::shared_ptr<void>& keep);
// The caller's executor when it is a strand, else a new strand on it: a raced job runs there, so
// that its cancellation can be emitted where it runs.
net::asio::any_io_executor strand_of(const net::asio::any_io_executor& ex);
// Emits a terminal cancellation to the job on its strand.
void cancel_on(const net::asio::any_io_executor& strand, std::shared_ptr<net::asio::cancellation_signal> signal);
}  // namespace detail

// Runs the job beside the caller and waits for its result, the stop or the deadline, whichever
// comes first. A job that lost the race is cancelled: the operation it waits in ends at once
// (an HTTP transfer is removed, a connect or a WebSocket read given up), and it runs to its end
// with its result dropped. Give it only what it owns (values, shared pointers), never references
// into the caller's frame.
template <class T>
net::awaitable<Raced<T>> race(net::awaitable<T> job, std::stop_token stop,
                              std::optional<Clock::time_point> deadline = std::nullopt) {
    auto ex = co_await net::asio::this_coro::executor;
    auto job_ex = detail::strand_of(ex);
    auto slot = std::make_shared<detail::RaceSlot<T>>(ex);
    // The signal's lifetime is the slot's: the job holds the slot until it ends.
    std::shared_ptr<net::asio::cancellation_signal> signal(slot, &slot->cancel);
    net::asio::co_spawn(job_ex, detail::fill_slot<T>(slot, std::move(job)),
                        net::asio::bind_cancellation_slot(signal->slot(), net::asio::detached));
    std::stop_callback on_stop(stop, [slot] { slot->notify.notify(); });
    std::shared_ptr<void> timer;
    if (deadline)
        detail::arm_race_timer(
            ex, *deadline, [slot] { slot->notify.notify(); }, timer);
    for (;;) {
        if (slot->done.load(std::memory_order_acquire)) {
            // Moved out, so that the job's strand, which may drop the slot last, frees nothing of it.
            if (slot->error) std::rethrow_exception(std::exchange(slot->error, nullptr));
            Raced<T> out(std::in_place_index<0>, std::move(*slot->value));
            slot->value.reset();
            co_return out;
        }
        if (stop.stop_requested()) {
            detail::cancel_on(job_ex, signal);
            co_return Raced<T>(Stopped{});
        }
        if (deadline && Clock::now() >= *deadline) {
            detail::cancel_on(job_ex, signal);
            co_return Raced<T>(TimedOut{});
        }
        co_await slot->notify.wait();
    }
}

// Waits for the duration; false when the stop came first.
net::awaitable<bool> wait_for(Millis duration, std::stop_token stop);

// ---- Pacing of control frames ----

// At most `limit` frames in any window of kPacingWindow (read once, at construction).
class Pacer {
public:
    explicit Pacer(std::size_t limit, Millis window = kPacingWindow.get()) : limit_(limit), window_(window) {}
    bool allows(Clock::time_point now);
    void record(Clock::time_point now);
    // When the next frame may go out (now when allowed).
    Clock::time_point next_free(Clock::time_point now);

private:
    void expire(Clock::time_point now);
    std::size_t limit_;
    Millis window_;
    std::deque<Clock::time_point> sent_;
};

// ---- What venue code is handed while the kit runs ----

// Given to a frame handler with each frame. Replies go out after the handler returns.
class FrameContext {
public:
    const SubscriptionRegistry& registry() const noexcept { return *registry_; }
    // Answers the frame (a server ping's "pong", a Socket.IO "3").
    void reply(Outgoing frame) { replies_.push_back(std::move(frame)); }
    void reply_text(std::string text) { reply(Outgoing::text(std::move(text))); }
    // Counts as life for a silence rule that only the handler can judge (bitbank's "2").
    void mark_alive() noexcept { alive_ = true; }
    // Ends the connection as a failure (logged by the caller as it wishes); the stream reconnects.
    void fail(std::string reason) { failure_ = std::move(reason); }
    // Ends a private pass with success (a planned end).
    void finish() noexcept { finish_ = true; }

    // Kit side.
    explicit FrameContext(const SubscriptionRegistry* registry) : registry_(registry) {}
    std::vector<Outgoing> replies_;
    std::optional<std::string> failure_;
    bool alive_ = false;
    bool finish_ = false;

private:
    const SubscriptionRegistry* registry_;
};

using FrameHandler = std::function<void(const Frame&, FrameContext&)>;

struct OpenRead {
    enum class Kind { Frame, Closed, Error, TimedOut, Stopped };
    Kind kind = Kind::Closed;
    Frame frame;        // Frame only
    std::string error;  // Error only
};

// Given to a connection's opening step (log-in, handshake) before reading starts.
class OpenContext {
public:
    // `ids`: the connection cycle's frame counter (null: the step draws from a counter of its own).
    OpenContext(Link& link, std::size_t index, std::stop_token stop, std::uint64_t* ids = nullptr)
        : link_(link), index_(index), stop_(stop), ids_(ids != nullptr ? ids : &own_ids_) {}
    OpenContext(const OpenContext&) = delete;
    OpenContext& operator=(const OpenContext&) = delete;
    // The next text or binary frame (pings and pongs are skipped) within the deadline.
    net::awaitable<OpenRead> next(Clock::time_point deadline);
    net::awaitable<std::expected<void, std::string>> send_text(std::string text);
    net::awaitable<std::expected<void, std::string>> send(Outgoing frame);
    Link& link() noexcept { return link_; }
    std::size_t index() const noexcept { return index_; }
    std::stop_token stop() const noexcept { return stop_; }
    // The next id of the cycle's frame counter, which subscribe frames and numbered pings go on
    // with after the step (a venue that numbers every frame it sends: 1, 2 here, then 3 ...).
    std::uint64_t next_id() noexcept { return (*ids_)++; }
    // The silence limit of this connection, learned while opening it (a limit the server
    // announces); it replaces the stream's rule for this connection from the first read on.
    void set_silence_limit(Millis limit) noexcept { silence_limit_ = limit; }
    std::optional<Millis> silence_limit() const noexcept { return silence_limit_; }

private:
    Link& link_;
    std::size_t index_;
    std::stop_token stop_;
    std::uint64_t own_ids_ = 1;
    std::uint64_t* ids_;
    std::optional<Millis> silence_limit_;
};

using OpenStep = std::function<net::awaitable<std::expected<void, std::string>>(OpenContext&)>;

// What the log-in helper reports about one answer frame.
enum class AnswerVerdict { Accept, Refuse, Ignore };
struct LoginAnswer {
    AnswerVerdict verdict = AnswerVerdict::Ignore;
    std::string error;  // Refuse: the error the pass ends with
};
using AnswerCheck = std::function<LoginAnswer(std::string_view text)>;

struct LoginTexts {
    std::string timeout;            // "Bybit private WS auth timeout (10s)"
    std::string closed;             // the connection ended before an answer
    std::string read_error_prefix;  // prepended to a read error's text ("Bybit private WS auth failed: ")
};

// Sends `frame` and reads answers until `check` accepts or refuses one, within kLoginTimeout (or
// `timeout`). Frames the check ignores are skipped.
net::awaitable<std::expected<std::string, std::string>> login(OpenContext& open, std::string frame, AnswerCheck check,
                                                              LoginTexts texts);
net::awaitable<std::expected<std::string, std::string>> login(OpenContext& open, std::string frame, AnswerCheck check,
                                                              LoginTexts texts, Millis timeout);

// Side jobs of new keys (REST book seeds): each runs beside the stream, bounded by
// kSideJobTimeout and the stream's stop; nobody waits for them.
class SideJobs {
public:
    SideJobs(net::asio::any_io_executor executor, std::stop_token stop) : executor_(std::move(executor)), stop_(stop) {}
    void spawn(net::awaitable<void> job);
    const net::asio::any_io_executor& executor() const noexcept { return executor_; }
    // The stream's stop (a job ends anyway on it; a request may take it too).
    std::stop_token stop() const noexcept { return stop_; }

private:
    net::asio::any_io_executor executor_;
    std::stop_token stop_;
};

// A pre-connect step's result: per connection, its address instead of the table's (empty: keep
// the table's), and a ping interval that replaces the plan's (KuCoin's token answer).
struct Prepared {
    std::vector<std::string> urls;
    std::optional<Millis> ping_interval;
};
using PrepareStep = std::function<net::awaitable<std::expected<Prepared, std::string>>(std::stop_token)>;

// ---- Connection table, limits, timings ----

using KeyBatchBuilder = std::function<std::string(std::span<const std::string> keys, std::uint64_t id)>;

// One batch of keys to subscribe or unsubscribe, as a frames builder sees it.
struct KeyBatch {
    std::span<const std::string> keys;               // at most max_keys_per_frame, in the order they became pending
    std::uint64_t first_id = 1;                      // the k-th frame returned carries id first_id + k
    const SubscriptionRegistry* registry = nullptr;  // as it stands now, the batch's change applied
    std::size_t link = 0;                            // index of the connection in the table
};
// Any number of frames for a batch: several (a venue that takes one channel per frame), or none
// (nothing to send for these keys). Each frame counts against the connection's pace and takes one id.
using KeyFramesBuilder = std::function<std::vector<Outgoing>(const KeyBatch& batch)>;

// One row of a stream's connection table.
struct LinkPlan {
    std::string name;  // handed back to the log hooks ("public", "market")
    // The address for the stream's current keys (registry order); called at every connect.
    std::function<std::string(const std::vector<std::string>& keys)> url;
    net::WsConnectOptions options;
    // Which keys the connection carries (null: every key).
    std::function<bool(std::string_view key)> carries;
    // Subscribe / unsubscribe frames for a batch of at most `max_keys_per_frame` keys; `id` counts
    // the stream's control frames from 1 in each connection cycle (null: the venue sends none).
    KeyBatchBuilder subscribe;
    KeyBatchBuilder unsubscribe;
    // The same with any number of frames per batch; when set, they are used instead of the
    // single-frame builders above.
    KeyFramesBuilder subscribe_frames;
    KeyFramesBuilder unsubscribe_frames;
    // Log-in or handshake before reading starts (null: none).
    OpenStep open;
};

// How long a connection may stay without a frame. Built by the kit from the ping intervals unless
// `limit` is set (a venue's own stricter rule).
struct SilenceRule {
    std::optional<Millis> limit;        // none: three ping intervals, or no limit without pings
    std::optional<Millis> check_every;  // how often to look (default: at the limit)
    bool handler_marks_alive = false;   // only FrameContext::mark_alive counts, not any frame
    // Called when the limit passed (the venue's own log line); the connection then reconnects.
    std::function<void(std::size_t link)> on_silent;
};

struct PingPlan {
    Millis interval{0};               // client pings; 0: none
    std::function<Outgoing()> frame;  // the ping to send
    // A ping that carries the next id of the cycle's frame counter (instead of `frame`).
    std::function<Outgoing(std::uint64_t id)> numbered_frame;
    Millis server_interval{0};  // the venue pings the client this often (0: it does not)
};

// The log lines of a shared stream, each in the venue's words. Null: no line.
struct SharedStreamLog {
    std::function<void(std::size_t link, const ConnectError&)> connect_error;
    std::function<void(std::string_view error)> prepare_error;
    std::function<void(std::size_t link, std::string_view error)> open_error;
    std::function<void(std::size_t key_count)> connected;
    // Per key of a connection's first link, when its frames went out (a frames builder that gave
    // none: when its batch was built); keys subscribed at connect are not announced here.
    std::function<void(const std::string& key)> subscribed;
    std::function<void(const std::string& key)> unsubscribed;
    // Per key subscribed at connect on the first link, in registry order, at the same moment
    // (with keys in the address: right after the connect).
    std::function<void(const std::string& key)> subscribed_at_connect;
    std::function<void(std::size_t link, std::string_view error)> read_error;
    std::function<void(std::string_view reason)> failed;  // a handler's fail()
    // Before the wait after a connection that was up ended ("reconnecting in {}s...").
    std::function<void(std::int64_t nominal_seconds)> reconnecting;
};

struct SharedStreamPlan {
    std::vector<LinkPlan> links;
    FrameHandler handler;
    PingPlan ping;
    SilenceRule silence;
    std::size_t max_keys_per_frame = 1;
    std::size_t frames_per_second = 10;
    bool count_server_pings = false;  // server pings (and the pongs answering them) use the budget
    // The addresses list every key: a connect subscribes nothing by frame.
    bool keys_in_url = false;
    // Every change of the key set rebuilds the connection (a planned reconnect, no failure).
    bool rebuild_on_change = false;
    // A closed command channel ends the task only while connected.
    bool end_only_when_connected = false;
    // Backoff start (null: kReconnectDelay).
    const Timing* reconnect_delay = nullptr;
    PrepareStep prepare;
    // Work before the subscribe frames of keys that join while connected (CoinW's instrument
    // request, Hyperliquid spot's index map).
    std::function<net::awaitable<void>(std::vector<std::string> keys, std::stop_token)> prepare_keys;
    // Side jobs for keys: at every connect for every key, then for each key that joins.
    std::function<void(const std::vector<std::string>& keys, const SubscriptionRegistry& registry, SideJobs& jobs)>
        on_new_keys;
    // Keys that left the registry (their last subscriber went), each once, after the commands that
    // removed them were applied; connected or not. A key removed and added again by the same
    // commands has not left. On the stream's strand, like the handler.
    std::function<void(const std::vector<std::string>& keys)> on_keys_removed;
    SharedStreamLog log;
};

// The command side of a shared stream task. The receiver is shared so that the engine thread can
// start the task again on the same channel; `initial` commands are applied before the first
// connect (the live tab sides on such a restart).
class SharedStreamInput {
public:
    explicit SharedStreamInput(net::UnboundedReceiver<StreamCommand> receiver, std::stop_token stop = {});
    SharedStreamInput(std::shared_ptr<net::UnboundedReceiver<StreamCommand>> receiver,
                      std::vector<StreamCommand> initial, std::stop_token stop);

    std::shared_ptr<net::UnboundedReceiver<StreamCommand>> commands;
    std::vector<StreamCommand> initial;
    std::stop_token stop;
};

// Runs the stream until the command channel is closed (and drained) or the stop is requested.
net::awaitable<void> run_shared_stream(SharedStreamPlan plan, SharedStreamInput input);

// ---- Private streams ----

struct PrivateStreamLog {
    std::function<void(std::string_view error)> read_error;  // before the pass ends with the error
    std::function<void()> closed;                            // orderly end of a pass
};

// How the peer ended a connection in order: with a Close frame, or by ending the stream without one.
enum class PeerEnd { CloseFrame, EndOfStream };

struct PrivateStreamPlan {
    LinkPlan link;  // url(keys) is called with no keys; subscribe/unsubscribe are unused
    FrameHandler handler;
    PingPlan ping;
    SilenceRule silence;
    std::size_t frames_per_second = 10;
    bool count_server_pings = false;
    PrepareStep prepare;
    // A pass that lasts this long ends with success (GRVT's position stream).
    std::optional<Millis> max_duration;
    // A read error ends the pass like the peer's Close: success, `log.closed` (a venue that treats
    // a broken connection as the end of a pass).
    bool read_error_is_end = false;
    // Turns the transport's texts into the pass's error: a connect failure and a read error.
    std::function<std::string(const ConnectError&)> connect_error;
    std::function<std::string(std::string_view)> read_error;
    std::function<std::string(Millis limit)> silence_error;
    // Turns the peer's orderly end into the pass's error, for a stream that must say which end it
    // was (null: the peer's Close and EOF end the pass with success).
    std::function<std::string(PeerEnd)> peer_end_error;
    PrivateStreamLog log;
};

// One pass: prepare, connect, open (log-in with its deadline), then frames until the connection
// ends. Nothing for an orderly end (the peer's Close or EOF, a planned end, the stop); an error for
// every failure, the venue's texts where it gives them.
net::awaitable<std::expected<void, std::string>> run_private_stream(PrivateStreamPlan plan, std::stop_token stop);

// A stream that reconnects inside itself and returns only on the stop or when `keep_going` says no
// (its account was replaced or removed, its command channel closed). The hooks are called in this
// order around each pass: keep_going, ready (again after each of its waits), the pass,
// on_pass_end, keep_going, reconnecting, then the backoff wait.
struct ForeverHooks {
    std::function<bool()> keep_going;
    // Whether the pass may start now (a session that another task logs in for). While it says no,
    // the loop waits `ready_retry` (kReconnectDelay when null), with no backoff step and no line,
    // and asks keep_going and ready again.
    std::function<bool()> ready;
    const Timing* ready_retry = nullptr;
    std::function<void(const std::expected<void, std::string>&)> on_pass_end;
    std::function<void(std::int64_t nominal_seconds)> reconnecting;
    const Timing* reconnect_delay = nullptr;
};
// One pass of such a stream: connect, read until the connection ends; an error for a failure.
using ForeverPass = std::function<net::awaitable<std::expected<void, std::string>>(std::stop_token)>;
// The one reconnect loop of the streams that run passes of their own: the private streams below,
// the account threads' streams and the restart of a shared stream's task.
net::awaitable<void> run_forever(ForeverPass pass, ForeverHooks hooks, std::stop_token stop);
// run_forever over run_private_stream with a fresh plan for every pass.
net::awaitable<void> run_private_stream_forever(std::function<PrivateStreamPlan()> make_plan, ForeverHooks hooks,
                                                std::stop_token stop);

// ---- HTTP long poll ----

// One poll of a long-poll channel: true to poll again at once, false to end the channel; an error
// backs off. It gets the stop (to hand to a cancellable request).
using PollStep = std::function<net::awaitable<std::expected<bool, std::string>>(std::stop_token)>;
struct LongPollHooks {
    std::function<void(std::string_view error, std::int64_t nominal_seconds)> poll_error;
    const Timing* reconnect_delay = nullptr;
};
// Polls until the step ends the channel or the stop; a stop ends a wait at once, even in a request.
net::awaitable<void> run_long_poll(PollStep poll, LongPollHooks hooks, std::stop_token stop);

}  // namespace tolvek::stream
