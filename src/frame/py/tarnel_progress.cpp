/*
 * Extends the shared progress class with a per-chunk status snapshot for Python, then publishes
 * the finished class under a second name.
 */
#include "frame/py/tarnel_progress.hpp"

#include <mutex>

#include "frame/py/progress_binding.hpp"

namespace morva::tarnel {

py::list chunk_statuses(ProgressState& state) {
    py::list result;
    // Does not wait: a mutex held elsewhere gives the same empty list as a state without chunks.
    std::unique_lock<std::mutex> lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock() || state.attempts.empty()) return result;
    // The length of `attempts` bounds the index into all six vectors, so the other five must be at
    // least as long.
    for (std::size_t i = 0; i < state.attempts.size(); ++i) {
        py::dict entry;
        entry["chunk"] = py::int_(i);
        entry["attempts"] = py::int_(state.attempts[i]);
        entry["regions"] = py::int_(state.regions[i]);
        entry["remaining"] = py::int_(state.remaining[i]);
        entry["fail_rate"] = py::float_(state.fail_rate[i]);
        entry["fail_threshold"] = py::float_(state.fail_threshold[i]);
        entry["phase"] = py::int_(static_cast<unsigned>(state.phase[i]));
        result.append(entry);
    }
    return result;
}

py::class_<ProgressState> bind_tarnel_progress(py::module_& m) {
    auto cls = bind_progress_class<ProgressState>(m, "_TarnelProgress");
    cls.def("chunk_statuses", &chunk_statuses);
    alias_progress(m, cls);
    return cls;
}

}  // namespace morva::tarnel
