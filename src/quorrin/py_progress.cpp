/*
 * Gives Python pollers getter methods for the stage text and plane counters. They share one helper
 * that reads a field under the state's mutex, so polling can overlap the extraction's writes.
 */
#include "quorrin/py_progress.hpp"

#include <cstdint>
#include <mutex>
#include <string>

#include "frame/py/progress_binding.hpp"

namespace morva::quorrin {

namespace {

// Copies the field into the return value before the lock is released. Separate calls may see
// different reports.
template <class T>
T read_locked(ProgressState& s, T ProgressState::*field) {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.*field;
}

}  // namespace

void bind_quorrin_progress(py::module_& m) {
    auto cls = bind_progress_class<ProgressState>(m, "_QuorrinProgress");
    cls.method("stage", [](ProgressState& s) { return read_locked(s, &ProgressState::stage); })
        .method("planes_found",
                [](ProgressState& s) { return read_locked(s, &ProgressState::planes_found); })
        .method("active_points_remaining", [](ProgressState& s) {
            return read_locked(s, &ProgressState::active_points_remaining);
        })
        .method("current_best_support", [](ProgressState& s) {
            return read_locked(s, &ProgressState::current_best_support);
        });
    alias_progress(m, cls);
}

}  // namespace morva::quorrin
