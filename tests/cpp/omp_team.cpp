// A stand-in for another library of the process that runs its own OpenMP regions with the
// same runtime, loaded by the fork tests (tests/test_features_fork.py) through ctypes:
//   ctypes.CDLL(path).morva_test_run_team(3)
#include <atomic>

#include <omp.h>

extern "C" __attribute__((visibility("default"))) int morva_test_run_team(int threads) {
    std::atomic<int> ran{0};
#pragma omp parallel num_threads(threads)
    ran.fetch_add(1);
    return ran.load();
}
