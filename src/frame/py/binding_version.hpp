// The binding library releases this frame was written and tested against. The frame
// reaches into a few of its internals (the instance registration of new_instance.hpp, the
// lazy value allocation that bindings.hpp refuses, the instance allocation that the
// classes' own __new__ of class_doors.cpp calls, the NumPy API lookup of
// module_setup.cpp), which may change in any release: a release outside this range stops
// the build here rather than misbehaving at run time. Widen it only after the tests pass
// with the new release.
#pragma once

#include <pybind11/detail/common.h>

static_assert(PYBIND11_VERSION_HEX >= 0x03000100 && PYBIND11_VERSION_HEX < 0x03020000,
              "morva's binding frame was tested with pybind11 3.0.1 to 3.1.x only");
