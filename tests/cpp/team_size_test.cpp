// Native check of the thread probe of `features`: its threads get the stack size of the
// OpenMP runtime's threads. Without arguments it compares the two under the inherited
// environment. With "runtime" or "probe" it prints the stack size of one thread of that
// kind, or "refused" when the probe cannot create it (the runtime ends the process then),
// so that tests can compare them under many spellings of OMP_STACKSIZE.
#include <cstdio>
#include <cstring>
#include <string>

#include <omp.h>
#include <pthread.h>

#include "check.hpp"
#include "features/team_size.hpp"

using namespace native_check;

namespace {

std::size_t own_stack_size() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

std::string runtime_thread_stack() {
    std::size_t size = 0;
#pragma omp parallel num_threads(2)
    {
        if (omp_get_thread_num() == 1) size = own_stack_size();
    }
    return std::to_string(size);
}

void* report_stack(void* out) {
    *static_cast<std::size_t*>(out) = own_stack_size();
    return nullptr;
}

std::string probe_thread_stack() {
    pthread_attr_t attr;
    if (!morva::features::init_runtime_thread_attr(attr)) return "no attributes";
    std::size_t size = 0;
    pthread_t t;
    const bool created = pthread_create(&t, &attr, report_stack, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!created) return "refused";
    pthread_join(t, nullptr);
    return std::to_string(size);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "runtime") == 0) {
        std::printf("%s\n", runtime_thread_stack().c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "probe") == 0) {
        std::printf("%s\n", probe_thread_stack().c_str());
        return 0;
    }
    const std::string probe = probe_thread_stack();
    check(probe == runtime_thread_stack(), "probe threads get the runtime's stack size");
    return report("team size");
}
