// Module body of morva.quorrin.
#include <pybind11/pybind11.h>

#include "quorrin/py_progress.hpp"
#include "quorrin/py_segment_planes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(quorrin, m) {
    m.doc() = "Plane-only RANSAC segmentation";
    morva::quorrin::bind_quorrin_progress(m);
    m.def("segment_planes", &morva::quorrin::segment_planes_impl, py::arg("coords"),
          py::arg("normals") = py::none(), py::arg("normal_mode") = "compute",
          py::arg("params") = py::dict(), py::arg("progress") = nullptr);
}
