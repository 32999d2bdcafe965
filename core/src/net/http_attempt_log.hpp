// A record of the attempts the HTTP client's transfer thread hands to curl, for the tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tolvek::net {

// One attempt of a transfer as the transfer thread handed it to curl: when, and the time-out curl
// was given for it. A request that a peer's HTTP/2 close left unanswered on a reused connection is
// sent a second time with what is left of its time-out.
struct HttpAttemptRecord {
    std::string url;   // redacted
    unsigned attempt;  // 1 for the first
    std::chrono::steady_clock::time_point started;
    std::chrono::milliseconds timeout;
};

// While one is alive, the attempts of every transfer are noted (bounded, as every test record is).
// One at a time; for the tests.
class ScopedHttpAttemptLog {
public:
    ScopedHttpAttemptLog();
    ~ScopedHttpAttemptLog();
    ScopedHttpAttemptLog(const ScopedHttpAttemptLog&) = delete;
    ScopedHttpAttemptLog& operator=(const ScopedHttpAttemptLog&) = delete;

    std::vector<HttpAttemptRecord> records() const;
};

}  // namespace tolvek::net
