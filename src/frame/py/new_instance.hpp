// Hands a native object to a new Python instance of its bound class, from inside the
// class's __init__.
//
// The binding library registers a new instance once its __init__ has made the object, and
// that registration allocates. On its usual paths a failed registration (no memory left)
// either ends the process (a plain constructor: the registration runs where no handler
// catches it) or frees the object twice (a factory: the object is kept in the instance and
// in a holder of the factory's at once). Here the instance is registered inside __init__,
// and takes the object only once that succeeded; until then the caller's pointer alone
// owns it, so a failure raises MemoryError and frees the object once.
//
// The binding library lets __init__ run only on an instance it finds unregistered when the
// call starts, but a second __init__ can start before the first registers: from the
// conversion of one of the first call's arguments, or from another thread while the first
// makes its object with the interpreter lock released. Registered twice, the instance
// would keep the last object and leak the first, and end the process when freed (its
// object no longer the registered one). So the instance is checked again right before it
// takes the object: the later of two such calls raises TypeError and frees its own object,
// and the instance stays as the first finished call made it.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "frame/py/binding_version.hpp"

namespace morva {

namespace py = pybind11;

// Registers the instance of `v_h` and moves `object` into its holder. The registration
// move-constructs the instance's holder from the unique_ptr it is handed, which is right
// only for a class bound with the default unique holder (`Holder`, the class's own).
template <class Holder, class T>
void take_into_instance(py::detail::value_and_holder& v_h, std::unique_ptr<T> object) {
    static_assert(std::is_same_v<Holder, std::unique_ptr<T>>,
                  "take_into_instance hands the registration a std::unique_ptr<T>: the class "
                  "must be bound with the default unique holder");
    if (v_h.instance_registered() || v_h.holder_constructed()) {
        throw py::type_error(py::detail::get_fully_qualified_tp_name(v_h.type->type) +
                             " object is already initialised");
    }
    v_h.value_ptr() = object.get();
    try {
        v_h.type->init_instance(v_h.inst, &object);
    } catch (...) {
        v_h.value_ptr() = nullptr;  // the instance frees nothing; `object` frees it
        throw;
    }
}

}  // namespace morva
