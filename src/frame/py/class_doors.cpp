#include "frame/py/class_doors.hpp"

#include <exception>
#include <new>

#include "frame/py/binding_version.hpp"

namespace morva {

namespace {

// Python's own text for an object that protocol 2 cannot pickle, the object's type named
// as Python names it there.
PyObject* refuse_pickle(PyObject* self) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

PyObject* reduce(PyObject* self, PyObject*) { return refuse_pickle(self); }

PyMethodDef reduce_def{
    "__reduce__", reduce, METH_NOARGS,
    "__reduce__($self, /)\n--\n\nRaises TypeError: the object cannot be pickled."};

// As Python's own __reduce_ex__: a subclass that defines __reduce__ is pickled through it.
PyObject* reduce_ex(PyObject* self, PyObject*) {
    const py::object own = py::reinterpret_steal<py::object>(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__reduce__"));
    if (!own) return nullptr;
    const bool inherited =
        PyObject_TypeCheck(own.ptr(), &PyMethodDescr_Type) &&
        reinterpret_cast<PyMethodDescrObject*>(own.ptr())->d_method == &reduce_def;
    if (inherited) return refuse_pickle(self);
    return PyObject_CallMethod(self, "__reduce__", nullptr);
}

PyMethodDef reduce_ex_def{
    "__reduce_ex__", reduce_ex, METH_O,
    "__reduce_ex__($self, protocol, /)\n--\n\n"
    "Raises TypeError: the object cannot be pickled (unless a subclass defines __reduce__)."};

PyObject* get_class(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

int set_class(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "can't delete __class__ attribute");
    } else {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support __class__ assignment",
                     Py_TYPE(self)->tp_name);
    }
    return -1;
}

PyGetSetDef class_def{"__class__", get_class, set_class, "the object's class", nullptr};

// cls.__new__(subtype, ...), bound to `cls`: the checks of Python's own __new__, then the
// binding library's allocation (which takes no arguments; __init__ reads them).
PyObject* new_instance(PyObject* cls, PyObject* args, PyObject*) {
    const char* name = reinterpret_cast<PyTypeObject*>(cls)->tp_name;
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(): not enough arguments", name);
        return nullptr;
    }
    PyObject* arg = PyTuple_GET_ITEM(args, 0);
    if (!PyType_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", name,
                     Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    auto* subtype = reinterpret_cast<PyTypeObject*>(arg);
    if (!PyType_IsSubtype(subtype, reinterpret_cast<PyTypeObject*>(cls))) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", name,
                     subtype->tp_name, subtype->tp_name, name);
        return nullptr;
    }
    // The binding library's own allocation (make_new_instance) uses the object without
    // testing it, and an allocation that finds no memory ends the process there.
    PyObject* self = subtype->tp_alloc(subtype, 0);
    if (self == nullptr) return nullptr;  // MemoryError, set by the allocation
    try {
        reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
        return self;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // No layout: the instance is freed as memory, without its type's deallocation, which
    // would read the layout. The allocation took a reference to the (heap) type.
    subtype->tp_free(self);
    Py_DECREF(subtype);
    return nullptr;
}

PyMethodDef new_def{"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                   &new_instance)),
                    METH_VARARGS | METH_KEYWORDS,
                    "__new__($type, *args, **kwargs)\n--\n\n"
                    "Makes an instance that holds no native object until __init__ runs."};

void set(py::handle cls, const char* name, PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    const py::object attr = py::reinterpret_steal<py::object>(made);
    py::setattr(cls, name, attr);
}

}  // namespace

void close_class_doors(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    set(cls, "__reduce__", PyDescr_NewMethod(type, &reduce_def));
    set(cls, "__reduce_ex__", PyDescr_NewMethod(type, &reduce_ex_def));
    // Set on the class, `__class__` would be the class's own class: it goes into the dict.
    const py::object class_descr =
        py::reinterpret_steal<py::object>(PyDescr_NewGetSet(type, &class_def));
    if (!class_descr || PyDict_SetItemString(type->tp_dict, "__class__", class_descr.ptr()) < 0) {
        throw py::error_already_set();
    }
    PyType_Modified(type);
    // A builtin bound to the class itself: Python's pickling fallback takes a base whose
    // __new__ is such a builtin as the one to make the state with, and refuses the class
    // itself as that base.
    set(cls, "__new__", PyCFunction_NewEx(&new_def, cls.ptr(), nullptr));
}

}  // namespace morva
