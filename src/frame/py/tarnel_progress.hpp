#pragma once

#include <pybind11/pybind11.h>

#include "frame/tarnel_progress.hpp"

namespace morva::tarnel {

namespace py = pybind11;

// Snapshot of the per-chunk vectors as a list of dicts; [] when the mutex is busy. The
// mutex is held only while the vectors are copied, never while Python objects are made.
py::list chunk_statuses(ProgressState& state);

// Registers `_TarnelProgress` and binds `Progress` to it.
py::class_<ProgressState> bind_tarnel_progress(py::module_& m);

}  // namespace morva::tarnel
