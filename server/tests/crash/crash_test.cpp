// Crash safety: the writers of user data are killed with SIGKILL at random moments and what they
// leave behind must load, hold the previous or the new content (never a mix), and keep every trade
// row that insert_trade reported as written.
//
// FilesSurviveKillsAtRandomMoments runs this program again as a child ("--crash-child") that saves
// the configuration, the credential store and the alert file and inserts trades, one after the
// other, forever; before and after each operation it writes a line to a pipe ("b C 7", "d C 7",
// "d T 7 12" with the trade's row id), so after the kill the parent knows what finished and what
// was under way. ServerTabSavesSurviveKill9 does the same to the real server while tabs are added
// and deleted through the API, then starts it again on the files it left.
//
// TOLVEK_CRASH_KILLS and TOLVEK_CRASH_SERVER_KILLS set the number of kills (CI runs a short
// round; scripts/test-crash the long one); TOLVEK_CRASH_SEED repeats a run.
#include "api/monitors.hpp"
#include "config/app_config.hpp"
#include "credentials/credential_store.hpp"
#include "edge_monitor/monitor.hpp"
#include "json/record.hpp"
#include "process_fixture.hpp"
#include "trade_db/trade_db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int env_count(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::max(1, std::atoi(v));
}

std::uint64_t run_seed() {
    if (const char* v = std::getenv("TOLVEK_CRASH_SEED"); v != nullptr && *v != '\0')
        return std::strtoull(v, nullptr, 10);
    return std::random_device{}();
}

// ---- what the child writes for sequence number n (the same n always gives the same content) ----

tolvek::AppConfig config_for(std::uint64_t n) {
    tolvek::AppConfig c;
    c.webhook_url = fmt::format("https://discord.example/api/webhooks/{}/token", n);
    c.display_timezone = "Asia/Tokyo";
    c.kucoin_depth_display_count = 25;
    c.pnl_calc_mode = "all";
    // A size that changes with n, up to some 40 KB, so that a save takes more than one write.
    for (std::uint64_t i = 0; i < 5 + n % 60; ++i) {
        tolvek::TabConfig tab;
        tab.name = fmt::format("tab-{}-{}", n, i);
        tab.token = tab.name;
        tab.symbol_a = "BTCUSDT";
        tab.symbol_b = "BTC_USDT";
        tab.size1 = std::to_string(n);
        tab.memo = std::string(n % 300, 'm');
        c.tabs.push_back(std::move(tab));
    }
    return c;
}

std::string config_text(std::uint64_t n) {
    return tolvek::json::write(config_for(n), tolvek::json::Style::pretty);
}

tolvek::CredentialStore store_for(std::uint64_t n) {
    tolvek::CredentialStore s;
    for (std::uint64_t i = 0; i < 1 + n % 12; ++i) {
        const std::string id = fmt::format("acct{:02}", i);
        s.accounts[id] = tolvek::AccountCredentials{
            id,
            "bybit",
            fmt::format("label {}", n),
            {{"api_key", fmt::format("key-{}-{}", n, i)}, {"api_secret", std::string(64 + n % 200, 's')}}};
    }
    return s;
}

std::vector<tolvek::TriggeredEntry> alerts_for(std::uint64_t n) {
    std::vector<tolvek::TriggeredEntry> out;
    for (std::uint64_t i = 0; i < n % 40; ++i) {
        tolvek::TriggeredEntry e;
        e.row.underlying = fmt::format("C{}X{}", n, i);
        e.row.edge1 = static_cast<double>(n) / 7.0;
        e.row.edge2 = static_cast<double>(i) / 3.0;
        e.trigger.reason = "rule-1";
        e.trigger.rule_name = "edge over 1%";
        out.push_back(std::move(e));
    }
    return out;
}

// The alert file's text carries n as its time stamp (seconds).
std::string alert_text(std::uint64_t n) {
    return tolvek::edge_alert_file_text(alerts_for(n), n * 1000);
}

