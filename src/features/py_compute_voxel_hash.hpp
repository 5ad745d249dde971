// compute_voxel_hash as Python sees it: checks, then the index built without the
// interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::features {

namespace py = pybind11;

// Registers compute_voxel_hash in the module.
void bind_compute_voxel_hash(py::module_& m);

}  // namespace morva::features
