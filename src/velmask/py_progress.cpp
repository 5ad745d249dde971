#include "velmask/py_progress.hpp"

#include <string>

#include "frame/py/progress_binding.hpp"

namespace morva::velmask {

void bind_velmask_progress(py::module_& m) {
    auto cls = bind_progress_class<VelmaskProgressState>(m, "_VelmaskProgress");
    // The text is copied under the mutex; the Python str is made after it is released.
    cls.method("stage", [](VelmaskProgressState& s) { return py::str(s.stage_text()); });
    alias_progress(m, cls);
}

}  // namespace morva::velmask
