// Parallel loop over rows with a static split, batched progress and cancellation. Nothing
// inside the OpenMP region throws or needs to: a row whose worker cannot get the memory it
// needs is handed back, and the calling thread finishes it after the region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <omp.h>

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

// Runs body(t, T) on every thread t of a team of T <= `team` threads, the calling thread
// being thread 0. A team of one runs body(0, 1) on the calling thread without an OpenMP
// region. `body` must not throw.
template <class Body>
void run_team(int team, Body&& body) {
    if (team <= 1) {
        body(0, 1);
        return;
    }
#pragma omp parallel num_threads(team)
    body(omp_get_thread_num(), omp_get_num_threads());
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

// Runs n rows on a team of at most `team` threads, workers[t] serving thread t (the
// workers are made by the caller, on the calling thread, so no thread of the team has to
// allocate to start). `sequence` puts the rows in an order (each row at exactly one of the
// positions 0..n-1); sequence(begin, end, row) calls row(i, args...) for the rows at
// positions begin..end-1, in position order, while row returns true. Each thread runs the
// rows of its static block of positions: with a progress object, a row met while its
// cancel flag is set goes to skip(i), and `done` grows by one per finished row, in
// batches, the remainder added after the loop's closing barrier. Otherwise
// workers[t](i, args...) computes the row and returns true, or false when it could not get
// the memory it needs (having written nothing): that thread stops, and once the region has
// ended the calling thread runs the rest of its block with workers[0]. A row that fails
// there as well throws std::bad_alloc. Neither a worker nor skip nor sequence may throw.
template <class Worker, class Skip, class Sequence = AscendingRows>
void parallel_static_rows(int team, std::size_t n, ProgressCore* progress, Worker* workers,
                          Skip&& skip, Sequence&& sequence = Sequence{}) {
    // Where each thread stopped: the end of its block when it finished.
    std::vector<std::size_t> stopped(team < 1 ? 1 : static_cast<std::size_t>(team), 0);
    std::size_t used = 1;
    auto run_block = [&](Worker& worker, std::size_t begin, std::size_t end,
                         std::int64_t& pending) {
        std::size_t pos = begin;
        sequence(begin, end, [&](std::size_t i, auto&&... args) {
            if (progress != nullptr && progress->cancelled()) {
                skip(i);
                ++pos;
                return true;
            }
            if (!worker(i, args...)) return false;
            ++pos;
            if (progress != nullptr && ++pending == kProgressBatch) {
                progress->add_done(pending);
                pending = 0;
            }
            return true;
        });
        return pos;
    };
    run_team(team, [&](int t, int threads) {
        const auto thread = static_cast<std::size_t>(t);
        const RowBlock block = static_block(n, static_cast<std::size_t>(threads), thread);
        if (t == 0) used = static_cast<std::size_t>(threads);
        std::int64_t pending = 0;
        stopped[thread] = run_block(workers[thread], block.begin, block.begin + block.count,
                                    pending);
        if (threads > 1) {
#pragma omp barrier
        }
        if (progress != nullptr && pending > 0) progress->add_done(pending);
    });
    std::int64_t pending = 0;
    for (std::size_t t = 0; t < used; ++t) {
        const RowBlock block = static_block(n, used, t);
        const std::size_t end = block.begin + block.count;
        while (stopped[t] < end) {
            const std::size_t next = run_block(workers[0], stopped[t], end, pending);
            if (next == stopped[t]) {
                if (progress != nullptr && pending > 0) progress->add_done(pending);
                throw std::bad_alloc();
            }
            stopped[t] = next;
        }
    }
    if (progress != nullptr && pending > 0) progress->add_done(pending);
}

}  // namespace morva::features
