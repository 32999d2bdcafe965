// Searches what processes said to the outside (the leak-capture records of base/leak_capture.hpp,
// and any other text such as a process's console output) for the secrets they held.
//
// A secret is looked for as it is, JSON-escaped and percent-encoded. Every hit counts, except a
// webhook address in an answer of a settings route, which shows the settings pages the addresses
// the user entered. Secrets shorter than
// the minimum length are left out (a one-letter test key is in every text).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct LeakHit {
    std::string kind;    // the secret's kind ("api_key", "webhook" ...)
    std::string secret;  // as noted
    std::string where;   // "<file>:<line> <record type> <route or target>"
    std::string excerpt;  // the text around the hit, the secret itself masked
};

struct LeakScan {
    std::size_t min_length = 6;
    // kind -> values; filled from the S records read, and by the caller.
    std::map<std::string, std::set<std::string>> secrets;
    // Records searched by type ('L', 'A', 'F'; 'T' for added texts), counted by scan().
    std::map<char, std::size_t> records_by_type;
    // Answer and frame records by route ("/api/state", "/ws/state" ...), counted by scan().
    std::map<std::string, std::size_t> answers_by_route;
    std::vector<LeakHit> hits;

    void add_secret(std::string kind, std::string value) { secrets[std::move(kind)].insert(std::move(value)); }
    // Takes the secrets of every "*.cap" file in the folder now; scan() searches their records.
    void read_capture_dir(const std::filesystem::path& dir);
    // Drops every secret that occurs in this text of the product itself (its pages and sources): a
    // test value that is a word the product prints anyway ("secret", a PEM marker) shows nothing.
    // Gives the number dropped; they are kept in `public_words`.
    std::size_t drop_public(std::string_view text);
    std::set<std::pair<std::string, std::string>> public_words;
    // A text said to the outside, named for the report; `route` as for an answer ("" when none).
    void add_text(std::string where, std::string text, std::string route = {});
    // Searches every record and text for every secret; gives the number of hits (all kept in
    // `hits`, at most 1000 of them).
    std::size_t scan();
    // The secrets looked for (those at least min_length long), by kind.
    std::map<std::string, std::size_t> searched() const;
    std::string report() const;

private:
    struct Text {
        std::string where;
        std::string route;
        std::string text;
    };
    std::vector<std::filesystem::path> files_;
    std::vector<Text> texts_;
    std::size_t hit_count_ = 0;
};

// Whether a hit of this kind in this record is one of the allowed ones (a webhook address shown back
// by a settings route, in an answer record or an added text of that route).
bool leak_allowed(std::string_view kind, char type, std::string_view route);

}  // namespace testkit
