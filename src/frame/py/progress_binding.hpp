// Registers a module's progress class: module-local, the six core methods first, so
// that a progress object is accepted only by the functions of its own module.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "frame/py/new_instance.hpp"
#include "frame/py/thread_state.hpp"

namespace morva {

namespace py = pybind11;

// State must derive from ProgressCore and offer reset(int64) (core reset plus its own).
template <class State>
py::class_<State> bind_progress_class(py::module_& m, const char* name) {
    py::class_<State> cls(m, name, py::module_local());
    def_default_init(cls);
    cls.def(
            "reset", [](State& s, std::int64_t total) { s.reset(total); }, ThreadStateFirst(),
            py::arg("total"))
        .def("request_cancel", [](State& s) { s.request_cancel(); }, ThreadStateFirst())
        .def("cancelled", [](const State& s) { return s.cancelled(); }, ThreadStateFirst())
        .def("done", [](const State& s) { return s.done_value(); }, ThreadStateFirst())
        .def("total", [](const State& s) { return s.total_value(); }, ThreadStateFirst());
    return cls;
}

// Binds the module attribute `Progress` to the finished progress class.
template <class State>
void alias_progress(py::module_& m, const py::class_<State>& cls) {
    m.attr("Progress") = cls;
}

}  // namespace morva
