// The process entry: one multi-threaded runtime carrying the start-up and the engine, and as many
// threads again, each with a context of its own, for the HTTP server's connections.
#include "base/log.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

int main() {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<tolvek::net::Runtime> runtime;
    std::unique_ptr<tolvek::net::ContextThreads> connection_threads;
    try {
        runtime = std::make_unique<tolvek::net::Runtime>(threads);
        connection_threads = std::make_unique<tolvek::net::ContextThreads>(threads);
    } catch (const std::exception&) {
        std::fprintf(stderr, "Failed building the Runtime\n");
        return 1;
    }
    auto result = tolvek::net::block_on(runtime->context(), tolvek::run_server(*connection_threads));
    if (!result) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    // Stopped in order by a signal. Threads that never end by themselves (the tray, the pollers
    // that run for the whole process) must not meet the runtimes' and the statics' destructors.
    tolvek::log::shutdown();
    std::fflush(nullptr);
    std::_Exit(0);
}
