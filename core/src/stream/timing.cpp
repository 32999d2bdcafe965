#include "stream/timing.hpp"

#include <algorithm>
#include <cmath>

namespace tolvek::stream {

BackoffPolicy BackoffPolicy::standard() {
    return starting_at(kReconnectDelay);
}

BackoffPolicy BackoffPolicy::starting_at(const Timing& first) {
    BackoffPolicy p;
    p.first = first.get();
    p.cap = kBackoffCap.get();
    p.reset_after = kBackoffReset.get();
    p.jitter = kBackoffJitter.get();
    p.nominal_first = first.default_value();
    p.nominal_cap = kBackoffCap.default_value();
    return p;
}

Backoff::Backoff(BackoffPolicy policy, std::uint32_t seed) : policy_(policy), rng_(seed) {}

namespace {

// first * 2^n, at most cap (no overflow for any n).
Millis doubled(Millis first, Millis cap, std::uint32_t n) {
    Millis value = first;
    for (std::uint32_t i = 0; i < n && value < cap; ++i) value *= 2;
    return std::min(value, cap);
}

}  // namespace

Backoff::Step Backoff::next() {
    const Millis base = doubled(policy_.first, policy_.cap, failures_);
    const Millis nominal = doubled(policy_.nominal_first, policy_.nominal_cap, failures_);
    ++failures_;
    double factor = 1.0;
    if (policy_.jitter > 0) {
        std::uniform_real_distribution<double> spread(-policy_.jitter, policy_.jitter);
        factor += spread(rng_);
    }
    const auto wait = Millis(static_cast<Millis::rep>(std::llround(static_cast<double>(base.count()) * factor)));
    const auto seconds = (nominal.count() + 500) / 1000;
    return Step{std::max(wait, Millis(0)), std::max<std::int64_t>(seconds, 0)};
}

void Backoff::connected(std::chrono::steady_clock::time_point at) {
    up_since_ = at;
}

void Backoff::disconnected(std::chrono::steady_clock::time_point at) {
    if (up_since_ && at - *up_since_ >= policy_.reset_after) failures_ = 0;
    up_since_.reset();
}

}  // namespace tolvek::stream
