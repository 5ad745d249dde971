// Python entry of the plane extraction: checks, parameters, the call, the results.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "frame/py/arrays.hpp"
#include "quorrin/progress_state.hpp"
#include "quorrin/ransac.hpp"

namespace morva::quorrin {

namespace py = pybind11;

// Reads the tuning keys of `params` with their defaults and clamps them.
RansacParams read_ransac_params(py::handle params);

// Writes one engine report into the progress object; answers whether to go on (true
// without a progress object).
bool progress_bridge(ProgressState* progress, const QuorrinRuntime& report);

// segment_planes(coords, normals, normal_mode, params, progress) -> (labels, info)
py::tuple segment_planes_impl(const FloatArray& coords, const py::object& normals,
                              const std::string& normal_mode, const py::dict& params,
                              ProgressState* progress);

}  // namespace morva::quorrin
