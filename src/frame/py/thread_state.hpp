// The call guard of every bound function and method: the calling thread's exception state
// is made before the function runs (frame/thread_state.hpp), so that a MemoryError raised
// on a fresh Python thread after memory ran out does not end the process.
#pragma once

#include <pybind11/pybind11.h>

#include "frame/thread_state.hpp"

namespace morva {

using ThreadStateFirst = pybind11::call_guard<ThreadStateGuard>;

}  // namespace morva
