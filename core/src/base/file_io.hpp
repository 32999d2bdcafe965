// Whole-file reads and crash-safe writes of the files that hold user data: a new file is written
// beside the old one, flushed to the disk and renamed over it, so a reader never meets a
// half-written file and a crash leaves the old or the new content.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvek {

// The operating system's text for an errno value.
std::string errno_text(int err);

// The whole file; the operating system's text on failure.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// A name beside `path` that no other writer, in this process or another, is using:
// "{path}.tmp-{process id}-{salt}-{n}".
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Removes the temporary files beside `path` (named by temp_path_for) whose writing process has
// ended: a save killed half-way leaves its temporary file behind, and without this every crash
// during a save would add one more copy of the file's content to the folder. Files of this
// process and of processes still running are left alone. Failures are ignored.
void remove_stale_temp_files(const std::filesystem::path& path);

// Writes the bytes to a new file with the given access mode (it must not exist yet) and flushes
// them to the disk.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                unsigned mode);

// Replaces the file's whole content at once (temporary file, flush, rename), then removes what
// earlier saves killed half-way left beside it.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Puts a new file in place only while nothing is there yet; false when another writer got there
// first. Removes what earlier attempts killed half-way left beside it.
std::expected<bool, std::string> create_file_once(const std::filesystem::path& path, std::string_view bytes,
                                                  unsigned mode);

// Keeps a file that failed to load out of the way of the save that would replace it: copied (or
// moved) to "{path}.unreadable-{ms}", the first such name not yet taken, readable and writable by
// its owner only when `private_copy`. The path it was kept as, or the operating system's text.
enum class KeepAside { Copy, Move };
std::expected<std::filesystem::path, std::string> keep_file_aside(const std::filesystem::path& path, KeepAside how,
                                                                  bool private_copy);

}  // namespace tolvek