tolvek::TradeRecord trade_for(std::uint64_t n) {
    tolvek::TradeRecord t;
    t.timestamp_ms = static_cast<std::int64_t>(1'700'000'000'000 + n);
    t.tab_name = fmt::format("T{}", n);
    t.symbol_a = "BTCUSDT";
    t.symbol_b = "BTC_USDT";
    t.exchange_a = "bybit";
    t.exchange_b = "okx";
    t.product_type_a = "USDT-FUTURES";
    t.product_type_b = "USDT-FUTURES";
    t.direction = "a_buy_b_sell";
    t.order_size = 0.001 * static_cast<double>(n % 1000 + 1);
    t.order_price_a = 60000.0 + static_cast<double>(n);
    t.order_price_b = 60010.0 + static_cast<double>(n);
    t.error = std::string(n % 500, 'e');
    t.pending = t.pending_a = t.pending_b = true;
    t.order_id_a = fmt::format("A{}", n);
    t.order_id_b = fmt::format("B{}", n);
    return t;
}

// ---- the child ----

void report(int fd, const std::string& line) {
    // One write of a short line to a pipe is atomic: the parent reads whole lines or nothing.
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) std::_Exit(3);
}

// argv: --crash-child <report fd> <first sequence number> <alert file path> <trade db path>
int run_child(char** argv) {
    const int fd = std::atoi(argv[2]);
    const std::uint64_t first = std::strtoull(argv[3], nullptr, 10);
    const tolvek::ScopedEdgeAlertFile alert_file(argv[4]);
    auto db = tolvek::TradeDb::open(argv[5]);
    if (!db) {
        std::fprintf(stderr, "cannot open the trade database: %s\n", db.error().c_str());
        return 2;
    }
    report(fd, "r");
    for (std::uint64_t n = first;; ++n) {
        report(fd, fmt::format("b C {}", n));
        if (auto r = tolvek::save_config(config_for(n)); !r) return 2;
        report(fd, fmt::format("d C {}", n));
        report(fd, fmt::format("b K {}", n));
        if (auto r = store_for(n).save(); !r) return 2;
        report(fd, fmt::format("d K {}", n));
        report(fd, fmt::format("b A {}", n));
        if (auto r = tolvek::write_edge_alert_file(alerts_for(n), n * 1000); !r) return 2;
        report(fd, fmt::format("d A {}", n));
        report(fd, fmt::format("b T {}", n));
        auto id = db->insert_trade(trade_for(n));
        if (!id) return 2;
        report(fd, fmt::format("d T {} {}", n, *id));
    }
}

// ---- the parent's view of one child ----

struct ChildRun {
    bool ready = false;
    Clock::time_point ready_at{};
    // Per operation kind: the last sequence number begun and the last finished in this run.
    std::map<char, std::uint64_t> begun;
    std::map<char, std::uint64_t> done;
    std::map<std::uint64_t, std::int64_t> trades;  // sequence number -> row id, as reported
    int cycles = 0;
    std::string pending;  // a line not yet complete

    void take(std::string_view bytes) {
        pending.append(bytes);
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    void line(const std::string& text) {
        std::istringstream in(text);
        std::string what;
        in >> what;
        if (what == "r") {
            ready = true;
            ready_at = Clock::now();
            return;
        }
        char kind = 0;
        std::uint64_t n = 0;
        in >> kind >> n;
        if (what == "b") begun[kind] = n;
        if (what == "d") {
            done[kind] = n;
            if (kind == 'T') {
                std::int64_t id = 0;
                in >> id;
                trades[n] = id;
                ++cycles;
            }
        }
    }
    // The operation under way when the child died, if one was.
    std::optional<char> interrupted() const {
        for (const auto& [kind, n] : begun)
            if (!done.contains(kind) || done.at(kind) != n) return kind;
        return std::nullopt;
    }
};

// Sequence numbers whose content a file may hold after the kill: the last one finished and the
// one under way; before this run finished any, the one the file held before and the one under way.
std::set<std::optional<std::uint64_t>> allowed(const ChildRun& run, char kind, std::optional<std::uint64_t> before) {
    std::set<std::optional<std::uint64_t>> out;
    if (auto d = run.done.find(kind); d != run.done.end())
        out.insert(d->second);
    else
        out.insert(before);
    if (auto b = run.begun.find(kind); b != run.begun.end()) out.insert(b->second);
    return out;
}

std::string describe(const std::set<std::optional<std::uint64_t>>& s) {
    std::string out;
    for (const auto& v : s) out += (out.empty() ? "" : ", ") + (v ? std::to_string(*v) : std::string("none"));
    return "{" + out + "}";
}

struct Child {
    pid_t pid = -1;
    int fd = -1;
};

Child spawn_child(const fs::path& home, const fs::path& work, std::uint64_t first, const fs::path& alert,
                  const fs::path& db) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self,           "--crash-child", std::to_string(fds[1]), std::to_string(first),
                                  alert.string(), db.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{"HOME=" + home.string()};
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("HOME=") && !std::string_view(*e).starts_with("USERPROFILE="))
            env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child c;
    const int rc = posix_spawn(&c.pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return {};
    }
    c.fd = fds[0];
    return c;
}

