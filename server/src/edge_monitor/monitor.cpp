/*
 * Runs price and funding alerts over pairs of venues as one coroutine that repeats a cycle until a
 * stop token fires. A cycle copies the settings, fetches the pairs' comparison rows together, lets
 * select_edge_triggers pick candidates, re-reads prices for rules with an edge condition, posts a
 * message per surviving entry and then replaces the alert file. NotifyStates carries the memory of
 * past notifications from cycle to cycle; it has no lock, because one task's cycles run one after
 * another. The alert file's path and its newest written time are process-wide and each sits behind
 * its own mutex. Network calls and pauses inside a cycle are raced against the stop or take its
 * token, so a cycle can end at such a wait.
 */
#include "edge_monitor/monitor.hpp"

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "credentials/data_dir.hpp"
#include "discord/discord.hpp"
#include "edge_monitor/notification.hpp"
#include "edge_monitor/rules.hpp"
#include "engine/arms/funding_boards.hpp"
#include "engine/arms/single_ticker.hpp"
#include "exchange/http_status.hpp"
#include "http/password.hpp"
#include "json/writer.hpp"
#include "net/async.hpp"
#include "net/fan_out.hpp"
#include "net/url.hpp"
#include "stream/kit.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <variant>

namespace tolvek {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using E = ExchangeType;

constexpr std::string_view kTarget = "tolvek_server::edge_monitor";
// A year: far beyond any useful interval, far below what the clock's duration can hold.
constexpr std::uint64_t kEdgeMonitorMaxIntervalSec = 365ull * 24 * 3600;

// Guards the slot below: alert_path_slot() hands out a bare reference and takes no lock itself, so
// callers hold this mutex for as long as they use the reference.
std::mutex g_alert_path_mutex;
// A test's path; none: the data folder's file.
std::optional<std::filesystem::path>& alert_path_slot() {
    static std::optional<std::filesystem::path> path;
    return path;
}

// Uses the venues' raw ids, not the notification_venue() mapping that the alert file applies.
// select_edge_triggers looks memory up with this key and the cycle stores it through the overload
// for entries, so both must build the same strings or the quiet period would never be found.
NotifyKey key_of(const FrCompareRow& row, ExchangeType a, ExchangeType b, const std::string& rule_id) {
    return NotifyKey{row.underlying, std::string(a.as_str()), std::string(b.as_str()), rule_id};
}

// Does nothing when the key has no memory: a row never notified may fire anyway, and creating an
// entry here would record a notification that did not happen.
void rearm(NotifyStates& states, const NotifyKey& key) {
    if (NotifyState* state = states.find(key)) state->rearmed = true;
}

// False for a rule that is switched off and also for one deleted from the settings, since its
// remembered id then matches nothing in the snapshot.
bool enabled_rule_id(const EdgeMonitorSnapshot& snapshot, const std::string& id) {
    return std::any_of(snapshot.alert_rules.begin(), snapshot.alert_rules.end(),
                       [&id](const AlertRule& r) { return r.enabled && r.id == id; });
}

// Venues on which a bid equal to the ask makes select_edge_triggers drop the row; on other venues
// such a row is kept. Of the two, only Hyperliquid is in MONITOR_EXCHANGES.
bool flat_book_venue(ExchangeType venue) {
    return venue == E::Grvt || venue == E::Hyperliquid;
}

// Compares whole tokens without regard to ASCII case: a muted "btc" silences BTC but not a longer
// name that contains it.
bool muted(const EdgeMonitorSnapshot& snapshot, std::string_view token) {
    return std::any_of(snapshot.muted_tokens.begin(), snapshot.muted_tokens.end(),
                       [token](const std::string& m) { return ascii_iequals(m, token); });
}

// trigger.reason holds the fired rule's id, so this equals the key built from the row and that
// rule. Take it before the entry is moved from, as it reads the row's strings.
NotifyKey key_of(const TriggeredEntry& e) {
    return key_of(e.row, e.exchange_a, e.exchange_b, e.trigger.reason);
}

// Fresh best prices of both sides of an entry, read at the same time.
struct FreshPrices {
    // Having a constructor keeps this type from being an aggregate, so the g++ 12 problem noted at
    // MonitorPairResult in the header does not apply when it passes through a co_await.
    FreshPrices(SingleTickerResult a, SingleTickerResult b) : side_a(std::move(a)), side_b(std::move(b)) {}
    SingleTickerResult side_a;
    SingleTickerResult side_b;
};

asio::awaitable<FreshPrices> fetch_fresh_prices(net::HttpClient client, ExchangeType a, std::string symbol_a,
                                                ExchangeType b, std::string symbol_b) {
    using namespace asio::experimental::awaitable_operators;
    // Creating the two awaitables sends nothing yet; the && below starts them together and resumes
    // when both are done. A venue's error comes back as a value in its own result, so one side
    // failing does not discard the other's answer.
    auto job_a = fetch_single_ticker(client, a, std::move(symbol_a));
    auto job_b = fetch_single_ticker(client, b, std::move(symbol_b));
    auto [ra, rb] = co_await (std::move(job_a) && std::move(job_b));
    FreshPrices prices(std::move(ra), std::move(rb));
    co_return prices;
}

// A pair fetch that gives up at the stop; none then.
asio::awaitable<std::optional<MonitorPairResult>> stoppable_pair(net::HttpClient client, ExchangeType a, ExchangeType b,
                                                                 std::stop_token stop) {
    // Alternative 0 of the race is the finished fetch and any other index means the stop won. A
    // fetch that failed is therefore still a result, with the error in its rows, and is not
    // confused with a stop.
    auto raced = co_await stream::race(fetch_monitor_pair(std::move(client), a, b), stop);
    if (raced.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

// The keys are written by hand in byte order, which the header promises, so a new key has to go in
// at its sorted place. Venue names and ids go through notification_venue() here, unlike those in
// NotifyKey.
void write_alert_entry(json::Writer& w, const TriggeredEntry& e) {
    const ExchangeType a = notification_venue(e.exchange_a);
    const ExchangeType b = notification_venue(e.exchange_b);
    const auto diff = next_settlement_fr_diff(e.row);
    w.begin_object();
    w.key("edge1");
    w.double_value(e.row.edge1);
    w.key("edge2");
    w.double_value(e.row.edge2);
    w.key("exchange_a");
    w.string_value(a.display_name());
    w.key("exchange_a_id");
    w.string_value(a.as_str());
    w.key("exchange_b");
    w.string_value(b.display_name());
    w.key("exchange_b_id");
    w.string_value(b.as_str());
    w.key("fr_diff_pct");
    // A row without a next-settlement difference is written as 0.
    w.double_value(diff ? diff->diff_pct : 0.0);
    w.key("has_edge_condition");
    w.bool_value(e.trigger.has_edge_condition);
    w.key("reason");
    w.string_value(e.trigger.reason);
    w.key("rule_name");
    w.string_value(e.trigger.rule_name);
    w.key("symbol");
    w.string_value(e.row.underlying);
    w.end_object();
}

// std::get<0> on a raced result is valid only after this has returned false.
template <class T>
bool stopped(const stream::Raced<T>& r) {
    return r.index() != 0;
}

}  // namespace

std::size_t NotifyStates::RowKeyHash::operator()(const RowKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.token);
    // Multiplying before each xor makes the position of a string count, so the same two venues in
    // swapped order normally hash differently. Unsigned overflow simply wraps.
    h = h * 1'000'003u ^ std::hash<std::string>{}(k.exchange_a_id);
    return h * 1'000'003u ^ std::hash<std::string>{}(k.exchange_b_id);
}

NotifyStates::RuleStates* NotifyStates::row(const NotifyKey& key) {
    auto it = rows_.find(RowKey{key.token, key.exchange_a_id, key.exchange_b_id});
    return it == rows_.end() ? nullptr : &it->second;
}

NotifyState* NotifyStates::find(const NotifyKey& key) {
    RuleStates* rules = row(key);
    if (rules == nullptr) return nullptr;
    // A linear scan over the rules remembered for this one row. The returned pointer goes into
    // that row's vector and lasts only until operator[] adds another rule to the same row.
    for (auto& [rule_id, state] : *rules)
        if (rule_id == key.rule_id) return &state;
    return nullptr;
}

NotifyState& NotifyStates::operator[](const NotifyKey& key) {
    // Looking first keeps each rule id at most once per row, which find() and the loop in
    // select_edge_triggers rely on.
    if (NotifyState* state = find(key)) return *state;
    RuleStates& rules = rows_[RowKey{key.token, key.exchange_a_id, key.exchange_b_id}];
    // Counts remembered keys, not rows: two rules remembered for one row make a size of 2.
    ++size_;
    // The new state's last_notified is the clock's epoch, not a marker for "never", so the caller
    // should assign a complete state at once, as the cycle does. The reference can dangle once
    // another rule is added to this row.
    return rules.emplace_back(key.rule_id, NotifyState{}).second;
}

std::vector<std::pair<ExchangeType, ExchangeType>> monitor_pairs() {
    std::vector<std::pair<ExchangeType, ExchangeType>> pairs;
    // Starting j after i leaves out self-pairs and mirrored pairs: eight venues give 7 + 6 + ... +
    // 1 = 28. The order matters beyond looks, because the cycle matches results to pairs by index
    // and a pair's sides are part of the notification key.
    for (std::size_t i = 0; i < MONITOR_EXCHANGES.size(); ++i)
        for (std::size_t j = i + 1; j < MONITOR_EXCHANGES.size(); ++j)
            pairs.emplace_back(MONITOR_EXCHANGES[i], MONITOR_EXCHANGES[j]);
    return pairs;
}

std::filesystem::path edge_alert_file_path() {
    {
        // The path is copied out under the lock; the default below needs no lock because it does
        // not touch the slot.
        std::lock_guard lock(g_alert_path_mutex);
        if (alert_path_slot()) return *alert_path_slot();
    }
    return password_path().parent_path() / kEdgeAlertFileName;
}

ScopedEdgeAlertFile::ScopedEdgeAlertFile(std::filesystem::path path) {
    std::lock_guard lock(g_alert_path_mutex);
    // Saves whatever was set before, so overrides can be nested as long as they are destroyed in
    // reverse order of creation.
    previous_ = std::exchange(alert_path_slot(), std::move(path));
}

ScopedEdgeAlertFile::~ScopedEdgeAlertFile() {
    std::lock_guard lock(g_alert_path_mutex);
    alert_path_slot() = std::move(previous_);
}

EdgeMonitorSnapshot edge_monitor_snapshot(const EdgeMonitorConfig& config) {
    // Filled by position, so the order must follow the struct's members. The webhook and base
    // addresses are both strings, and swapping them would still compile.
    return EdgeMonitorSnapshot{config.webhook_url, config.base_url, config.muted_tokens, config.alert_rules,
                               config.check_interval_sec};
}

EdgeMonitorClock EdgeMonitorClock::system() {
    EdgeMonitorClock clock;
    clock.now = [] { return Clock::now(); };
    clock.sleep = [](Clock::duration d, std::stop_token stop) { return net::sleep_for(d, std::move(stop)); };
    return clock;
}

void select_edge_triggers(const std::vector<FrCompareRow>& rows, ExchangeType a, ExchangeType b,
                          const EdgeMonitorSnapshot& snapshot, NotifyStates& states, Clock::time_point now,
                          std::vector<TriggeredEntry>& candidates) {
    // A row skipped by the four checks below leaves its memory untouched: a missing price or a
    // mute does not count as the rule having stopped matching, so it does not re-arm anything.
    for (const FrCompareRow& row : rows) {
        if (row.bid_a <= 0.0 || row.ask_a <= 0.0 || row.bid_b <= 0.0 || row.ask_b <= 0.0) continue;
        if (flat_book_venue(a) && row.bid_a == row.ask_a) continue;
        if (flat_book_venue(b) && row.bid_b == row.ask_b) continue;
        if (muted(snapshot, row.underlying)) continue;

        // The order of the rules is their priority. Only the first match counts, even if it turns
        // out to be inside its quiet period; later matching rules are then not tried for this row.
        const AlertRule* fired = nullptr;
        for (const AlertRule& rule : snapshot.alert_rules) {
            if (rule.enabled && rule_matches(rule, row)) {
                fired = &rule;
                break;
            }
        }
        // Every other enabled rule's memory of the row is re-armed (all of them when none fired).
        const NotifyKey key = key_of(row, a, b, fired != nullptr ? fired->id : std::string());
        bool may_notify = true;
        // row() ignores the key's rule id, so this also finds the memories when no rule fired.
        // Example for one rule: notified at 0 s, still matching at 60 s, it is held back since 60
        // is not above 3600; not matching at 120 s, it is re-armed; matching again at 180 s, it
        // may notify at once.
        if (NotifyStates::RuleStates* remembered = states.row(key)) {
            for (auto& [rule_id, state] : *remembered) {
                if (fired != nullptr && rule_id == fired->id) {
                    // A rule that keeps matching without a break is reported again only once
                    // strictly more than the quiet period has passed; at exactly 3600 s it still
                    // waits.
                    if (!state.rearmed) may_notify = now - state.last_notified > kEdgeQuietPeriod;
                } else if (enabled_rule_id(snapshot, rule_id)) {
                    // Memories of disabled or deleted rules are not re-armed, so switching a rule
                    // off and on again does not by itself cut its quiet period short.
                    state.rearmed = true;
                }
            }
        }
        // Tested only after the loop above, because a row on which nothing fired still has to
        // re-arm its memories.
        if (fired == nullptr) continue;
        if (!may_notify) continue;
        // The entry holds copies of the row and the rule, so it does not depend on the fetched
        // rows, which are gone by the time it is checked again and sent.
        candidates.push_back(
            TriggeredEntry{row, a, b, EdgeTrigger{fired->id, fired->name, *fired, has_edge_condition(*fired)}});
    }
}

std::string edge_alert_file_text(const std::vector<TriggeredEntry>& passed, std::uint64_t now_ms) {
    json::Writer w;
    w.begin_object();
    w.key("alerts");
    w.begin_array();
    for (const TriggeredEntry& e : passed) write_alert_entry(w, e);
    w.end_array();
    w.key("timestamp");
    // Whole seconds, rounded down: 1999 ms is written as 1.
    w.uint_value(now_ms / 1000);
    w.end_object();
    return w.take();
}

namespace {

// The newest cycle written to the alert file, per path. A monitor switched off and on again can
// finish its last cycle while the new task writes its first; without this the older list could be
// renamed over the newer one.
struct AlertFileWrites {
    // Held through the whole check, write and update, so two writers cannot both pass the age
    // check and then rename in the wrong order.
    std::mutex lock;
    std::filesystem::path path;
    std::uint64_t newest_ms = 0;
};

AlertFileWrites& alert_file_writes() {
    static AlertFileWrites writes;
    return writes;
}

}  // namespace

std::expected<void, std::string> write_edge_alert_file(const std::vector<TriggeredEntry>& passed,
                                                       std::uint64_t now_ms) {
    AlertFileWrites& writes = alert_file_writes();
    std::lock_guard lock(writes.lock);
    // Takes the path mutex while the write lock is held; nothing here takes the two the other way
    // round, and that must stay so to avoid a deadlock.
    const std::filesystem::path path = edge_alert_file_path();
    if (auto made = create_data_folder(path.parent_path()); !made) return std::unexpected(made.error());
    // Superseded by a newer cycle's list: nothing to write, and nothing failed.
    if (path == writes.path && now_ms < writes.newest_ms) return {};
    // Mode 0600 lets only the owner read and write the file. With 2000 as the newest time, a list
    // stamped 1500 has already been dropped above, while another one stamped 2000 is still
    // written.
    auto written = replace_file(path, edge_alert_file_text(passed, now_ms), 0600);
    if (!written) return written;
    // Recorded only after a successful replacement, so a failed write does not cause a later,
    // slightly older list to be dropped. A changed path starts its own age comparison.
    writes.path = path;
    writes.newest_ms = now_ms;
    return {};
}

asio::awaitable<MonitorPairResult> fetch_monitor_pair(net::HttpClient client, ExchangeType a, ExchangeType b) {
    auto rows =
        co_await fetch_fr_compare_rows(std::move(client), FrCompareSide(a, false, std::string(kUsdtFuturesProductType)),
                                       FrCompareSide(b, false, std::string(kUsdtFuturesProductType)));
    co_return MonitorPairResult(a, b, std::move(rows));
}

asio::awaitable<std::expected<void, std::string>> post_edge_notification(net::HttpClient client,
                                                                         std::string webhook_url, std::string text) {
    // The address comes from the settings and carries the webhook's token: only https (http to a
    // loopback host) is used, and it never enters an error text.
    if (auto checked = net::check_webhook_url(webhook_url); !checked)
        co_return std::unexpected("Discord webhook address refused: " + checked.error());
    // The address is moved into the request here, so the check above has to come first.
    net::HttpResult result =
        co_await client.send(net::HttpRequest::post_json(std::move(webhook_url), discord_message_body(text)));
    // A transport error can quote the address it was sent to, so addresses are stripped before the
    // text reaches the log.
    if (!result) co_return std::unexpected(net::redact_urls_in_text(result.error()));
    if (result->ok()) co_return std::expected<void, std::string>{};
    co_return std::unexpected(
        fmt::format("Discord webhook failed: {} - {}", http_status_text(result->status), result->body));
}

asio::awaitable<void> run_edge_monitor_cycle(EdgeMonitorSnapshot snapshot, net::HttpClient client,
                                             std::shared_ptr<const CredentialStore> credentials, NotifyStates& states,
                                             std::stop_token stop, EdgeMonitorClock clock) {
    // 1. Nothing to look for: no venue is asked and the alert file stays as it is.
    if (std::none_of(snapshot.alert_rules.begin(), snapshot.alert_rules.end(),
                     [](const AlertRule& r) { return r.enabled; })) {
        log::info(kTarget, "[edge-monitor] No enabled rules; skipping cycle");
        co_return;
    }

    // 2, 3. All pairs at once; the boards they share are each read once. Rows are taken in pair
    // order, so candidates are ordered by pair, then by the pair's row order.
    const auto pairs = monitor_pairs();
    // Each job gets its own copy of the client and the stop token and reports a stop as an empty
    // result, so a stop does not have to wait for slow venues.
    std::vector<asio::awaitable<std::optional<MonitorPairResult>>> jobs;
    jobs.reserve(pairs.size());
    for (const auto& [a, b] : pairs) jobs.push_back(stoppable_pair(client, a, b, stop));
    auto gathered = co_await net::gather_all(std::move(jobs));
    if (stop.stop_requested()) co_return;
    // The outer optional is empty when a job delivered nothing, the inner one when the job gave up
    // at the stop. Results are put back by index because the selection below has to run in pair
    // order.
    std::vector<std::optional<std::optional<MonitorPairResult>>> by_pair(pairs.size());
    for (auto& [index, result] : gathered) by_pair[index].emplace(std::move(result));

    std::vector<TriggeredEntry> candidates;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto [a, b] = pairs[i];
        if (!by_pair[i] || !*by_pair[i]) {
            log::error(kTarget, "[edge-monitor] Task join error: pair task {} vs {} ended without a result",
                       a.display_name(), b.display_name());
            continue;
        }
        const MonitorPairResult& result = **by_pair[i];
        // A failed pair is logged and left out for this cycle only; its memories are neither
        // re-armed nor renewed, and the other pairs go on.
        if (!result.rows) {
            log::warn(kTarget, "[edge-monitor] Failed to fetch FR for {} vs {}: {}", a.display_name(), b.display_name(),
                      result.rows.error());
            continue;
        }
        select_edge_triggers(*result.rows, a, b, snapshot, states, clock.now(), candidates);
    }

