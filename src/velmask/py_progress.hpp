// Python class of velmask's progress state.
#pragma once

#include <pybind11/pybind11.h>

#include "velmask/progress_state.hpp"

namespace morva::velmask {

namespace py = pybind11;

// Registers `_VelmaskProgress` (module-local) and binds `Progress` to it.
void bind_velmask_progress(py::module_& m);

}  // namespace morva::velmask
