/*
 * Registers the progress class on the module, then hands that same class on for its alias.
 */
#include "features/py_progress.hpp"

#include "features/progress_state.hpp"
#include "frame/py/progress_binding.hpp"

namespace morva::features {

void bind_features_progress(py::module_& m) {
    auto cls = bind_progress_class<ProgressState>(m, "_FeaturesProgress");
    alias_progress(m, cls);
}

}  // namespace morva::features
