// merge_planar_regions as Python sees it: checks, parameters, the merge without the
// interpreter lock, the results.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::velmask {

namespace py = pybind11;

// Registers merge_planar_regions in the module.
void bind_merge_planar_regions(py::module_& m);

}  // namespace morva::velmask
