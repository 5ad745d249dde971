#include "velmask/py_labels.hpp"

#include <cstddef>
#include <limits>
#include <type_traits>

#include "frame/py/arrays.hpp"

namespace morva::velmask {

namespace {

// Row-major, contiguous, converted with forced casting (as LabelArray).
template <class T>
using ForcedArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Whether every value of a wide integer array lies in [INT32_MIN, INT32_MAX].
template <class T>
bool all_within_int32(const py::array& values) {
    const auto wide = array_or_null<ForcedArray<T>>(values);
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
    const auto wide = array_or_null<ForcedArray<double>>(values);
    if (!wide) return true;
    const double* data = wide.data();
    const auto size = static_cast<std::size_t>(wide.size());
    bool ok = true;
    for (std::size_t i = 0; i < size; ++i) ok &= data[i] > -2147483649.0 && data[i] < 2147483648.0;
    return ok;
}

// Whether the values of a numeric array survive the int32 cast: only wide integers and
// floats can fail (narrower integers and bools always fit).
bool values_fit_int32(const py::array& array) {
    const char kind = array.dtype().kind();
    const auto width = array.dtype().itemsize();
    if (kind == 'i' && width > 4) return all_within_int32<std::int64_t>(array);
    if (kind == 'u' && width >= 4) return all_within_int32<std::uint64_t>(array);
    if (kind == 'f') return all_truncate_within_int32(array);
    return true;
}

// Kinds whose int32 cast is no label and wraps without a word: complex values lose their
// imaginary part, timedeltas and datetimes become their count in the array's unit (NaT
// included), structured records their first field.
bool refused_kind(char kind) { return kind == 'c' || kind == 'm' || kind == 'M' || kind == 'V'; }

// Whether NumPy's int32 cast of objects or strings fails because a value lies beyond the
// int32 range (OverflowError), rather than because a value is no number. Lack of memory
// for the cast is raised.
bool cast_overflows(const py::array& values) {
    try {
        values.attr("astype")(py::dtype::of<std::int32_t>());
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError)) throw;
        return e.matches(PyExc_OverflowError);
    }
    return false;
}

}  // namespace

bool load_labels(py::handle src, bool convert, LabelInput& out) {
    // Every conversion below raises MemoryError when NumPy finds no memory for it, rather
    // than failing the argument.
    if (!convert) {  // only int32 arrays pass unconverted, and they fit
        if (!LabelArray::check_(src)) return false;
        out.array = array_or_null<LabelArray>(src);
        out.fits_int32 = true;
        return static_cast<bool>(out.array);
    }
    // NumPy's own reading of the object, which the forced cast also starts from.
    const py::array plain = plain_array_or_null(src);
    if (plain && refused_kind(plain.dtype().kind())) {
        out.array = plain;
        out.fits_int32 = false;
        return true;
    }
    if (LabelArray converted = array_or_null<LabelArray>(src)) {
        out.fits_int32 = !plain || values_fit_int32(plain);
        out.array = std::move(converted);
        return true;
    }
    if (!plain) return false;
    // The cast failed. When the range alone is to blame (a list holding 2**40, say), the
    // caller hears that, briefly, rather than the binding layer's TypeError, which prints
    // the whole argument.
    const char kind = plain.dtype().kind();
    const bool beyond_int32 = kind == 'O' || kind == 'U' || kind == 'S'
                                  ? cast_overflows(plain)
                                  : !values_fit_int32(plain);
    if (!beyond_int32) return false;
    out.array = plain;
    out.fits_int32 = false;
    return true;
}

}  // namespace morva::velmask
