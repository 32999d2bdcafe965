// The funding-rate history at full size: a file of about 10 million settlements (8 venues × 400
// symbols × 3 years of 8-hour rates), built once in the build folder and reused by later runs, then
// matrix-all over 30 and 3650 days, the detail of one symbol over its whole range, and one batch of
// 200 new settlements. With TOLVEK_BENCH_SMALL set (CI's one-iteration run) the file holds 20
// symbols per venue instead.
#include "api/fr_history.hpp"
#include "base/env_var.hpp"
#include "base/process.hpp"
#include "fr_history/db.hpp"
#include "sqlite/sqlite.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using tolvek::kFrDayMs;

constexpr std::uint64_t kStepMs = 8 * 3'600'000;
constexpr std::uint64_t kDays = 3 * 365;
// Rounded down to a multiple of kFrDayMs, so that the stored range starts and ends on a day
// boundary. With a day of 86,400,000 ms the remainder is 44,800,000 and the start is
// 1,599,955,200,000.
constexpr std::uint64_t kFirstMs = 1'600'000'000'000 - 1'600'000'000'000 % kFrDayMs;
// The end is exclusive: the last stored settlement is one step earlier. The queries also get this
// value as their last argument, so the results do not depend on the clock.
constexpr std::uint64_t kEndMs = kFirstMs + kDays * kFrDayMs;

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "fr_history bench: {}\n", what);
    std::abort();
}

std::string symbol_of(int i) {
    return fmt::format("S{:03}USDT", i);
}

struct File {
    // The count is also part of the file name, so the small and the full file exist side by side.
    // It must be declared before settlements, which is computed from it.
    int symbols = tolvek::env_text("TOLVEK_BENCH_SMALL") ? 20 : 400;
    // One series has 1095 days of 3 settlements, 3285 in all; 8 × 400 × 3285 gives 10,512,000, and
    // the small file gets 525,600.
    std::uint64_t settlements = 8ull * static_cast<std::uint64_t>(symbols) * (kDays * kFrDayMs / kStepMs);
    fs::path path;
    std::shared_ptr<tolvek::FrHistoryDb> db;

    File() {
        auto exe = tolvek::current_executable_path();
        if (!exe) die(exe.error());
        path = exe->parent_path() / fmt::format("fr_history_bench_{}.db", symbols);
        if (!complete()) build();
        auto opened = tolvek::open_fr_history_db(path);
        if (!opened) die(opened.error());
        db = *opened;
    }

    // Whether an earlier run left the whole file (its marker is written last).
    bool complete() const {
        if (!fs::exists(path)) return false;
        auto db = tolvek::sqlite::Database::open(path.string(), tolvek::sqlite::open_readonly);
        if (!db) return false;
        auto stmt = db->prepare("SELECT value FROM fr_meta WHERE key = 'bench_settlements'");
        // A failed step and a missing row both count as not complete, which leads to a new build.
        if (!stmt || !stmt->step().value_or(false)) return false;
        // The marker holds the expected number as text, so a file built with another number of
        // settlements is rebuilt.
        return stmt->column_text(0).value_or("") == std::to_string(settlements);
    }

