// Module body of morva.velmask.
#include <pybind11/pybind11.h>

#include "frame/py/module_setup.hpp"
#include "velmask/py_merge.hpp"
#include "velmask/py_progress.hpp"

PYBIND11_MODULE(velmask, m) {
    morva::prepare_module_calls();
    m.doc() = "Planar region merging for instance fields";
    morva::velmask::bind_velmask_progress(m);
    morva::velmask::bind_merge_planar_regions(m);
}
