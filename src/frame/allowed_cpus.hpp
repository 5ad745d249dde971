// How many CPUs the process may run on, which bounds the threads a call starts.
#pragma once

#include <cstddef>

namespace morva {

// The CPUs in the process's affinity mask (taskset, cgroup cpusets), else the CPUs online;
// at least 1.
std::size_t allowed_cpus() noexcept;

}  // namespace morva
