/*
 * Appends one tagged record per event to a file of this process, provided the environment names a
 * folder. The first use of sink() settles whether a file is open, and the public recorders return
 * at once when on() says it is not. Otherwise they build a line field by field and hand it to
 * put(), which writes it under the sink's mutex; secret() also uses that mutex to look up what was
 * noted before.
 */
#include "base/leak_capture.hpp"
#include "base/env_var.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <string>

namespace tolvek::leak_capture {
namespace {

struct Sink {
    int fd = -1;
    std::mutex mutex;
    // The secrets noted so far, each written once; bounded, beyond it repeats are written again.
    std::set<std::pair<std::string, std::string>> secrets;
};
constexpr std::size_t kMaxSecretsKept = 100000;

Sink& sink() {
    static Sink* s = [] {
        auto* made = new Sink;  // never destroyed: lines may come from threads still running at exit
        const auto dir = env_text("TOLVEK_LEAK_CAPTURE_DIR");
        if (!dir || dir->empty()) return made;
        const std::filesystem::path path = std::filesystem::path(*dir) / (std::to_string(::getpid()) + ".cap");
        // The file holds secrets, hence owner-only access. A failed open returns -1, which on()
        // reads as off.
        made->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        return made;
    }();
    return *s;
}

void add_field(std::string& line, std::string_view field) {
    line.push_back('\t');
    line += log::escape_controls(field);
}

// One write per record, so that processes sharing the file (a forked child) never mix lines.
void put(std::string line) {
    line.push_back('\n');
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    std::string_view rest = line;
    while (!rest.empty()) {
        // A write may take only part of the line, so the loop continues with the rest; an error
        // other than an interruption drops what remains.
        const ssize_t n = ::write(s.fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

bool on() noexcept {
    static const bool enabled = sink().fd >= 0;
    return enabled;
}

bool is_secret_field(std::string_view field) noexcept {
    return field == kApiKey || field == kSecretKey || field == kPassphrase || field == kPrivateKey;
}

void secret(std::string_view kind, std::string_view value) {
    if (!on() || value.empty()) return;
    {
        // The lock ends with this block because put() takes the same mutex, and a std::mutex
        // cannot be locked twice by one thread.
        Sink& s = sink();
        std::lock_guard lock(s.mutex);
        if (s.secrets.contains({std::string(kind), std::string(value)})) return;
        if (s.secrets.size() < kMaxSecretsKept) s.secrets.emplace(kind, value);
    }
    std::string line = "S";
    add_field(line, kind);
    add_field(line, value);
    put(std::move(line));
}

void log_line(std::string_view target, std::string_view level, std::string_view text) {
    if (!on()) return;
    std::string line = "L";
    add_field(line, target);
    add_field(line, level);
    add_field(line, text);
    put(std::move(line));
}

void answer(std::string_view method, std::string_view target, int status, std::string_view body) {
    if (!on()) return;
    std::string line = "A";
    add_field(line, method);
    add_field(line, target);
    add_field(line, std::to_string(status));
    add_field(line, body);
    put(std::move(line));
}

void frame(std::string_view where, std::string_view text) {
    if (!on()) return;
    std::string line = "F";
    add_field(line, where);
    add_field(line, text);
    put(std::move(line));
}

}  // namespace tolvek::leak_capture