    // 4, 5.
    if (candidates.empty()) {
        // Returning here, or when every candidate is rejected later, leaves the previous alert
        // file with its old timestamp.
        log::info(kTarget, "[edge-monitor] No trigger detected");
        co_return;
    }
    const auto reverify_count = static_cast<std::size_t>(std::count_if(
        candidates.begin(), candidates.end(), [](const TriggeredEntry& e) { return e.trigger.has_edge_condition; }));
    // With 5 candidates of which 2 have an edge condition this logs reverify=2, instant=3.
    log::info(kTarget, "[edge-monitor] Found {} entries triggered (reverify={}, instant={})", candidates.size(),
              reverify_count, candidates.size() - reverify_count);

    // 6. Funding-only triggers pass at once.
    std::vector<TriggeredEntry> passed;
    std::vector<TriggeredEntry> to_reverify;
    for (TriggeredEntry& e : candidates) {
        if (e.trigger.has_edge_condition) {
            to_reverify.push_back(std::move(e));
            continue;
        }
        // Recorded when the entry passes, before anything is sent, and before the move below
        // empties the strings the key is built from. The state replaces any re-armed one, so the
        // quiet period starts anew.
        states[key_of(e)] = NotifyState{clock.now(), false};
        passed.push_back(std::move(e));
    }

