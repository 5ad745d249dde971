// Uniform integer draws from a 32-bit Mersenne Twister by the downscaling rule, written
// out rather than taken from the standard distributions, whose method (and so whose
// results) differ between standard libraries.
#pragma once

#include <cstdint>
#include <random>

namespace morva {

// A value below n (n >= 1): scale = floor((2^32 - 1) / n); outputs are drawn until one is
// below n * scale, which is then divided by scale.
inline std::uint32_t draw_below(std::mt19937& gen, std::uint32_t n) {
    const std::uint32_t scale = 0xFFFFFFFFu / n;
    const std::uint32_t limit = n * scale;
    std::uint32_t v;
    do {
        v = static_cast<std::uint32_t>(gen());
    } while (v >= limit);
    return v / scale;
}

}  // namespace morva