// Reads what the child reports until the deadline (or until it is ready, when asked).
void read_until(Child& c, ChildRun& run, Clock::time_point deadline, bool until_ready = false) {
    char buf[4096];
    while (Clock::now() < deadline && !(until_ready && run.ready)) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        timespec ts{static_cast<time_t>(left.count() / 1'000'000), static_cast<long>(left.count() % 1'000'000) * 1000};
        pollfd p{c.fd, POLLIN, 0};
        if (::ppoll(&p, 1, &ts, nullptr) <= 0) continue;
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) return;  // the child ended on its own
        run.take(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

// Kills the child and reads the rest of what it reported.
bool kill_child(Child& c, ChildRun& run) {
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c.fd, buf, sizeof buf)) > 0) run.take(std::string_view(buf, static_cast<std::size_t>(n)));
    ::close(c.fd);
    // Killed by the signal, not ended by a failure of its own.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Files named "<name>.tmp-..." in the folder: what a save under way leaves when it is killed.
std::size_t temp_files(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    return n;
}

struct FilesCrash : testing::Test {
    testkit::TempHome home;
    testkit::TempWorkDir work;
    testkit::TempDir alerts;
    fs::path alert_path = alerts / "edge-alerts.json";
    fs::path db_path = work.path() / "trades.db";

    // What each file held after the last kill (none: never written).
    std::optional<std::uint64_t> config_seq, store_seq, alert_seq;
    std::map<std::uint64_t, std::int64_t> rows;  // every trade row that must be there

    std::vector<std::string> faults;
    void fault(std::string text) {
        if (faults.size() < 20) faults.push_back(std::move(text));
    }

    void check_config(const ChildRun& run, int round) {
        const auto ok = allowed(run, 'C', config_seq);
        std::error_code ec;
        if (!fs::exists(tolvek::kConfigFileName, ec)) {
            if (!ok.contains(std::nullopt)) fault(fmt::format("round {}: the configuration file is gone", round));
            config_seq = std::nullopt;
            return;
        }
        const std::string text = testkit::read_file(std::string(tolvek::kConfigFileName));
        const auto parsed = tolvek::json::read<tolvek::AppConfig>(text);
        if (!parsed) {
            fault(fmt::format("round {}: the configuration does not load: {}", round, parsed.error().text()));
            return;
        }
        const std::string hook = parsed->webhook_url;
        const auto n = std::strtoull(hook.substr(hook.find("webhooks/") + 9).c_str(), nullptr, 10);
        if (!ok.contains(n) || text != config_text(n))
            fault(fmt::format("round {}: the configuration holds {} (a mix or an old one), expected one of {}", round,
                              n, describe(ok)));
        // What the server reads at its start: this file, not the built-in configuration.
        const tolvek::AppConfig loaded = tolvek::load_config();
        if (loaded.webhook_url != parsed->webhook_url || loaded.tabs != parsed->tabs)
            fault(fmt::format("round {}: load_config() did not read the file", round));
        config_seq = n;
    }

    void check_store(const ChildRun& run, int round) {
        const auto ok = allowed(run, 'K', store_seq);
        auto loaded = tolvek::CredentialStore::load();
        if (!loaded) {
            fault(fmt::format("round {}: the credential store does not load: {}", round, loaded.error()));
            return;
        }
        if (loaded->accounts.empty()) {
            if (!ok.contains(std::nullopt)) fault(fmt::format("round {}: the credential store is empty", round));
            store_seq = std::nullopt;
            return;
        }
        const std::string& key = loaded->accounts.begin()->second.fields["api_key"];
        const auto n = std::strtoull(key.substr(4).c_str(), nullptr, 10);
        if (!ok.contains(n) || loaded->accounts != store_for(n).accounts)
            fault(fmt::format("round {}: the credential store holds {} (a mix or an old one), expected one of {}",
                              round, n, describe(ok)));
        store_seq = n;
    }

