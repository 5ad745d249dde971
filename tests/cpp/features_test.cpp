// Native checks of the parallel row loop of `features` (exceptions carried out of the
// OpenMP region, the static split, batched progress) and of the voxel index's invariants,
// which Python cannot reach directly. Prints one line per failed check.
#include <atomic>
#include <cstdio>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "features/parallel_rows.hpp"
#include "features/progress_state.hpp"
#include "features/voxel_index.hpp"
#include "check.hpp"

using namespace native_check;

namespace {

namespace mf = morva::features;

void test_static_blocks_cover_every_row_once() {
    for (std::size_t n : {0, 1, 7, 64, 1000, 1001}) {
        for (std::size_t threads : {1, 2, 3, 8, 13}) {
            std::vector<int> hits(n, 0);
            std::size_t expected_begin = 0;
            for (std::size_t t = 0; t < threads; ++t) {
                const mf::RowBlock b = mf::static_block(n, threads, t);
                check(b.begin == expected_begin, "blocks are contiguous and in thread order");
                check(b.count == n / threads + (t < n % threads ? 1 : 0), "block sizes");
                for (std::size_t i = b.begin; i < b.begin + b.count; ++i) ++hits[i];
                expected_begin = b.begin + b.count;
            }
            check(expected_begin == n, "blocks end at n");
            for (int h : hits) check(h == 1, "every row in exactly one block");
        }
    }
}

void test_every_row_runs_once_and_done_counts_them() {
    omp_set_num_threads(4);
    const std::size_t n = 10007;
    std::vector<std::atomic<int>> runs(n);
    mf::ProgressState progress;
    progress.reset(static_cast<std::int64_t>(n));
    mf::parallel_static_rows(
        omp_get_max_threads(), n, &progress,
        [&] { return [&](std::size_t i) { runs[i].fetch_add(1); }; },
        [&](std::size_t) { check(false, "no row is skipped without a cancel"); });
    bool once = true;
    for (auto& r : runs) once = once && r.load() == 1;
    check(once, "every row runs exactly once");
    check(progress.done_value() == static_cast<std::int64_t>(n), "done reaches n");
}

void test_done_advances_in_batches_of_64() {
    omp_set_num_threads(1);
    mf::ProgressState progress;
    bool ok = true;
    mf::parallel_static_rows(
        omp_get_max_threads(), 200, &progress,
        [&] {
            return [&](std::size_t i) {
                ok = ok && progress.done_value() == static_cast<std::int64_t>(i / 64 * 64);
            };
        },
        [](std::size_t) {});
    check(ok, "during the loop done is the finished rows rounded down to 64");
    check(progress.done_value() == 200, "the remainder is added at the end");
}

void test_cancel_skips_the_rest() {
    omp_set_num_threads(1);
    mf::ProgressState progress;
    std::vector<int> state(300, 0);
    mf::parallel_static_rows(
        omp_get_max_threads(), 300, &progress,
        [&] {
            return [&](std::size_t i) {
                state[i] = 1;
                if (i == 99) progress.request_cancel();
            };
        },
        [&](std::size_t i) { state[i] = 2; });
    bool ok = true;
    for (std::size_t i = 0; i < 300; ++i) ok = ok && state[i] == (i < 100 ? 1 : 2);
    check(ok, "rows after the cancel go to skip");
    check(progress.done_value() == 100, "only finished rows are counted");
}

void test_started_runs_once_on_the_calling_thread_once_every_worker_exists() {
    omp_set_num_threads(4);
    std::atomic<int> made{0};
    std::atomic<bool> row_before_all_made{false};
    int calls = 0, made_at_start = -1;
    bool on_thread_zero = false;
    mf::parallel_static_rows(
        omp_get_max_threads(), 1000, nullptr,
        [&] {
            made.fetch_add(1);
            return [&](std::size_t) {
                if (made.load() != 4) row_before_all_made = true;
            };
        },
        [](std::size_t) {}, mf::AscendingRows{},
        [&]() noexcept {
            ++calls;
            made_at_start = made.load();
            on_thread_zero = omp_get_thread_num() == 0;
        });
    check(calls == 1, "started() runs once");
    check(made_at_start == 4, "every thread made its worker before started()");
    check(on_thread_zero, "started() runs on thread 0");
    check(!row_before_all_made.load(), "no row runs before every worker exists");
    // a team where some threads have no rows: started() still runs
    calls = 0;
    mf::parallel_static_rows(
        omp_get_max_threads(), 2, nullptr, [] { return [](std::size_t) {}; },
        [](std::size_t) {}, mf::AscendingRows{}, [&]() noexcept { ++calls; });
    check(calls == 1, "started() runs when threads have no rows");
}

template <class Exception>
bool rethrows(const char* what) {
    omp_set_num_threads(4);
    std::atomic<std::size_t> ran{0};
    try {
        mf::parallel_static_rows(
            omp_get_max_threads(), 100000, nullptr,
            [&] {
                return [&](std::size_t i) {
                    ran.fetch_add(1);
                    if (i == 30000) throw Exception(what);
                };
            },
            [](std::size_t) {});
    } catch (const Exception&) {
        // the failing thread stopped, and the others at their next row
        return ran.load() < 100000;
    } catch (...) {
        return false;
    }
    return false;
}

struct BadAlloc : std::bad_alloc {
    explicit BadAlloc(const char*) {}
};

void test_exceptions_leave_the_region() {
    check(rethrows<BadAlloc>("memory"), "std::bad_alloc is rethrown after the region");
    check(rethrows<std::runtime_error>("boom"), "runtime_error is rethrown after the region");
    // a worker factory that throws (its buffers cannot be allocated) is carried out too
    omp_set_num_threads(3);
    bool caught = false;
    try {
        mf::parallel_static_rows(
            omp_get_max_threads(), 10, nullptr,
            []() -> void (*)(std::size_t) { throw std::bad_alloc(); },
            [](std::size_t) {});
    } catch (const std::bad_alloc&) {
        caught = true;
    }
    check(caught, "an exception of make_worker is rethrown");
}

void test_index_invariants() {
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    const std::size_t n = 20000;
    std::vector<float> pts(3 * n);
    for (float& v : pts) v = dist(gen);
    for (std::size_t i = 0; i < n; i += 97) pts[3 * i] = 0.0f / 0.0f;  // NaN rows
    const float inv_s = 1.7f;
    const mf::VoxelHashIndex index = mf::build_voxel_index(pts.data(), n, inv_s);
    std::vector<int> seen(n, 0);
    std::size_t cells = 0;
    bool keys_ok = true, ascending = true;
    index.for_each_cell([&](const mf::VoxelCell& c) {
        ++cells;
        for (std::uint32_t k = 0; k < c.count; ++k) {
            const std::uint32_t j = index.members()[c.begin + k];
            ++seen[j];
            keys_ok = keys_ok && morva::cell_key_of(&pts[3 * j], inv_s) == c.key;
            if (k > 0) ascending = ascending && index.members()[c.begin + k - 1] < j;
        }
        const morva::CellKey key = c.key;
        keys_ok = keys_ok && index.find(key, morva::CellKeyHash{}(key)) == &c;
    });
    check(cells == index.cell_count(), "cell count");
    check(keys_ok, "every point lies in the cell it is filed under; find returns the cell");
    check(ascending, "each cell's indices ascend");
    bool once = true;
    for (int s : seen) once = once && s == 1;
    check(once, "every index is filed exactly once");
    check(index.rows_needed() == n, "rows needed");
    check(index.find(morva::CellKey{1000, 1000, 1000},
                     morva::CellKeyHash{}(morva::CellKey{1000, 1000, 1000})) == nullptr,
          "absent key");
    const mf::VoxelHashIndex empty;
    check(empty.cell_count() == 0 && empty.find(morva::CellKey{}, 0) == nullptr, "empty index");
}

}  // namespace

int main() {
    test_static_blocks_cover_every_row_once();
    test_every_row_runs_once_and_done_counts_them();
    test_done_advances_in_batches_of_64();
    test_cancel_skips_the_rest();
    test_started_runs_once_on_the_calling_thread_once_every_worker_exists();
    test_exceptions_leave_the_region();
    test_index_invariants();
    return report("features");
}
