#pragma once

#include <pybind11/pybind11.h>

#include "velmask/velmask_progress.hpp"

namespace morva::velmask {

namespace py = pybind11;

// Registers `_VelmaskProgress` (module-local) and binds `Progress` to it.
py::class_<VelmaskProgressState> bind_velmask_progress(py::module_& m);

}  // namespace morva::velmask
