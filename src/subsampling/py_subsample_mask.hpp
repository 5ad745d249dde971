// spatial_subsample_mask as Python sees it: checks, the thinning without the interpreter
// lock, the boolean mask.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::subsampling {

namespace py = pybind11;

// Registers spatial_subsample_mask in the module.
void bind_spatial_subsample_mask(py::module_& m);

}  // namespace morva::subsampling
