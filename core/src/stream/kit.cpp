/*
 * Runs long-lived websocket streams that reconnect after a backoff, with the timers, send pacing,
 * login exchange and long-poll loop that go with them. A pass prepares and connects its links,
 * runs their opening steps and puts them in a Cycle, whose reader coroutines feed frames to the
 * venue's handler while service() sends control frames and acts on timers. Readers, timers,
 * commands, write failures and the stop all meet in one AsyncNotify: whoever changes something
 * notifies it, and the control loop wakes and looks at everything again. The Cycle's state has no
 * lock and relies on the stream running on one strand. A Cycle has to be torn down before it is
 * destroyed, because its readers use its members.
 */
#include "stream/kit.hpp"

#include "base/test_record.hpp"
#include "exchange/frame_json.hpp"
#include "stream/pace_record.hpp"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tolvek::stream {

namespace asio = boost::asio;

// Handlers parse frames where they lie (frame_json::in_place).
static_assert(kFramePadding >= simdjson::SIMDJSON_PADDING, "every frame carries the parser's padding");

// ---- Timer ----

struct Timer::State {
    // Raised by every arm and cancel. A tick coroutine carries the value it was started with and
    // ends as soon as the two differ.
    unsigned generation = 0;
    // Firings not yet taken. It is a count, so periodic firings that come before the owner looks
    // are kept, and each take() uses up one.
    unsigned fired = 0;
    // True from arming until a one-shot fires or cancel() runs; a periodic timer stays armed
    // between its firings.
    bool armed = false;
    std::shared_ptr<asio::steady_timer> timer;
};

namespace {

// The coroutine behind one arming of a Timer. It owns the state and the asio timer jointly with
// the Timer, so it may still be resumed after the Timer object is gone. A period of zero or less
// means a single firing.
asio::awaitable<void> timer_ticks(std::shared_ptr<Timer::State> state, std::shared_ptr<asio::steady_timer> timer,
                                  unsigned generation, Clock::time_point first, Millis period,
                                  std::shared_ptr<net::AsyncNotify> wake) {
    auto next = first;
    for (;;) {
        timer->expires_at(next);
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // The error alone is not enough: a wait that had already completed when cancel() ran
        // resumes without one. The generation catches that case, so that a firing of an old arming
        // is not counted for a new one.
        if (ec || state->generation != generation) co_return;
        ++state->fired;
        wake->notify();
        if (period.count() <= 0) {
            state->armed = false;
            co_return;
        }
        // The grid is kept after a small delay and given up after a large one. With a period of
        // 100 ms and a tick due at 0, a resume at 60 ms gives the next tick at 100 ms; a resume at
        // 350 ms gives 450 ms instead of a burst for 100, 200 and 300 ms.
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now + period;  // far behind: keep one period between firings
    }
}

}  // namespace

Timer::Timer(net::asio::any_io_executor executor, std::shared_ptr<net::AsyncNotify> wake)
    : executor_(std::move(executor)), wake_(std::move(wake)), state_(std::make_shared<State>()) {}

// Only cancels; the tick coroutine ends later by itself, on the state it shares.
Timer::~Timer() {
    cancel();
}

void Timer::once(Millis delay) {
    arm(Clock::now() + delay, Millis(0));
}

void Timer::at(Clock::time_point when) {
    arm(when, Millis(0));
}

void Timer::periodic(Millis first, Millis period) {
    arm(Clock::now() + first, period);
}

// Replaces whatever was armed before, including firings nobody took yet. The asio timer is a new
// one for each arming, so the aborted wait of the old coroutine and the new wait never share a
// timer.
void Timer::arm(Clock::time_point first, Millis period) {
    cancel();
    const unsigned generation = ++state_->generation;
    state_->armed = true;
    auto timer = std::make_shared<asio::steady_timer>(executor_);
    state_->timer = timer;
    asio::co_spawn(executor_, timer_ticks(state_, std::move(timer), generation, first, period, wake_), asio::detached);
}

// Clears untaken firings too, so take() gives false after a cancel even when the timer had fired.
// May be called on a timer that was never armed.
void Timer::cancel() {
    ++state_->generation;
    state_->fired = 0;
    state_->armed = false;
    if (state_->timer) {
        state_->timer->cancel();
        state_->timer.reset();
    }
}

// Uses up one firing and gives false when there is none. The owner calls it after a wake, since
// the shared notify does not tell which timer fired.
bool Timer::take() noexcept {
    if (state_->fired == 0) return false;
    --state_->fired;
    return true;
}

bool Timer::armed() const noexcept {
    return state_->armed;
}

// ---- Race and waits ----

void detail::arm_race_timer(const net::asio::any_io_executor& ex, Clock::time_point deadline,
                            std::function<void()> on_fire, std::shared_ptr<void>& keep) {
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    // The abort that comes with a cancel arrives as an error and must not count as the deadline,
    // so on_fire runs only on a real expiry.
    timer->async_wait([on_fire = std::move(on_fire)](const boost::system::error_code& ec) {
        if (!ec) on_fire();
    });
    // Dropping the last reference cancels the wait (its handler sees the abort and does nothing).
    keep = std::shared_ptr<void>(timer.get(), [timer](void*) mutable { timer->cancel(); });
}

