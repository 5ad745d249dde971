// The labels argument of merge_planar_regions: converted like an int32 array, with a
// record of whether the caller's integer values all fit in int32.
#pragma once

#include <cstdint>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace morva::velmask {

namespace py = pybind11;

// Row-major, contiguous int32 labels; the binding layer converts any array-like.
using LabelArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// The converted labels, and whether the caller's integer values all fit in int32 (the
// forced cast would wrap the others silently, merging or inventing regions).
struct LabelInput {
    LabelArray array;
    bool fits_int32 = true;
};

// True when every value of `values` lies in the int32 range: integers as they are, floats
// after truncation (NaN and infinities never). Bool and object arrays are not judged (they
// keep NumPy's cast).
bool integers_fit_int32(py::handle values);

}  // namespace morva::velmask

namespace pybind11::detail {

// Converts like LabelArray (same name in signatures and errors), and records the range.
template <>
struct type_caster<morva::velmask::LabelInput> {
    PYBIND11_TYPE_CASTER(morva::velmask::LabelInput,
                         make_caster<morva::velmask::LabelArray>::name);

    bool load(handle src, bool convert) {
        make_caster<morva::velmask::LabelArray> inner;
        if (!inner.load(src, convert)) return false;
        value.fits_int32 = morva::velmask::integers_fit_int32(src);
        value.array = std::move(static_cast<morva::velmask::LabelArray&>(inner));
        return true;
    }
};

}  // namespace pybind11::detail
