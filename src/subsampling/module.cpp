// Module body of morva.subsampling.
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "frame/py/arrays.hpp"
#include "subsampling/grid_subsampler.hpp"

namespace py = pybind11;

namespace {

py::array_t<bool> spatial_subsample_mask(const morva::FloatArray& coords, float min_distance) {
    const py::buffer_info info = coords.request();
    morva::require_n3(info, "coords");
    const auto n = static_cast<std::size_t>(info.shape[0]);
    std::vector<std::uint8_t> keep;
    {
        py::gil_scoped_release release;
        morva::subsampling::subsample_mask(static_cast<const float*>(info.ptr), n, min_distance,
                                           keep);
    }
    py::array_t<bool> mask(static_cast<py::ssize_t>(n));
    bool* out = mask.mutable_data();
    for (std::size_t i = 0; i < n; ++i) out[i] = keep[i] != 0;
    return mask;
}

}  // namespace

PYBIND11_MODULE(subsampling, m) {
    m.doc() = "Spatial subsampling utilities";
    m.def("spatial_subsample_mask", &spatial_subsample_mask, py::arg("coords"),
          py::arg("min_distance"));
}
