// The per-user data folder ".tolvek" under the home folder and the credential key in it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "credentials/cipher.hpp"

namespace tolvek {

inline constexpr std::string_view kDataDirName = ".tolvek";
inline constexpr std::string_view kMasterKeyFileName = "master.key";
inline constexpr std::string_view kCredentialsFileName = "credentials.enc";

// HOME (even when empty), else USERPROFILE, joined with ".tolvek"; "HOME not set" when neither is
// set as valid text. Read anew at every call; creates nothing.
std::expected<std::filesystem::path, std::string> data_dir();

// Creates the data folder with access for its owner only (0700), and any missing folder above it;
// an existing folder is left as it is. The operating system's text on failure.
std::expected<void, std::string> create_data_folder(const std::filesystem::path& dir);

// data_dir() joined with "credentials.enc".
std::expected<std::filesystem::path, std::string> credentials_path();

// The 32-byte AES key of "master.key". When the file is missing, creates the data folder and a key
// from the operating system's random source (file mode 0600) and logs its path. Never cached.
std::expected<cipher::Key, std::string> load_or_create_master_key();

}  // namespace tolvek
