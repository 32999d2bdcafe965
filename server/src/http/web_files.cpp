/*
 * Answers requests for the web UI from the embedded table. The target is cut down to a key, a copy
 * of the key with backslashes turned into slashes is looked up, and the media type is read from
 * the key's extension. The look-up is a binary search, so it finds files only while the table
 * stays sorted by path in byte order.
 */
#include "http/web_files.hpp"

#include "base/text.hpp"
#include "http/replies.hpp"
#include "http/router.hpp"

#include <algorithm>
#include <string>

namespace tolvek {

namespace {

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

// Registered media types of the extensions a web folder holds, sorted by extension.
constexpr MediaType kMediaTypes[] = {
    {"avif", "image/avif"},      {"bmp", "image/bmp"},       {"css", "text/css"},
    {"csv", "text/csv"},         {"gif", "image/gif"},       {"htm", "text/html"},
    {"html", "text/html"},       {"ico", "image/x-icon"},    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},       {"js", "text/javascript"},  {"json", "application/json"},
    {"map", "application/json"}, {"mjs", "text/javascript"}, {"mp3", "audio/mpeg"},
    {"oga", "audio/ogg"},        {"ogg", "audio/ogg"},       {"otf", "font/otf"},
    {"pdf", "application/pdf"},  {"png", "image/png"},       {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},         {"txt", "text/plain"},      {"wasm", "application/wasm"},
    {"wav", "audio/wav"},        {"webm", "video/webm"},     {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},      {"woff", "font/woff"},      {"woff2", "font/woff2"},
    {"xml", "text/xml"},
};

}  // namespace

const WebFile* find_web_file(std::string_view key) {
    const auto files = web_files();
    // lower_bound gives the first entry whose path is not less than the key. On a miss that is the
    // end or a neighbouring file, so the equality test below is what tells a hit.
    auto it = std::lower_bound(files.begin(), files.end(), key,
                               [](const WebFile& f, std::string_view k) { return f.path < k; });
    if (it == files.end() || it->path != key) return nullptr;
    // Points into the table itself, not into the local span, so the result stays valid after the
    // return.
    return &*it;
}

std::string_view content_type_for_path(std::string_view path) {
    constexpr std::string_view kUnknown = "application/octet-stream";
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return kUnknown;
    const auto dot = name.rfind('.');
    // A leading dot does not start an extension: ".css" counts as having none, while "app.min.CSS"
    // gives "css".
    if (dot == std::string_view::npos || dot == 0) return kUnknown;
    const std::string extension = to_ascii_lower(name.substr(dot + 1));
    if (extension.empty()) return kUnknown;
    for (const auto& m : kMediaTypes)
        if (m.extension == extension) return m.type;
    return kUnknown;
}

std::string web_file_key(std::string_view target) {
    // "//css/app.css?v=2" becomes "css/app.css" and "/" becomes "index.html". Only the root gets
    // that default: "/docs/" stays "docs/".
    std::string_view path = target_path(target);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path.empty() ? std::string("index.html") : std::string(path);
}

net::HttpResponse serve_web_file(const net::ServerRequest& request) {
    const std::string key = web_file_key(request.target);
    std::string lookup = key;
    std::replace(lookup.begin(), lookup.end(), '\\', '/');
    const WebFile* file = find_web_file(lookup);
    // Comes before the method check, so a POST to an unknown path gets 404 and only one to an
    // existing file gets 405.
    if (file == nullptr) return text_response(404, "Not Found");
    // The files are read-only; a HEAD gets the GET answer's head (the server leaves the body out).
    if (request.method != "GET" && request.method != "HEAD")
        return net::HttpResponse(405, "Method Not Allowed", net::HttpHeaders{{"Allow", "GET, HEAD"}}, "");
    return net::HttpResponse(200, "OK", net::HttpHeaders{{"content-type", std::string(content_type_for_path(key))}},
                             std::string(file->data));
}

}  // namespace tolvek
