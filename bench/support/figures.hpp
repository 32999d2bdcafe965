// The rows of the benchmark table (scripts/bench). A benchmark program declares its figures, each a
// measurement of ours beside a reference measured in the same run, and a target; after the run it
// prints them and appends them as JSON lines to the file named by TOLVEK_BENCH_ROWS, which
// scripts/bench collects into one table. Programs that are not Google Benchmark programs (load
// scripts, memory samplers) write the same JSON lines themselves:
//   {"figure":"...","ours":1.0,"reference":2.0,"ratio":0.5,"unit":"ns","target":"<= 1.5x","met":true,"note":""}
// "reference", "ratio" and "met" may be null where a figure has no reference or no target.
#pragma once

#include "json/writer.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::bench {

// One measured value: a benchmark's median real time per iteration (or its single run when the
// program runs without repetitions, as CI's short run does), or one of its counters.
struct Measure {
    std::string benchmark;  // the run name without the aggregate suffix, e.g. "BM_Handler<BybitTicker>"
    // Empty: real time per iteration in the benchmark's unit; "cpu": CPU time per iteration, the
    // steadier measure of single-threaded work on a loaded machine; else one of its counters.
    std::string counter;
};

enum class Bound {
    none,            // context only
    ratio_at_most,   // ours / reference <= limit (times: lower is better)
    ratio_at_least,  // ours / reference >= limit (rates, or a speed-up written as reference / ours)
    at_most,         // ours <= limit, in the row's unit
    at_least,        // ours >= limit
};

struct Figure {
    std::string name;  // "1. Bybit ticker frame to LegBook"
    Measure ours;
    std::optional<Measure> reference;
    Bound bound = Bound::none;
    double limit = 0;
    std::string unit = {};  // unit of ours and reference as reported
    std::string note = {};
    // Given the two values, the figure's ratio; the default is ours / reference. A speed-up
    // ("ours >= 10x faster") sets reference / ours.
    std::function<double(double ours, double reference)> ratio = {};
    // An at_most or at_least limit that allows for work measured in the same run: the largest of
    // these values is added to `limit` ("200 us plus the slower leg's signing").
    std::vector<Measure> limit_plus = {};
};

struct Row {
    std::string figure;
    std::optional<double> ours;
    std::optional<double> reference;
    std::optional<double> ratio;
    std::string unit;
    std::string target;
    std::optional<bool> met;
    std::string note = {};
};

// TOLVEK_BENCH_SMALL=1: the test run's smoke (ctest, label bench). Programs shrink their inputs and
// run each benchmark once, so that every program keeps compiling and running in a few seconds.
inline bool small_run() {
    const char* v = std::getenv("TOLVEK_BENCH_SMALL");
    return v && std::string_view(v) == "1";
}

// A benchmark's repetitions: `n` for the table, one in the smoke run.
inline int repetitions(int n) {
    return small_run() ? 1 : n;
}

// An input size: `full` for the table, `smoke` in the smoke run.
inline std::size_t sized(std::size_t full, std::size_t smoke) {
    return small_run() ? smoke : full;
}

// A JSON string of `s`, quotes included, as the project's JSON writer writes it.
inline std::string json_string(std::string_view s) {
    std::string out;
    tolvek::json::append_quoted(out, s);
    return out;
}

inline std::string json_number(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return "null";
    return fmt::format("{:.6g}", *v);
}

inline std::string row_json(const Row& r) {
    return fmt::format(
        R"({{"figure":{},"ours":{},"reference":{},"ratio":{},"unit":{},"target":{},"met":{},"note":{}}})",
        json_string(r.figure), json_number(r.ours), json_number(r.reference), json_number(r.ratio), json_string(r.unit),
        json_string(r.target), r.met ? (*r.met ? "true" : "false") : "null", json_string(r.note));
}

// Appends rows to $TOLVEK_BENCH_ROWS (when set) and prints them.
inline void emit_rows(const std::vector<Row>& rows, std::FILE* console = stdout) {
    const char* path = std::getenv("TOLVEK_BENCH_ROWS");
    std::FILE* file = (path && *path) ? std::fopen(path, "a") : nullptr;
    for (const auto& r : rows) {
        const std::string line = row_json(r);
        if (file) std::fprintf(file, "%s\n", line.c_str());
        std::fprintf(console, "%s: ours %s %s, reference %s, ratio %s, target %s: %s\n", r.figure.c_str(),
                     json_number(r.ours).c_str(), r.unit.c_str(), json_number(r.reference).c_str(),
                     json_number(r.ratio).c_str(), r.target.empty() ? "-" : r.target.c_str(),
                     !r.met ? "-" : (*r.met ? "met" : "NOT met"));
    }
    if (file) std::fclose(file);
}

