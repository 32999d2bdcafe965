// Readers of Binance stream frames with simdjson on-demand. Include only from .cpp files of the
// stream handlers (simdjson is a heavy header).
#pragma once

#include "helpers.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::binance_frame {

namespace od = simdjson::ondemand;

// simdjson reads a little past the end of its input: frames are copied into one buffer with that
// room, reused from frame to frame.
class PaddedBuffer {
public:
    simdjson::padded_string_view view(std::string_view text) {
        const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
        if (buffer_.size() < need) buffer_.resize(need);
        if (!text.empty()) std::memcpy(buffer_.data(), text.data(), text.size());
        return simdjson::padded_string_view(buffer_.data(), text.size(), buffer_.size());
    }

private:
    std::string buffer_;
};

// The key of an object member: the frame's own bytes when the key holds no escape (no copy), else
// its unescaped text.
inline simdjson::error_code member_key(od::field& field, std::string_view& key) noexcept {
    const char* start = field.key().raw();
    const char* end = start;
    while (*end != '"') {
        if (*end == '\\') return field.unescaped_key().get(key);
        ++end;
    }
    key = std::string_view(start, static_cast<std::size_t>(end - start));
    return simdjson::SUCCESS;
}

// One member of an object being iterated.
inline simdjson::error_code next_member(simdjson::simdjson_result<od::field>& item, od::field& field,
                                        std::string_view& key) noexcept {
    if (auto error = std::move(item).get(field)) return error;
    return member_key(field, key);
}

// Errors that only mean "absent or of another type"; any other error means the frame is broken.
inline bool is_absent(simdjson::error_code error) noexcept {
    return error == simdjson::NO_SUCH_FIELD || error == simdjson::INCORRECT_TYPE;
}

}  // namespace tolvek::binance_frame
