// Module body of morva.tarnel.
#include <pybind11/pybind11.h>

#include "frame/py/module_setup.hpp"
#include "tarnel/py_estimate.hpp"
#include "tarnel/py_progress.hpp"
#include "tarnel/py_seeded_grower.hpp"
#include "tarnel/py_segment.hpp"

PYBIND11_MODULE(tarnel, m) {
    morva::prepare_module_calls();
    m.doc() = "Planar tarnel module";
    morva::tarnel::bind_tarnel_progress(m);
    morva::tarnel::bind_seeded_grower(m);
    morva::tarnel::bind_estimate_parameters(m);
    morva::tarnel::bind_segment_planar_regions(m);
}
