// secret_scan [--min-length N] CAPTURE_DIR [TEXT_FILE...]
// Searches the leak-capture records in CAPTURE_DIR (and the text files, such as console output)
// for every secret noted there. Exit status 0: no hit; 1: hits (listed); 2: nothing to search
// (no record, or no secret noted), which means the capture did not run; 3: bad arguments.
#include "testkit/leak_scan.hpp"
#include "testkit/env.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    testkit::LeakScan scan;
    int i = 1;
    if (i + 1 < argc && std::string(argv[i]) == "--min-length") {
        scan.min_length = static_cast<std::size_t>(std::strtoul(argv[i + 1], nullptr, 10));
        i += 2;
    }
    if (i >= argc || scan.min_length < 2) {
        std::fprintf(stderr, "usage: secret_scan [--min-length N>=2] CAPTURE_DIR [TEXT_FILE...]\n");
        return 3;
    }
    scan.read_capture_dir(argv[i++]);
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
