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
    // and ends the process when it cannot): made here for the importing thread.
    // The slot is read here (outside any call there is no frame, and nothing is kept);
    // volatile, so that the read is not dropped as unused.
    volatile bool in_call =
        pybind11::detail::loader_life_support::try_add_patient(pybind11::none());
    static_cast<void>(in_call);
}

}  // namespace morva
