// Module body of morva.subsampling.
#include <pybind11/pybind11.h>

#include "frame/py/module_setup.hpp"
#include "subsampling/py_subsample_mask.hpp"

PYBIND11_MODULE(subsampling, m) {
    morva::prepare_module_calls();
    m.doc() = "Spatial subsampling utilities";
    morva::subsampling::bind_spatial_subsample_mask(m);
}
