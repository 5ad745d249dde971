// Parallel loop over rows with a static split, batched progress, cancellation and the
// first exception carried out of the OpenMP region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <omp.h>

#include "frame/first_error.hpp"
#include "frame/progress_core.hpp"

namespace morva::features {

// Finished rows are added to `done` in batches of this size, per thread.
inline constexpr std::int64_t kProgressBatch = 64;

// Positions [begin, begin + count) of thread t in a team of `threads`: one contiguous
// block per thread, the first n mod threads blocks one position longer.
struct RowBlock {
    std::size_t begin;
    std::size_t count;
};

inline RowBlock static_block(std::size_t n, std::size_t threads, std::size_t t) {
    const std::size_t q = n / threads;
    const std::size_t m = n % threads;
    if (t < m) return {t * (q + 1), q + 1};
    return {t * q + m, q};
}

// The plain sequence: position i is row i.
struct AscendingRows {
    template <class Row>
    void operator()(std::size_t begin, std::size_t end, Row&& row) const {
        for (std::size_t i = begin; i < end; ++i) {
            if (!row(i)) return;
        }
    }
};

// Runs n rows on an OpenMP team of `team` threads. `sequence` puts the rows in an
// order (each row at exactly one of the positions 0..n-1); sequence(begin, end, row) calls
// row(i, args...) for the rows at positions begin..end-1, in position order, while row
// returns true. Every thread with rows calls make_worker() once, then, after every thread
// has made its worker, thread 0 (the calling thread) calls started() (which must not
// throw), and each thread calls worker(i, args...) per row of its static block of
// positions. With a progress object, a row met while its cancel flag is set goes to
// skip(i) instead, and `done` grows by one per finished row, in batches, the remainder
// added after the loop's closing barrier. The first exception of any thread
// (std::bad_alloc included) stops the others at their next row and is rethrown here once
// the region has ended.
struct NothingOnStart {
    void operator()() const noexcept {}
};

template <class MakeWorker, class Skip, class Sequence = AscendingRows,
          class Started = NothingOnStart>
void parallel_static_rows(int team, std::size_t n, ProgressCore* progress, MakeWorker&& make_worker,
                          Skip&& skip, Sequence&& sequence = Sequence{},
                          Started&& started = Started{}) {
    using Worker = decltype(make_worker());
    FirstError error;
#pragma omp parallel num_threads(team)
    {
        const RowBlock block = static_block(n, static_cast<std::size_t>(omp_get_num_threads()),
                                            static_cast<std::size_t>(omp_get_thread_num()));
        std::int64_t pending = 0;
        std::optional<Worker> worker;
        run_capturing(error, [&] {
            if (block.count != 0) worker.emplace(make_worker());
        });
#pragma omp barrier
        if (omp_get_thread_num() == 0) started();
        run_capturing(error, [&] {
            if (!worker) return;
            sequence(block.begin, block.begin + block.count, [&](std::size_t i, auto&&... args) {
                if (error.failed()) return false;
                if (progress != nullptr && progress->cancelled()) {
                    skip(i);
                    return true;
                }
                (*worker)(i, args...);
                if (progress != nullptr && ++pending == kProgressBatch) {
                    progress->add_done(pending);
                    pending = 0;
                }
                return true;
            });
        });
#pragma omp barrier
        if (progress != nullptr && pending > 0) progress->add_done(pending);
    }
    error.rethrow_if_any();
}

}  // namespace morva::features
