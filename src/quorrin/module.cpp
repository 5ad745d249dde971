// Module body of morva.quorrin.
#include <pybind11/pybind11.h>

#include "frame/py/module_setup.hpp"
#include "quorrin/py_progress.hpp"
#include "quorrin/py_segment_planes.hpp"

PYBIND11_MODULE(quorrin, m) {
    morva::prepare_module_calls();
    m.doc() = "Plane-only RANSAC segmentation";
    morva::quorrin::bind_quorrin_progress(m);
    morva::quorrin::bind_segment_planes(m);
}