    // 7. Price triggers are read again a few seconds later, so a passing blip is not reported.
    if (!to_reverify.empty()) {
        // One wait serves the whole batch. The entries are then read one after another, so later
        // ones are checked somewhat more than the delay after the first reading.
        if (!co_await clock.sleep(kEdgeReverifyDelay, stop)) co_return;
        for (TriggeredEntry& e : to_reverify) {
            const std::string_view name_a = e.exchange_a.display_name();
            const std::string_view name_b = e.exchange_b.display_name();
            auto raced = co_await stream::race(
                fetch_fresh_prices(client, e.exchange_a, e.row.symbol_a, e.exchange_b, e.row.symbol_b), stop);
            if (stopped(raced)) co_return;
            FreshPrices& fresh = std::get<0>(raced);
            if (!fresh.side_a || !fresh.side_b) {
                // Both sides are tested separately so that each failing venue gets its own log
                // line.
                if (!fresh.side_a)
                    log::warn(kTarget, "[edge-monitor] Reverify skipped (API error): {} ({}vs{}) {}:{}",
                              e.row.underlying, name_a, name_b, name_a, fresh.side_a.error());
                if (!fresh.side_b)
                    log::warn(kTarget, "[edge-monitor] Reverify skipped (API error): {} ({}vs{}) {}:{}",
                              e.row.underlying, name_a, name_b, name_b, fresh.side_b.error());
                // Re-arming lets a rule with an older memory try again in the next cycle instead
                // of waiting for the quiet period; the entry was not reported, so last_notified
                // stays as it was.
                rearm(states, key_of(e));
                continue;
            }
            // The row is changed in place, so the message and the alert file carry the fresh
            // prices and edges, while its funding figures remain those of the board reading.
            FrCompareRow& row = e.row;
            row.bid_a = fresh.side_a->bid;
            row.ask_a = fresh.side_a->ask;
            row.bid_b = fresh.side_b->bid;
            row.ask_b = fresh.side_b->ask;
            // An empty book answers 0: an edge against it would be infinite and pass any rule.
            if (!(row.bid_a > 0.0 && row.ask_a > 0.0 && row.bid_b > 0.0 && row.ask_b > 0.0)) {
                rearm(states, key_of(e));
                continue;
            }
            // Both edges are percentages, each in one direction. Buying on A at 99 and selling on
            // B at 100 gives edge1 = (1 - 0.99) * 100 = 1; selling on A at 102 and buying on B at
            // 100 gives edge2 = (1.02 - 1) * 100 = 2.
            row.edge1 = (1.0 - row.ask_a / row.bid_b) * 100.0;
            row.edge2 = (row.bid_a / row.ask_b - 1.0) * 100.0;
            // Tests only the rule that fired, from the copy in the entry; another rule that the
            // fresh prices would satisfy has to wait for the next cycle.
            if (!rule_matches(e.trigger.rule, row)) {
                log::info(kTarget, "[edge-monitor] Reverify rejected: {} ({}vs{}) rule={} edge1={:.2f}% edge2={:.2f}%",
                          row.underlying, name_a, name_b, e.trigger.rule_name, row.edge1, row.edge2);
                rearm(states, key_of(e));
                continue;
            }
            states[key_of(e)] = NotifyState{clock.now(), false};
            passed.push_back(std::move(e));
        }
    }

