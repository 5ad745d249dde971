#include "features/team_size.hpp"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <omp.h>
#include <pthread.h>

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

// The largest team size confirmed on a thread, kept in a thread-specific slot rather than
// in a thread_local variable: glibc allocates a dlopened library's thread_local storage on
// first use and ends the process when that fails.
pthread_key_t team_key;
bool team_key_made = false;

int confirmed_team() {
    if (!team_key_made) return 1;
    const auto bits = reinterpret_cast<std::uintptr_t>(pthread_getspecific(team_key));
    return bits == 0 ? 1 : static_cast<int>(bits);
}

void remember_confirmed_team(int size) {
    // Refused only when the system cannot store the slot: then nothing is remembered, and
    // the next call probes again.
    if (!team_key_made) return;
    pthread_setspecific(team_key, reinterpret_cast<void*>(static_cast<std::uintptr_t>(size)));
}

void before_fork() {
    pthread_mutex_lock(&team_start_mutex);
    // A child holds only the forking thread, and the runtime would wait forever for that
    // thread's team threads at the child's next region. So they are released now, whoever
    // started them, and made again at this thread's next region, which probes again. (The
    // runtime refuses inside a parallel region; nothing of ours forks there.)
    if (omp_pause_resource_all(omp_pause_soft) == 0) remember_confirmed_team(1);
}
void after_fork() { pthread_mutex_unlock(&team_start_mutex); }

struct ProcessSetup {
    ProcessSetup() {
        team_key_made = pthread_key_create(&team_key, nullptr) == 0;
        pthread_atfork(before_fork, after_fork, after_fork);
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
    const int wanted = omp_get_max_threads();
    return wanted < 1 ? 1 : wanted;
}

void prepare_thread_allocator() noexcept {
    // volatile: the pair must not be optimised away.
    void* volatile p = std::malloc(64);
    std::free(p);
}

TeamStart::TeamStart(int wanted) {
    if (wanted <= 1) return;
    // The runtime's threads belong to the thread that starts the team, so what was
    // confirmed holds for this thread only.
    if (wanted <= confirmed_team()) {
        size_ = wanted;
        return;
    }
    pthread_mutex_lock(&team_start_mutex);
    locked_ = true;
    try {
        size_ = 1 + startable_threads(wanted - 1);
    } catch (...) {
        release();
        throw;
    }
    if (size_ == wanted) remember_confirmed_team(wanted);
}

void TeamStart::release() noexcept {
    if (locked_) {
        locked_ = false;
        pthread_mutex_unlock(&team_start_mutex);
    }
}

}  // namespace morva::features
