// SeededGrower as Python sees it: the constructor's checks, the normals computed without
// the interpreter lock, and grow() run without it.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::tarnel {

namespace py = pybind11;

// Registers the class SeededGrower in the module.
void bind_seeded_grower(py::module_& m);

}  // namespace morva::tarnel
