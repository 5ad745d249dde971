#include "features/team_size.hpp"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <omp.h>
#include <pthread.h>

namespace morva::features {

namespace {

// A size in the runtime's stack-size format: an unsigned number, then optionally one of
// B, K, M or G (either case; K when absent), with blanks around. False when unset or
// malformed, as the runtime then ignores the variable.
bool stack_size_from_env(const char* name, std::size_t& size) {
    const char* s = std::getenv(name);
    if (s == nullptr) return false;
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    if (*s < '0' || *s > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(s, &end, 10);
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
    if (pthread_attr_init(&attr) != 0) return 0;
    std::size_t stack = 0;
    if (stack_size_from_env("OMP_STACKSIZE", stack) || stack_size_from_env("GOMP_STACKSIZE", stack)) {
        // The runtime keeps the default size when this is refused; so does the probe.
        pthread_attr_setstacksize(&attr, stack);
    }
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

}  // namespace

int startable_team_size() {
    // The runtime's threads belong to the thread that starts the team, so what was
    // confirmed holds for this thread only.
    thread_local int confirmed = 1;
    const int wanted = omp_get_max_threads();
    if (wanted <= confirmed) return wanted < 1 ? 1 : wanted;
    const int team = 1 + startable_threads(wanted - 1);
    if (team == wanted) confirmed = wanted;
    return team;
}

}  // namespace morva::features
