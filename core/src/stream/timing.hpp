// The durations of the stream kit and of the venue streams: each one a named parameter with its
// default and a test override (ScopedParam), read by the kit when it needs the value, so that an
// override takes effect from the next connection or wait on. Also the reconnect backoff: the first
// retry waits the stream's delay, each further consecutive failure doubles it (±jitter) up to a cap,
// and a connection that stayed up long enough starts the sequence over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <type_traits>

namespace tolvek::stream {

using Millis = std::chrono::milliseconds;

// A process-wide value with a default. Reads are lock-free; an override is set by ScopedParam.
template <class T>
class Param {
public:
    constexpr Param(std::string_view name, T value) : name_(name), default_(value) {}
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    T get() const noexcept {
        if (overridden_.load(std::memory_order_acquire)) return T(rep(value_.load(std::memory_order_acquire)));
        return default_;
    }
    T default_value() const noexcept { return default_; }
    std::string_view name() const noexcept { return name_; }

private:
    template <class>
    friend class ScopedParam;
    using Stored = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;
    static Stored stored(T v) {
        if constexpr (std::is_floating_point_v<T>)
            return v;
        else
            return v.count();
    }
    static auto rep(Stored s) {
        if constexpr (std::is_floating_point_v<T>)
            return s;
        else
            return typename T::rep(s);
    }

    std::string_view name_;
    T default_;
    std::atomic<bool> overridden_{false};
    std::atomic<Stored> value_{};
};

using Timing = Param<Millis>;
using Ratio = Param<double>;

// Replaces a parameter's value for its lifetime (tests only); restores the previous one after.
// Nest them like scopes.
template <class T>
class ScopedParam {
public:
    ScopedParam(Param<T>& param, T value) : param_(param) {
        was_overridden_ = param.overridden_.load();
        previous_ = param.value_.load();
        param.value_.store(Param<T>::stored(value));
        param.overridden_.store(true);
    }
    ~ScopedParam() {
        param_.value_.store(previous_);
        param_.overridden_.store(was_overridden_);
    }
    ScopedParam(const ScopedParam&) = delete;
    ScopedParam& operator=(const ScopedParam&) = delete;

private:
    Param<T>& param_;
    bool was_overridden_ = false;
    typename Param<T>::Stored previous_{};
};

using ScopedTiming = ScopedParam<Millis>;
using ScopedRatio = ScopedParam<double>;

// ---- The kit's own durations ----

// The first wait after a failed or ended connection (the venues' documented 3 s).
inline Timing kReconnectDelay{"reconnect delay", Millis(3000)};
// Longest wait between two attempts.
inline Timing kBackoffCap{"backoff cap", Millis(60000)};
// A connection up this long starts the backoff over.
inline Timing kBackoffReset{"backoff reset", Millis(60000)};
// Spread of every backoff wait: ±this fraction.
inline Ratio kBackoffJitter{"backoff jitter", 0.2};
// Wait for the answer to a login (or to a signed subscription standing in for one).
inline Timing kLoginTimeout{"login timeout", Millis(10000)};
// The window in which a connection's control frames are counted against its per-second limit.
inline Timing kPacingWindow{"pacing window", Millis(1000)};
// Longest time a per-key side job (a REST book seed) may take.
inline Timing kSideJobTimeout{"side job timeout", Millis(10000)};

// The backoff numbers of one stream. `nominal_*` are the unscaled values that log lines name
// (3, 6, 12, 24, 48, 60 s): a test override shortens the waits, not the texts.
struct BackoffPolicy {
    Millis first{3000};
    Millis cap{60000};
    Millis reset_after{60000};
    double jitter = 0.2;
    Millis nominal_first{3000};
    Millis nominal_cap{60000};

    // kReconnectDelay, kBackoffCap, kBackoffReset and kBackoffJitter as they are now.
    static BackoffPolicy standard();
    // The same with another first delay (a Part's own reconnect delay) and its nominal value.
    static BackoffPolicy starting_at(const Timing& first);
};

// The consecutive-failure counter of one stream or account thread. Not thread-safe: one owner.
class Backoff {
public:
    struct Step {
        Millis wait;             // jittered, scaled
        std::int64_t nominal_s;  // whole seconds of the unscaled, unjittered step
    };

    explicit Backoff(BackoffPolicy policy = BackoffPolicy::standard(), std::uint32_t seed = std::random_device{}());

    // The wait before the next attempt after a failure; counts the failure.
    Step next();
    // A connection came up now.
    void connected(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    // The connection that came up ended now: it resets the count when it lasted `reset_after`.
    void disconnected(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    // Starts over without a connection (a planned reconnect that is no failure).
    void reset() noexcept { failures_ = 0; }

    std::uint32_t failures() const noexcept { return failures_; }
    const BackoffPolicy& policy() const noexcept { return policy_; }

private:
    BackoffPolicy policy_;
    std::uint32_t failures_ = 0;
    std::optional<std::chrono::steady_clock::time_point> up_since_;
    std::minstd_rand rng_;
};

}  // namespace tolvek::stream
