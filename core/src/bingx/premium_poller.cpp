/*
 * Polls the premium index one symbol at a time and keeps the results in one process-wide map of
 * short sample queues. A thread of its own blocks on the poller coroutine, which runs one pass per
 * period; a pass lists the symbols under the engine lock, releases it, then requests each symbol,
 * turns the reply into a ratio and records it. Writers of the map lock its mutex exclusively and
 * readers share it, so samples can be read while a pass runs.
 */
#include "bingx/premium_poller.hpp"

#include "bingx/rest.hpp"
#include "bingx/timings.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "json/accessors.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "stream/job.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace tolvek {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

struct PremiumStore {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::deque<BingxPremiumSample>, StreamKeyHash, std::equal_to<>> samples;
};

PremiumStore& premium_store() {
    static PremiumStore store;
    return store;
}

// A request whose wait ends at once on a stop request: the transfer goes on alone and its answer
// is dropped. The answer arrives on the HTTP transfer thread and wakes the waiting coroutine only
// while it still waits, so nothing bound to the coroutine's executor outlives the coroutine.
struct AnswerSlot {
    std::mutex mutex;
    std::optional<net::HttpResult> result;
    net::AsyncNotify* waiter = nullptr;
};

asio::awaitable<std::optional<net::HttpResult>> send_unless_stopped(const net::HttpClient& client,
                                                                    net::HttpRequest request, std::stop_token stop) {
    if (stop.stop_requested()) co_return std::nullopt;
    net::AsyncNotify wake(co_await asio::this_coro::executor);
    auto slot = std::make_shared<AnswerSlot>();
    slot->waiter = &wake;
    // Declared after wake and so destroyed before it: the waiter pointer is cleared under the
    // slot's mutex while wake still exists. Without this, an answer arriving after a stop would
    // notify a destroyed object.
    struct Leave {
        AnswerSlot& slot;
        ~Leave() {
            std::lock_guard lock(slot.mutex);
            slot.waiter = nullptr;
        }
    } leave{*slot};
    client.start(std::move(request), [slot](net::HttpResult result) {
        // Held across notify() as well, so Leave cannot finish, and wake cannot be destroyed, in
        // the middle of the call. The callback shares ownership of the slot, which therefore
        // outlives the coroutine if it must.
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
        if (slot->waiter != nullptr) slot->waiter->notify();
    });
    // A stop that came after the first check runs this callback inside the constructor, so it is
    // not missed. The destructor runs before wake is destroyed and waits for a callback active on
    // another thread, which keeps the captured reference valid.
    std::stop_callback on_stop(stop, [&wake] { wake.notify(); });
    for (;;) {
        co_await wake.wait();
        // stop_requested() turns true before the stop callback runs, so a wake-up while it is
        // false came from the answer.
        if (stop.stop_requested()) co_return std::nullopt;
        std::lock_guard lock(slot->mutex);
        if (slot->result) co_return std::move(*slot->result);
    }
}

}  // namespace

void record_bingx_premium_sample(std::string_view symbol, std::uint64_t time_ms, double premium) {
    auto& store = premium_store();
    std::unique_lock lock(store.mutex);
    auto it = store.samples.find(symbol);
    if (it == store.samples.end())
        it = store.samples.emplace(std::string(symbol), std::deque<BingxPremiumSample>{}).first;
    auto& queue = it->second;
    // Integer division gives the minute number: 60,000 and 119,999 both give 1, so the later
    // sample replaces the earlier, while 119,999 and 120,000 give 1 and 2 and both stay.
    if (!queue.empty() && queue.back().time_ms / kBingxPremiumMinuteMs == time_ms / kBingxPremiumMinuteMs)
        queue.pop_back();
    queue.push_back(BingxPremiumSample{time_ms, premium});
    // The times are unsigned, so a time within the first 12 hours would wrap on subtraction; it
    // gets the cutoff 0 instead. A sample exactly 12 hours old passes the age test, so samples
    // every 5 minutes from 0 to 43,200,000 make 145, and the count limit then drops the oldest.
    const std::uint64_t cutoff = time_ms > kBingxPremiumWindowMs ? time_ms - kBingxPremiumWindowMs : 0;
    while (!queue.empty() && queue.front().time_ms < cutoff) queue.pop_front();
    while (queue.size() > kBingxPremiumSampleLimit) queue.pop_front();
}

std::vector<BingxPremiumSample> bingx_premium_samples(std::string_view symbol) {
    auto& store = premium_store();
    std::shared_lock lock(store.mutex);
    auto it = store.samples.find(symbol);
    if (it == store.samples.end()) return {};
    return std::vector<BingxPremiumSample>(it->second.begin(), it->second.end());
}

void clear_bingx_premium_samples() {
    auto& store = premium_store();
    std::unique_lock lock(store.mutex);
    store.samples.clear();
}

std::vector<std::string> bingx_poll_symbols(const EngineState& state) {
    std::vector<std::string> symbols;
    auto consider = [&](const std::string& account_id, const std::string& symbol, const std::string& product_type) {
        if (product_type == "SPOT" || symbol.empty()) return;
        auto account = state.credentials.accounts.find(account_id);
        if (account == state.credentials.accounts.end() || account->second.exchange != "bingx") return;
        symbols.push_back(symbol);
    };
    for (const TabState& tab : state.tabs) {
        consider(tab.account_id_a, tab.symbol_a, tab.product_type_a);
        consider(tab.account_id_b, tab.symbol_b, tab.product_type_b);
    }
    // std::unique removes only neighbouring duplicates, so the sort must come first. A symbol
    // traded on both sides of a tab then costs one request per pass.
    std::sort(symbols.begin(), symbols.end());
    symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
    return symbols;
}

