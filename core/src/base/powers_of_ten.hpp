// Tables of the powers of ten, made when the program is built, for number formatting and scaling
// on hot paths where std::pow and repeated products cost too much.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvek {

// 10^0 to 10^(N-1) in T, each the exact product of tens (N must keep them within T).
template <class T, std::size_t N>
constexpr std::array<T, N> powers_of_ten() {
    std::array<T, N> p{};
    T v = 1;
    for (T& x : p) {
        x = v;
        v *= 10;
    }
    return p;
}

// 10^0 to 10^22: every one exact in a double, so each equals what std::pow gives.
inline constexpr std::array<double, 23> kExactDoublePowersOfTen = powers_of_ten<double, 23>();

// 10^0 to 10^19: all that fit in 64 bits.
inline constexpr std::array<std::uint64_t, 20> kIntegerPowersOfTen = powers_of_ten<std::uint64_t, 20>();

}  // namespace tolvek