// An executor that is already a strand of a known kind comes back unchanged, so work started from
// a strand stays on that strand. The strand made by the last line is of a kind the first check
// knows, so a second call adds no further layer.
net::asio::any_io_executor detail::strand_of(const net::asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (ex.target<asio::strand<IoExecutor>>() || ex.target<asio::strand<asio::any_io_executor>>()) return ex;
    // On the concrete io_context executor where there is one: connections made from a strand of
    // that kind run on it too (net::ws_connect), so their reads need no hop.
    if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

void detail::cancel_on(const net::asio::any_io_executor& strand, std::shared_ptr<asio::cancellation_signal> signal) {
    // A cancellation signal must not be emitted while the coroutine it reaches is running, hence
    // the hop to its strand. Dispatch emits at once when the caller is already there; the captured
    // pointer keeps the signal alive until then.
    asio::dispatch(strand, [signal = std::move(signal)] { signal->emit(asio::cancellation_type::terminal); });
}

// The callers here take false to mean that the stop came before the time was up, and end their
// loops on it.
net::awaitable<bool> wait_for(Millis duration, std::stop_token stop) {
    co_return co_await net::sleep_for(duration, stop);
}

// ---- Pacer ----

void Pacer::expire(Clock::time_point now) {
    while (!sent_.empty() && sent_.front() + window_ <= now) sent_.pop_front();
}

// A sliding window: a frame may go out while fewer than limit_ frames were sent within the last
// window_. A frame sent exactly window_ ago no longer counts.
bool Pacer::allows(Clock::time_point now) {
    expire(now);
    return sent_.size() < limit_;
}

namespace {

// One record for the process, made on first use. Every Pacer notes into it, so its times are not
// kept apart by stream.
TestRecord<Clock::time_point>& pace_record() {
    static TestRecord<Clock::time_point> r;
    return r;
}

TestRecord<SilenceCheck>& silence_record() {
    static TestRecord<SilenceCheck> r;
    return r;
}

}  // namespace

ScopedPaceRecord::ScopedPaceRecord() {
    pace_record().begin();
}

ScopedPaceRecord::~ScopedPaceRecord() {
    pace_record().end();
}

std::vector<Clock::time_point> ScopedPaceRecord::times() const {
    return pace_record().copy();
}

void detail::note_paced(Clock::time_point at) {
    pace_record().note(at);
}

ScopedSilenceRecord::ScopedSilenceRecord() {
    silence_record().begin();
}

ScopedSilenceRecord::~ScopedSilenceRecord() {
    silence_record().end();
}

std::vector<SilenceCheck> ScopedSilenceRecord::checks() const {
    return silence_record().copy();
}

void detail::note_silence_check(const SilenceCheck& check) {
    silence_record().note(check);
}

// Notes a frame as sent whether or not allows() would have let it go; asking first is the caller's
// task. The bound drops only the oldest entries: with a limit of 10 at most 21 stay, and the
// newest 10, the ones next_free() reckons from, are always among them.
void Pacer::record(Clock::time_point now) {
    detail::note_paced(now);
    expire(now);
    sent_.push_back(now);
    // Frames that had to go out beyond the budget (answers) still count, but the record stays bounded.
    while (sent_.size() > limit_ * 2 + 1) sent_.pop_front();
}

// The earliest time at which allows() gives true, if nothing more is sent. Since answers may
// exceed the budget, several entries may have to expire first: with a limit of 10 and 12 entries
// it is entry 2 that counts, because once entries 0 to 2 have left the window, 9 remain.
Clock::time_point Pacer::next_free(Clock::time_point now) {
    expire(now);
    if (sent_.size() < limit_) return now;
    return sent_[sent_.size() - limit_] + window_;
}

// ---- Opening a connection ----

namespace {

// Holds the link in the coroutine's own frame, so that it lives as long as the read does, even
// when the race was decided by the stop or the deadline.
asio::awaitable<ReadResult> read_owned(std::shared_ptr<Link> link) {
    co_return co_await link->read();
}

}  // namespace

// Gives the next frame an opening step should see. Pings and pongs are skipped, and as the
// deadline is a point in time, they do not extend it. The end of the stream and a Close frame both
// come back as an OpenRead with its default kind.
net::awaitable<OpenRead> OpenContext::next(Clock::time_point deadline) {
    for (;;) {
        auto raced = co_await race(read_owned(link_.shared_from_this()), stop_, deadline);
        OpenRead out;
        if (std::holds_alternative<Stopped>(raced)) {
            out.kind = OpenRead::Kind::Stopped;
            co_return out;
        }
        if (std::holds_alternative<TimedOut>(raced)) {
            out.kind = OpenRead::Kind::TimedOut;
            co_return out;
        }
        ReadResult& read = std::get<0>(raced);
        if (read.kind == ReadResult::Kind::End) co_return out;
        if (read.kind == ReadResult::Kind::Error) {
            out.kind = OpenRead::Kind::Error;
            out.error = std::move(read.error);
            co_return out;
        }
        if (read.frame.type == net::WsFrameType::Close) co_return out;
        if (read.frame.type == net::WsFrameType::Ping || read.frame.type == net::WsFrameType::Pong) continue;
        out.kind = OpenRead::Kind::Frame;
        out.frame = read.frame;
        // The opening step learns which link the frame came from in the same way as the handler
        // does later.
        out.frame.link = index_;
        co_return out;
    }
}

net::awaitable<std::expected<void, std::string>> OpenContext::send_text(std::string text) {
    co_return co_await link_.send(Outgoing::text(std::move(text)));
}

net::awaitable<std::expected<void, std::string>> OpenContext::send(Outgoing frame) {
    co_return co_await link_.send(std::move(frame));
}

net::awaitable<std::expected<std::string, std::string>> login(OpenContext& open, std::string frame, AnswerCheck check,
                                                              LoginTexts texts) {
    co_return co_await login(open, std::move(frame), std::move(check), std::move(texts), kLoginTimeout.get());
}

net::awaitable<std::expected<std::string, std::string>> login(OpenContext& open, std::string frame, AnswerCheck check,
                                                              LoginTexts texts, Millis timeout) {
    using Result = std::expected<std::string, std::string>;
    // A login that cannot be sent is reported under the same prefix as a failed read, so the
    // caller sees one kind of text for a broken connection.
    auto sent = co_await open.send_text(std::move(frame));
    if (!sent) co_return std::unexpected(texts.read_error_prefix + sent.error());
    // The clock starts once the frame was sent and is set once for the whole exchange. With a
    // timeout of 10 s, unrelated frames at 3 s and 9 s still leave the login to time out at 10 s.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        OpenRead read = co_await open.next(deadline);
        switch (read.kind) {
            case OpenRead::Kind::Frame: {
                // Copied out of the frame, because the accepted answer is returned to the caller
                // and must outlast the frame's data.
                const std::string answer(read.frame.data);
                LoginAnswer verdict = check(answer);
                if (verdict.verdict == AnswerVerdict::Accept) co_return Result(answer);
                if (verdict.verdict == AnswerVerdict::Refuse) co_return std::unexpected(std::move(verdict.error));
                // Neither accepted nor refused: the frame was no answer to the login, so the next
                // one is read.
                continue;
            }
            case OpenRead::Kind::TimedOut:
                co_return std::unexpected(std::move(texts.timeout));
            case OpenRead::Kind::Closed:
                co_return std::unexpected(std::move(texts.closed));
            case OpenRead::Kind::Error:
                co_return std::unexpected(texts.read_error_prefix + read.error);
            case OpenRead::Kind::Stopped:
                // The runners below check the stop token before they look at an opening step's
                // error, so they do not report this text as a failure.
                co_return std::unexpected(std::string("stopped"));
        }
    }
}

// ---- Side jobs ----

namespace {

// Gives a job without a result a value to return, so that it can stand as the first alternative of
// a race.
asio::awaitable<std::monostate> as_value(net::awaitable<void> job) {
    co_await std::move(job);
    co_return std::monostate{};
}

// Ends with the job, the stop or the side job time limit, whichever comes first. Which of them it
// was makes no difference to anyone, so the outcome is dropped.
asio::awaitable<void> bounded_side_job(net::awaitable<void> job, std::stop_token stop) {
    auto raced = co_await race(as_value(std::move(job)), stop, Clock::now() + kSideJobTimeout.get());
    (void)raced;
}

}  // namespace

// Nobody waits for the job. It is tied to the stop token and its time limit, not to this object,
// so it may go on after the connection cycle that spawned it.
void SideJobs::spawn(net::awaitable<void> job) {
    asio::co_spawn(executor_, bounded_side_job(std::move(job), stop_), asio::detached);
}

