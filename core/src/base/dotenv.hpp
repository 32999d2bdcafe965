// The .env file: KEY=VALUE lines read into the process environment at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// The first file named ".env" in the folder or, failing that, in each parent folder in turn.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// The assignments of a .env text, in order: blank lines and "#" comments skipped, an optional
// "export " before the name, values unquoted ('...' as written, "..." with \n, \" and \\ escapes),
// an unquoted value cut at " #" and trimmed. Lines without a valid name and "=" are skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Finds the file from the working folder and sets each variable that is not already set. A
// missing or unreadable file is ignored without a message.
void load_dotenv();

}  // namespace tolvek