    void build() {
        fmt::print(stderr, "fr_history bench: building {} with {} settlements (once)\n", path.string(), settlements);
        // The write-ahead log and its index go with the database, since a leftover log does not
        // belong to a new file. Removing a file that does not exist is no error.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
        // The schema as the server creates it, then the raw rows in one transaction; the day summaries
        // come from the open's initial aggregation.
        if (auto created = tolvek::open_fr_history_db(path); !created) die(created.error());
        {
            auto db = tolvek::sqlite::Database::open(path.string());
            if (!db) die(db.error());
            auto check = [](const tolvek::sqlite::Result& r) {
                if (!r) die(r.error());
            };
            check(db->exec("PRAGMA synchronous=OFF; DELETE FROM fr_meta;"));
            auto tx = tolvek::sqlite::Transaction::begin(*db);
            if (!tx) die(tx.error());
            auto insert = db->prepare("INSERT INTO funding_rate_history VALUES (?1, ?2, ?3, ?4)");
            auto sync = db->prepare(
                "INSERT INTO fr_sync_state (exchange, symbol, earliest_ms, latest_ms, backfill_done) VALUES (?1, ?2, "
                "?3, ?4, 1)");
            if (!insert || !sync) die("prepare failed");
            std::uint64_t n = 0;
            for (std::string_view venue : tolvek::kFrHistoryVenues)
                for (int s = 0; s < symbols; ++s) {
                    const std::string symbol = symbol_of(s);
                    for (std::uint64_t t = kFirstMs; t < kEndMs; t += kStepMs, ++n) {
                        // The multiplication scatters n over 0 to 199, and the cast to int lets
                        // the subtraction go below zero. Rates run from -0.00009 to 0.000109: n =
                        // 1 gives 161, then 71, then 0.000071.
                        const double rate =
                            0.0001 * static_cast<double>(static_cast<int>((n * 2654435761u) % 200) - 90) / 100;
                        check(insert->bind_all(venue, symbol, static_cast<std::int64_t>(t), rate));
                        check(insert->run());
                    }
                    // Each series is recorded as fully backfilled, from its first to its last
                    // stored settlement.
                    check(sync->bind_all(venue, symbol, static_cast<std::int64_t>(kFirstMs),
                                         static_cast<std::int64_t>(kEndMs - kStepMs)));
                    check(sync->run());
                }
            check(tx->commit());
        }
        if (auto aggregated = tolvek::open_fr_history_db(path); !aggregated) die(aggregated.error());
        auto marker = tolvek::sqlite::Database::open(path.string());
        if (!marker) die(marker.error());
        auto marked = marker->exec(
            fmt::format("INSERT OR REPLACE INTO fr_meta (key, value, updated_ms) VALUES ('bench_settlements', '{}', 0)",
                        settlements));
        if (!marked) die(marked.error());
    }
};

// The file is built or opened at the first call, which each benchmark makes before its timed loop.
// Later calls share the same object and its open database.
File& file() {
    static File f;
    return f;
}

void BM_MatrixAll(benchmark::State& state) {
    auto& f = file();
    // The argument is 30 or 3650 days; the second is longer than the 1095 days stored and so takes
    // in the whole file.
    const tolvek::MatrixAllQuery query{static_cast<std::uint32_t>(state.range(0))};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = tolvek::fr_history_matrix_all(f.db.get(), query, kEndMs);
        if (r.status != 200) die(r.body);
        bytes = r.body.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MatrixAll)->Arg(30)->Arg(3650)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetailWholeRange(benchmark::State& state) {
    auto& f = file();
    tolvek::DetailQuery query;
    query.symbol = symbol_of(7);
    // Zero lies before the first settlement and kEndMs after the last, so the range takes in the
    // whole series.
    query.start_ms = 0;
    query.end_ms = kEndMs;
    for (auto _ : state) {
        auto r = tolvek::fr_history_detail(f.db.get(), query, kEndMs);
        if (r.status != 200) die(r.body);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DetailWholeRange)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 new settlements of one symbol per batch; the rows are removed again afterwards, so that the
// cached file stays as built.
void BM_InsertBatch200(benchmark::State& state) {
    auto& f = file();
    // The times continue after the last stored settlement and keep rising from round to round, so
    // each batch of 200 holds only new rows.
    std::uint64_t next = kEndMs;
    for (auto _ : state) {
        std::vector<tolvek::FundingSettlement> batch;
        for (int i = 0; i < 200; ++i, next += kStepMs) batch.push_back({next, 0.0001});
        auto r = f.db->insert_settlements("bybit", symbol_of(3), batch);
        if (!r || r->inserted != 200) die(r ? "not all rows inserted" : r.error());
    }
    auto db = tolvek::sqlite::Database::open(f.path.string());
    if (!db) die(db.error());
    // The library may call this function several times, and each call starts at kEndMs again; rows
    // left behind would then no longer be new. Built rows all lie before kEndMs, so the deletes
    // spare them, and latest_ms goes back to the value build() wrote.
    const auto clean = db->exec(fmt::format(
        "DELETE FROM funding_rate_history WHERE exchange = 'bybit' AND settlement_ms >= {0}; DELETE FROM "
        "fr_period_summary WHERE exchange = 'bybit' AND day_ms >= {0}; UPDATE fr_sync_state SET latest_ms = {1} WHERE "
        "exchange = 'bybit' AND symbol = '{2}';",
        kEndMs, kEndMs - kStepMs, symbol_of(3)));
    if (!clean) die(clean.error());
    state.counters["rows/s"] =
        benchmark::Counter(200.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertBatch200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
