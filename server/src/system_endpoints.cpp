/*
 * Answers the requests about the server itself: its version, whether an update is published, its
 * health figures and a restart. The update check fetches the manifest anew on each call, while the
 * health answer combines counts read under the engine lock with a memory figure that CachedReading
 * keeps between reads. A restart is answered first and carried out by a detached coroutine, which
 * starts a successor process and then ends this one.
 */
#include "system_endpoints.hpp"

#include "base/file_io.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "http/replies.hpp"
#include "json/writer.hpp"
#include "net/async.hpp"
#include "net/http_client.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace tolvek {

namespace {

constexpr std::string_view kTarget = "tolvek_server::system";

}  // namespace

// Gives the full version text, where the health answer and the update check use APP_VERSION.
net::HttpResponse get_version() {
    return json_response(200, SortedObject().add("version", APP_VERSION_FULL).text());
}

boost::asio::awaitable<net::HttpResponse> update_check(std::chrono::milliseconds timeout) {
    net::HttpClientOptions options;
    options.timeout = timeout;
    const net::HttpClient client(options);
    net::HttpRequest request(net::HttpMethod::Get, manifest_url());
    auto answer = co_await client.send(std::move(request));
    const std::string current(APP_VERSION);
    SortedObject out;
    out.add("current", current);
    // A manifest that cannot be fetched or parsed is no error for the client: the answer is still
    // 200, with the running version as the latest and no update.
    if (!answer) co_return json_response(200, out.add("latest", current).add("update_available", false).text());
    // The false argument makes a parse failure return a discarded value instead of throwing.
    const auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (body.is_discarded())
        co_return json_response(200, out.add("latest", current).add("update_available", false).text());
    // The type is checked first because get throws on a member that is not a string. A missing or
    // mistyped member thus falls back to the defaults below.
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const std::string latest = text_member("version").value_or(current);
    out.add("changelog", text_member("changelog").value_or(""));
    out.add("latest", latest);
    // Plain inequality of the two texts; no order between versions is worked out.
    out.add("update_available", latest != current);
    co_return json_response(200, out.text());
}

// Takes the resident memory from the text of /proc/self/status, which gives it in kB, and divides
// by 1024: "VmRSS:   20480 kB" gives the words "VmRSS:" and "20480", hence 20.0. Without such a
// line, or with no readable number in it, the result is 0.
double memory_mb_from_status(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Moved on before the line is examined, so that the continue below cannot loop on the same
        // line. After a last line without a newline this lies past the end and stops the loop.
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("VmRSS:")) continue;
        // The second word: runs of blanks count once.
        std::size_t i = 0;
        std::vector<std::string_view> words;
        while (i < line.size() && words.size() < 2) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            const std::size_t w = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > w) words.push_back(line.substr(w, i - w));
        }
        if (words.size() < 2) return 0.0;
        auto kib = parse_f64_decimal(words[1]);
        return kib ? *kib * 0.0009765625 : 0.0;
    }
    return 0.0;
}

double CachedReading::get(Clock::time_point now) {
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep last = read_at_.load(std::memory_order_acquire);
    // The test for kNeverRead comes first, so that the marker never enters the subtraction. A
    // figure exactly one interval old is already stale.
    const bool stale =
        last == kNeverRead || at - last >= std::chrono::duration_cast<Clock::duration>(interval_).count();
    // One caller takes the read; a caller that loses the race answers the last figure.
    if (stale && read_at_.compare_exchange_strong(last, at, std::memory_order_acq_rel)) {
        // The new time was stored before this read, so callers that arrive while it runs find the
        // figure fresh and do not start a read for its age.
        const double v = read_();
        value_.store(v, std::memory_order_release);
        return v;
    }
    if (last == kNeverRead) {
        // The very first figure is being read by another caller: read it here too rather than answer 0.
        return read_();
    }
    return value_.load(std::memory_order_acquire);
}

net::HttpResponse get_health(const AppState& state) {
    // Static, so that all health requests share one reading and its interval. A status file that
    // cannot be read counts as 0.
    static CachedReading memory(kMemoryReadInterval, [] {
        auto status = read_whole_file("/proc/self/status");
        return status ? memory_mb_from_status(*status) : 0.0;
    });
    const auto now = std::chrono::steady_clock::now();
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - state.started_at).count();
    const std::uint64_t tick_us = state.tick_us.load(std::memory_order_relaxed);
    std::uint64_t tabs = 0;
    std::uint64_t accounts = 0;
    {
        // The lock covers only the two counts and is released before the memory figure, which may
        // need a file read.
        auto engine = state.engine.state->lock();
        tabs = engine->tabs.size();
        accounts = engine->credentials.accounts.size();
    }
    const double memory_mb = memory.get(now);
    // The members in byte order of their names, as every ad hoc object is written.
    json::Writer out;
    out.begin_object();
    out.key("accounts");
    out.uint_value(accounts);
    out.key("memory_mb");
    out.double_value(memory_mb);
    out.key("status");
    out.string_value("ok");
    out.key("tabs");
    out.uint_value(tabs);
    out.key("tick_ms");
    out.double_value(static_cast<double>(tick_us) / 1000.0);
    out.key("tick_us");
    out.uint_value(tick_us);
    out.key("uptime_secs");
    // The clamp matters because a negative count cast to unsigned would become a huge number.
    out.uint_value(static_cast<std::uint64_t>(uptime < 0 ? 0 : uptime));
    out.key("version");
    out.string_value(APP_VERSION);
    out.key("ws_connections");
    // Derived from the tab count, two for each tab, not counted from open connections: 3 tabs give
    // 6.
    out.uint_value(2 * tabs);
    out.end_object();
    return json_response(200, out.take());
}

boost::asio::awaitable<net::HttpResponse> restart_server(std::chrono::milliseconds delay) {
    log::info(kTarget, "Restart requested via API");
    auto ex = co_await boost::asio::this_coro::executor;
    // Detached, so the answer is returned without waiting for the restart; the delay gives it time
    // to go out before the process ends.
    boost::asio::co_spawn(ex, restart_process(delay), boost::asio::detached);
    co_return json_response(200, SortedObject().add("status", "restarting").text());
}

// Each failure before the exit only logs and returns, which leaves this process serving as before.
boost::asio::awaitable<void> restart_process(std::chrono::milliseconds delay) {
    co_await net::sleep_for(delay);
    auto exe = current_executable_path();
    if (!exe) {
        log::error(kTarget, "cannot get exe path");
        co_return;
    }
    const std::string reported = exe->string();
    // Linux adds " (deleted)" to the reported path of a running program whose file was removed or
    // replaced. Started with that ending, the path would name no file.
    const std::string path = strip_deleted_suffix(reported);
    if (path != reported) log::info(kTarget, "Corrected exe path (was deleted): {}", path);
    // The new process binds the port once this one has ended (see run_server): until then the
    // listener is still this process's.
    auto started = spawn_process(path, process_arguments(), {"TOLVEK_RESTART_OF=" + std::to_string(::getpid())});
    if (!started) {
        log::error(kTarget, "Failed to spawn new process {}: {}", path, started.error());
        co_return;
    }
    log::info(kTarget, "New process spawned successfully (pid={})", *started);
    // _Exit runs no destructors or exit handlers and need not flush stdio, so all output streams
    // are flushed by hand first.
    std::fflush(nullptr);
    // The successor waits for this exit: it polls until its parent's id no longer equals the one
    // in TOLVEK_RESTART_OF, then binds the port.
    std::_Exit(0);
}

}  // namespace tolvek
