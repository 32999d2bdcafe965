#include "exchange/http_status.hpp"

#include "net/reason_phrases.hpp"

#include <fmt/format.h>

namespace tolvek {
std::string http_status_text(int status) {
    const std::string_view phrase = net::reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        if (lead >= 0xF0 && lead <= 0xF7)
            len = 4;
        else if (lead >= 0xE0)
            len = 3;
        else if (lead >= 0xC0)
            len = 2;
        std::size_t j = 1;
        while (j < len && i + j < text.size() && (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80) ++j;
        i += j;
    }
    return text.substr(0, i);
}

std::string http_status_error(int status, std::string_view where, std::string_view body) {
    return fmt::format("HTTP {} from {}: body_snippet={}", status, where, utf8_prefix(body, kHttpBodySnippetChars));
}

}  // namespace tolvek