SharedStreamInput::SharedStreamInput(net::UnboundedReceiver<StreamCommand> receiver, std::stop_token stop)
    : commands(std::make_shared<net::UnboundedReceiver<StreamCommand>>(std::move(receiver))), stop(stop) {}

// For a receiver the caller goes on sharing. The initial commands are applied before anything that
// waits in the channel.
SharedStreamInput::SharedStreamInput(std::shared_ptr<net::UnboundedReceiver<StreamCommand>> receiver,
                                     std::vector<StreamCommand> initial_commands, std::stop_token stop_token)
    : commands(std::move(receiver)), initial(std::move(initial_commands)), stop(stop_token) {}

// ---- One connection cycle: the links, their readers, timers and control frames ----

namespace {

// A strand of its own for a stream, on the concrete io_context executor where there is one: the
// stream's connections then run on it too (net::ws_connect keeps such a strand), so the transport
// hands each frame to the reader without a hop, and the handler, commands, timers and writes
// never run at the same time.
asio::any_io_executor new_stream_strand(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
    // Unlike strand_of, a strand is unwrapped here and a new one is made on its inner executor:
    // the stream gets a strand of its own and does not queue behind the caller's other work.
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>())
        return asio::make_strand(strand->get_inner_executor());
    return asio::make_strand(ex);
}

// None means that nothing has ended yet, or, as the result of SharedRunner::cycle(), that the
// connection never came up. Stopped and Closed (the command channel) end the shared stream,
// Planned reconnects at once for changed keys, and the others are followed by a backoff wait.
enum class End { None, Failed, Orderly, Finished, Stopped, Closed, Planned };

// The handler and the registry are borrowed: both must outlive the Cycle, whose readers go on
// using them until teardown() is through.
struct CycleConfig {
    const FrameHandler* handler = nullptr;
    PingPlan ping;
    SilenceRule silence;
    std::size_t frames_per_second = 10;
    bool count_server_pings = false;
    const SubscriptionRegistry* registry = nullptr;
    std::optional<Millis> max_duration;
};

// A key waiting to be put into a frame. Ops become OutFrames only when the pace lets a frame go.
struct Op {
    bool subscribe = true;
    std::string key;
    bool announce = true;  // logged as "+subscribe" / "-unsubscribe" when its frame goes out
};

// A built control frame waiting for the pace, or, without a frame, the end of a batch: its keys are
// announced once every frame before it went out.
struct OutFrame {
    std::optional<Outgoing> frame;
    bool subscribe = true;
    std::vector<std::string> keys;
    // Runs parallel to keys: entry k belongs to key k.
    std::vector<bool> announce;
};

// What the control loop and the reader share about one connection. Keys go from ops into built
// frames in the outbox and from there to the link. It is held by shared_ptr, because a reader
// keeps its slot for as long as it runs.
struct LinkSlot {
    std::shared_ptr<Link> link;
    std::string name;
    Pacer pacer;
    std::deque<Op> ops;
    std::deque<OutFrame> outbox;
    bool ping_due = false;
    // Start of the silence clock, moved forward when the handler marks the connection alive.
    Clock::time_point alive_at = Clock::now();
    std::optional<Millis> limit;  // this connection's silence limit
    std::unique_ptr<Timer> silence;
    // Set by the reader or a write failure; read by the control loop.
    End end = End::None;
    std::string error;  // the read error, write error or failure reason
    bool read_error = false;
    bool silent = false;
    bool close_frame = false;  // the peer's Close frame ended it

    LinkSlot(std::shared_ptr<Link> l, std::string n, std::size_t fps)
        : link(std::move(l)), name(std::move(n)), pacer(fps) {}
};

// The silence limit that applies: the venue's own, else three ping intervals (its or the venue's).
std::optional<Millis> silence_limit(const SilenceRule& rule, const PingPlan& ping) {
    // Example: with no limit of its own and a ping every 20 s, a connection may be silent for 60
    // s. With neither a limit nor an interval there is no silence timer at all.
    if (rule.limit) return rule.limit;
    if (ping.interval.count() > 0) return ping.interval * 3;
    if (ping.server_interval.count() > 0) return ping.server_interval * 3;
    return std::nullopt;
}

// Runs connected links until one of them ends. The owner adds the links, runs the opening steps,
// calls start(), then calls service() after every wake until it gives something other than None,
// and at last awaits teardown(). All of it has to happen on one strand, since the readers and the
// control loop change the same slots without a lock.
class Cycle {
public:
    Cycle(CycleConfig config, std::shared_ptr<net::AsyncNotify> wake, net::asio::any_io_executor executor)
        : config_(std::move(config)),
          wake_(std::move(wake)),
          executor_(std::move(executor)),
          ping_timer_(executor_, wake_),
          pace_timer_(executor_, wake_),
          end_timer_(executor_, wake_),
          limit_(silence_limit(config_.silence, config_.ping)) {}

    // Does not wait for the readers, which are member coroutines and use this object. teardown()
    // must have completed before, unless start() was never called.
    ~Cycle() = default;

    // Has to be called before start(), which gives a reader only to the links present then. Links
    // are added in the order of the plan's links, because service() pairs slot i with plan i.
    std::size_t add(std::shared_ptr<Link> link, std::string name) {
        slots_.push_back(std::make_shared<LinkSlot>(std::move(link), std::move(name), config_.frames_per_second));
        slots_.back()->limit = limit_;
        return slots_.size() - 1;
    }

    // The cycle's frame counter: control frames, numbered pings and what opening steps number.
    std::uint64_t* ids() noexcept { return &ids_; }

    // A connection's opening step learned its own silence limit.
    void set_limit(std::size_t i, Millis limit) { slots_[i]->limit = limit; }

    LinkSlot& slot(std::size_t i) { return *slots_[i]; }
    std::size_t size() const { return slots_.size(); }

