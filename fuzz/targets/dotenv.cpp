// The .env reader: any text gives a list of assignments, never more than one per line, each under
// a name of letters, digits, "_" and "." that does not start with a digit.
#include "base/dotenv.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto assignments = tolvek::parse_dotenv(text);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(assignments.size() <= lines, std::string(text));
    for (const auto& [name, value] : assignments) {
        (void)value;
        FUZZ_CHECK(!name.empty() && !tolvek::is_ascii_digit(name.front()), std::string(text));
        for (const char c : name) FUZZ_CHECK(tolvek::is_ascii_alnum(c) || c == '_' || c == '.', name);
    }
    return 0;
}
