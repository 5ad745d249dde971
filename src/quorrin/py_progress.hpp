// Python class of quorrin's progress state.
#pragma once

#include <pybind11/pybind11.h>

#include "quorrin/progress_state.hpp"

namespace morva::quorrin {

namespace py = pybind11;

// Registers `_QuorrinProgress` (module-local) and binds `Progress` to it.
void bind_quorrin_progress(py::module_& m);

}  // namespace morva::quorrin
