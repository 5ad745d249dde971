#include "frame/allowed_cpus.hpp"

#include <sched.h>
#include <unistd.h>

namespace morva {

std::size_t allowed_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    // A mask wider than cpu_set_t (over 1024 CPUs) is refused above.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace morva