    // 8.
    if (passed.empty()) {
        log::info(kTarget, "[edge-monitor] Reverify rejected all candidates");
        co_return;
    }
    log::info(kTarget, "[edge-monitor] Passed {} entries to notification", passed.size());

    // 9. One message per entry, at least the gap apart; a failed post still counts as notified.
    for (const TriggeredEntry& e : passed) {
        const std::string_view name_a = e.exchange_a.display_name();
        const std::string_view name_b = e.exchange_b.display_name();
        auto text = co_await stream::race(build_edge_notification(e, snapshot.base_url, client, credentials), stop);
        if (stopped(text)) co_return;
        // Without a webhook the entry is only logged, but it keeps its notified state and still
        // goes into the alert file.
        if (snapshot.webhook_url.empty()) {
            log::info(kTarget, "[edge-monitor] Triggered {} by rule '{}' ({} vs {}) — webhook未設定", e.row.underlying,
                      e.trigger.rule_name, name_a, name_b);
        } else {
            log::info(kTarget, "[edge-monitor] Sending notification for {} by rule '{}' ({} vs {})", e.row.underlying,
                      e.trigger.rule_name, name_a, name_b);
            auto sent = co_await stream::race(
                post_edge_notification(client, snapshot.webhook_url, std::move(std::get<0>(text))), stop);
            if (stopped(sent)) co_return;
            if (const auto& outcome = std::get<0>(sent); !outcome)
                log::error(kTarget, "[edge-monitor] Discord notification failed: {}", outcome.error());
        }
        // The pause also follows the last message, so the file is written at least 500 ms per
        // entry after sending began. A stop during it returns before the write and leaves the
        // previous file.
        if (!co_await clock.sleep(kEdgeNotifyGap, stop)) co_return;
    }

