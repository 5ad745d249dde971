// The one way the package binds its Python functions, classes and methods, so that none
// can miss what every binding needs:
//  - the call guard ThreadStateGuard on every function, method and constructor: the
//    calling thread's exception state is made before the call allocates;
//  - for every class: an instance whose __init__ never ran (made by `cls.__new__(cls)`, or
//    one whose __init__ raised) holds no native object, and is refused with TypeError
//    wherever it arrives, as `self` or as an argument, before the call touches anything;
//  - for every class: pickling and `__class__` assignment refused (class_doors.hpp);
//  - constructors that register the new instance themselves, once (new_instance.hpp).
// Nothing else binds: no module code calls the binding library's def functions, classes or
// function objects itself (tests/test_bindings_source.py reads the sources for them), and
// the helpers' own names (def_function, init, default_init, method) tell them apart.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "frame/py/binding_version.hpp"
#include "frame/py/class_doors.hpp"
#include "frame/py/new_instance.hpp"
#include "frame/thread_state.hpp"

namespace morva {

namespace py = pybind11;

// m.def with the call guard.
template <class Func, class... Extra>
void def_function(py::module_& m, const char* name, Func&& f, const Extra&... extra) {
    m.def(name, std::forward<Func>(f), py::call_guard<ThreadStateGuard>(), extra...);
}

namespace bindings_detail {

// The binding library converts an instance whose native object was never made by
// allocating raw storage for it (through its type's operator_new) and handing that to the
// call as the object. Put in place of that allocation, this refuses the instance instead;
// the conversion runs inside the library's error handling, so Python sees the TypeError.
template <class T>
void* refuse_uninitialised(std::size_t) {
    const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
    throw py::type_error(py::detail::get_fully_qualified_tp_name(info->type) +
                         " object is not initialised: its __init__() was never called");
}

}  // namespace bindings_detail

// A bound class T (py::class_<T>, default unique holder) whose methods all carry the call
// guard, whose uninitialised instances are refused, and which cannot be pickled nor
// become another class by `__class__` assignment.
template <class T>
class BoundClass {
public:
    using Class = py::class_<T>;

    template <class... Extra>
    BoundClass(py::handle scope, const char* name, const Extra&... extra)
        : cls_(scope, name, extra...) {
        py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls_.ptr()))->operator_new =
            &bindings_detail::refuse_uninitialised<T>;
        close_class_doors(cls_);
    }

    // __init__(self, args...) from `make`, which builds the native object.
    template <class... Args, class... Extra>
    BoundClass& init(std::unique_ptr<T> (*make)(Args...), const Extra&... extra) {
        cls_.def(
            "__init__",
            [make](py::detail::value_and_holder& v_h, Args... args) {
                take_into_instance<typename Class::holder_type>(
                    v_h, make(std::forward<Args>(args)...));
            },
            py::detail::is_new_style_constructor(), py::call_guard<ThreadStateGuard>(), extra...);
        return *this;
    }

    // __init__(self): T's default constructor.
    BoundClass& default_init() {
        cls_.def(
            "__init__",
            [](py::detail::value_and_holder& v_h) {
                take_into_instance<typename Class::holder_type>(v_h, std::make_unique<T>());
            },
            py::detail::is_new_style_constructor(), py::call_guard<ThreadStateGuard>());
        return *this;
    }

    // A method.
    template <class Func, class... Extra>
    BoundClass& method(const char* name, Func&& f, const Extra&... extra) {
        cls_.def(name, std::forward<Func>(f), py::call_guard<ThreadStateGuard>(), extra...);
        return *this;
    }

    // The class object, for module attributes that name it.
    const Class& python_class() const { return cls_; }

private:
    Class cls_;
};

}  // namespace morva
