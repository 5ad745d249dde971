// segment_planes as Python sees it: checks, parameters, the extraction without the
// interpreter lock, the results.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::quorrin {

namespace py = pybind11;

// Registers segment_planes in the module.
void bind_segment_planes(py::module_& m);

}  // namespace morva::quorrin
