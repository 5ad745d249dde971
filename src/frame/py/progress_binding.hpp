// Registers a module's progress class: module-local, the six core methods first, so
// that a progress object is accepted only by the functions of its own module.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "frame/py/bindings.hpp"

namespace morva {

namespace py = pybind11;

// State must derive from ProgressCore and offer reset(int64) (core reset plus its own).
template <class State>
BoundClass<State> bind_progress_class(py::module_& m, const char* name) {
    BoundClass<State> cls(m, name, py::module_local());
    cls.default_init()
        .method("reset", [](State& s, std::int64_t total) { s.reset(total); }, py::arg("total"))
        .method("request_cancel", [](State& s) { s.request_cancel(); })
        .method("cancelled", [](const State& s) { return s.cancelled(); })
        .method("done", [](const State& s) { return s.done_value(); })
        .method("total", [](const State& s) { return s.total_value(); });
    return cls;
}

// Binds the module attribute `Progress` to the finished progress class.
template <class State>
void alias_progress(py::module_& m, const BoundClass<State>& cls) {
    m.attr("Progress") = cls.python_class();
}

}  // namespace morva
