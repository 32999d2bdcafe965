#include "base/dotenv.hpp"

#include "base/file_io.hpp"
#include "base/text.hpp"

#include <cstdlib>
#include <system_error>

namespace tolvek {

namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool valid_name(std::string_view name) {
    if (name.empty() || is_ascii_digit(name.front())) return false;
    for (char c : name)
        if (!is_ascii_alnum(c) && c != '_' && c != '.') return false;
    return true;
}

}  // namespace

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    std::error_code ec;
    for (auto dir = start;; dir = dir.parent_path()) {
        const auto candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
    }
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim_blanks(text.substr(pos, end - pos));
        std::size_t next = end + 1;
        if (line.empty() || line.front() == '#') {
            pos = next;
            continue;
        }
        if (line.starts_with("export ")) line = trim_blanks(line.substr(7));
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            pos = next;
            continue;
        }
        const std::string_view name = trim_blanks(line.substr(0, eq));
        std::string_view raw = trim_blanks(line.substr(eq + 1));
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            // A quoted value may run over several lines up to its closing quote.
            std::size_t start = pos + (raw.data() - text.substr(pos).data()) + 1;
            std::size_t i = start;
            bool closed = false;
            while (i < text.size()) {
                const char c = text[i];
                if (c == quote) {
                    closed = true;
                    break;
                }
                if (quote == '"' && c == '\\' && i + 1 < text.size()) {
                    const char e = text[i + 1];
                    value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
                    i += 2;
                    continue;
                }
                value += c;
                ++i;
            }
            if (!closed) {
                pos = next;
                continue;
            }
            next = text.find('\n', i);
            next = next == std::string_view::npos ? text.size() : next + 1;
        } else {
            if (auto hash = raw.find(" #"); hash != std::string_view::npos) raw = trim_blanks(raw.substr(0, hash));
            value = std::string(raw);
        }
        if (valid_name(name)) out.emplace_back(std::string(name), std::move(value));
        pos = next;
    }
    return out;
}

void load_dotenv() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    const auto file = find_dotenv(cwd);
    if (!file) return;
    auto text = read_whole_file(*file);
    if (!text) return;
    for (const auto& [name, value] : parse_dotenv(*text)) ::setenv(name.c_str(), value.c_str(), 0);
}

}  // namespace tolvek