    void check_alerts(const ChildRun& run, int round) {
        const auto ok = allowed(run, 'A', alert_seq);
        std::error_code ec;
        if (!fs::exists(alert_path, ec)) {
            if (!ok.contains(std::nullopt)) fault(fmt::format("round {}: the alert file is gone", round));
            alert_seq = std::nullopt;
            return;
        }
        const std::string text = testkit::read_file(alert_path);
        const auto value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.contains("timestamp")) {
            fault(fmt::format("round {}: the alert file does not read: {}", round, text.substr(0, 80)));
            return;
        }
        const auto n = value["timestamp"].get<std::uint64_t>();
        if (!ok.contains(n) || text != alert_text(n))
            fault(fmt::format("round {}: the alert file holds {} (a mix or an old one), expected one of {}", round, n,
                              describe(ok)));
        // What the pages poll is the file itself.
        if (tolvek::edge_alerts_answer(alert_path) != value.dump())
            fault(fmt::format("round {}: /api/edge-alerts would not serve the file", round));
        alert_seq = n;
    }

    void check_trades(const ChildRun& run, int round) {
        for (const auto& [n, id] : run.trades) rows[n] = id;
        std::optional<std::uint64_t> in_flight;
        if (auto b = run.begun.find('T'); b != run.begun.end() && !run.trades.contains(b->second))
            in_flight = b->second;
        auto db = tolvek::TradeDb::open(db_path);
        if (!db) {
            fault(fmt::format("round {}: the trade database does not open: {}", round, db.error()));
            return;
        }
        auto all = db->recent_trades(1'000'000, 0);
        db->close();
        if (!all) {
            fault(fmt::format("round {}: the trades do not read: {}", round, all.error()));
            return;
        }
        std::set<std::uint64_t> seen;
        for (tolvek::TradeRecord& t : *all) {
            const auto n = std::strtoull(t.tab_name.c_str() + 1, nullptr, 10);
            const std::int64_t id = t.id.value_or(-1);
            t.id.reset();
            if (!seen.insert(n).second) fault(fmt::format("round {}: trade {} is stored twice", round, n));
            if (t != trade_for(n)) fault(fmt::format("round {}: trade {} is stored with other content", round, n));
            if (auto r = rows.find(n); r != rows.end()) {
                if (r->second != id)
                    fault(fmt::format("round {}: trade {} has row id {}, reported {}", round, n, id, r->second));
            } else if (in_flight == n) {
                rows[n] = id;  // committed just before the kill, not yet reported: it must stay from now on
            } else {
                fault(fmt::format("round {}: trade {} is stored but was never written", round, n));
            }
        }
        for (const auto& [n, id] : rows)
            if (!seen.contains(n))
                fault(fmt::format("round {}: trade {} (row {}) was reported written and is missing", round, n, id));
    }
};

// How long a child takes to start, and one cycle of its four operations, measured on a run in
// folders of its own.
struct ChildTimes {
    Clock::duration start = 20ms;
    Clock::duration cycle = 5ms;
};

ChildTimes measure_child() {
    testkit::TempDir work;
    testkit::TempDir alerts;
    ChildTimes times;
    Child child = spawn_child(work.path(), work.path(), 1, alerts / "edge-alerts.json", work / "trades.db");
    if (child.pid <= 0) return times;
    ChildRun run;
    const auto spawned = Clock::now();
    read_until(child, run, spawned + 10s, true);
    if (run.ready) {
        times.start = run.ready_at - spawned;
        read_until(child, run, run.ready_at + 300ms);
        if (run.cycles > 0) times.cycle = (Clock::now() - run.ready_at) / run.cycles;
    }
    kill_child(child, run);
    return times;
}

std::chrono::microseconds uniform_below(std::mt19937_64& rng, Clock::duration span) {
    const auto us = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
    return std::chrono::microseconds(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(us)));
}

