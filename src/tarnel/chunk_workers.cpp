#include "tarnel/chunk_workers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <memory>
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

struct ChunkTask;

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
    std::atomic<std::uint64_t> finished{0};
    std::mutex line_mutex;
    // Its flag is the stop flag: set with the first failure, read before every chunk and
    // every growth attempt.
    FirstError first_error;

    // The chunks under way, under queue_mutex (see take_chunks).
    std::mutex queue_mutex;
    std::size_t workers = 1;
    std::size_t next_chunk = 0;
    std::size_t under_way = 0;
    std::deque<std::unique_ptr<ChunkTask>> waiting;  // under way, held by no worker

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

    bool stopped() const noexcept { return first_error.failed(); }
};

RuntimeCallback progress_callback(ProgressState* progress, std::size_t j) {
    if (!progress) return RuntimeCallback();
    return [progress, j](const TarnelRuntime& rt) {
        if (!rt.done && rt.attempts % 25 != 0) return;
        progress->set_chunk_counters(j, rt.attempts, rt.regions, rt.remaining, rt.fail_rate,
                                     rt.fail_threshold);
        if (rt.done) progress->set_chunk_phase(j, ChunkPhase::Grown);
    };
}

// A chunk under way, which any worker may go on with (one at a time).
struct ChunkTask {
    ChunkTask(const WorkerShared& sh, std::size_t chunk)
        : j(chunk),
          // The chunk's own generator: its seeds do not depend on which workers grow it.
          generator(std::random_device{}()),
          index(LocalIndex::of_members(sh.chunks[chunk].members, sh.cloud.coords.size())),
          // In compute mode the grower estimates each member's normal from the whole
          // cloud when it first needs it (cloud.normals is empty then).
          growth(sh.cloud, sh.tree, index, sh.settings.grower, generator,
                 progress_callback(sh.progress, chunk), nullptr) {}

    const std::size_t j;
    std::mt19937 generator;
    const LocalIndex index;
    ChunkGrowth growth;
};

// How long a worker goes on with one chunk while others wait their turn.
constexpr std::chrono::milliseconds kTurn{20};

// Grows `task` for a turn; when its growth ends, reassigns its leftovers, stores its result
// and reports it. True when the chunk is finished (or the call stopped).
bool grow_for_a_turn(WorkerShared& sh, ChunkTask& task) {
    const auto turn_end = std::chrono::steady_clock::now() + kTurn;
    const bool grown = task.growth.run([&sh, turn_end] {
        return sh.stopped() || std::chrono::steady_clock::now() >= turn_end;
    });
    if (sh.stopped()) return true;
    if (!grown) return false;

    const std::size_t j = task.j;
    ChunkGrowResult& result = sh.results[j];
    result = task.growth.finish();
    if (sh.settings.local_reassign) {
        reassign_leftovers(sh.cloud, sh.tree, task.index, result.point_region, result.leftover,
                           result.regions, sh.settings.grower, nullptr, false);
        if (sh.stopped()) return true;
    }

    const std::uint64_t n = sh.chunks.size();
    const std::uint64_t k = sh.finished.fetch_add(1) + 1;
    if (print_stage3_line(k, n)) {
        std::lock_guard<std::mutex> lock(sh.line_mutex);
        std::cout << "[tarnel] Stage 3/6: segmented chunks " << k << "/" << n << '\n'
                  << std::flush;
    }
    if (sh.progress) {
        sh.progress->set_chunk_phase(j, ChunkPhase::Finished);
        sh.progress->add_done(1);
    }
    return true;
}

// The chunk to go on with after a turn, under queue_mutex: `task` (null for none), or the
// next chunk in chunk order, or the chunk that has waited longest for its turn. The next
// chunk may start while fewer chunks than workers are under way, and once no more chunks
// than workers are left to start, up to twice the workers may be under way. So the workers
// grow the chunks one after another, each to its end, until the last ones: these start at
// once and the workers take turns among them, so that they end together instead of one
// after another while other workers idle. Null when there is nothing left for this worker;
// `new_chunk` is set to the chunk to start when that is the choice.
std::unique_ptr<ChunkTask> choose(WorkerShared& sh, std::unique_ptr<ChunkTask> task,
                                  std::size_t& new_chunk) {
    const std::size_t left_to_start = sh.chunks.size() - sh.next_chunk;
    // (one worker has no turns to share)
    const bool last_ones = sh.workers > 1 && left_to_start <= sh.workers;
    const bool may_start = left_to_start > 0 &&
                           (sh.under_way < sh.workers ||
                            (last_ones && sh.under_way < 2 * sh.workers));
    // Before the last ones, a chunk that may start is for a worker that finished its own.
    if (task && ((last_ones && may_start) || !sh.waiting.empty())) {
        sh.waiting.push_back(std::move(task));
    }
    if (task) return task;
    if (may_start) {
        new_chunk = sh.next_chunk++;
        ++sh.under_way;
        return nullptr;
    }
    if (sh.waiting.empty()) return nullptr;
    std::unique_ptr<ChunkTask> next = std::move(sh.waiting.front());
    sh.waiting.pop_front();
    return next;
}

// Works until no chunk is left for this worker or a chunk failed.
void take_chunks(WorkerShared& sh) noexcept {
    const std::size_t n = sh.chunks.size();
    std::unique_ptr<ChunkTask> task;
    for (;;) {
        std::size_t new_chunk = n;
        {
            std::lock_guard<std::mutex> lock(sh.queue_mutex);
            if (sh.stopped()) break;
            task = choose(sh, std::move(task), new_chunk);
            // With nothing to go on with, every chunk is started and the rest are held by
            // other workers: no chunk can come this worker's way any more.
            if (!task && new_chunk == n) break;
        }
        bool finished = false;
        run_capturing(sh.first_error, [&] {
            if (new_chunk < n) task = std::make_unique<ChunkTask>(sh, new_chunk);
            finished = grow_for_a_turn(sh, *task);
        });
        if (sh.stopped()) break;
        if (finished) {
            task.reset();
            std::lock_guard<std::mutex> lock(sh.queue_mutex);
            --sh.under_way;
        }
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
    shared.workers = threads.size() + 1;
    if (shared.open_gate(threads.size(), false)) take_chunks(shared);
    join_all(threads);
    shared.first_error.rethrow_if_any();
    if (shared.no_memory.load()) throw std::bad_alloc();
    return results;
}

}  // namespace morva::tarnel
