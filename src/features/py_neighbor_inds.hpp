// get_neighbor_inds_radius as Python sees it: checks, the query without the interpreter
// lock, the uint32 index array.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::features {

namespace py = pybind11;

// Registers get_neighbor_inds_radius in the module.
void bind_get_neighbor_inds_radius(py::module_& m);

}  // namespace morva::features