    void start() {
        // The write failure callbacks below may be called after the cycle is gone, so they capture
        // these copies and a weak slot instead of the object itself.
        auto over = over_;
        auto wake = wake_;
        auto executor = executor_;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            std::weak_ptr<LinkSlot> weak = slots_[i];
            // The failure is posted to the stream's executor, so that the slot is changed only
            // there, whatever context the link reports from.
            slots_[i]->link->on_write_failure([weak, over, wake, executor](std::string error) {
                asio::post(executor, [weak, over, wake, error = std::move(error)] {
                    auto slot = weak.lock();
                    // The first cause of an end is kept: a write that fails after the reader noted
                    // an end, or after teardown began, changes nothing.
                    if (!slot || *over || slot->end != End::None) return;
                    slot->end = End::Failed;
                    slot->error = error;
                    wake->notify();
                });
            });
            // Counted here rather than in the coroutine, so that teardown() waits for a reader
            // that was spawned but has not yet run.
            ++readers_;
            asio::co_spawn(executor_, reader(i), asio::detached);
            // The silence clock starts when reading does, after the opening step.
            slots_[i]->alive_at = Clock::now();
            if (slots_[i]->limit) {
                slots_[i]->silence = std::make_unique<Timer>(executor_, wake_);
                // A one-shot timer: service() looks at the silence when it fires and arms it again
                // if the connection is still alive.
                slots_[i]->silence->once(config_.silence.check_every.value_or(*slots_[i]->limit));
            }
        }
        // An interval without a way to build a ping frame starts no timer, so service() may rely
        // on having one of the two builders when a ping is due.
        if (config_.ping.interval.count() > 0 && (config_.ping.frame || config_.ping.numbered_frame))
            ping_timer_.periodic(config_.ping.interval);
        if (config_.max_duration) end_timer_.once(*config_.max_duration);
    }

    // Keeps at most one waiting op for a key. Only ops can cancel out: once service() has moved a
    // key into a built batch, an opposite request becomes a new op and goes out as a frame of its
    // own after it.
    void queue(std::size_t i, bool subscribe, const std::string& key, bool announce = true) {
        auto& ops = slots_[i]->ops;
        // A key that is added and dropped before its frame went out cancels out, and so does a
        // key dropped and added again (it is still subscribed on the venue).
        auto it = std::find_if(ops.begin(), ops.end(), [&](const Op& op) { return op.key == key; });
        if (it != ops.end() && it->subscribe != subscribe) {
            ops.erase(it);
            return;
        }
        // The same request is already waiting, so a second one would only repeat the key in a
        // frame.
        if (it != ops.end()) return;
        ops.push_back(Op{subscribe, key, announce});
    }

    // Timer firings and outgoing control frames; the cycle's end once something ended it.
    End service(const std::vector<const LinkPlan*>& plans, const SharedStreamLog* log, std::size_t max_keys) {
        // One time is used for the whole call, so that all pace and silence decisions in it agree.
        // Ends are looked at before any frame is sent, and the end of the allowed duration comes
        // before a link's failure.
        const auto now = Clock::now();
        if (end_timer_.take()) return End::Finished;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            LinkSlot& s = *slots_[i];
            // This is how an end noted by a reader or a write failure reaches the control loop;
            // both notify the wake after they set it.
            if (s.end != End::None) return s.end;
            if (s.silence && s.silence->take()) {
                // Where only the handler may vouch for the connection, frames alone do not keep it
                // alive. Otherwise the later of the two times counts, so that a connection without
                // a frame so far is measured from the start of reading.
                const auto last =
                    config_.silence.handler_marks_alive ? s.alive_at : std::max(s.alive_at, s.link->last_frame_at());
                const auto silent_for = std::chrono::duration_cast<Millis>(now - last);
                if (now - last >= *s.limit) {
                    detail::note_silence_check(SilenceCheck{silent_for, *s.limit, true, now});
                    s.silent = true;
                    s.end = End::Failed;
                    if (config_.silence.on_silent) config_.silence.on_silent(i);
                    return End::Failed;
                }
                detail::note_silence_check(SilenceCheck{silent_for, *s.limit, false, now});
                // With a fixed check interval the silence is found at the next check: with a limit
                // of 60 s, checks every 25 s and no frame after the start, at 75 s. Without one
                // the timer is set to the moment the limit would be reached: if it fires at 60 s
                // and the last frame came at 50 s, it is armed for 110 s.
                if (config_.silence.check_every)
                    s.silence->once(*config_.silence.check_every);
                else
                    s.silence->at(last + *s.limit);
            }
        }
        // A flag per link and not a count: a ping that is still held back by the pace is not
        // followed by a second one for the next interval.
        if (ping_timer_.take())
            for (auto& s : slots_) s->ping_due = true;
        // This firing only served to wake the loop, as the pacers are asked again below. It is
        // taken so that it does not stay counted.
        pace_timer_.take();

        // The earliest time at which a held-back link may send again; one timer serves all the
        // links.
        std::optional<Clock::time_point> wake_at;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            LinkSlot& s = *slots_[i];
            const auto hold = [&] {
                wake_at = wake_at ? std::min(*wake_at, s.pacer.next_free(now)) : s.pacer.next_free(now);
            };
            for (;;) {
                // Frames already built go first, each when the pace allows; a batch's keys are
                // announced after its last frame. A due ping waits for the rest of the batch at
                // most (so that frame ids go out in order), then goes before the next one.
                if (!s.outbox.empty()) {
                    OutFrame& out = s.outbox.front();
                    // The entry without a frame marks the end of a batch. It sends nothing, so it
                    // passes without asking the pace.
                    if (!out.frame) {
                        // Only the first link's batches are logged, so that a key carried by
                        // several links does not give several lines.
                        if (log && i == 0) announce(*log, out);
                        s.outbox.pop_front();
                        continue;
                    }
                    if (!s.pacer.allows(now)) {
                        hold();
                        break;
                    }
                    // Noted before it is handed on: the peer may read it before this thread
                    // goes on, and the pace record must already hold it then.
                    s.pacer.record(now);
                    s.link->post(std::move(*out.frame));
                    s.outbox.pop_front();
                    continue;
                }
                if (s.ping_due) {
                    if (!s.pacer.allows(now)) {
                        hold();
                        break;
                    }
                    s.ping_due = false;
                    s.pacer.record(now);
                    // The numbered builder goes first where both are set, and its ping takes an id
                    // from the same counter as the control frames.
                    s.link->post(config_.ping.numbered_frame ? config_.ping.numbered_frame(ids_++)
                                                             : config_.ping.frame());
                    continue;
                }
                // Private streams pass no plans: they have no keys to send, and for them the loop
                // ends here once the outbox and the ping are done.
                if (s.ops.empty() || plans.size() <= i) break;
                // A batch is built only when a frame may go out, so that keys still waiting can
                // cancel out.
                if (!s.pacer.allows(now)) {
                    hold();
                    break;
                }
                // A batch takes a run of ops of one direction from the front, which keeps their
                // order: subscribe A, subscribe B, unsubscribe C gives the batch A, B and then the
                // batch C. max_keys must be at least 1, for with 0 no op would ever be taken and
                // the loop would not end.
                const bool subscribe = s.ops.front().subscribe;
                OutFrame end;
                end.subscribe = subscribe;
                while (!s.ops.empty() && s.ops.front().subscribe == subscribe && end.keys.size() < max_keys) {
                    end.keys.push_back(std::move(s.ops.front().key));
                    end.announce.push_back(s.ops.front().announce);
                    s.ops.pop_front();
                }
                const LinkPlan& plan = *plans[i];
                const KeyFramesBuilder& build_frames = subscribe ? plan.subscribe_frames : plan.unsubscribe_frames;
                const KeyBatchBuilder& build = subscribe ? plan.subscribe : plan.unsubscribe;
                if (build_frames) {
                    KeyBatch batch;
                    // A view into end.keys, which is why the marker is moved into the outbox only
                    // after the frames have been built.
                    batch.keys = std::span<const std::string>(end.keys);
                    batch.first_id = ids_;
                    batch.registry = config_.registry;
                    batch.link = i;
                    std::vector<Outgoing> frames = build_frames(batch);
                    // The builder numbers its frames from first_id: with 7 and three frames it has
                    // 7, 8 and 9, and the next control frame or ping starts at 10.
                    ids_ += frames.size();
                    for (Outgoing& frame : frames) {
                        OutFrame out;
                        out.frame.emplace(std::move(frame));
                        s.outbox.push_back(std::move(out));
                    }
                } else if (build) {
                    OutFrame out;
                    // The simpler builder gives one text frame for the whole batch and so uses one
                    // id.
                    out.frame.emplace(Outgoing::text(build(std::span<const std::string>(end.keys), ids_++)));
                    s.outbox.push_back(std::move(out));
                }
                // The marker follows the batch's frames. With no builder for this direction it
                // stands alone, and the keys are announced without a frame having been sent.
                s.outbox.push_back(std::move(end));
            }
        }
        // Replaces the time set by an earlier call, which is out of date by now.
        if (wake_at) pace_timer_.at(*wake_at);
        return End::None;
    }

    // Ends the cycle: timers off, links dropped, readers finished.
    net::awaitable<void> teardown() {
        *over_ = true;
        // The flag is set before this, so that a reader woken by the drop leaves without calling
        // the handler again.
        ping_timer_.cancel();
        pace_timer_.cancel();
        end_timer_.cancel();
        // Dropping the links is what lets the pending reads come back. The wait that follows
        // checks the count in a loop, because the wake may also be notified for other reasons.
        for (auto& s : slots_) {
            if (s->silence) s->silence->cancel();
            s->link->drop();
        }
        while (readers_ > 0) co_await wake_->wait();
    }

    // The log lines of a batch whose frames went out.
    static void announce(const SharedStreamLog& log, const OutFrame& batch) {
        // The flag of a key matters only for subscriptions: it separates keys sent because of a
        // new connection from keys added while it was up. Unsubscriptions are logged whatever it
        // says.
        for (std::size_t k = 0; k < batch.keys.size(); ++k) {
            if (!batch.subscribe) {
                if (log.unsubscribed) log.unsubscribed(batch.keys[k]);
            } else if (batch.announce[k]) {
                if (log.subscribed) log.subscribed(batch.keys[k]);
            } else if (log.subscribed_at_connect) {
                log.subscribed_at_connect(batch.keys[k]);
            }
        }
    }

    // The first slot's failure text, if any.
    const LinkSlot* ended_slot() const {
        // First in the order of the links, not of time, when more than one has ended.
        for (auto& s : slots_)
            if (s->end != End::None) return s.get();
        return nullptr;
    }

