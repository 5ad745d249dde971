// estimate_parameters as Python sees it. It holds the interpreter lock throughout.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::tarnel {

namespace py = pybind11;

// Registers estimate_parameters in the module.
void bind_estimate_parameters(py::module_& m);

}  // namespace morva::tarnel
