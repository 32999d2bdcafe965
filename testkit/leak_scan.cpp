/*
 * Collects secrets from the S records of capture files and from the caller, then looks for their
 * written forms in the other records and in the added texts. read_capture_dir() stores the secrets
 * at once but keeps only the paths of the files; scan() opens them again, so they must still be
 * there. All secrets are therefore known before the search, and one found in one file is looked
 * for in the others too. drop_public() must run after the secrets are loaded and before scan(), as
 * both index `secrets` as it then stands. searched() and report() read what is left behind.
 */
#include "testkit/leak_scan.hpp"

#include "base/log.hpp"
#include "json/writer.hpp"
#include "net/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <fstream>
#include <memory>
#include <unordered_map>

namespace testkit {
namespace fs = std::filesystem;

namespace {

// Limits the hits kept, not the hits counted: with 1500 hits scan() returns 1500 and report()
// lists 1000.
constexpr std::size_t kMaxHitsKept = 1000;

// Splits a record line at its tabs.
std::vector<std::string_view> fields_of(std::string_view line) {
    // The views point into the caller's line and die with it. Empty fields are kept, so "a\t\tb"
    // gives "a", "" and "b", and positions stay fixed.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// Without a '?' find() gives npos and substr() keeps the whole target; "/a?x=1" becomes "/a".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The forms a secret takes in a text: as it is, JSON-escaped, percent-encoded, control characters
// escaped as in a log line.
std::vector<std::string> forms_of(const std::string& value) {
    std::vector<std::string> forms{value};
    std::string quoted;
    tolvek::json::append_quoted(quoted, value);
    // Cuts off the surrounding quotes, since a secret may stand in the middle of a longer JSON
    // string.
    forms.push_back(quoted.substr(1, quoted.size() - 2));
    forms.push_back(tolvek::net::percent_encode(value));
    forms.push_back(tolvek::log::escape_controls(value));
    std::sort(forms.begin(), forms.end());
    // A value of plain letters and digits comes out the same in these forms, so it ends up as one
    // needle.
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return forms;
}

// The two pointers lead into the `secrets` map the index was built from, so a needle must not be
// used once that entry is erased.
struct Needle {
    std::string form;
    const std::string* kind;
    const std::string* secret;
};

// Every needle by its first `width` bytes, with a filter on the first two bytes so that most
// positions of a text cost one bit test.
class Needles {
public:
    Needles(const std::map<std::string, std::set<std::string>>& secrets, std::size_t width) : width_(width) {
        for (const auto& [kind, values] : secrets)
            for (const auto& value : values) {
                if (value.size() < width_) continue;
                for (auto& form : forms_of(value)) {
                    if (form.size() < width_) continue;
                    const auto first = two(form.data());
                    first_.set(first);
                    // `form` is moved away here, so the lines below read it through the needle.
                    auto needle = std::make_unique<Needle>(Needle{std::move(form), &kind, &value});
                    by_prefix_[std::string(needle->form.substr(0, width_))].push_back(needle.get());
                    all_.push_back(std::move(needle));
                }
            }
    }

    template <class OnHit>
    void search(std::string_view text, OnHit&& on_hit) const {
        if (all_.empty() || text.size() < width_) return;
        // The bound leaves at least width_ bytes at each position, enough for two() and for the
        // prefix lookup.
        for (std::size_t i = 0; i + width_ <= text.size(); ++i) {
            if (!first_.test(two(text.data() + i))) continue;
            auto it = by_prefix_.find(text.substr(i, width_));
            if (it == by_prefix_.end()) continue;
            for (const Needle* n : it->second)
                if (text.substr(i, n->form.size()) == n->form) {
                    on_hit(*n, i);
                    // One position gives at most one hit: of the needles sharing the prefix, the
                    // first one added that matches wins.
                    break;
                }
        }
    }

private:
    static std::size_t two(const char* p) {
        // The casts to unsigned char keep the index within 0 to 65535 for bytes above 127 as well;
        // "ab" gives 0x6162. Two bytes are read, so the width must be at least 2.
        return (static_cast<std::size_t>(static_cast<unsigned char>(p[0])) << 8) | static_cast<unsigned char>(p[1]);
    }
    struct Hash {
        using is_transparent = void;
        // Together with is_transparent this lets find() take a string_view, with no std::string
        // built for each position looked up.
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::size_t width_;
    std::bitset<65536> first_;
    std::unordered_map<std::string, std::vector<const Needle*>, Hash, std::equal_to<>> by_prefix_;
    // Owns the needles. Each has its own allocation, so the pointers in by_prefix_ stay valid
    // while this vector grows.
    std::vector<std::unique_ptr<Needle>> all_;
};

std::string excerpt(std::string_view text, std::size_t at, const Needle& n) {
    // With a hit at 100, a form of 20 bytes and a text of 150, the excerpt runs from 40 to 150: 60
    // bytes, the kind in angle brackets, then 30 bytes.
    const std::size_t from = at > 60 ? at - 60 : 0;
    const std::size_t end = std::min(text.size(), at + n.form.size() + 60);
    return fmt::format("{}<{}>{}", text.substr(from, at - from), *n.kind, text.substr(at + n.form.size(),
                                                                                      end - at - n.form.size()));
}

}  // namespace

// The route must match exactly, so scan() strips the query from an A target first; routes of F and
// T are compared as given.
bool leak_allowed(std::string_view kind, char type, std::string_view route) {
    // An added text with a route is an answer the caller saw itself.
    if (kind != "webhook" || (type != 'A' && type != 'F' && type != 'T')) return false;
    static constexpr std::array<std::string_view, 4> kShowsWebhooks{
        "/api/config/settings",
        "/api/config/webhook",
        "/api/edge-monitor/settings",
        "/api/asset-notify/settings",
    };
    return std::find(kShowsWebhooks.begin(), kShowsWebhooks.end(), route) != kShowsWebhooks.end();
}

void LeakScan::read_capture_dir(const fs::path& dir) {
    std::error_code ec;
    // A folder that cannot be opened gives an empty loop through `ec`, so nothing is added.
    // Reading the same folder twice lists its files twice, and scan() would count their records
    // twice.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".cap") continue;
        files_.push_back(entry.path());
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("S\t")) continue;
            const auto f = fields_of(line);
            if (f.size() == 3) add_secret(std::string(f[1]), std::string(f[2]));
        }
    }
    // The iterator's order is unspecified; sorting fixes the order of the hits, and so which ones
    // are kept at the limit.
    std::sort(files_.begin(), files_.end());
}

