// Module body of morva.tarnel.
#include <pybind11/pybind11.h>

#include "frame/py/tarnel_progress.hpp"
#include "tarnel/py_segment.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tarnel, m) {
    m.doc() = "Planar tarnel module";
    morva::tarnel::bind_tarnel_progress(m);
    // SeededGrower and estimate_parameters are registered here, before the segmentation.
    morva::tarnel::bind_segment_planar_regions(m);
}
