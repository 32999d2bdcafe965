/*
 * Keeps the funding data of a tab's two sides up to date with two repeating jobs, each on a thread
 * of its own: one for funding rate and open interest, one for past settlements. A cycle copies the
 * tab's symbols under the engine lock, runs both sides' requests together without it, then locks
 * again and stores the answers if the tab still has the same generation. A cycle that finds the
 * tab gone or changed at its start gives false, which ends its job. For CoinW the history job
 * works from the tab's funding info, which the funding job fills, and the trade database.
 */
#include "engine/tasks/funding_pollers.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "engine/arms/funding_history.hpp"
#include "engine/arms/funding_rate.hpp"
#include "engine/arms/leverage_setup.hpp"
#include "engine/arms/open_interest.hpp"
#include "engine/jobs/background_jobs.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "trade_db/trade_db.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <exception>
#include <tuple>

namespace tolvek {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "tolvek_core::engine";
constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kCoinwMinToleranceMs = 60'000;

using FundingResult = std::expected<FundingInfo, std::string>;
using OpenInterest = std::optional<std::pair<double, double>>;
using History = std::expected<std::vector<FundingSettlement>, std::string>;

// The match is exact and case-sensitive: any other spelling counts as a product with funding.
bool is_spot(const std::string& product_type) {
    return product_type == "SPOT";
}

// The side's stream delivered open interest less than the freshness window ago.
bool fresh(const LegBook& book, std::uint64_t now) {
    // Zero means that no open interest was ever stored. The stamp is also written by
    // apply_open_interest, so a value polled over REST counts as fresh for the window too.
    if (book.oi_updated_ms == 0) return false;
    // The stamp can be later than now when another writer set it between the caller's clock
    // reading and its lock; the unsigned subtraction would then wrap to a huge age, so the age is
    // taken as 0.
    const std::uint64_t age = now > book.oi_updated_ms ? now - book.oi_updated_ms : 0;
    return age < kStreamFreshnessMs;
}

// On a side that isn't fresh the answer replaces everything, zeros included. On a fresh side only
// the settlement time, the interval and the caps are taken, and of these only non-zero ones, so
// the other fields keep what they hold. With a stored interval of 8 hours and a fetched 0, a fresh
// side keeps 8 and a stale one gets 0.
void apply_funding(LegBook& book, FundingInfo& current, const FundingInfo& fetched, std::uint64_t now) {
    if (!fresh(book, now)) {
        current = fetched;
        return;
    }
    if (fetched.next_settlement_ms != 0) current.next_settlement_ms = fetched.next_settlement_ms;
    if (fetched.interval_hours != 0) current.interval_hours = fetched.interval_hours;
    if (fetched.cap_upper != 0.0) current.cap_upper = fetched.cap_upper;
    if (fetched.cap_lower != 0.0) current.cap_lower = fetched.cap_lower;
}

void apply_open_interest(LegBook& book, const OpenInterest& fetched, std::uint64_t now) {
    // The negated comparison also turns away NaN, which a plain "<= 0.0" would let through. Only
    // the USDT value is tested; the quantity is stored with it as it came.
    if (!fetched || !(fetched->first > 0.0) || fresh(book, now)) return;
    book.open_interest_usdt = fetched->first;
    book.open_interest_qty = fetched->second;
    book.oi_updated_ms = now;
}

// Turns every std::exception into an error value. The four requests of a cycle are joined with &&,
// which cancels the others when one throws, so a failing side would otherwise take the other
// side's answers with it.
asio::awaitable<FundingResult> side_funding(const FundingQueries& queries, const net::HttpClient& client,
                                            std::optional<ExchangeType> venue, std::string symbol,
                                            std::string product_type) {
    // Spot is a success with an empty FundingInfo, not an error, so that a stale side loses the
    // funding of an earlier product. It is tested before the venue, so it holds for a side without
    // a venue as well.
    if (is_spot(product_type)) co_return FundingInfo{};
    // A side without a symbol is left alone like one without a venue: an empty symbol would ask
    // some venues for every symbol at once.
    if (!venue || symbol.empty()) co_return std::unexpected(std::string("no venue or symbol"));
    try {
        co_return co_await queries.funding_rate(client, *venue, std::move(symbol), std::move(product_type));
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

asio::awaitable<OpenInterest> side_open_interest(const FundingQueries& queries, const net::HttpClient& client,
                                                 std::optional<ExchangeType> venue, std::string symbol,
                                                 std::string product_type) {
    // No value means "leave the stored open interest alone": apply_open_interest returns at once
    // on it. Refusals and exceptions below end the same way, and their text is dropped.
    if (is_spot(product_type) || !venue || symbol.empty()) co_return std::nullopt;
    try {
        auto fetched = co_await queries.open_interest(client, *venue, std::move(symbol), std::move(product_type));
        if (!fetched) co_return std::nullopt;
        co_return *fetched;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

asio::awaitable<std::vector<FundingSettlement>> side_history(EngineStateHandle state, std::shared_ptr<TradeDb> trade_db,
                                                             const FundingQueries& queries,
                                                             const net::HttpClient& client, std::uint64_t tab_id,
                                                             std::optional<ExchangeType> venue, std::string symbol,
                                                             std::string product_type) {
    // No value from the derivation means that it could not be tried, and the venue is asked
    // instead. An empty list is an answer and is returned without a request.
    if (auto derived = derive_coinw_funding_history(trade_db, *state, tab_id, venue, symbol)) co_return *derived;
    if (!venue || symbol.empty()) co_return std::vector<FundingSettlement>{};
    try {
        History fetched = co_await queries.funding_history(client, *venue, std::move(symbol), std::move(product_type),
                                                           kFundingHistoryLimit);
        // A failed request gives an empty list, as does an exception. The cycle stores it like any
        // other, and trim_funding_histories then leaves the other side's list whole.
        if (!fetched) co_return std::vector<FundingSettlement>{};
        co_return std::move(*fetched);
    } catch (const std::exception&) {
        co_return std::vector<FundingSettlement>{};
    }
}

asio::awaitable<FundingResult> query_funding_rate(const net::HttpClient& client, ExchangeType venue, std::string symbol,
                                                  std::string product_type) {
    // Not a coroutine: it hands on the awaitable of fetch_funding_rate, and the request runs when
    // the caller awaits that.
    return fetch_funding_rate(client, venue, std::move(symbol), std::move(product_type));
}

asio::awaitable<std::expected<std::pair<double, double>, std::string>> query_open_interest(
    const net::HttpClient& client, ExchangeType venue, std::string symbol, std::string product_type) {
    OpenInterestResult fetched =
        co_await fetch_open_interest(client, venue, std::move(symbol), std::move(product_type));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // The order of the pair matters: apply_open_interest reads first as the USDT value and second
    // as the quantity.
    co_return std::pair<double, double>(fetched->open_interest_usdt, fetched->open_interest_qty);
}

asio::awaitable<History> query_funding_history(const net::HttpClient& client, ExchangeType venue, std::string symbol,
                                               std::string product_type, std::uint32_t limit) {
    return fetch_funding_history(client, venue, std::move(symbol), std::move(product_type), limit);
}

// The cycles share the poller's client and queries; a stop waits for a cycle in flight to end.
asio::awaitable<bool> shared_funding_cycle(EngineStateHandle state, std::shared_ptr<const net::HttpClient> client,
                                           std::shared_ptr<const FundingQueries> queries, std::uint64_t tab_id,
                                           std::uint64_t generation, std::optional<ExchangeType> venue_a,
                                           std::optional<ExchangeType> venue_b) {
    // The inner cycle holds only references to the client and the queries. Awaiting it here,
    // instead of returning its awaitable, keeps this frame and its two shared pointers alive until
    // the cycle has ended.
    co_return co_await funding_poll_cycle(std::move(state), *client, *queries, tab_id, generation, venue_a, venue_b);
}

asio::awaitable<bool> shared_history_cycle(EngineStateHandle state, std::shared_ptr<TradeDb> trade_db,
                                           std::shared_ptr<const net::HttpClient> client,
                                           std::shared_ptr<const FundingQueries> queries, std::uint64_t tab_id,
                                           std::uint64_t generation, std::optional<ExchangeType> venue_a,
                                           std::optional<ExchangeType> venue_b) {
    // Awaited here for the same reason: the frame has to own the client and the queries while the
    // cycle uses them.
    co_return co_await funding_history_poll_cycle(std::move(state), std::move(trade_db), *client, *queries, tab_id,
                                                  generation, venue_a, venue_b);
}

// A cycle at once, then one the interval (read at every wait) after each; a cycle that finds the
// tab gone ends the poller, and an exception ends it too (its thread logs it).
JobPlan poller_plan(std::string_view what, std::uint64_t tab_id, std::uint64_t generation,
                    const stream::Timing& interval) {
    JobPlan plan;
    // Gives, for example, "funding poller tab 3 gen 2", the same text as the name of the thread
    // that runs it.
    plan.name = fmt::format("{} tab {} gen {}", what, tab_id, generation);
    // The lambda keeps a reference to the Timing, not its value, so that a changed interval counts
    // from the next wait on. The Timing must therefore outlive the job.
    plan.pacing = JobPacing::sleep_after(interval.get()).reading([&interval] { return interval.get(); });
    plan.on_exception = stream::end_job_with;
    plan.finish_pass_on_stop = true;  // a cycle writes the tab's funding and its history
    return plan;
}

}  // namespace

// The set of functions that ask the venues themselves. The pollers take the set as a parameter and
// reach the network through it, so a caller can pass another one.
FundingQueries engine_funding_queries() {
    FundingQueries queries;
    queries.funding_rate = query_funding_rate;
    queries.open_interest = query_open_interest;
    queries.funding_history = query_funding_history;
    return queries;
}

// Copies the four strings so that the requests can run without the lock and without a pointer into
// the tab. A tab of the same id but another generation counts as gone: a poller started with
// generation 4 gets nothing once the tab is at 5.
std::optional<TabSideSnapshot> tab_side_snapshot(Shared<EngineState>& state, std::uint64_t tab_id,
                                                 std::uint64_t generation) {
    auto guard = state.lock();
    const TabState* tab = guard->find_tab(tab_id);
    if (tab == nullptr || tab->generation != generation) return std::nullopt;
    return TabSideSnapshot{tab->symbol_a, tab->symbol_b, tab->product_type_a, tab->product_type_b};
}

bool apply_funding_cycle(Shared<EngineState>& state, std::uint64_t tab_id, std::uint64_t generation,
                         const FundingCycleResult& result, std::uint64_t now) {
    auto guard = state.lock();
    TabState* tab = guard->find_tab(tab_id);
    // Checked again although the cycle checked at its start, because the tab can be removed or
    // change its generation while the requests run unlocked. False means that nothing was written.
    if (tab == nullptr || tab->generation != generation) return false;
    // Funding has to be applied before open interest. apply_open_interest stamps the book with
    // now, which makes the side fresh, and apply_funding would then merge a few fields instead of
    // taking the whole answer.
    if (result.funding_a) apply_funding(tab->book_a, tab->funding_a, *result.funding_a, now);
    if (result.funding_b) apply_funding(tab->book_b, tab->funding_b, *result.funding_b, now);
    apply_open_interest(tab->book_a, result.open_interest_a, now);
    apply_open_interest(tab->book_b, result.open_interest_b, now);
    return true;
}

// Cuts both lists to the span they share. They must come newest first, so that back() is the
// oldest entry, and the later of the two oldest times is the cutoff. With times {24, 16, 8} and
// {24, 20, 16, 12} the cutoff is 12: the first becomes {24, 16} and the second stays. Lists that
// don't overlap leave the older one empty. If either is empty at the start, nothing is cut.
void trim_funding_histories(std::vector<FundingSettlement>& a, std::vector<FundingSettlement>& b) {
    if (a.empty() || b.empty()) return;
    const std::uint64_t cutoff = std::max(a.back().settlement_ms, b.back().settlement_ms);
    const auto older = [cutoff](const FundingSettlement& s) { return s.settlement_ms < cutoff; };
    std::erase_if(a, older);
    std::erase_if(b, older);
}

// Rebuilds CoinW's past settlements by stepping back from the next settlement time and giving each
// step the rate of the nearest recorded sample. No value means that the basis is absent (another
// venue, no database, no tab, no schedule yet, a failed read) and lets side_history ask the venue.
std::optional<std::vector<FundingSettlement>> derive_coinw_funding_history(const std::shared_ptr<TradeDb>& trade_db,
                                                                           Shared<EngineState>& state,
                                                                           std::uint64_t tab_id,
                                                                           std::optional<ExchangeType> venue,
                                                                           const std::string& symbol) {
    if (!venue || *venue != ExchangeType::CoinW || !trade_db) return std::nullopt;
    std::uint64_t next = 0;
    std::uint64_t hours = 0;
    {
        // The block ends the hold of the lock before the database is read. The generation isn't
        // compared here; the history cycle does that before it stores the result.
        auto guard = state.lock();
        const TabState* tab = guard->find_tab(tab_id);
        if (tab == nullptr) return std::nullopt;
        const FundingInfo& funding = symbol == tab->symbol_a ? tab->funding_a : tab->funding_b;
        next = funding.next_settlement_ms;
        hours = funding.interval_hours;
    }
    // Without this test an interval of 0 would make every step below land on the next settlement
    // itself.
    if (next == 0 || hours == 0) return std::nullopt;

    const std::uint64_t interval = hours * kHourMs;
    std::vector<std::uint64_t> times;  // newest first
    // The condition keeps the subtraction from wrapping below zero. With 8 hours, an interval of
    // 28,800,000, and next at 100,000,000, the steps give 71,200,000, 42,400,000 and 13,600,000; a
    // fourth would need 115,200,000 and ends the loop, if the limit hasn't before.
    for (std::uint64_t k = 1; k <= kFundingHistoryLimit && next > k * interval; ++k)
        times.push_back(next - k * interval);
    if (times.empty()) return std::vector<FundingSettlement>{};

    // Starts one interval before the oldest settlement, so that samples shortly before it are read
    // too. The sum is signed because it can fall below zero: 13,600,000 less 28,800,000 is
    // -15,200,000, which is asked for as 0.
    const std::int64_t since_raw = static_cast<std::int64_t>(times.back()) - static_cast<std::int64_t>(interval);
    auto samples = trade_db->fr_realtime_history("coinw", symbol, since_raw < 1 ? 0 : since_raw);
    if (!samples) return std::nullopt;

    // A quarter of the interval to either side, two hours for an interval of eight. Neighbouring
    // settlements lie a whole interval apart, so one sample can't serve two of them.
    const std::uint64_t tolerance = std::max(interval / 4, kCoinwMinToleranceMs);
    std::vector<FundingSettlement> history;
    for (const std::uint64_t t : times) {
        const FrRealtimeEntry* best = nullptr;
        std::uint64_t best_diff = 0;
        for (const FrRealtimeEntry& sample : *samples) {
            const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(sample.timestamp_ms, 0));
            // The larger minus the smaller, since an unsigned difference taken the wrong way round
            // would wrap.
            const std::uint64_t diff = at > t ? at - t : t - at;
            if (diff > tolerance) continue;
            // Samples come oldest first: the first of two equally near ones is the earlier.
            if (best == nullptr || diff < best_diff) {
                best = &sample;
                best_diff = diff;
            }
        }
        // The entry carries the computed settlement time, not the sample's own. A settlement with
        // no sample in range is left out, so the list can have gaps.
        if (best != nullptr) history.push_back(FundingSettlement{t, best->rate});
    }
    // Newest first is the order trim_funding_histories needs to find the oldest entry at the back.
    std::stable_sort(history.begin(), history.end(), [](const FundingSettlement& x, const FundingSettlement& y) {
        return x.settlement_ms > y.settlement_ms;
    });
    return history;
}

// One round of requests for both sides. False comes only from the check at the start; failed
// requests and dropped results still give true, so the poller goes on to its next cycle.
asio::awaitable<bool> funding_poll_cycle(EngineStateHandle state, const net::HttpClient& client,
                                         const FundingQueries& queries, std::uint64_t tab_id, std::uint64_t generation,
                                         std::optional<ExchangeType> venue_a, std::optional<ExchangeType> venue_b) {
    using namespace asio::experimental::awaitable_operators;
    const auto sides = tab_side_snapshot(*state, tab_id, generation);
    if (!sides) co_return false;

    // Calling these coroutines starts nothing yet; they run when the joined awaitable is awaited.
    auto funding_a = side_funding(queries, client, venue_a, sides->symbol_a, sides->product_type_a);
    auto funding_b = side_funding(queries, client, venue_b, sides->symbol_b, sides->product_type_b);
    auto oi_a = side_open_interest(queries, client, venue_a, sides->symbol_a, sides->product_type_a);
    auto oi_b = side_open_interest(queries, client, venue_b, sides->symbol_b, sides->product_type_b);
    // Runs the four requests side by side and resumes when all have ended. The order of the
    // operands fixes the order of the names bound below.
    auto all = std::move(funding_a) && std::move(funding_b) && std::move(oi_a) && std::move(oi_b);
    auto [fa, fb, oa, ob] = co_await std::move(all);

    // The clock for the result is read after the requests. An update of the book that arrived
    // while they ran is thus seen as fresh and isn't overwritten by the older REST answer.
    FundingCycleResult result;
    result.funding_a = std::move(fa);
    result.funding_b = std::move(fb);
    result.open_interest_a = oa;
    result.open_interest_b = ob;
    // A tab that moved on while the requests ran drops them; the next cycle ends the poller.
    apply_funding_cycle(*state, tab_id, generation, result, now_ms());
    co_return true;
}

asio::awaitable<bool> funding_history_poll_cycle(EngineStateHandle state, std::shared_ptr<TradeDb> trade_db,
                                                 const net::HttpClient& client, const FundingQueries& queries,
                                                 std::uint64_t tab_id, std::uint64_t generation,
                                                 std::optional<ExchangeType> venue_a,
                                                 std::optional<ExchangeType> venue_b) {
    using namespace asio::experimental::awaitable_operators;
    // A tab that is gone or has another generation is noticed here, before any request is made,
    // and the false ends the poller.
    const auto sides = tab_side_snapshot(*state, tab_id, generation);
    if (!sides) co_return false;

    auto history_a =
        side_history(state, trade_db, queries, client, tab_id, venue_a, sides->symbol_a, sides->product_type_a);
    auto history_b =
        side_history(state, trade_db, queries, client, tab_id, venue_b, sides->symbol_b, sides->product_type_b);
    auto both = std::move(history_a) && std::move(history_b);
    auto [a, b] = co_await std::move(both);
    // Done on the local lists before the lock is taken, so the lock covers only the check and two
    // moves.
    trim_funding_histories(a, b);

    // Locked after the last co_await, so the lock isn't held while the coroutine is suspended. A
    // later co_await in this scope would break that.
    auto guard = state->lock();
    TabState* tab = guard->find_tab(tab_id);
    // Both lists go in under the same lock, so a reader that takes it sees two that were trimmed
    // against each other.
    if (tab != nullptr && tab->generation == generation) {
        tab->funding_history_a = std::move(a);
        tab->funding_history_b = std::move(b);
    }
    co_return true;
}

asio::awaitable<void> funding_poller(EngineStateHandle state, FundingQueries queries, std::uint64_t tab_id,
                                     std::uint64_t generation, std::optional<ExchangeType> venue_a,
                                     std::optional<ExchangeType> venue_b, std::stop_token stop) {
    // Built once and shared by the cycles, so each one goes through the same client instead of
    // setting up its own.
    auto client = std::make_shared<const net::HttpClient>(tab_task_client(true));
    auto shared_queries = std::make_shared<const FundingQueries>(std::move(queries));
    // A plain lambda that calls a coroutine, not a coroutine itself: its captures are copied into
    // the cycle's parameters, so the running cycle doesn't depend on the lambda object staying
    // alive.
    JobStep cycle = [state, client, shared_queries, tab_id, generation, venue_a, venue_b] {
        return shared_funding_cycle(state, client, shared_queries, tab_id, generation, venue_a, venue_b);
    };
    // Named, not built inside the co_await: g++ 12 mis-destroys temporaries there.
    JobPlan plan = poller_plan("funding poller", tab_id, generation, kFundingPollInterval);
    co_await run_job(std::move(plan), stop, std::move(cycle));
}

asio::awaitable<void> funding_history_poller(EngineStateHandle state, std::shared_ptr<TradeDb> trade_db,
                                             FundingQueries queries, std::uint64_t tab_id, std::uint64_t generation,
                                             std::optional<ExchangeType> venue_a, std::optional<ExchangeType> venue_b,
                                             std::stop_token stop) {
    auto client = std::make_shared<const net::HttpClient>(tab_task_client(true));
    auto shared_queries = std::make_shared<const FundingQueries>(std::move(queries));
    // Also hands the trade database to each cycle. The pointer may be null; the CoinW derivation
    // then gives no value and the venue is asked.
    JobStep cycle = [state, trade_db, client, shared_queries, tab_id, generation, venue_a, venue_b] {
        return shared_history_cycle(state, trade_db, client, shared_queries, tab_id, generation, venue_a, venue_b);
    };
    JobPlan plan = poller_plan("funding history poller", tab_id, generation, kFundingHistoryPollInterval);
    co_await run_job(std::move(plan), stop, std::move(cycle));
}

// Blocks the calling thread until the poller ends, by a stop, a tab that is gone or an exception,
// which is logged here and goes no further. The runtime is used without a null check;
// start_funding_pollers makes that check before it starts the thread.
void run_funding_poller(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime, FundingQueries queries,
                        std::uint64_t tab_id, std::uint64_t generation, std::optional<ExchangeType> venue_a,
                        std::optional<ExchangeType> venue_b, std::stop_token stop) {
    try {
        net::block_on(runtime->context(),
                      funding_poller(std::move(state), std::move(queries), tab_id, generation, venue_a, venue_b, stop));
    } catch (const std::exception& e) {
        log::error(kLog, "Funding poller of tab {} ended abnormally: {}", tab_id, e.what());
    }
}

// The history counterpart, run on a separate thread, so an exception that ends one poller leaves
// the other running.
void run_funding_history_poller(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime,
                                std::shared_ptr<TradeDb> trade_db, FundingQueries queries, std::uint64_t tab_id,
                                std::uint64_t generation, std::optional<ExchangeType> venue_a,
                                std::optional<ExchangeType> venue_b, std::stop_token stop) {
    try {
        net::block_on(runtime->context(),
                      funding_history_poller(std::move(state), std::move(trade_db), std::move(queries), tab_id,
                                             generation, venue_a, venue_b, stop));
    } catch (const std::exception& e) {
        log::error(kLog, "Funding history poller of tab {} ended abnormally: {}", tab_id, e.what());
    }
}

void run_funding_poller(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime, std::uint64_t tab_id,
                        std::uint64_t generation, std::optional<ExchangeType> venue_a,
                        std::optional<ExchangeType> venue_b, std::stop_token stop) {
    run_funding_poller(std::move(state), std::move(runtime), engine_funding_queries(), tab_id, generation, venue_a,
                       venue_b, stop);
}

void run_funding_history_poller(EngineStateHandle state, std::shared_ptr<net::Runtime> runtime,
                                std::shared_ptr<TradeDb> trade_db, std::uint64_t tab_id, std::uint64_t generation,
                                std::optional<ExchangeType> venue_a, std::optional<ExchangeType> venue_b,
                                std::stop_token stop) {
    run_funding_history_poller(std::move(state), std::move(runtime), std::move(trade_db), engine_funding_queries(),
                               tab_id, generation, venue_a, venue_b, stop);
}

// The venues for funding and for history are separate arguments, so a side can be polled for one
// and, with no venue, be left out of the other. Without a runtime neither thread is started.
void start_funding_pollers(const Engine& engine, std::uint64_t tab_id, std::uint64_t generation,
                           std::optional<ExchangeType> funding_venue_a, std::optional<ExchangeType> funding_venue_b,
                           std::optional<ExchangeType> history_venue_a, std::optional<ExchangeType> history_venue_b) {
    if (!engine.runtime) {
        log::error(kLog, "Funding pollers of tab {} not started: the engine has no runtime", tab_id);
        return;
    }
    // The lambda copies the handles it needs and not the Engine reference, which may end before
    // the thread does. The generation in the name tells this thread from one of an earlier
    // generation of the same tab.
    engine.threads->start(fmt::format("funding poller tab {} gen {}", tab_id, generation),
                          [state = engine.state, runtime = engine.runtime, tab_id, generation, funding_venue_a,
                           funding_venue_b](std::stop_token stop) {
                              run_funding_poller(state, runtime, tab_id, generation, funding_venue_a, funding_venue_b,
                                                 stop);
                          });
    engine.threads->start(fmt::format("funding history poller tab {} gen {}", tab_id, generation),
                          [state = engine.state, runtime = engine.runtime, trade_db = engine.trade_db, tab_id,
                           generation, history_venue_a, history_venue_b](std::stop_token stop) {
                              run_funding_history_poller(state, runtime, trade_db, tab_id, generation, history_venue_a,
                                                         history_venue_b, stop);
                          });
}

}  // namespace tolvek