std::expected<double, std::string> bingx_premium_index(const Json& reply, std::string_view symbol) {
    if (auto checked = check_bingx_response(reply, "premiumIndex(poll)"); !checked)
        return std::unexpected(checked.error());
    const Json* object = nullptr;
    if (auto data = reply.find("data"); data != reply.end()) {
        if (data->is_array()) {
            if (data->empty()) return std::unexpected(fmt::format("BingX premiumIndex: empty data for {}", symbol));
            object = &data->front();
        } else {
            object = &*data;
        }
    }
    static const Json kNone;
    const Json& values = object != nullptr ? *object : kNone;
    const double mark = json_str_f64(values, "markPrice");
    const double index = json_str_f64(values, "indexPrice");
    // Written as a negated comparison so that NaN is refused too. With mark 101 and index 100 the
    // result is 0.01, a premium of 1 %.
    if (!(index > 0)) return std::unexpected(std::string("BingX premiumIndex: invalid index price"));
    return (mark - index) / index;
}

asio::awaitable<bool> poll_bingx_premium_once(const net::HttpClient& client, Shared<EngineState>& state,
                                              std::stop_token stop) {
    // The guard is a temporary that ends with this statement, so the engine lock is not held
    // across any co_await below; the pass works on its own copy of the names.
    std::vector<std::string> symbols = bingx_poll_symbols(*state.lock());
    if (symbols.empty()) co_return true;
    log::debug(kBingxLogTarget, "[bingx-pi-poller] polling {} symbols", symbols.size());
    for (const std::string& symbol : symbols) {
        const BingxTimings timings = bingx_timings();
        net::HttpRequest request =
            build_bingx_public_get(bingx_rest_base(), kBingxPremiumIndexPath, symbol, timings.public_request_timeout);
        std::optional<net::HttpResult> answer = co_await send_unless_stopped(client, std::move(request), stop);
        if (!answer) co_return false;

        std::expected<double, std::string> premium = std::unexpected(std::string());
        if (!*answer) {
            premium = std::unexpected(answer->error());
        } else if (auto reply = decode_bingx_body((*answer)->body); !reply) {
            premium = std::unexpected(reply.error());
        } else {
            premium = bingx_premium_index(*reply, symbol);
        }
        // A value that is neither an error nor finite is dropped without a log line. The sample's
        // time is taken after the answer has come, not when the pass began.
        if (!premium)
            log::debug(kBingxLogTarget, "[bingx-pi-poller] {} failed: {}", symbol, premium.error());
        else if (std::isfinite(*premium))
            record_bingx_premium_sample(symbol, now_ms(), *premium);

        if (!co_await net::sleep_for(timings.pi_symbol_spacing, stop)) co_return false;
    }
    co_return true;
}

namespace {

// Takes both handles by value: they live in this coroutine's frame, so the client and state behind
// the references handed on exist until the pass has ended.
asio::awaitable<bool> poll_pass(std::shared_ptr<const net::HttpClient> client, EngineStateHandle state,
                                std::stop_token stop) {
    co_return co_await poll_bingx_premium_once(*client, *state, stop);
}

}  // namespace

asio::awaitable<void> run_bingx_pi_poller(EngineStateHandle state, std::stop_token stop) {
    auto client = std::make_shared<const net::HttpClient>();
    const BingxTimings timings = bingx_timings();
    stream::JobPlan plan;
    plan.name = "bingx-pi-poller";
    plan.pacing = stream::JobPacing::fixed_rate(timings.pi_period)
                      .first_after(timings.pi_first_delay)
                      .when_behind(stream::JobPacing::Behind::new_grid)
                      .reading([] { return bingx_timings().pi_period; });
    plan.on_exception = stream::end_job_with;  // the thread logs it
    plan.finish_pass_on_stop = true;           // a stop is seen once the pass's read has ended
    // Named, not built inside the co_await: g++ 12 mis-destroys temporaries there.
    stream::JobStep step = [client, state, stop] { return poll_pass(client, state, stop); };
    co_await stream::run_job(std::move(plan), stop, std::move(step));
}

std::thread start_bingx_pi_poller(const Engine& engine, std::stop_token stop) {
    if (!engine.runtime) {
        log::error(kBingxLogTarget, "[bingx-pi-poller] not started: the engine has no runtime");
        return {};
    }
    std::thread thread([state = engine.state, runtime = engine.runtime, stop = std::move(stop)]() mutable {
        // An exception leaving a thread's function calls std::terminate, so a std::exception ends
        // here as a log line and only the poller stops.
        try {
            net::block_on(runtime->context(), run_bingx_pi_poller(std::move(state), std::move(stop)));
        } catch (const std::exception& e) {
            log::error(kBingxLogTarget, "[bingx-pi-poller] ended abnormally: {}", e.what());
        }
    });
    log::info(kBingxLogTarget, "[bingx-pi-poller] started (5min interval)");
    return thread;
}

}  // namespace tolvek
