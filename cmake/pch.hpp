// The heavy headers that most units of the library, the server, the test kit, the benchmarks and
// the fuzz targets include, compiled once per kind of compile options (a precompiled header,
// cmake/precompiled_headers.cmake) instead of parsed again by every unit: Asio with its coroutine
// support, nlohmann's JSON, fmt and the standard library. Parsing them took about half of a
// typical unit's compile time.
// Every unit loads the whole header, which costs in proportion to its size, so what only a few
// units include stays out: Beast (some 15 units), simdjson (some 45 units: with it the header
// grows by half and every other unit loads more slowly than the few gain) and spdlog (one unit).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
