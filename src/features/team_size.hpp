// The size of the OpenMP team that the calling thread can start right now.
//
// The OpenMP runtime ends the whole process when it cannot create the threads of a team
// (a memory limit, a thread limit). So before a region that may need new threads, the
// same number of threads is started and joined here, with the stack size the runtime
// gives its own, and the team is cut to what could be started: the work then runs on
// fewer threads instead of taking the process down.
#pragma once

#include <cstddef>
#include <mutex>

#include <pthread.h>

namespace morva::features {

// Initialises `attr` as the runtime sets up the attributes of its threads: the stack size
// of OMP_STACKSIZE, else GOMP_STACKSIZE, read as the runtime reads them when it is loaded
// (blanks, an unsigned number as strtoul takes it, a sign included, optionally B, K, M or G
// in either case, K when absent, blanks; a malformed value counts as unset), the system's
// default when neither holds a size or the system refuses it. The variables are read once,
// when this library is loaded, just after the runtime (a library it depends on) read them;
// later changes of the environment reach neither. False when `attr` could not be
// initialised; otherwise the caller destroys it.
bool init_runtime_thread_attr(pthread_attr_t& attr);

// The team size for the regions of one call, probed right before them. When a probe is
// needed, a process-wide lock is held from the probe until release(): a call on another
// thread probes only once this team's threads exist and have taken their first memory,
// so two probes never count on the same free memory. Once a full team was confirmed on
// this thread, neither probe nor lock is needed: the runtime keeps a thread's team
// threads alive between regions.
class TeamStart {
public:
    // The runtime's default team size, cut to 1 + the extra threads that can exist at
    // once. Allocate everything the call needs before this, and start the region right
    // after it.
    TeamStart();
    TeamStart(const TeamStart&) = delete;
    TeamStart& operator=(const TeamStart&) = delete;

    int size() const { return size_; }

    // Called on the thread that made this object (the region's thread 0), once every
    // thread of the team runs and has allocated; the destructor releases otherwise.
    void release() noexcept {
        if (lock_.owns_lock()) lock_.unlock();
    }

private:
    std::unique_lock<std::mutex> lock_;
    int size_ = 1;
};

}  // namespace morva::features
