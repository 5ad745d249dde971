#include "tarnel/py_progress.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

#include "frame/py/progress_binding.hpp"

namespace morva::tarnel {

py::list chunk_statuses(ProgressState& state) {
    // Copied under the mutex, built after it is released: building Python objects can run
    // the garbage collector, whose finalizers may let another thread take the interpreter
    // lock and then wait for this mutex (in reset) while this thread waits for the lock.
    std::vector<std::int64_t> attempts, regions, remaining;
    std::vector<double> fail_rate, fail_threshold;
    std::vector<std::uint8_t> phase;
    {
        std::unique_lock<std::mutex> lock(state.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            attempts = state.attempts;
            regions = state.regions;
            remaining = state.remaining;
            fail_rate = state.fail_rate;
            fail_threshold = state.fail_threshold;
            phase = state.phase;
        }
    }
    py::list result;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        py::dict entry;
        entry["chunk"] = py::int_(i);
        entry["attempts"] = py::int_(attempts[i]);
        entry["regions"] = py::int_(regions[i]);
        entry["remaining"] = py::int_(remaining[i]);
        entry["fail_rate"] = py::float_(fail_rate[i]);
        entry["fail_threshold"] = py::float_(fail_threshold[i]);
        entry["phase"] = py::int_(static_cast<unsigned>(phase[i]));
        result.append(entry);
    }
    return result;
}

void bind_tarnel_progress(py::module_& m) {
    auto cls = bind_progress_class<ProgressState>(m, "_TarnelProgress");
    cls.method("chunk_statuses", &chunk_statuses);
    alias_progress(m, cls);
}

}  // namespace morva::tarnel
