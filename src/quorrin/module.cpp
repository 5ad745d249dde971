// Module body of morva.quorrin.
#include "frame/py/module_setup.hpp"
#include "quorrin/py_progress.hpp"
#include "quorrin/py_segment_planes.hpp"

// Binds the progress class first, then segment_planes, which takes a pointer to its C++ state.
MORVA_MODULE(quorrin, m) {
    m.doc() = "Plane-only RANSAC segmentation";
    morva::quorrin::bind_quorrin_progress(m);
    morva::quorrin::bind_segment_planes(m);
}