private:
    // Reads one link until it ends, and notes the reason in the slot for service() to find. It
    // calls the handler directly, so a slow handler holds up the control loop and the other links
    // of the stream as well.
    net::awaitable<void> reader(std::size_t i) {
        auto slot = slots_[i];
        auto over = over_;
        std::shared_ptr<Link> link = slot->link;
        // The transport's own read: each frame is handed over where it was read, padded.
        net::WsConnection& connection = link->connection();
        // One context serves all frames of the link, so what the handler left in it is cleared
        // before each call.
        FrameContext context(config_.registry);
        Frame frame;
        frame.link = i;
        for (;;) {
            net::WsReadResult read = co_await connection.read();
            if (*over) break;
            if (!read) {
                // Marked as a read error, so that the owner can report it by another hook than a
                // failure the handler declared.
                slot->end = End::Failed;
                slot->read_error = true;
                slot->error = std::move(read.error());
                break;
            }
            if (read->end) {
                slot->end = End::Orderly;
                break;
            }
            frame.type = read->type;
            frame.data = read->data;
            frame.close_code = read->close_code;
            // A Close frame and a plain end of stream are both orderly; the flag lets a private
            // stream tell them apart in its error.
            if (frame.type == net::WsFrameType::Close) {
                slot->end = End::Orderly;
                slot->close_frame = true;
                break;
            }
            if (frame.type == net::WsFrameType::Ping) {
                // The transport answered it; that pong counts where the venue counts them.
                if (config_.count_server_pings) slot->pacer.record(Clock::now());
                continue;
            }
            if (frame.type == net::WsFrameType::Pong) continue;
            context.replies_.clear();
            context.failure_.reset();
            context.alive_ = false;
            context.finish_ = false;
            try {
                (*config_.handler)(frame, context);
            } catch (const std::exception& e) {
                // An exception from the handler ends the connection just as a failure it sets
                // itself, and takes the place of one set before the throw.
                context.failure_ = e.what();
            }
            // Answers go out at once, past the pace and the outbox, but are recorded, so the
            // control frames behind them wait longer. They are posted even when the same frame
            // made the handler fail or finish.
            if (!context.replies_.empty()) {
                const auto now = Clock::now();
                for (Outgoing& reply : context.replies_) {
                    slot->pacer.record(now);
                    link->post(std::move(reply));
                }
            }
            // Any frame counts as life through the transport's time of the last frame; only the
            // handler's word needs a time of its own.
            if (context.alive_) slot->alive_at = Clock::now();
            // Looked at before the wish to finish, so a frame that causes both counts as a
            // failure.
            if (context.failure_) {
                slot->end = End::Failed;
                slot->error = std::move(*context.failure_);
                break;
            }
            if (context.finish_) {
                slot->end = End::Finished;
                break;
            }
        }
        // Every way out of the loop comes through here. The notify serves service(), which then
        // finds the noted end, and teardown(), which waits for the count. Nothing after it may
        // touch the cycle, which its owner may destroy once the last reader is counted off.
        --readers_;
        wake_->notify();
    }

    // Members are initialised in this order: the timers are built from executor_ and wake_, and
    // limit_ is worked out from config_, so these three have to stay ahead of them.
    CycleConfig config_;
    std::shared_ptr<net::AsyncNotify> wake_;
    net::asio::any_io_executor executor_;
    std::vector<std::shared_ptr<LinkSlot>> slots_;
    Timer ping_timer_;
    Timer pace_timer_;
    Timer end_timer_;
    std::optional<Millis> limit_;
    // Shared by opening steps, control frames and pings through ids(), so that no number is used
    // twice on a connection cycle.
    std::uint64_t ids_ = 1;
    // Shared with the write failure callbacks and the readers, which must be able to see the end
    // of the cycle without reading the cycle.
    std::shared_ptr<bool> over_ = std::make_shared<bool>(false);
    std::size_t readers_ = 0;
};

std::vector<std::string> registry_keys(const SubscriptionRegistry& registry) {
    std::vector<std::string> keys;
    keys.reserve(registry.size());
    for (const auto& entry : registry) keys.push_back(entry.first);
    return keys;
}

// A link without a filter carries all the keys.
bool carries(const LinkPlan& plan, std::string_view key) {
    return !plan.carries || plan.carries(key);
}

