// The process entry: one multi-threaded runtime carrying the start-up and the server.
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
    std::unique_ptr<tolvek::net::Runtime> runtime;
    try {
        runtime = std::make_unique<tolvek::net::Runtime>(std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception&) {
        std::fprintf(stderr, "Failed building the Runtime\n");
        return 1;
    }
    auto result = tolvek::net::block_on(runtime->context(), tolvek::run_server());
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
