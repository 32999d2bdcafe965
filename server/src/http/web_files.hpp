// The browser UI's pages, scripts and style sheets, compiled into the executable as one read-only
// table sorted by path in byte order, and the fallback handler that serves them.
#pragma once

#include "net/http_server.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvek {

struct WebFile {
    std::string_view path;                       // relative to the web root, "/" separators, no leading "/"
    std::string_view data;                       // the file's bytes as in the web folder
    std::array<std::uint8_t, 32> digest;         // SHA-256 of data
    std::optional<std::uint64_t> last_modified;  // seconds since the Unix epoch
    std::optional<std::uint64_t> created;
};

// The embedded table (generated at build time from server/web).
std::span<const WebFile> web_files();

// Exact, case-sensitive look-up by path (binary search, byte order).
const WebFile* find_web_file(std::string_view key);

// The media type of a path's extension (case ignored), "application/octet-stream" without one or
// for an unknown one.
std::string_view content_type_for_path(std::string_view path);

// The table key of a request target: the path before any "?", not decoded, every leading "/"
// stripped, "index.html" when nothing is left (backslashes are not yet replaced).
std::string web_file_key(std::string_view target);

// The fallback of the router: the file named by the request's path (the query dropped, not
// decoded, every leading "/" stripped, "index.html" for the root), or 404 "Not Found". Only GET and
// HEAD read a file; any other method on one gets 405 with "Allow: GET, HEAD".
net::HttpResponse serve_web_file(const net::ServerRequest& request);

}  // namespace tolvek