// Takes its arguments by value, so that the connect does not depend on the caller's variables if
// the race leaves it behind.
asio::awaitable<Link::ConnectResult> connect_owned(std::string url, net::WsConnectOptions options) {
    co_return co_await Link::connect(std::move(url), std::move(options));
}

// Calls a hook if it is set; an empty one is skipped.
template <class Fn, class... Args>
void call(const Fn& fn, Args&&... args) {
    if (fn) fn(std::forward<Args>(args)...);
}

// ---- The shared stream ----

class SharedRunner {
public:
    SharedRunner(SharedStreamPlan plan, SharedStreamInput input)
        : plan_(std::move(plan)),
          input_(std::move(input)),
          backoff_(plan_.reconnect_delay ? BackoffPolicy::starting_at(*plan_.reconnect_delay)
                                         : BackoffPolicy::standard()) {}

    net::awaitable<void> run() {
        executor_ = co_await asio::this_coro::executor;
        wake_ = std::make_shared<net::AsyncNotify>(executor_);
        auto wake = wake_;
        // Commands wake the same notify as timers and readers, so one wait covers them all.
        input_.commands->set_waker(wake->waker());
        // The callback holds its own reference to the notify, because it runs wherever the stop is
        // requested.
        std::stop_callback on_stop(input_.stop, [wake] { wake->notify(); });
        apply(std::move(input_.initial));
        // The receiver is shared and may outlive this run, so its waker is taken off on every way
        // out.
        struct ClearWaker {
            net::UnboundedReceiver<StreamCommand>& rx;
            ~ClearWaker() { rx.set_waker(nullptr); }
        } clear_waker{*input_.commands};

        for (;;) {
            if (input_.stop.stop_requested()) co_return;
            // Commands queued while disconnected: the next connection starts with every current key.
            apply(input_.commands->drain());
            if (!plan_.end_only_when_connected && input_.commands->is_closed()) co_return;

            const End end = co_await cycle();
            if (end == End::Stopped || end == End::Closed) co_return;
            // A reconnect for changed keys is no failure: it neither waits nor logs.
            if (end == End::Planned) continue;
            Backoff::Step step = backoff_.next();
            // After None a prepare, connect or open error has already been logged. The line names
            // the nominal delay, while the wait itself uses step.wait.
            if (end != End::None) call(plan_.log.reconnecting, step.nominal_s);
            if (!co_await wait_applying(step.wait)) co_return;
        }
    }

private:
    struct Applied {
        std::vector<std::string> added;    // new keys, in order
        std::vector<std::string> emptied;  // keys whose last subscriber went, in order
    };

    // Applies commands to the registry. A key that joins and leaves within the same commands
    // (or leaves and joins) cancels out of both lists. Keys that left are handed to the venue.
    Applied apply(std::vector<StreamCommand> commands) {
        Applied out;
        if (commands.empty()) return out;
        // For the removal hook: whether each touched key was there before these commands.
        std::unordered_map<std::string, bool> was_there;
        std::vector<std::string> touched;
        const bool track = static_cast<bool>(plan_.on_keys_removed);
        for (const StreamCommand& command : commands) {
            SubscriptionChange change = update_subscriptions(registry_, command);
            if (change.new_key) {
                // The first mention of a key tells its state before these commands: a key reported
                // as new was absent, one reported as emptied was present. emplace keeps that first
                // answer when the key comes up again.
                if (track && was_there.emplace(*change.new_key, false).second) touched.push_back(*change.new_key);
                std::erase(out.emptied, *change.new_key);
                out.added.push_back(std::move(*change.new_key));
            }
            for (std::string& key : change.emptied_keys) {
                if (track && was_there.emplace(key, true).second) touched.push_back(key);
                // If the erase shrinks the list, the key had joined within these same commands.
                // For a key absent before, subscribe followed by unsubscribe thus leaves both
                // lists empty, and no frame is sent for it.
                const auto before = out.added.size();
                std::erase(out.added, key);
                if (out.added.size() == before) out.emptied.push_back(std::move(key));
            }
        }
        // The hook hears only of keys that were there before and are gone after all the commands,
        // so a key that left and came back is not reported.
        if (track) {
            std::vector<std::string> left;
            for (const std::string& key : touched)
                if (was_there[key] && !registry_.contains(key)) left.push_back(key);
            if (!left.empty()) plan_.on_keys_removed(left);
        }
        return out;
    }

    // Waits out a backoff step, applying commands as they come. False: the stop, or the closed
    // channel ends the task.
    net::awaitable<bool> wait_applying(Millis wait) {
        // The lists apply() returns are not needed while disconnected, as the next cycle
        // subscribes to the whole registry. The timer is local, so leaving early cancels it.
        Timer timer(executor_, wake_);
        timer.once(wait);
        for (;;) {
            if (input_.stop.stop_requested()) co_return false;
            apply(input_.commands->drain());
            if (!plan_.end_only_when_connected && input_.commands->is_closed()) co_return false;
            if (timer.take()) co_return true;
            co_await wake_->wait();
        }
    }

