// Module body of morva.subsampling.
#include "frame/py/module_setup.hpp"
#include "subsampling/py_subsample_mask.hpp"

// Builds the Python extension module by setting its docstring and registering the mask function.
MORVA_MODULE(subsampling, m) {
    m.doc() = "Spatial subsampling utilities";
    morva::subsampling::bind_spatial_subsample_mask(m);
}
