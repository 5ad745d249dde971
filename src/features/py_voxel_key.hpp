// voxel_key as Python sees it: the cell key of one point.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::features {

namespace py = pybind11;

// Registers voxel_key in the module.
void bind_voxel_key(py::module_& m);

}  // namespace morva::features
