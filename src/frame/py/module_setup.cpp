#include "frame/py/module_setup.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "frame/thread_state.hpp"

namespace morva {

void prepare_module_calls() {
    prepare_thread_state();
    pybind11::detail::npy_api::get();
    // The binding layer keeps a per-thread slot of this module's for every call (in the
    // module's thread-local storage, which glibc allocates on a thread's first use of it,
    // and ends the process when it cannot): made here for the importing thread, by a frame
    // of the kind every call makes, which keeps an object alive so that it is not dropped
    // as doing nothing.
    pybind11::detail::loader_life_support frame;
    pybind11::detail::loader_life_support::add_patient(pybind11::none());
}

}  // namespace morva