    // One connection cycle. None: it never came up (connect or opening failed).
    net::awaitable<End> cycle() {
        // A snapshot for the whole opening. Commands that arrive meanwhile stay in the channel
        // until the loop below drains it, so the URL and the first subscriptions are built from
        // the same keys.
        const std::vector<std::string> keys = registry_keys(registry_);
        Prepared prepared;
        if (plan_.prepare) {
            auto raced = co_await race(plan_.prepare(input_.stop), input_.stop);
            // This race has no deadline, so any outcome but the first is the stop.
            if (raced.index() != 0) co_return End::Stopped;
            auto& result = std::get<0>(raced);
            if (!result) {
                call(plan_.log.prepare_error, result.error());
                co_return End::None;
            }
            prepared = std::move(*result);
        }
        CycleConfig config;
        config.handler = &plan_.handler;
        config.ping = plan_.ping;
        // The prepared interval also moves the derived silence limit, because the Cycle works it
        // out from this config: 18 s gives 54 s where the venue sets no limit.
        if (prepared.ping_interval) config.ping.interval = *prepared.ping_interval;
        config.silence = plan_.silence;
        config.frames_per_second = plan_.frames_per_second;
        config.count_server_pings = plan_.count_server_pings;
        config.registry = &registry_;
        // From here on every return awaits teardown(), which also drops the links that are already
        // connected.
        Cycle cycle(std::move(config), wake_, executor_);

        for (std::size_t i = 0; i < plan_.links.size(); ++i) {
            const LinkPlan& link_plan = plan_.links[i];
            std::string url =
                i < prepared.urls.size() && !prepared.urls[i].empty() ? prepared.urls[i] : link_plan.url(keys);
            auto raced = co_await race(connect_owned(std::move(url), link_plan.options), input_.stop);
            if (raced.index() != 0) {
                co_await cycle.teardown();
                co_return End::Stopped;
            }
            auto& connected = std::get<0>(raced);
            if (!connected) {
                call(plan_.log.connect_error, i, connected.error());
                co_await cycle.teardown();
                co_return End::None;
            }
            cycle.add(std::move(*connected), link_plan.name);
        }
        // The opening steps start only when all links are connected, and run one after the other
        // in the plan's order.
        for (std::size_t i = 0; i < plan_.links.size(); ++i) {
            if (!plan_.links[i].open) continue;
            OpenContext open(*cycle.slot(i).link, i, input_.stop, cycle.ids());
            auto opened = co_await plan_.links[i].open(open);
            // The stop is looked at before the result, so that a login cut short by it is not
            // logged as an open error.
            if (input_.stop.stop_requested()) {
                co_await cycle.teardown();
                co_return End::Stopped;
            }
            if (!opened) {
                call(plan_.log.open_error, i, opened.error());
                co_await cycle.teardown();
                co_return End::None;
            }
            if (open.silence_limit()) cycle.set_limit(i, *open.silence_limit());
        }

        call(plan_.log.connected, registry_.size());
        // The backoff is told of a connection only here, after every link has connected and
        // opened.
        backoff_.connected();
        // Pointers into plan_.links, which does not change while the runner lives.
        std::vector<const LinkPlan*> plans;
        for (const auto& s : plan_.links) plans.push_back(&s);
        // Keys that the URL does not carry are queued without the announce flag, so they are
        // logged as subscribed at connect once their frames went out. Keys in the URL need no
        // frame and are logged at once, for the first link only.
        if (!plan_.keys_in_url) {
            for (std::size_t i = 0; i < cycle.size(); ++i)
                for (const std::string& key : keys)
                    if (carries(plan_.links[i], key)) cycle.queue(i, true, key, false);
        } else if (plan_.log.subscribed_at_connect && !plan_.links.empty()) {
            for (const std::string& key : keys)
                if (carries(plan_.links[0], key)) plan_.log.subscribed_at_connect(key);
        }
        SideJobs jobs(executor_, input_.stop);
        if (plan_.on_new_keys && !keys.empty()) plan_.on_new_keys(keys, registry_, jobs);
        cycle.start();
        // Called once before the loop waits, so that the first subscriptions go out without
        // needing a wake.
        End end = cycle.service(plans, &plan_.log, plan_.max_keys_per_frame);

        while (end == End::None) {
            if (input_.stop.stop_requested()) {
                end = End::Stopped;
                break;
            }
            // Drained before service() builds frames, so that a key added and dropped in the
            // meantime costs no frame.
            Applied applied = apply(input_.commands->drain());
            std::vector<std::string>& added = applied.added;
            std::vector<std::string>& emptied = applied.emptied;
            if (!added.empty() || !emptied.empty()) {
                if (plan_.rebuild_on_change) {
                    // The registry already holds the change, so the next cycle builds its URLs
                    // from the new keys.
                    end = End::Planned;
                    break;
                }
                if (!added.empty() && plan_.prepare_keys) {
                    // The frames for the new keys are queued only after this has ended. The
                    // readers go on meanwhile, but the control loop does not: pings and silence
                    // checks that fall due are handled afterwards.
                    auto raced = co_await race(as_value(plan_.prepare_keys(added, input_.stop)), input_.stop);
                    if (std::holds_alternative<Stopped>(raced)) {
                        end = End::Stopped;
                        break;
                    }
                }
                for (std::size_t i = 0; i < cycle.size(); ++i) {
                    for (const std::string& key : added)
                        if (carries(plan_.links[i], key)) cycle.queue(i, true, key);
                    for (const std::string& key : emptied)
                        if (carries(plan_.links[i], key)) cycle.queue(i, false, key);
                }
                if (plan_.on_new_keys && !added.empty()) {
                    std::vector<std::string> live;
                    for (const std::string& key : added)
                        if (registry_.contains(key)) live.push_back(key);
                    if (!live.empty()) plan_.on_new_keys(live, registry_, jobs);
                }
            }
            // Checked after the commands were applied, so the last of them still reach the
            // registry and the removal hook. Frames queued for them are not sent, because the
            // cycle ends here.
            if (input_.commands->is_closed()) {
                end = End::Closed;
                break;
            }
            end = cycle.service(plans, &plan_.log, plan_.max_keys_per_frame);
            if (end != End::None) break;
            // Everything that can change the state notifies this one wake, and each round looks at
            // all of it again.
            co_await wake_->wait();
        }

        // A silent connection gets no line here, as service() has already called on_silent for it.
        // A read error is logged with the index of its link, which the slot does not know itself.
        if (const LinkSlot* slot = cycle.ended_slot(); slot && end == End::Failed) {
            if (slot->read_error) {
                for (std::size_t i = 0; i < cycle.size(); ++i)
                    if (&cycle.slot(i) == slot) call(plan_.log.read_error, i, slot->error);
            } else if (!slot->silent && !slot->error.empty()) {
                call(plan_.log.failed, slot->error);
            }
        }
        co_await cycle.teardown();
        backoff_.disconnected();
        if (end == End::Planned) backoff_.reset();
        // An orderly end or a failure of a connection that was up: the caller waits and logs.
        if (end == End::Orderly || end == End::Finished) end = End::Failed;
        co_return end;
    }

    SharedStreamPlan plan_;
    SharedStreamInput input_;
    SubscriptionRegistry registry_;
    Backoff backoff_;
    net::asio::any_io_executor executor_;
    std::shared_ptr<net::AsyncNotify> wake_;
};

// The parameter keeps the runner alive in the coroutine's frame while run() uses it.
net::awaitable<void> run_shared_on_strand(std::shared_ptr<SharedRunner> runner) {
    co_await runner->run();
}

}  // namespace

// The whole stream runs on its new strand, while the caller waits for its end on its own executor.
net::awaitable<void> run_shared_stream(SharedStreamPlan plan, SharedStreamInput input) {
    auto strand = new_stream_strand(co_await asio::this_coro::executor);
    auto runner = std::make_shared<SharedRunner>(std::move(plan), std::move(input));
    co_await asio::co_spawn(strand, run_shared_on_strand(runner), asio::use_awaitable);
}

// ---- Private streams ----

