// A table by symbol that a stream handler keeps for itself (per-symbol slots, prices seen), looked
// up on every frame. Its hash and key comparison run inline on the few bytes a symbol has, where
// std::hash<std::string_view> and std::equal_to<> are library calls. Only for tables that nothing
// iterates: the order of the entries follows this hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvek {

struct ShortKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
        std::size_t k = 0;
        for (; k + 8 <= key.size(); k += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, key.data() + k, 8);
            h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
            h ^= h >> 31;
        }
        if (k < key.size()) {
            std::uint64_t word = 0;
            for (std::size_t i = k; i < key.size(); ++i)
                word |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (8 * (i - k));
            h = (h ^ word) * 0x94d049bb133111ebULL;
            h ^= h >> 29;
        }
        return static_cast<std::size_t>(h);
    }
};

struct ShortKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, a.data() + k, 8);
            std::memcpy(&y, b.data() + k, 8);
            if (x != y) return false;
        }
        for (; k < n; ++k)
            if (a[k] != b[k]) return false;
        return true;
    }
};

template <class Value>
using HandlerTable = std::unordered_map<std::string, Value, ShortKeyHash, ShortKeyEqual>;

}  // namespace tolvek
