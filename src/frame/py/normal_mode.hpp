// Resolution of the `normal_mode` argument shared by tarnel and quorrin.
#pragma once

#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

#include "frame/point_cloud.hpp"

namespace morva {

namespace py = pybind11;

struct NormalMode {
    bool compute = false;   // the caller estimates normals later
    bool provided = false;  // normals were copied from the caller's array
};

// "compute", or "use_provided" (synonym "use_existing") with `normals` of n rows, which
// are then copied into cloud.normals. Throws std::runtime_error with the fixed messages;
// NumPy's own exception propagates when `normals` does not convert.
NormalMode resolve_normal_mode(const std::string& mode, py::handle normals, std::size_t n,
                               PointCloud& cloud);

}  // namespace morva
