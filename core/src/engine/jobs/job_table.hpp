// The one table of the engine's refreshers: per roster job its pacing, its request time-out, the
// pass it runs and what it needs from the engine. Engine start-up builds every refresher from its
// row, and the refreshers' own entry points (run_bybit_prelaunch_refresher ...) are rows of it too.
#pragma once

#include "engine/jobs/background_jobs.hpp"
#include "net/http_client.hpp"
#include "state/engine_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace tolvek {

class TradeDb;

// What the engine hands a job.
struct JobInputs {
    EngineStateHandle state;
    std::shared_ptr<TradeDb> db;  // may be null: the job then updates the state only
    std::string api_key;          // the Binance key of the spot delist schedule
};

// What one pass of a row is given: the job's one client for its whole life (with the row's request
// time-out), that time-out for the clients a pass builds for pages, the inputs and the stop.
struct JobContext {
    net::HttpClient client;
    std::chrono::milliseconds request_timeout{0};
    JobInputs inputs;
    std::stop_token stop;
};

// How the passes of a row follow each other: paced from the start; one pass at once and then the
// pacing (whose first tick is also at once: two passes at start); or a single pass.
enum class JobShape : std::uint8_t { paced, leading_pass, once };

struct JobRow {
    BackgroundJob job{};
    JobShape shape = JobShape::paced;
    JobPacing pacing;
    std::chrono::milliseconds request_timeout{0};
    bool needs_trade_db = false;
    bool needs_api_key = false;
    // An exception that escapes a pass ends the job (the thread logs it) instead of being logged
    // and followed by the next pass.
    bool exception_ends_job = false;
    // The job's client (null: one with the request time-out as its whole-request time-out).
    std::function<net::HttpClient(std::chrono::milliseconds request_timeout)> client;
    // One pass; `first` is true for the first pass of the job.
    std::function<boost::asio::awaitable<void>(const JobContext& job, bool first)> pass;
};

// The rows, in roster order.
std::span<const JobRow> job_table();
// The row of the job; null for a roster row that is no refresher (feeds, samplers, sweeps ...).
const JobRow* job_row(BackgroundJob job) noexcept;

// Runs the row's job with the inputs (those the row does not need are dropped) until the stop: the
// control's period and time-out replace the row's when set (tests).
boost::asio::awaitable<void> run_job_row(const JobRow& row, JobInputs inputs, JobControl control);
boost::asio::awaitable<void> run_job_row(BackgroundJob job, JobInputs inputs, JobControl control);

}  // namespace tolvek