std::size_t LeakScan::drop_public(std::string_view text) {
    // Holds copies, because the needles point into `secrets` and the values are erased below. As a
    // set, it counts a secret once however often the text shows it.
    std::set<std::pair<std::string, std::string>> found;
    const Needles needles(secrets, min_length);
    needles.search(text, [&](const Needle& n, std::size_t) { found.emplace(*n.kind, *n.secret); });
    for (const auto& [kind, value] : found) {
        secrets[kind].erase(value);
        public_words.emplace(kind, value);
    }
    return found.size();
}

void LeakScan::add_text(std::string where, std::string text, std::string route) {
    // Text has the route before the text, unlike the parameters.
    texts_.push_back(Text{std::move(where), std::move(route), std::move(text)});
}

std::size_t LeakScan::scan() {
    // Results start afresh, so scan() can be repeated after secrets or texts were added.
    hits.clear();
    hit_count_ = 0;
    records_by_type.clear();
    answers_by_route.clear();
    const Needles needles(secrets, min_length);
    const auto look = [&](char type, std::string_view where, std::string_view route, std::string_view text) {
        ++records_by_type[type];
        if (type == 'A' || type == 'F') ++answers_by_route[std::string(route)];
        needles.search(text, [&](const Needle& n, std::size_t at) {
            if (leak_allowed(*n.kind, type, route)) return;
            ++hit_count_;
            if (hits.size() < kMaxHitsKept)
                hits.push_back(LeakHit{*n.kind, *n.secret, fmt::format("{} {} {}", where, type, route),
                                       excerpt(text, at, n)});
        });
    };
    for (const auto& file : files_) {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        std::size_t number = 0;
        while (std::getline(in, line)) {
            ++number;
            // S records hold the secrets themselves and would each be a hit.
            if (line.empty() || line[0] == 'S') continue;
            const auto f = fields_of(line);
            const std::string where = fmt::format("{}:{}", file.filename().string(), number);
            // The searched text is the fourth field of L, the fifth of A and the third of F. Lines
            // with fewer fields are neither searched nor counted.
            if (line[0] == 'L' && f.size() >= 4)
                look('L', where, f[1], f[3]);
            else if (line[0] == 'A' && f.size() >= 5)
                look('A', fmt::format("{} {}", where, f[1]), path_of(f[2]), f[4]);
            else if (line[0] == 'F' && f.size() >= 3)
                look('F', where, f[1], f[2]);
        }
    }
    for (const auto& t : texts_) look('T', t.where, t.route, t.text);
    return hit_count_;
}

std::map<std::string, std::size_t> LeakScan::searched() const {
    std::map<std::string, std::size_t> out;
    // Applies the same length limit as the index and counts values, not their forms; a kind with
    // none long enough is absent.
    for (const auto& [kind, values] : secrets)
        for (const auto& v : values)
            if (v.size() >= min_length) ++out[kind];
    return out;
}

std::string LeakScan::report() const {
    std::string out;
    out += "secrets searched:";
    for (const auto& [kind, n] : searched()) out += fmt::format(" {}={}", kind, n);
    if (!public_words.empty()) {
        out += "\nleft out (words of the product's own texts):";
        for (const auto& [kind, value] : public_words) out += fmt::format(" {}={}", kind, value);
    }
    out += "\nrecords searched:";
    for (const auto& [type, n] : records_by_type) out += fmt::format(" {}={}", type, n);
    out += fmt::format("\nhits: {}\n", hit_count_);
    // Prints the excerpt, where the kind replaces the matched form, and not h.secret.
    for (const auto& h : hits) out += fmt::format("  {} in {}: {}\n", h.kind, h.where, h.excerpt);
    return out;
}

}  // namespace testkit
