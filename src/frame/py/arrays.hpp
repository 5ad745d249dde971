// Python-facing point input: the (N,3) check and the copies into the point store.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "frame/point_cloud.hpp"
#include "frame/row_limit.hpp"

namespace morva {

namespace py = pybind11;

// Row-major, contiguous float32 array; the binding layer converts any array-like.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Throws std::runtime_error "<name> must be a (N,3) float array" unless the buffer is
// two-dimensional with a second extent of 3.
void require_n3(const py::buffer_info& info, const char* name);

// The row-count guard of every entry, run right after require_n3 on the same buffer:
// throws std::runtime_error `message` when the array has `limit` rows or more (limits in
// frame/row_limit.hpp, one per index width).
void require_rows_below(const py::buffer_info& info, std::size_t limit, const char* name);

// Copies the N x 3 floats of `coords` into cloud.coords (exactly N rows).
void load_coords(const FloatArray& coords, PointCloud& cloud);

// The point input of the entries whose clouds use unsigned 32-bit point indices (tarnel,
// quorrin): load_coords, then require_usable_coords, then the row-count guard with
// "coords must have fewer than 4294967295 rows".
void load_indexable_coords(const FloatArray& coords, PointCloud& cloud);

// Copies the N x 3 floats of `normals` into cloud.normals, unchanged.
void load_normals(const FloatArray& normals, PointCloud& cloud);

}  // namespace morva
