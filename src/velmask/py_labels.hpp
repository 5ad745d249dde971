// The labels argument of merge_planar_regions: converted like an int32 array, with a
// record of whether the caller's values all fit in int32.
#pragma once

#include <cstdint>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace morva::velmask {

namespace py = pybind11;

// Row-major, contiguous int32 labels; the binding layer converts any array-like.
using LabelArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// The converted labels, and whether the caller's values all fit in int32 (the forced
// cast would wrap the others silently, merging or inventing regions).
struct LabelInput {
    // The int32 conversion when the values fit; otherwise NumPy's own reading of them,
    // whose shape alone is used (the call is refused after its shape checks).
    py::array array;
    bool fits_int32 = true;
};

// Converts `src` for a call of merge_planar_regions. False (the binding layer's TypeError)
// only when the values are no numbers NumPy can cast to int32; values that are numbers
// but do not fit int32 give true with `fits_int32` false. Per dtype kind: integers must
// lie in the int32 range and floats must truncate into it (NaN and infinities never do);
// complex, timedelta, datetime and structured values are refused whatever they hold;
// bools, and objects and strings (whose cast converts each value and raises rather than
// wraps), keep NumPy's cast.
bool load_labels(py::handle src, bool convert, LabelInput& out);

}  // namespace morva::velmask

namespace pybind11::detail {

// Converts like LabelArray (same name in signatures and errors), and records the range.
template <>
struct type_caster<morva::velmask::LabelInput> {
    PYBIND11_TYPE_CASTER(morva::velmask::LabelInput,
                         make_caster<morva::velmask::LabelArray>::name);

    bool load(handle src, bool convert) { return morva::velmask::load_labels(src, convert, value); }
};

}  // namespace pybind11::detail
