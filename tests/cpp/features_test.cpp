// Native checks of the parallel row loop of `features` (rows short of memory finished
// after the OpenMP region, the static split, batched progress) and of the voxel index's invariants,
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

// Sizes below the thread count are included, so some blocks must come out empty and still start
// where the previous one ended. With n = 7 and 3 threads the sizes are 3, 2, 2 and the begins 0,
// 3, 5; the first n % threads blocks take the extra row.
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
                // Carries the end of this block into the next begin check, which rules out a gap
                // or an overlap between neighbours.
                expected_begin = b.begin + b.count;
            }
            check(expected_begin == n, "blocks end at n");
            for (int h : hits) check(h == 1, "every row in exactly one block");
        }
    }
}

// A worker of the row loop: fn(i) computes row i, or returns false when it "runs out of
// memory".
template <class Fn>
struct FnWorker {
    // Held by value: each worker owns a copy of the callable. The lambdas in these tests capture
    // by reference, so the copies still write to the same counters.
    Fn fn;
    // An exception leaving fn would end the process because of noexcept; a worker signals failure
    // through the false return instead.
    bool operator()(std::size_t i) noexcept { return fn(i); }
};
// Builds one worker per requested thread, all copied from the same callable, so the vector's
// data() can be indexed by thread number.
template <class Fn>
std::vector<FnWorker<Fn>> workers_of(int team, Fn fn) {
    return std::vector<FnWorker<Fn>>(static_cast<std::size_t>(team), FnWorker<Fn>{fn});
}

void test_every_row_runs_once_and_done_counts_them() {
    // 10007 is divisible neither by 4 nor by 64: the blocks differ in size, and the count cannot
    // reach n through full batches of 64 alone.
    const std::size_t n = 10007;
    // Atomic because a row given to two threads by mistake would otherwise be a data race instead
    // of a count of 2.
    std::vector<std::atomic<int>> runs(n);
    mf::ProgressState progress;
    progress.reset(static_cast<std::int64_t>(n));
    auto workers = workers_of(4, [&](std::size_t i) {
        runs[i].fetch_add(1);
        return true;
    });
    mf::parallel_static_rows(4, n, &progress, workers.data(),
                             [&](std::size_t) { check(false, "no row is skipped without a cancel"); });
    bool once = true;
    for (auto& r : runs) once = once && r.load() == 1;
    check(once, "every row runs exactly once");
    check(progress.done_value() == static_cast<std::int64_t>(n), "done reaches n");
}

// Runs with a team of one, so that when row i starts exactly i rows are finished and the visible
// count is predictable. Row 63 still sees 0, row 64 sees 64 and row 130 sees 128; the 200 rows end
// with a remainder of 8 after three batches.
void test_done_advances_in_batches_of_64() {
    mf::ProgressState progress;
    bool ok = true;
    auto workers = workers_of(1, [&](std::size_t i) {
        ok = ok && progress.done_value() == static_cast<std::int64_t>(i / 64 * 64);
        return true;
    });
    mf::parallel_static_rows(1, 200, &progress, workers.data(), [](std::size_t) {});
    check(ok, "during the loop done is the finished rows rounded down to 64");
    check(progress.done_value() == 200, "the remainder is added at the end");
}

void test_cancel_skips_the_rest() {
    mf::ProgressState progress;
    std::vector<int> state(300, 0);
    auto workers = workers_of(1, [&](std::size_t i) {
        state[i] = 1;
        // The cancel comes from inside row 99, which still finishes and returns true. It therefore
        // counts as done, and row 100 is the first one skipped.
        if (i == 99) progress.request_cancel();
        return true;
    });
    // The skip callback overwrites with 2, so a row that was both run and skipped shows up as 2,
    // and one that got neither stays 0.
    mf::parallel_static_rows(1, 300, &progress, workers.data(), [&](std::size_t i) { state[i] = 2; });
    bool ok = true;
    for (std::size_t i = 0; i < 300; ++i) ok = ok && state[i] == (i < 100 ? 1 : 2);
    check(ok, "rows after the cancel go to skip");
    check(progress.done_value() == 100, "only finished rows are counted");
}

void test_a_team_of_one_runs_without_a_region() {
    // Starts with the value that fails the check, so a callback that is not run at all cannot
    // pass.
    bool in_region = true;
    int calls = 0;
    mf::run_team(1, [&](int t, int threads) {
        in_region = omp_in_parallel() != 0;
        // Adds 100 for unexpected arguments, so that only a single call with thread 0 of 1 gives a
        // total of 1.
        calls += (t == 0 && threads == 1) ? 1 : 100;
    });
    check(calls == 1 && !in_region, "a team of one is the calling thread, outside any region");
    // the runtime may give fewer threads (OMP_THREAD_LIMIT, OMP_DYNAMIC), never more
    std::atomic<int> threads_seen{0}, in_regions{0}, team_size{0};
    mf::run_team(3, [&](int, int threads) {
        threads_seen.fetch_add(1);
        // A region that got only one thread is not active, and omp_in_parallel() returns false in
        // it; the second condition accepts that case.
        if (omp_in_parallel() || threads == 1) in_regions.fetch_add(1);
        // Each thread stores the same team size, so it does not matter which store comes last.
        team_size.store(threads);
    });
    check(threads_seen.load() == team_size.load() && team_size.load() >= 1 &&
              team_size.load() <= 3 && in_regions.load() == threads_seen.load(),
          "a larger team runs in a region, each of its threads once");
}

