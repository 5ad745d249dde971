#include "features/team_size.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include <omp.h>
#include <pthread.h>
#include <unistd.h>

namespace morva::features {

namespace {

// One stack-size variable as the runtime parses it; false when unset or refused.
bool parse_stack_size(const char* name, std::size_t& size) {
    const char* s = std::getenv(name);
    if (s == nullptr) return false;
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    if (*s == '\0') return false;
    errno = 0;
    char* end = nullptr;
    // strtoul, not a digit check of our own: the runtime takes "+1G" as 1 GiB, and "-1B"
    // (a negated number wraps) as a size no thread can have.
    const unsigned long value = std::strtoul(s, &end, 10);
    if (errno != 0 || end == s) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    unsigned shift = 10;
    if (*end != '\0') {
        switch (std::tolower(static_cast<unsigned char>(*end))) {
            case 'b': shift = 0; break;
            case 'k': shift = 10; break;
            case 'm': shift = 20; break;
            case 'g': shift = 30; break;
            default: return false;
        }
        ++end;
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        if (*end != '\0') return false;
    }
    if (((value << shift) >> shift) != value) return false;
    size = static_cast<std::size_t>(value << shift);
    return true;
}

struct StackSetting {
    bool set = false;
    std::size_t size = 0;
};

StackSetting read_stack_setting() {
    StackSetting s;
    s.set = parse_stack_size("OMP_STACKSIZE", s.size) || parse_stack_size("GOMP_STACKSIZE", s.size);
    return s;
}

// Read at load time, as the runtime reads it (see init_runtime_thread_attr).
const StackSetting kRuntimeStack = read_stack_setting();

// Probe threads wait here until every one of them was created, so that they exist
// together, as the threads of a team do.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

void* wait_at_gate(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->opened.wait(lock, [gate] { return gate->open; });
    return nullptr;
}

// How many of `wanted` threads can exist at once, with the runtime's thread attributes.
int startable_threads(int wanted) {
    pthread_attr_t attr;
    if (!init_runtime_thread_attr(attr)) return 0;
    std::vector<pthread_t> threads;
    Gate gate;
    try {
        threads.reserve(static_cast<std::size_t>(wanted));
    } catch (...) {
        pthread_attr_destroy(&attr);
        throw;
    }
    for (int i = 0; i < wanted; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, wait_at_gate, &gate) != 0) break;
        threads.push_back(t);
    }
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return static_cast<int>(threads.size());
}

// Held from a probe until the probed team runs (TeamStart), and across fork.
pthread_mutex_t team_start_mutex = PTHREAD_MUTEX_INITIALIZER;

// What a thread has done with teams, kept in a thread-specific slot rather than in a
// thread_local variable: glibc allocates a dlopened library's thread_local storage on
// first use and ends the process when that fails. bit 0: the thread started a team of
// more than one thread; the bits above: the largest team size confirmed on it (0: none).
pthread_key_t team_key;
bool team_key_made = false;

struct ThreadTeams {
    int confirmed = 1;
    bool started = false;
};

ThreadTeams this_thread_teams() {
    ThreadTeams t;
    if (!team_key_made) return t;
    const auto bits = reinterpret_cast<std::uintptr_t>(pthread_getspecific(team_key));
    t.started = (bits & 1u) != 0;
    if ((bits >> 1) != 0) t.confirmed = static_cast<int>(bits >> 1);
    return t;
}

void remember(const ThreadTeams& t) {
    if (!team_key_made) return;
    const std::uintptr_t bits =
        (static_cast<std::uintptr_t>(t.confirmed) << 1) | (t.started ? 1u : 0u);
    // Refused only when the system cannot store the slot: then nothing is remembered, and
    // the next call probes again.
    pthread_setspecific(team_key, reinterpret_cast<void*>(bits));
}

// The thread of a forked child that must run alone (see wanted_team_size).
std::atomic<bool> has_lone_thread{false};
pthread_t lone_thread;

bool on_lone_thread() {
    return has_lone_thread.load(std::memory_order_acquire) &&
           pthread_equal(lone_thread, pthread_self()) != 0;
}

// Set by before_fork on the forking thread, read by the handlers after the fork on the
// same thread; the lock keeps concurrent forks apart.
bool released_before_fork = false;

void before_fork() {
    pthread_mutex_lock(&team_start_mutex);
    // A child holds only the forking thread, and the runtime would wait for that thread's
    // team threads at the child's next region. So they are released now, whoever started
    // them, and made again at this thread's next region. The runtime refuses inside a
    // parallel region; a lone thread's team threads are gone already (releasing them would
    // wait for them).
    released_before_fork = !on_lone_thread() && omp_pause_resource_all(omp_pause_soft) == 0;
    if (released_before_fork) {
        ThreadTeams none;  // no team threads now: the next call probes again
        remember(none);
    }
}
void after_fork_in_parent() { pthread_mutex_unlock(&team_start_mutex); }
void after_fork_in_child() {
    pthread_mutex_unlock(&team_start_mutex);
    // The child's only thread is the one that forked. When its team threads could not be
    // released and it had started a team (or that cannot be told without the slot), it runs
    // alone.
    const bool lone = on_lone_thread() ||
                      (!released_before_fork && (!team_key_made || this_thread_teams().started));
    lone_thread = pthread_self();
    has_lone_thread.store(lone, std::memory_order_release);
}

struct ProcessSetup {
    pid_t pid = getpid();
    bool fork_handlers = false;

    ProcessSetup() {
        team_key_made = pthread_key_create(&team_key, nullptr) == 0;
        fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    }
};
const ProcessSetup kProcessSetup;

}  // namespace

bool init_runtime_thread_attr(pthread_attr_t& attr) {
    if (pthread_attr_init(&attr) != 0) return false;
    // The runtime keeps the default size when this is refused; so does the probe.
    if (kRuntimeStack.set) pthread_attr_setstacksize(&attr, kRuntimeStack.size);
    return true;
}

int wanted_team_size() {
    if (on_lone_thread()) return 1;
    // Without the fork handlers (the system refused them) a forked child cannot tell which
    // of its threads lost team threads: all run alone.
    if (!kProcessSetup.fork_handlers && getpid() != kProcessSetup.pid) return 1;
    const int wanted = omp_get_max_threads();
    return wanted < 1 ? 1 : wanted;
}

void prepare_thread_allocator() noexcept {
    // volatile: the pair must not be optimised away.
    void* volatile p = std::malloc(64);
    std::free(p);
}

void prepare_exception_state() noexcept {
    // Reads the count from that state, making it when it does not exist yet.
    static_cast<void>(std::uncaught_exceptions());
}

TeamStart::TeamStart(int wanted) {
    if (wanted <= 1) return;
    // The runtime's threads belong to the thread that starts the team, so what was
    // confirmed holds for this thread only.
    ThreadTeams mine = this_thread_teams();
    if (wanted > mine.confirmed) {
        pthread_mutex_lock(&team_start_mutex);
        locked_ = true;
        try {
            size_ = 1 + startable_threads(wanted - 1);
        } catch (...) {
            release();
            throw;
        }
        if (size_ == wanted) mine.confirmed = wanted;
    } else {
        size_ = wanted;
    }
    if (size_ > 1) mine.started = true;
    remember(mine);
}

void TeamStart::release() noexcept {
    if (locked_) {
        locked_ = false;
        pthread_mutex_unlock(&team_start_mutex);
    }
}

}  // namespace morva::features
