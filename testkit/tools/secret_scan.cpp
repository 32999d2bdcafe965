// secret_scan [--min-length N] [--public DIR]... CAPTURE_DIR [TEXT_FILE...]
// Searches the leak-capture records in CAPTURE_DIR (and the text files, such as console output)
// for every secret noted there. A secret that occurs in a file under a --public folder (the
// product's own pages and sources) is left out: it is a word the product prints anyway.
// Exit status 0: no hit; 1: hits (listed); 2: nothing to search (no record, or no secret noted),
// which means the capture did not run; 3: bad arguments.
#include "testkit/env.hpp"
#include "testkit/leak_scan.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    testkit::LeakScan scan;
    std::vector<std::filesystem::path> public_dirs;
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--min-length")
            scan.min_length = static_cast<std::size_t>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (option == "--public")
            public_dirs.emplace_back(argv[i + 1]);
        else
            break;
    }
    if (i >= argc || scan.min_length < 2) {
        std::fprintf(stderr, "usage: secret_scan [--min-length N>=2] [--public DIR]... CAPTURE_DIR [TEXT_FILE...]\n");
        return 3;
    }
    scan.read_capture_dir(argv[i++]);
    for (const auto& dir : public_dirs) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
            if (entry.is_regular_file()) scan.drop_public(testkit::read_file(entry.path()));
    }
    for (; i < argc; ++i) scan.add_text(argv[i], testkit::read_file(argv[i]));
    const std::size_t hits = scan.scan();
    std::fputs(scan.report().c_str(), stdout);
    std::size_t records = 0;
    for (const auto& [type, n] : scan.records_by_type)
        if (type != 'T') records += n;
    if (records == 0 || scan.searched().empty()) {
        std::fprintf(stderr, "secret_scan: nothing captured (records %zu, secrets %zu)\n", records,
                     scan.searched().size());
        return 2;
    }
    return hits == 0 ? 0 : 1;
}