    // 10.
    if (auto written = write_edge_alert_file(passed, now_ms()); !written)
        log::warn(kTarget, "[edge-monitor] Failed to write alert file: {}", written.error());
}

asio::awaitable<void> run_edge_monitor(std::shared_ptr<Shared<EdgeMonitorConfig>> settings, std::stop_token stop,
                                       EdgeMonitorClock clock) {
    const auto pairs = monitor_pairs();
    log::info(kTarget, "[edge-monitor] Monitoring {} exchange pairs", pairs.size());
    net::HttpClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEdgeMonitorRequestTimeout);
    const net::HttpClient client(options);

    // Loaded once for the life of the task: keys changed later are seen only by a newly started
    // monitor. After a failed load the store stays empty and the monitor still runs.
    auto credentials = std::make_shared<CredentialStore>();
    if (auto loaded = CredentialStore::load(); loaded) {
        *credentials = std::move(*loaded);
        log::info(kTarget, "[edge-monitor] Loaded {} credential account(s)", credentials->accounts.size());
    } else {
        log::warn(kTarget, "[edge-monitor] Failed to load credentials: {}. Deposit checks will be skipped.",
                  loaded.error());
    }
    // Lives in this frame, which awaits every cycle to its end, so the reference handed to the
    // cycle stays valid. A restarted task begins with no memory and may report a still matching
    // row again.
    NotifyStates states;
    while (!stop.stop_requested()) {
        EdgeMonitorSnapshot snapshot;
        {
            // The lock covers only the copy and is released before the first co_await, so a long
            // cycle does not block whoever changes the settings. A change takes effect from the
            // next cycle.
            auto guard = settings->lock();
            snapshot = edge_monitor_snapshot(*guard);
        }
        const auto enabled = std::count_if(snapshot.alert_rules.begin(), snapshot.alert_rules.end(),
                                           [](const AlertRule& r) { return r.enabled; });
        log::info(kTarget, "[edge-monitor] Starting monitoring cycle (rules={}, enabled_rules={}, interval={}s)",
                  snapshot.alert_rules.size(), enabled, snapshot.check_interval_sec);
        // Bounded so that a huge setting cannot overflow the clock's duration into no pause at all.
        const auto interval = std::chrono::seconds(std::min(snapshot.check_interval_sec, kEdgeMonitorMaxIntervalSec));
        // The snapshot is moved away here, so the interval had to be read from it beforehand.
        co_await run_edge_monitor_cycle(std::move(snapshot), client, credentials, states, stop, clock);
        if (!co_await clock.sleep(interval, stop)) break;
    }
}

EdgeMonitorTask spawn_edge_monitor(const asio::any_io_executor& executor,
                                   std::shared_ptr<Shared<EdgeMonitorConfig>> settings) {
    EdgeMonitorTask task;
    // The lambda captures nothing and receives all it needs as parameters, which are kept in the
    // coroutine's frame. Captures would belong to the lambda object, which is destroyed when this
    // function returns, while the coroutine runs on.
    auto body = [](std::shared_ptr<Shared<EdgeMonitorConfig>> settings, std::stop_token stop,
                   std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
        // Also when the frame is dropped unfinished (its runtime shut down).
        struct MarkEnded {
            std::shared_ptr<std::atomic<bool>> ended;
            ~MarkEnded() { ended->store(true); }
        } mark{std::move(ended)};
        co_await run_edge_monitor(std::move(settings), std::move(stop), EdgeMonitorClock::system());
    };
    // The detached start reports no completion, so the shared ended flag tells the handle that the
    // task is over. The token stays linked to the stop source when the handle is returned, as both
    // refer to the same stop state.
    asio::co_spawn(executor, body(std::move(settings), task.stop.get_token(), task.ended), asio::detached);
    return task;
}

}  // namespace tolvek
