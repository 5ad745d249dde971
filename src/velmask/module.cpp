// Module body of morva.velmask.
#include <pybind11/pybind11.h>

#include "velmask/py_merge.hpp"
#include "velmask/py_progress.hpp"

namespace py = pybind11;

PYBIND11_MODULE(velmask, m) {
    m.doc() = "Planar region merging for instance fields";
    morva::velmask::bind_velmask_progress(m);
    m.def("merge_planar_regions", &morva::velmask::merge_planar_regions_impl, py::arg("coords"),
          py::arg("labels"), py::arg("params") = py::dict(), py::arg("progress") = py::none());
}
