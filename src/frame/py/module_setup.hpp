// What a module's calls would otherwise do on the first call of the process, done while the
// module is imported.
#pragma once

namespace morva {

// Run first in every module body. The binding layer looks the NumPy C API up once per
// process, under std::call_once, on its first array conversion. A call could then be the
// first one, at a time when memory may be short, and an exception leaving std::call_once
// that early can end the process (glibc loads the unwinder for it, which allocates). Done
// here, a failure is an ImportError. What the importing thread needs for its first call is
// made here too, while memory is there: its exception state and the binding layer's
// per-thread slot.
void prepare_module_calls();

}  // namespace morva