namespace {

// One connection of a private stream from prepare to teardown, built on the same Cycle but without
// keys. A stop counts as success, and so does a pass that ends by its maximum duration or at the
// handler's wish.
net::awaitable<std::expected<void, std::string>> private_pass(std::shared_ptr<PrivateStreamPlan> plan,
                                                              std::stop_token stop) {
    using Result = std::expected<void, std::string>;
    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<net::AsyncNotify>(executor);
    std::stop_callback on_stop(stop, [wake] { wake->notify(); });

    Prepared prepared;
    if (plan->prepare) {
        auto raced = co_await race(plan->prepare(stop), stop);
        if (raced.index() != 0) co_return Result{};
        auto& result = std::get<0>(raced);
        if (!result) co_return std::unexpected(std::move(result.error()));
        prepared = std::move(*result);
    }
    std::string url = !prepared.urls.empty() && !prepared.urls[0].empty() ? prepared.urls[0]
                                                                          : plan->link.url(std::vector<std::string>{});
    auto raced = co_await race(connect_owned(std::move(url), plan->link.options), stop);
    if (raced.index() != 0) co_return Result{};
    auto& connected = std::get<0>(raced);
    if (!connected) {
        if (plan->connect_error) co_return std::unexpected(plan->connect_error(connected.error()));
        co_return std::unexpected(std::move(connected.error().message));
    }

    // The handler's context needs a registry, so it gets an empty one, declared before the cycle
    // that points to it.
    SubscriptionRegistry none;
    CycleConfig config;
    config.handler = &plan->handler;
    config.ping = plan->ping;
    if (prepared.ping_interval) config.ping.interval = *prepared.ping_interval;
    config.silence = plan->silence;
    config.frames_per_second = plan->frames_per_second;
    config.count_server_pings = plan->count_server_pings;
    config.registry = &none;
    config.max_duration = plan->max_duration;
    Cycle cycle(std::move(config), wake, executor);
    cycle.add(std::move(*connected), plan->link.name);

    if (plan->link.open) {
        OpenContext open(*cycle.slot(0).link, 0, stop, cycle.ids());
        auto opened = co_await plan->link.open(open);
        // As in the shared stream, the stop goes before the opening step's error; here it makes
        // the pass a success.
        if (stop.stop_requested()) {
            co_await cycle.teardown();
            co_return Result{};
        }
        if (!opened) {
            co_await cycle.teardown();
            co_return std::unexpected(std::move(opened.error()));
        }
        if (open.silence_limit()) cycle.set_limit(0, *open.silence_limit());
    }

    cycle.start();
    // Empty plans make service() send only pings and look for ends.
    const std::vector<const LinkPlan*> plans;
    End end = End::None;
    for (;;) {
        if (stop.stop_requested()) {
            end = End::Stopped;
            break;
        }
        end = cycle.service(plans, nullptr, 1);
        if (end != End::None) break;
        co_await wake->wait();
    }
    const LinkSlot& slot = cycle.slot(0);
    // A venue that counts a broken connection as the end of a pass.
    if (end == End::Failed && slot.read_error && plan->read_error_is_end) end = End::Orderly;
    Result result;
    // Only one text is given: silence goes before a read error, and that before the reason the
    // handler or a failed write left. The seconds are cut off, not rounded: 90000 ms gives "no
    // data for 90s", 1500 ms gives 1s.
    if (end == End::Failed) {
        if (slot.silent) {
            const Millis limit = slot.limit.value_or(Millis(0));
            result = std::unexpected(plan->silence_error ? plan->silence_error(limit)
                                                         : fmt::format("no data for {}s", limit.count() / 1000));
        } else if (slot.read_error) {
            call(plan->log.read_error, slot.error);
            result = std::unexpected(plan->read_error ? plan->read_error(slot.error) : slot.error);
        } else {
            result = std::unexpected(slot.error);
        }
    } else if (end == End::Orderly) {
        // Without a peer_end_error hook the peer's end leaves the result a success. A read error
        // that counts as an end arrives here too and is reported as EndOfStream, since no Close
        // frame was seen.
        call(plan->log.closed);
        if (plan->peer_end_error)
            result =
                std::unexpected(plan->peer_end_error(slot.close_frame ? PeerEnd::CloseFrame : PeerEnd::EndOfStream));
    }
    // The result is complete before the wait. slot stays valid throughout, as the cycle keeps its
    // slots until it is destroyed.
    co_await cycle.teardown();
    co_return result;
}

}  // namespace

net::awaitable<std::expected<void, std::string>> run_private_stream(PrivateStreamPlan plan, std::stop_token stop) {
    auto strand = new_stream_strand(co_await asio::this_coro::executor);
    // Shared ownership keeps the plan at one address for the whole pass; the cycle's config points
    // at the handler inside it.
    auto shared = std::make_shared<PrivateStreamPlan>(std::move(plan));
    co_return co_await asio::co_spawn(strand, private_pass(shared, stop), asio::use_awaitable);
}

net::awaitable<void> run_forever(ForeverPass pass, ForeverHooks hooks, std::stop_token stop) {
    Backoff backoff(hooks.reconnect_delay ? BackoffPolicy::starting_at(*hooks.reconnect_delay)
                                          : BackoffPolicy::standard());
    for (;;) {
        if (stop.stop_requested()) co_return;
        // Asked before a pass and again after one, so that a job no longer wanted ends without a
        // reconnect line and without waiting.
        if (hooks.keep_going && !hooks.keep_going()) co_return;
        if (hooks.ready && !hooks.ready()) {
            // Not a failure: the wait neither counts in the backoff nor is logged.
            const Timing& retry = hooks.ready_retry ? *hooks.ready_retry : kReconnectDelay;
            if (!co_await wait_for(retry.get(), stop)) co_return;
            continue;
        }
        backoff.connected();
        auto result = co_await pass(stop);
        backoff.disconnected();
        // After a stop the hooks are not called: a pass that was cut short is not reported.
        if (stop.stop_requested()) co_return;
        call(hooks.on_pass_end, result);
        if (hooks.keep_going && !hooks.keep_going()) co_return;
        // A pass that ended well is also followed by a backoff step before the next one.
        const Backoff::Step step = backoff.next();
        call(hooks.reconnecting, step.nominal_s);
        if (!co_await wait_for(step.wait, stop)) co_return;
    }
}

net::awaitable<void> run_private_stream_forever(std::function<PrivateStreamPlan()> make_plan, ForeverHooks hooks,
                                                std::stop_token stop) {
    // The plan is made anew for each pass, so that a reconnect uses what make_plan gives at that
    // time.
    ForeverPass pass = [make_plan = std::move(make_plan)](std::stop_token token) {
        return run_private_stream(make_plan(), token);
    };
    co_await run_forever(std::move(pass), std::move(hooks), stop);
}

// ---- Long poll ----

net::awaitable<void> run_long_poll(PollStep poll, LongPollHooks hooks, std::stop_token stop) {
    // Only failed polls wait. A poll that gives true is followed by the next one at once and
    // resets the backoff, one that gives false ends the loop, and an error is reported with its
    // nominal delay before the wait.
    Backoff backoff(hooks.reconnect_delay ? BackoffPolicy::starting_at(*hooks.reconnect_delay)
                                          : BackoffPolicy::standard());
    for (;;) {
        if (stop.stop_requested()) co_return;
        auto raced = co_await race(poll(stop), stop);
        // The race has only the stop as its other outcome, so a poll still under way does not hold
        // up the end.
        if (raced.index() != 0) co_return;
        auto& result = std::get<0>(raced);
        if (result) {
            if (!*result) co_return;
            backoff.reset();
            continue;
        }
        const Backoff::Step step = backoff.next();
        call(hooks.poll_error, result.error(), step.nominal_s);
        if (!co_await wait_for(step.wait, stop)) co_return;
    }
}

}  // namespace tolvek::stream
