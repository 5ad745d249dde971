// Python class of the features progress state.
#pragma once

#include <pybind11/pybind11.h>

namespace morva::features {

namespace py = pybind11;

// Registers `_FeaturesProgress` (module-local) and binds `Progress` to it.
void bind_features_progress(py::module_& m);

}  // namespace morva::features
