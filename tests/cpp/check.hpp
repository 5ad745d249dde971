// The native checks' harness: check() prints each failed check by name, report() gives
// main's exit status.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace native_check {

inline int failures = 0;

inline void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAIL: %s\n", what.c_str());
        ++failures;
    }
}

inline bool near(float a, float b, float tol = 1e-5f) { return std::fabs(a - b) <= tol; }

inline int report(const char* suite) {
    if (failures == 0) {
        std::printf("all %s checks passed\n", suite);
        return 0;
    }
    std::printf("%d %s check(s) failed\n", failures, suite);
    return 1;
}

}  // namespace native_check