inline std::string target_text(const Figure& f) {
    switch (f.bound) {
        case Bound::none:
            return "";
        case Bound::ratio_at_most:
            return fmt::format("<= {}x", f.limit);
        case Bound::ratio_at_least:
            return fmt::format(">= {}x", f.limit);
        case Bound::at_most:
            return fmt::format("<= {:.6g} {}", f.limit, f.unit);
        case Bound::at_least:
            return fmt::format(">= {:.6g} {}", f.limit, f.unit);
    }
    return "";
}

// Console output as usual, and the values every figure needs recorded on the way.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    explicit FigureReporter(std::vector<Figure> figures)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), figures_(std::move(figures)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration;
            // A run that failed measured nothing: its figure stays empty, and the program fails.
            if (run.error_occurred) failed_ = true;
            if ((!median && !single) || run.error_occurred) continue;
            const std::string name = run_key(run.run_name);
            // A median always wins over single iterations of the same benchmark.
            if (single && medians_.contains(name)) continue;
            auto& slot = single ? singles_[name] : medians_[name];
            slot.clear();
            slot[""] = run.GetAdjustedRealTime();
            slot["cpu"] = run.GetAdjustedCPUTime();
            for (const auto& [key, counter] : run.counters) slot[key] = counter.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::vector<Row> rows;
        for (const auto& f : figures_) rows.push_back(row_of(f));
        GetOutputStream().flush();
        emit_rows(rows);
    }

    // Whether a benchmark stopped with an error (its precondition or its check failed).
    bool failed() const noexcept { return failed_; }

private:
    // "BM_Frame<Case>/64", without the repetition and minimum-time parts Google Benchmark appends.
    static std::string run_key(const benchmark::BenchmarkName& n) {
        return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
    }

    std::optional<double> value(const Measure& m) const {
        for (const auto* table : {&medians_, &singles_}) {
            auto it = table->find(m.benchmark);
            if (it == table->end()) continue;
            auto v = it->second.find(m.counter);
            if (v != it->second.end()) return v->second;
        }
        return std::nullopt;
    }

    Row row_of(const Figure& raw) const {
        Figure f = raw;
        if (!f.limit_plus.empty()) {
            std::optional<double> plus;
            for (const Measure& m : f.limit_plus)
                if (auto v = value(m)) plus = std::max(plus.value_or(*v), *v);
            if (!plus) return Row{f.name, value(f.ours), std::nullopt, std::nullopt, f.unit, "", std::nullopt, f.note};
            f.limit += *plus;
        }
        Row r{f.name, value(f.ours), std::nullopt, std::nullopt, f.unit, target_text(f), std::nullopt, f.note};
        if (f.reference) r.reference = value(*f.reference);
        if (r.ours && r.reference && *r.reference != 0)
            r.ratio = f.ratio ? f.ratio(*r.ours, *r.reference) : *r.ours / *r.reference;
        switch (f.bound) {
            case Bound::none:
                break;
            case Bound::ratio_at_most:
                if (r.ratio) r.met = *r.ratio <= f.limit;
                break;
            case Bound::ratio_at_least:
                if (r.ratio) r.met = *r.ratio >= f.limit;
                break;
            case Bound::at_most:
                if (r.ours) r.met = *r.ours <= f.limit;
                break;
            case Bound::at_least:
                if (r.ours) r.met = *r.ours >= f.limit;
                break;
        }
        return r;
    }

    std::vector<Figure> figures_;
    bool failed_ = false;
    std::map<std::string, std::map<std::string, double>> medians_;
    std::map<std::string, std::map<std::string, double>> singles_;
};

// The main of a benchmark program with figures: repetitions of different benchmarks interleaved
// (so a change in the machine's load falls on ours and the reference alike), then the rows. Fails
// when a benchmark stopped with an error, so that the test run's smoke catches a broken one.
inline int run_with_figures(int argc, char** argv, std::vector<Figure> figures) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    FigureReporter reporter(std::move(figures));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed()) {
        std::fprintf(stderr, "a benchmark stopped with an error\n");
        return 1;
    }
    return 0;
}

}  // namespace tolvek::bench
