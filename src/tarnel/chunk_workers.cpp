#include "tarnel/chunk_workers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "frame/allowed_cpus.hpp"
#include "frame/first_error.hpp"
#include "frame/thread_state.hpp"
#include "tarnel/leftovers.hpp"
#include "tarnel/point_index.hpp"

namespace morva::tarnel {

namespace {

bool print_stage3_line(std::uint64_t k, std::uint64_t n) {
    if (n <= 19 || k == 1 || k == n) return true;
    return k % (n / 10) == 0;
}

// Everything the workers share; chunk j's worker alone writes results[j].
struct WorkerShared {
    WorkerShared(const PointCloud& c, const KDTree& t, const SegmentationSettings& s,
                 const std::vector<SpatialChunk>& ch, std::vector<ChunkGrowResult>& r,
                 ProgressState* p)
        : cloud(c), tree(t), settings(s), chunks(ch), results(r), progress(p) {}

    const PointCloud& cloud;
    const KDTree& tree;
    const SegmentationSettings& settings;
    const std::vector<SpatialChunk>& chunks;
    std::vector<ChunkGrowResult>& results;
    ProgressState* progress;
    // The next chunk to take: chunks are taken in chunk order.
    std::atomic<std::size_t> next_chunk{0};
    std::atomic<std::uint64_t> finished{0};
    std::mutex line_mutex;
    // Its flag is the stop flag: set with the first failure, read before every chunk and
    // every growth attempt.
    FirstError first_error;

    // The start gate: every worker thread makes its thread state, then waits until all
    // have (or the start failed), so that no worker's first allocation races the work of
    // the others.
    std::mutex gate_mutex;
    std::condition_variable gate;
    std::size_t ready = 0;
    bool open = false;
    bool abandoned = false;

    // Set by a worker that found no memory for its thread state, before it reaches the
    // gate: the gate then tells every worker to end at once, and the call raises
    // MemoryError.
    std::atomic<bool> no_memory{false};

    // Called by a worker thread once its state exists; false when the call was abandoned.
    bool wait_at_gate() {
        std::unique_lock<std::mutex> lock(gate_mutex);
        ++ready;
        gate.notify_all();
        gate.wait(lock, [this] { return open; });
        return !abandoned;
    }
    // Called by the driver: waits for the `started` threads, then lets them go, or tells
    // them to end at once when `abandon` or when one found no memory. True when they go.
    bool open_gate(std::size_t started, bool abandon) noexcept {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate.wait(lock, [this, started] { return ready >= started; });
        open = true;
        abandoned = abandon || no_memory.load();
        gate.notify_all();
        return !abandoned;
    }

    bool stopped() const noexcept {
        return first_error.failed_flag().load(std::memory_order_relaxed);
    }
};

// Grows chunk j and reassigns its leftovers; an exception is kept in first_error, and
// stops the call.
void grow_chunk(WorkerShared& sh, std::size_t j) noexcept {
    run_capturing(sh.first_error, [&sh, j] {
        // The chunk's own generator: its seeds do not depend on which worker takes it.
        std::mt19937 generator{std::random_device{}()};
        const SpatialChunk& chunk = sh.chunks[j];
        const GrowerParams& params = sh.settings.grower;
        const LocalIndex index = LocalIndex::of_members(chunk.members, sh.cloud.coords.size());

        ProgressState* progress = sh.progress;
        RuntimeCallback on_runtime;
        if (progress) {
            on_runtime = [progress, j](const TarnelRuntime& rt) {
                if (!rt.done && rt.attempts % 25 != 0) return;
                progress->set_chunk_counters(j, rt.attempts, rt.regions, rt.remaining, rt.fail_rate,
                                             rt.fail_threshold);
                if (rt.done) progress->set_chunk_phase(j, ChunkPhase::Grown);
            };
        }
        ChunkGrowOptions options;
        options.stop = &sh.first_error.failed_flag();

        ChunkGrowResult& result = sh.results[j];
        // In compute mode the grower estimates each member's normal from the whole cloud
        // when it first needs it (cloud.normals is empty then).
        result = grow_regions_in_chunk(sh.cloud, sh.tree, index, params, generator, on_runtime,
                                       nullptr, options);
        if (sh.stopped()) return;
        if (sh.settings.local_reassign) {
            reassign_leftovers(sh.cloud, sh.tree, index, result.point_region, result.leftover,
                               result.regions, params, nullptr, false);
            if (sh.stopped()) return;
        }

        const std::uint64_t n = sh.chunks.size();
        const std::uint64_t k = sh.finished.fetch_add(1) + 1;
        if (print_stage3_line(k, n)) {
            std::lock_guard<std::mutex> lock(sh.line_mutex);
            std::cout << "[tarnel] Stage 3/6: segmented chunks " << k << "/" << n << '\n'
                      << std::flush;
        }
        if (progress) {
            progress->set_chunk_phase(j, ChunkPhase::Finished);
            progress->add_done(1);
        }
    });
}

// Takes chunks in chunk order until none is left or a chunk failed.
void take_chunks(WorkerShared& sh) noexcept {
    const std::size_t n = sh.chunks.size();
    while (!sh.stopped()) {
        const std::size_t j = sh.next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (j >= n) return;
        grow_chunk(sh, j);
    }
}

// A worker thread.
void worker_thread(WorkerShared& sh) {
    // First, before the worker allocates: a MemoryError in this thread needs that state.
    // Without memory for it the worker reports that and ends, as a throw would end the
    // process.
    const bool ready = try_prepare_thread_state();
    if (!ready) sh.no_memory.store(true);
    if (!sh.wait_at_gate() || !ready) return;
    take_chunks(sh);
}

void join_all(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) {
        if (t.joinable()) t.join();
    }
}

}  // namespace

std::vector<ChunkGrowResult> grow_chunks(const PointCloud& cloud, const KDTree& tree,
                                         const SegmentationSettings& settings,
                                         const std::vector<SpatialChunk>& chunks,
                                         ProgressState* progress) {
    const std::size_t n = chunks.size();
    std::vector<ChunkGrowResult> results(n);
    WorkerShared shared(cloud, tree, settings, chunks, results, progress);
    // The calling thread, whose exception state its entry point made, is one worker; a
    // call of one chunk, or on one CPU, starts no thread.
    const std::size_t workers = std::min(n, allowed_cpus());
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
        for (std::size_t w = 1; w < workers; ++w) {
            threads.emplace_back(worker_thread, std::ref(shared));
        }
    } catch (const std::system_error&) {
        // The system refused another thread (out of process ids or of room for a stack):
        // the call goes on with the workers it has.
    } catch (...) {
        shared.open_gate(threads.size(), true);
        join_all(threads);
        throw;
    }
    if (shared.open_gate(threads.size(), false)) take_chunks(shared);
    join_all(threads);
    shared.first_error.rethrow_if_any();
    if (shared.no_memory.load()) throw std::bad_alloc();
    return results;
}

}  // namespace morva::tarnel
