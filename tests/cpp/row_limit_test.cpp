// The row-count guard that every Python entry runs before it makes 32-bit point indices.
// Arrays of 2^31 rows cannot be allocated in a test, so the guard is checked here at its
// boundaries. Prints one line per failed check.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "check.hpp"
#include "frame/row_limit.hpp"

using namespace native_check;

namespace {

// The message thrown for `rows`, or "" when the guard passes.
std::string refusal(std::size_t rows, std::size_t limit) {
    try {
        morva::require_rows_below(rows, limit, "coords");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

void test_boundaries() {
    for (const std::size_t limit : {morva::kRowsBelowUnsigned32, morva::kRowsBelowSigned32}) {
        const std::string at = std::to_string(limit);
        check(refusal(0, limit).empty(), "no rows pass below " + at);
        check(refusal(limit - 1, limit).empty(), "one row fewer than " + at + " passes");
        check(refusal(limit, limit) == "coords must have fewer than " + at + " rows",
              at + " rows are refused with the named argument");
        if (limit < std::numeric_limits<std::size_t>::max()) {
            check(!refusal(limit + 1, limit).empty(), "more than " + at + " rows are refused");
        }
    }
}

void test_limits_fit_their_index_types() {
    // The last row of the largest accepted array has an unsigned index below the value
    // reserved as "no point".
    const std::size_t last_u = morva::kRowsBelowUnsigned32 - 1;
    check(last_u == static_cast<std::uint32_t>(last_u), "last unsigned index does not wrap");
    check(static_cast<std::uint32_t>(last_u) != std::numeric_limits<std::uint32_t>::max(),
          "last unsigned index is not the reserved value");
    // Signed 32-bit indices: the last row index is INT32_MAX, a row count of 2^31 would
    // already wrap a signed count.
    const std::size_t last_s = morva::kRowsBelowSigned32 - 1;
    check(last_s == static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
          "last signed index is INT32_MAX");
}

}  // namespace

int main() {
    test_boundaries();
    test_limits_fit_their_index_types();
    return report("row limit");
}