// Rows whose worker fails on a thread of the team are finished by the calling thread after
// the region; only when they fail there too does the loop throw std::bad_alloc.
void test_rows_short_of_memory_are_finished_after_the_region() {
    // With four threads the blocks have 1250 rows: thread 1 holds 1250 to 2499 and thread 3 holds
    // 3750 to 4999.
    const std::size_t n = 5000;
    std::vector<std::atomic<int>> done_by_team(n), done_after(n);
    mf::ProgressState progress;
    auto workers = workers_of(4, [&](std::size_t i) {
        // Tells the two phases apart: inside the region the row is credited to the team, and
        // afterwards the calling thread runs outside any region and gets no simulated failure.
        if (omp_in_parallel()) {
            // threads 1 and 3 run out of memory at some row of their blocks
            const int t = omp_get_thread_num();
            // Thread 3 first fails at row 3752, the first multiple of 7 in its block. Rows such as
            // 3753 would succeed there, so counting them as done afterwards shows that a thread
            // stops at its first failure.
            if ((t == 1 && i >= 1400) || (t == 3 && i % 7 == 0)) return false;
            done_by_team[i].fetch_add(1);
        } else {
            done_after[i].fetch_add(1);
        }
        return true;
    });
    mf::parallel_static_rows(4, n, &progress, workers.data(), [](std::size_t) {});
    bool once = true;
    std::size_t after = 0;
    for (std::size_t i = 0; i < n; ++i) {
        once = once && done_by_team[i].load() + done_after[i].load() == 1;
        after += static_cast<std::size_t>(done_after[i].load());
    }
    check(once, "every row is computed exactly once");
    // The leftovers are 1400 to 2499 (1100 rows) and 3752 to 4999 (1248 rows), 2348 in all. The
    // numbers hold for a team of exactly four threads.
    check(after == (2500 - 1400) + (5000 - 3752), "the calling thread ran the rest of both blocks");
    check(progress.done_value() == static_cast<std::int64_t>(n), "done counts the rows finished after");

    // the calling thread cannot get the memory either
    bool thrown = false;
    mf::ProgressState p2;
    // Fails by row number alone, whichever thread asks, so the second attempt by the calling
    // thread fails at row 2000 too.
    auto failing = workers_of(3, [&](std::size_t i) { return !(i >= 2000 && i < 2100); });
    try {
        mf::parallel_static_rows(3, 3000, &p2, failing.data(), [](std::size_t) {});
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    check(thrown, "std::bad_alloc when the calling thread fails as well");
    check(p2.done_value() < 3000, "the rows that could not be computed are not counted");
}

void test_index_invariants() {
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    const std::size_t n = 20000;
    std::vector<float> pts(3 * n);
    for (float& v : pts) v = dist(gen);
    // A NaN coordinate has no ordinary cell, yet such points must still be filed once and be found
    // under the key that cell_key_of gives them.
    for (std::size_t i = 0; i < n; i += 97) pts[3 * i] = 0.0f / 0.0f;  // NaN rows
    const float inv_s = 1.7f;
    const mf::VoxelHashIndex index = mf::build_voxel_index(pts.data(), n, inv_s);
    std::vector<int> seen(n, 0);
    std::size_t cells = 0;
    bool keys_ok = true, ascending = true;
    // Each cell owns the run of members() from begin to begin + count. The lambda takes the cell
    // by reference because the find check below compares its address with the one in the index.
    index.for_each_cell([&](const mf::VoxelCell& c) {
        ++cells;
        for (std::uint32_t k = 0; k < c.count; ++k) {
            const std::uint32_t j = index.members()[c.begin + k];
            ++seen[j];
            keys_ok = keys_ok && morva::cell_key_of(&pts[3 * j], inv_s) == c.key;
            // Compares neighbours within one cell only; no order between different cells is
            // required.
            if (k > 0) ascending = ascending && index.members()[c.begin + k - 1] < j;
        }
        const morva::CellKey key = c.key;
        keys_ok = keys_ok && index.find(key, morva::CellKeyHash{}(key)) == &c;
    });
    check(cells == index.cell_count(), "cell count");
    check(keys_ok, "every point lies in the cell it is filed under; find returns the cell");
    check(ascending, "each cell's indices ascend");
    bool once = true;
    // A total alone would miss a point filed twice while another is lost, so each index is checked
    // separately.
    for (int s : seen) once = once && s == 1;
    check(once, "every index is filed exactly once");
    check(index.rows_needed() == n, "rows needed");
    // Cell 1000 would need a coordinate near 1000 / 1.7 = 588, far beyond what a normal
    // distribution with deviation 2 produces.
    check(index.find(morva::CellKey{1000, 1000, 1000},
                     morva::CellKeyHash{}(morva::CellKey{1000, 1000, 1000})) == nullptr,
          "absent key");
    // A default-constructed index must answer lookups as well, with a null pointer.
    const mf::VoxelHashIndex empty;
    check(empty.cell_count() == 0 && empty.find(morva::CellKey{}, 0) == nullptr, "empty index");
}

}  // namespace

int main() {
    test_static_blocks_cover_every_row_once();
    test_every_row_runs_once_and_done_counts_them();
    test_done_advances_in_batches_of_64();
    test_cancel_skips_the_rest();
    test_a_team_of_one_runs_without_a_region();
    test_rows_short_of_memory_are_finished_after_the_region();
    test_index_invariants();
    return report("features");
}
