/*
 * Checks the coordinate array, thins its raw buffer into byte flags on the C++ side, and copies
 * those into a NumPy boolean array with one entry per row.
 */
#include "subsampling/py_subsample_mask.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>

#include "frame/py/arrays.hpp"
#include "frame/py/bindings.hpp"
#include "frame/py/without_gil.hpp"
#include "subsampling/grid_subsampler.hpp"

namespace morva::subsampling {

namespace {

py::array_t<bool> spatial_subsample_mask(const FloatArray& coords, float min_distance) {
    const py::buffer_info info = coords.request();
    require_n3(info, "coords");
    // Point indices of the grid are signed 32-bit.
    require_rows_below(info, kRowsBelowSigned32, "coords");
    const auto n = static_cast<std::size_t>(info.shape[0]);
    std::vector<std::uint8_t> keep;
    // Only the raw pointer and C++ objects are used inside, as Python objects must not be touched
    // without the lock.
    without_gil(
        [&] { subsample_mask(static_cast<const float*>(info.ptr), n, min_distance, keep); });
    // Creating a NumPy array needs the interpreter lock, so it waits until the thinning has
    // returned.
    py::array_t<bool> mask(static_cast<py::ssize_t>(n));
    bool* out = mask.mutable_data();
    for (std::size_t i = 0; i < n; ++i) out[i] = keep[i] != 0;
    return mask;
}

}  // namespace

void bind_spatial_subsample_mask(py::module_& m) {
    def_function(m, "spatial_subsample_mask", &spatial_subsample_mask, py::arg("coords"),
                 py::arg("min_distance"));
}

}  // namespace morva::subsampling
