// Row-count limits of the modules' point indices. Every row of a caller's array must be
// addressable by the index type a module stores, or indices would wrap silently.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace morva {

// Unsigned 32-bit indices whose largest value is kept free as "no point".
inline constexpr std::size_t kRowsBelowUnsigned32 = 4294967295u;
// Signed 32-bit indices (and counts).
inline constexpr std::size_t kRowsBelowSigned32 = 2147483648u;

// Throws std::runtime_error "<name> must have fewer than <limit> rows" when `rows` is
// `limit` or more.
inline void require_rows_below(std::size_t rows, std::size_t limit, const char* name) {
    if (rows >= limit) {
        throw std::runtime_error(std::string(name) + " must have fewer than " +
                                 std::to_string(limit) + " rows");
    }
}

}  // namespace morva
