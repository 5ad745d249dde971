// Python class of tarnel's progress state.
#pragma once

#include <pybind11/pybind11.h>

#include "tarnel/progress_state.hpp"

namespace morva::tarnel {

namespace py = pybind11;

// Snapshot of the per-chunk vectors as a list of dicts; [] when the mutex is busy. The
// mutex is held only while the vectors are copied, never while Python objects are made.
py::list chunk_statuses(ProgressState& state);

// Registers `_TarnelProgress` (module-local) and binds `Progress` to it.
void bind_tarnel_progress(py::module_& m);

}  // namespace morva::tarnel
