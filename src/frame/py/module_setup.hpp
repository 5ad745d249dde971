// A module's entry and what it does first.
#pragma once

#include <pybind11/pybind11.h>

namespace morva {

// Run first in every module body (by MORVA_MODULE below). The binding layer looks the NumPy
// C API up once per process, under std::call_once, on its first array conversion. A call
// could then be the first one, at a time when memory may be short, and an exception
// leaving std::call_once that early can end the process (glibc loads the unwinder for it,
// which allocates). Done here, a failure is an ImportError. What the importing thread
// needs for its first call is made here too, while memory is there: its exception state
// and the binding layer's per-thread slot.
void prepare_module_calls();

}  // namespace morva

// The entry of module morva.<name>, followed by the module's body:
//   MORVA_MODULE(tarnel, m) { m.doc() = ...; bind_...(m); }
// The binding library's entry runs prepare_module_calls() and then that body, so no module
// can leave the preparation out.
#define MORVA_MODULE(name, variable)                                      \
    static void morva_module_body_##name(::pybind11::module_& variable);  \
    PYBIND11_MODULE(name, morva_module) {                                 \
        ::morva::prepare_module_calls();                                  \
        morva_module_body_##name(morva_module);                           \
    }                                                                     \
    static void morva_module_body_##name(::pybind11::module_& variable)
