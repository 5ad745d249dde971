#pragma once

#include <cstdint>
#include <tuple>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "frame/py/arrays.hpp"

namespace morva::velmask {

namespace py = pybind11;

// Row-major, contiguous int32 labels; the binding layer converts any array-like.
using LabelArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// merge_planar_regions(coords, labels, params={}, progress=None) -> (labels, info)
std::tuple<py::array_t<std::int32_t>, py::dict> merge_planar_regions_impl(
    const FloatArray& coords, const LabelArray& labels, const py::dict& params,
    const py::object& progress);

}  // namespace morva::velmask
