// Python reaches a class through more doors than its methods. Through two of them the
// binding library's generic code ends the process, or runs a class's methods on another
// class's native object:
//  - pickling with protocols 0 and 1, and `__reduce__`: Python's fallback for these makes
//    the object's state by calling the nearest base whose `__new__` is its own; for a bound
//    class that is the binding library's base type, which cannot make an instance of
//    itself and ends the process;
//  - `__class__` assignment: every bound class has the same object layout, so Python
//    accepts any of them (or a slotted subclass of one) as the new class.
// Closed here, for every class BoundClass makes:
//  - `__reduce__` and `__reduce_ex__` raise the TypeError that protocol 2 raises
//    ("cannot pickle '<type>' object"), so every protocol, copy.copy and copy.deepcopy
//    raise it;
//  - the class gets a `__new__` of its own (the base type's allocation, behind the checks
//    of Python's own `__new__`), so that Python's pickling fallback, when called
//    directly, stops at the class instead of calling the binding library's base type;
//  - `__class__` reads as before (the object's type) and refuses assignment with TypeError.
// Python subclasses inherit all three.
#pragma once

#include <pybind11/pybind11.h>

namespace morva {

namespace py = pybind11;

// Called on each class right after it is made, before anything else is bound on it.
void close_class_doors(py::handle cls);

}  // namespace morva
