#include "features/team_size.hpp"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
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

// Held from a probe until the probed team runs (TeamStart).
std::mutex team_start_mutex;

}  // namespace

bool init_runtime_thread_attr(pthread_attr_t& attr) {
    if (pthread_attr_init(&attr) != 0) return false;
    // The runtime keeps the default size when this is refused; so does the probe.
    if (kRuntimeStack.set) pthread_attr_setstacksize(&attr, kRuntimeStack.size);
    return true;
}

TeamStart::TeamStart() {
    // The runtime's threads belong to the thread that starts the team, so what was
    // confirmed holds for this thread only.
    thread_local int confirmed = 1;
    const int wanted = omp_get_max_threads();
    if (wanted <= confirmed) {
        size_ = wanted < 1 ? 1 : wanted;
        return;
    }
    lock_ = std::unique_lock<std::mutex>(team_start_mutex);
    size_ = 1 + startable_threads(wanted - 1);
    if (size_ == wanted) confirmed = wanted;
}

}  // namespace morva::features
