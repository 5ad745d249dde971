// compute_pcd_features as Python sees it: checks, the features without the interpreter
// lock, the two (N,3) arrays.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::features {

namespace py = pybind11;

// Registers compute_pcd_features in the module.
void bind_compute_pcd_features(py::module_& m);

}  // namespace morva::features
