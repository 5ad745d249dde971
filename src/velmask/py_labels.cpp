#include "velmask/py_labels.hpp"

#include <cstddef>
#include <limits>
#include <type_traits>

namespace morva::velmask {

namespace {

// Whether every value of a wide integer array lies in [INT32_MIN, INT32_MAX].
template <class T>
bool all_within_int32(const py::array& values) {
    const auto wide = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!wide) return true;  // not convertible after all: the int32 conversion decided
    const T* data = wide.data();
    const auto size = static_cast<std::size_t>(wide.size());
    bool ok = true;
    for (std::size_t i = 0; i < size; ++i) {
        const T v = data[i];
        ok &= v <= static_cast<T>(std::numeric_limits<std::int32_t>::max());
        if constexpr (std::is_signed_v<T>) ok &= v >= std::numeric_limits<std::int32_t>::min();
    }
    return ok;
}

// Whether every value of a float array truncates to an int32 (NumPy's cast of NaN,
// infinities and values beyond the range gives INT32_MIN, which would read as "no region").
bool all_truncate_within_int32(const py::array& values) {
    const auto wide = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!wide) return true;
    const double* data = wide.data();
    const auto size = static_cast<std::size_t>(wide.size());
    bool ok = true;
    for (std::size_t i = 0; i < size; ++i) ok &= data[i] > -2147483649.0 && data[i] < 2147483648.0;
    return ok;
}

}  // namespace

bool integers_fit_int32(py::handle values) {
    // NumPy's own reading of the object, as the forced cast starts from it.
    const py::array array = py::array::ensure(values);
    if (!array) return true;
    const char kind = array.dtype().kind();
    const auto width = array.dtype().itemsize();
    if (kind == 'i' && width > 4) return all_within_int32<std::int64_t>(array);
    if (kind == 'u' && width >= 4) return all_within_int32<std::uint64_t>(array);
    if (kind == 'f') return all_truncate_within_int32(array);
    return true;  // narrower integers fit; bools and objects keep NumPy's cast
}

}  // namespace morva::velmask
