// The edge monitor: a background task that, once per check interval, reads both perpetual funding
// boards of each of 28 venue pairs, evaluates the trader's alert rules on every comparison row,
// checks price triggers again against fresh prices, sends one Discord message per trigger and
// rewrites the alert file that the trading screen polls.
#pragma once

#include "app_state.hpp"
#include "credentials/credential_store.hpp"
#include "edge_monitor/monitor_types.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tolvek {

// The venues paired up, in pair order.
inline constexpr std::array<ExchangeType::Value, 8> MONITOR_EXCHANGES = {
    ExchangeType::Value::Bybit,       ExchangeType::Value::BitgetUta,   ExchangeType::Value::KucoinPerp,
    ExchangeType::Value::Hyperliquid, ExchangeType::Value::BinancePerp, ExchangeType::Value::Okx,
    ExchangeType::Value::CoinW,       ExchangeType::Value::BingX,
};

// Every unordered pair, the earlier venue as side A: (0,1), (0,2) ... (6,7).
std::vector<std::pair<ExchangeType, ExchangeType>> monitor_pairs();

// Where the alert file is written: "edge-alerts.json" in the per-user data folder beside the
// password file (home_dir() joined with ".tolvek"), read anew at every call; a fixed name in a
// folder every local user can write would let another user create it first, to block the writes
// or feed the page alerts. Tests point it elsewhere with ScopedEdgeAlertFile.
inline constexpr std::string_view kEdgeAlertFileName = "edge-alerts.json";
std::filesystem::path edge_alert_file_path();
class ScopedEdgeAlertFile {
public:
    explicit ScopedEdgeAlertFile(std::filesystem::path path);
    ~ScopedEdgeAlertFile();
    ScopedEdgeAlertFile(const ScopedEdgeAlertFile&) = delete;
    ScopedEdgeAlertFile& operator=(const ScopedEdgeAlertFile&) = delete;

private:
    std::optional<std::filesystem::path> previous_;
};

// What a cycle uses of the settings, copied at its start.
struct EdgeMonitorSnapshot {
    std::string webhook_url;
    std::string base_url;
    std::vector<std::string> muted_tokens;
    std::vector<AlertRule> alert_rules;
    std::uint64_t check_interval_sec = 60;
};
EdgeMonitorSnapshot edge_monitor_snapshot(const EdgeMonitorConfig& config);

// The monotonic clock of the hour of quiet and the monitor's waits; tests drive their own.
struct EdgeMonitorClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Waits for the duration; false when the stop came first.
    std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::duration, std::stop_token)> sleep;
    static EdgeMonitorClock system();
};

inline constexpr std::chrono::seconds kEdgeQuietPeriod{3600};
inline constexpr std::chrono::seconds kEdgeReverifyDelay{5};
inline constexpr std::chrono::milliseconds kEdgeNotifyGap{500};
inline constexpr std::chrono::seconds kEdgeMonitorRequestTimeout{30};

// Trigger selection over the rows of one pair: skips unpriced, flat-book (GRVT, Hyperliquid) and
// muted rows, takes the first enabled matching rule, keeps a trigger only when it may be notified
// and re-arms the memory of rules that did not fire. Appends the candidates.
void select_edge_triggers(const std::vector<FrCompareRow>& rows, ExchangeType a, ExchangeType b,
                          const EdgeMonitorSnapshot& snapshot, NotifyStates& states,
                          std::chrono::steady_clock::time_point now, std::vector<TriggeredEntry>& candidates);

// One line of compact JSON: {"alerts":[...],"timestamp":seconds}, keys in byte order, Binance
// Perp written as Binance PM.
std::string edge_alert_file_text(const std::vector<TriggeredEntry>& passed, std::uint64_t now_ms);

// Replaces the alert file at edge_alert_file_path() with that text, whole (the data folder made
// first, owner only, when it is missing): a new file renamed over
// the old, so a poll (or a start after a crash) never reads half a file, and a link planted at the
// path is replaced rather than followed. Writes take turns, and a list older (by `now_ms`) than
// the last one written to the same path is dropped, so overlapping cycles never bring an older
// list back. The file system's text when it cannot be written.
std::expected<void, std::string> write_edge_alert_file(const std::vector<TriggeredEntry>& passed, std::uint64_t now_ms);

// Not an aggregate: g++ 12 mis-destroys aggregate temporaries inside a co_await expression.
struct MonitorPairResult {
    MonitorPairResult(ExchangeType a, ExchangeType b, std::expected<std::vector<FrCompareRow>, std::string> r)
        : exchange_a(a), exchange_b(b), rows(std::move(r)) {}
    ExchangeType exchange_a;
    ExchangeType exchange_b;
    std::expected<std::vector<FrCompareRow>, std::string> rows;
};

// Both perpetual boards ("USDT-FUTURES") at once, joined; A's error first, then B's.
boost::asio::awaitable<MonitorPairResult> fetch_monitor_pair(net::HttpClient client, ExchangeType a, ExchangeType b);

// POSTs {"content": text}. Errors: "Discord webhook address refused: {why}" without a request,
// the client's transport text, "Discord webhook failed: {status} {reason} - {body}"; none of them
// carries the webhook address.
boost::asio::awaitable<std::expected<void, std::string>> post_edge_notification(net::HttpClient client,
                                                                                std::string webhook_url,
                                                                                std::string text);

// One cycle; every failure inside it is logged where it happens. A stop ends it at its next wait.
boost::asio::awaitable<void> run_edge_monitor_cycle(EdgeMonitorSnapshot snapshot, net::HttpClient client,
                                                    std::shared_ptr<const CredentialStore> credentials,
                                                    NotifyStates& states, std::stop_token stop, EdgeMonitorClock clock);

// The task body: cycles until stopped, the first at once, then one check interval after each.
boost::asio::awaitable<void> run_edge_monitor(std::shared_ptr<Shared<EdgeMonitorConfig>> settings, std::stop_token stop,
                                              EdgeMonitorClock clock);

// Starts run_edge_monitor on the executor; the handle stops it and tells when it has ended.
EdgeMonitorTask spawn_edge_monitor(const boost::asio::any_io_executor& executor,
                                   std::shared_ptr<Shared<EdgeMonitorConfig>> settings);

}  // namespace tolvek
