// segment_planar_regions as Python sees it: argument checks, the dicts, the KD-tree,
// the normal mode, then the native work without the interpreter lock, then the result.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::tarnel {

namespace py = pybind11;

// Registers segment_planar_regions in the module.
void bind_segment_planar_regions(py::module_& m);

}  // namespace morva::tarnel