TEST_F(FilesCrash, FilesSurviveKillsAtRandomMoments) {
    const int kills = env_count("TOLVEK_CRASH_KILLS", 100);
    const std::uint64_t seed = run_seed();
    std::mt19937_64 rng(seed);
    std::map<std::string, int> landed;  // where the kills fell
    int survived = 0;
    std::uint64_t next = 1;
    // The kills fall uniformly over a child's start, or over its first two cycles once it is ready.
    // The first rounds all aim at the start, so that some land in the first one (the database's
    // creation); later one in eight does (the database's recovery of the last kill).
    ChildTimes times = measure_child();
    const auto began = Clock::now();
    for (int round = 0; round < kills && faults.empty(); ++round) {
        Child child = spawn_child(home.path(), work.path(), next, alert_path, db_path);
        ASSERT_GT(child.pid, 0);
        ChildRun run;
        const auto spawned = Clock::now();
        if (round < 10 || rng() % 8 == 0) {
            read_until(child, run, spawned + uniform_below(rng, times.start * 3 / 2));
        } else {
            read_until(child, run, spawned + 10s, true);
            read_until(child, run, Clock::now() + uniform_below(rng, times.cycle * 2));
        }
        if (run.ready) times.start = (times.start * 7 + (run.ready_at - spawned)) / 8;
        const bool killed = kill_child(child, run);
        if (!killed) fault(fmt::format("round {}: the child ended before the kill", round));
        const auto where = run.interrupted();
        landed[!run.ready ? "start" : where ? std::string(1, *where) : "between"]++;
        const std::size_t before = faults.size();
        check_config(run, round);
        check_store(run, round);
        check_alerts(run, round);
        check_trades(run, round);
        if (faults.size() == before) ++survived;
        // The next child goes on after the highest number this one reached.
        for (const auto& [kind, n] : run.begun) next = std::max(next, n + 1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const auto temps_now = [&] {
        return temp_files(work.path()) + temp_files(home.path() / ".tolvek") + temp_files(alerts.path());
    };
    const std::size_t temps = temps_now();
    // What the killed saves left beside their files goes with the next save of each file.
    {
        const tolvek::ScopedEdgeAlertFile alert_file(alert_path);
        EXPECT_TRUE(tolvek::save_config(config_for(next)));
        EXPECT_TRUE(store_for(next).save());
        EXPECT_TRUE(tolvek::write_edge_alert_file(alerts_for(next), next * 1000));
    }
    const std::size_t temps_after = temps_now();
    std::printf(
        "[crash] %d kills survived of %d in %.1f s (seed %llu); kills fell during: start %d, config save %d, "
        "credential save %d, alert-file save %d, trade insert %d, between operations %d; %zu trade rows; %zu "
        "temporary files left by the kills, %zu after the next saves\n",
        survived, kills, seconds, static_cast<unsigned long long>(seed), landed["start"], landed["C"], landed["K"],
        landed["A"], landed["T"], landed["between"], rows.size(), temps, temps_after);
    for (const auto& f : faults) ADD_FAILURE() << f;
    EXPECT_EQ(survived, kills);
    EXPECT_EQ(temps_after, 0u);
}

// ---- the real server, killed with SIGKILL while tabs are added and deleted through the API ----

struct ServerCrash : server_test::ServerProcess {
    // Tab names in the configuration file, in file order; none when it does not read.
    std::optional<std::vector<std::string>> file_tabs(std::string& problem) const {
        const std::string text = testkit::read_file(work / std::string(tolvek::kConfigFileName));
        auto parsed = tolvek::json::read<tolvek::AppConfig>(text);
        if (!parsed) {
            problem = text.empty() ? std::string("the file is missing") : parsed.error().text();
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (const auto& t : parsed->tabs) names.push_back(t.name);
        return names;
    }
    // Tab names and ids of the running server's state.
    std::optional<std::vector<std::pair<std::string, std::uint64_t>>> state_tabs() const {
        auto r = send(server_test::HttpMethod::Get, "/api/state");
        if (!r || r->status != 200) return std::nullopt;
        const auto value = nlohmann::json::parse(r->body, nullptr, false);
        if (value.is_discarded() || !value.contains("tabs")) return std::nullopt;
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto& t : value["tabs"])
            out.emplace_back(t["name"].get<std::string>(), t["id"].get<std::uint64_t>());
        return out;
    }
};

// What the client saw of one server run: the answered changes, and the request under way when
// the server died.
struct TabTraffic {
    std::vector<std::pair<std::string, std::uint64_t>> live;  // tab name and id, oldest first
    std::set<std::string> added, deleted;                     // answered 201 / 204
    std::optional<std::string> adding, deleting;              // under way at the end
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
};

void drive_tabs(const ServerCrash& server, TabTraffic& t, int round, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; !t.stop.load(); ++i) {
        if (t.live.size() > 6 && rng() % 3 == 0) {
            const auto [name, id] = t.live.front();
            t.deleting = name;
            auto r = server.send(server_test::HttpMethod::Delete, "/api/tabs/" + std::to_string(id), {});
            if (!r || r->status != 204) return;
            t.deleting.reset();
            t.live.erase(t.live.begin());
            t.deleted.insert(name);
        } else {
            const std::string name = fmt::format("k{}-{}", round, i);
            t.adding = name;
            auto r = server.send(server_test::HttpMethod::Post, "/api/tabs", {}, R"({"name":")" + name + R"("})");
            if (!r || r->status != 201) return;
            t.adding.reset();
            const auto value = nlohmann::json::parse(r->body, nullptr, false);
            t.live.emplace_back(name, value.value("tab_id", std::uint64_t{0}));
            t.added.insert(name);
        }
        ++t.answered;
    }
}

TEST_F(ServerCrash, TabSavesThroughTheApiSurviveKill9) {
    const int kills = env_count("TOLVEK_CRASH_SERVER_KILLS", 5);
    const std::uint64_t seed = run_seed();
    std::mt19937_64 rng(seed);
    std::set<std::string> present;  // tabs whose addition was answered and whose deletion was not
    std::vector<std::string> faults;
    int survived = 0, in_flight = 0;
    const auto began = Clock::now();
    for (int round = 0; round <= kills && faults.size() < 10; ++round) {
        start();
        ASSERT_TRUE(serving()) << "round " << round << ": the server did not come back\n" << err();
        // The start read the file the kill left: its tabs are the tabs of the state.
        auto live = state_tabs();
        ASSERT_TRUE(live) << "round " << round;
        std::string problem;
        const auto in_file = file_tabs(problem);
        std::vector<std::string> names;
        for (const auto& [name, id] : *live) names.push_back(name);
        if (round == 0) present.insert(names.begin(), names.end());  // the built-in configuration's
        if (round > 0 && (!in_file || *in_file != names))
            faults.push_back(fmt::format("round {}: the state's tabs are not the file's ({})", round, problem));
        if (round == kills) break;  // the last start only checks what the last kill left

        TabTraffic traffic;
        traffic.live = *live;
        std::thread client([&] { drive_tabs(*this, traffic, round, rng()); });
        // A few answered changes first, then the kill at a random moment of the next two.
        const auto waited = Clock::now();
        while (traffic.answered.load() < 3 && Clock::now() - waited < 30s) std::this_thread::sleep_for(1ms);
        const auto t0 = Clock::now();
        const int at = traffic.answered.load();
        while (traffic.answered.load() == at && Clock::now() - t0 < 5s) std::this_thread::sleep_for(100us);
        const auto one = Clock::now() - t0;
        std::this_thread::sleep_for(uniform_below(rng, one * 2));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        traffic.stop = true;
        client.join();
        if (traffic.adding || traffic.deleting) ++in_flight;
        const std::size_t before = faults.size();

        // The file holds every answered change; of the one under way, either state.
        const auto after = file_tabs(problem);
        if (!after) {
            faults.push_back(
                fmt::format("round {}: the configuration does not load after the kill: {}", round, problem));
            continue;
        }
        const std::set<std::string> file_set(after->begin(), after->end());
        for (const auto& n : traffic.added) present.insert(n);
        for (const auto& n : traffic.deleted) present.erase(n);
        for (const auto& n : present)
            if (!file_set.contains(n) && traffic.deleting != n)
                faults.push_back(fmt::format("round {}: tab {} was answered as saved and is missing", round, n));
        for (const auto& n : file_set)
            if (!present.contains(n) && traffic.adding != n)
                faults.push_back(
                    fmt::format("round {}: tab {} is in the file but was deleted or never added", round, n));
        if (traffic.adding && file_set.contains(*traffic.adding)) present.insert(*traffic.adding);
        if (traffic.deleting && !file_set.contains(*traffic.deleting)) present.erase(*traffic.deleting);
        if (after->size() != file_set.size()) faults.push_back(fmt::format("round {}: a tab is written twice", round));
        if (faults.size() == before) ++survived;
    }
    std::printf(
        "[crash] real server: %d kill -9 survived of %d in %.1f s (seed %llu), %d with a change under way; "
        "%zu tabs at the end\n",
        survived, kills, std::chrono::duration<double>(Clock::now() - began).count(),
        static_cast<unsigned long long>(seed), in_flight, present.size());
    for (const auto& f : faults) ADD_FAILURE() << f;
    EXPECT_EQ(survived, kills);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string_view(argv[1]) == "--crash-child") return run_child(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
