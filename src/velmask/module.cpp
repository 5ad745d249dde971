// Module body of morva.velmask.
#include "frame/py/module_setup.hpp"
#include "velmask/py_merge.hpp"
#include "velmask/py_progress.hpp"

// The progress bindings are registered first, so they are in place when the merge is bound.
MORVA_MODULE(velmask, m) {
    m.doc() = "Planar region merging for instance fields";
    morva::velmask::bind_velmask_progress(m);
    morva::velmask::bind_merge_planar_regions(m);
}
