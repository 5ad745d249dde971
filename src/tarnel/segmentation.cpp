#include "tarnel/segmentation.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "frame/first_error.hpp"
#include "frame/geometry.hpp"
#include "frame/thread_state.hpp"
#include "tarnel/chunk_grower.hpp"
#include "tarnel/leftovers.hpp"
#include "tarnel/point_index.hpp"

namespace morva::tarnel {

namespace {

bool print_stage3_line(std::uint64_t k, std::uint64_t n) {
    if (n <= 19 || k == 1 || k == n) return true;
    return k % (n / 10) == 0;
}

// Everything the workers share; worker j writes only results[j].
struct WorkerShared {
    WorkerShared(const PointCloud& c, const KDTree& t, const SegmentationSettings& s,
                 const std::vector<SpatialChunk>& ch, std::vector<ChunkGrowResult>& r, ProgressState* p)
        : cloud(c), tree(t), settings(s), chunks(ch), results(r), progress(p) {}

    const PointCloud& cloud;
    const KDTree& tree;
    const SegmentationSettings& settings;
    const std::vector<SpatialChunk>& chunks;
    std::vector<ChunkGrowResult>& results;
    ProgressState* progress;
    std::atomic<std::uint64_t> finished{0};
    std::mutex line_mutex;
    FirstError first_error;

    // The start gate: every worker makes its thread state, then waits until all workers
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

    // Called by a worker once its state exists; false when the call was abandoned.
    bool wait_at_gate() {
        std::unique_lock<std::mutex> lock(gate_mutex);
        ++ready;
        gate.notify_all();
        gate.wait(lock, [this] { return open; });
        return !abandoned;
    }
    // Called by the driver: waits for the `started` workers, then lets them go, or tells
    // them to end at once when `abandon` or when a worker found no memory. True when they
    // go.
    bool open_gate(std::size_t started, bool abandon) noexcept {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate.wait(lock, [this, started] { return ready >= started; });
        open = true;
        abandoned = abandon || no_memory.load();
        gate.notify_all();
        return !abandoned;
    }
};

// Grows chunk j and reassigns its leftovers; an exception is kept in first_error.
void grow_chunk(WorkerShared& sh, std::size_t j) noexcept {
    run_capturing(sh.first_error, [&sh, j] {
        // The worker's own generator: the chunk's seeds, a fresh random sequence per call.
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

        ChunkGrowResult& result = sh.results[j];
        // In compute mode the grower estimates each member's normal from the whole cloud
        // when it first needs it (cloud.normals is empty then).
        result = grow_regions_in_chunk(sh.cloud, sh.tree, index, params, generator, on_runtime,
                                       nullptr);
        if (sh.settings.local_reassign) {
            reassign_leftovers(sh.cloud, sh.tree, index, result.point_region, result.leftover,
                               result.regions, params, nullptr, false);
        }

        const std::uint64_t n = sh.chunks.size();
        const std::uint64_t k = sh.finished.fetch_add(1) + 1;
        if (print_stage3_line(k, n)) {
            std::lock_guard<std::mutex> lock(sh.line_mutex);
            std::cout << "[tarnel] Stage 3/6: segmented chunks " << k << "/" << n << '\n' << std::flush;
        }
        if (progress) {
            progress->set_chunk_phase(j, ChunkPhase::Finished);
            progress->add_done(1);
        }
    });
}

// The thread of chunk j.
void chunk_worker(WorkerShared& sh, std::size_t j) {
    // First, before the worker allocates: a MemoryError in this thread needs that state.
    // Without memory for it the worker reports that and ends, as a throw would end the
    // process.
    const bool ready = try_prepare_thread_state();
    if (!ready) sh.no_memory.store(true);
    if (!sh.wait_at_gate() || !ready) return;
    grow_chunk(sh, j);
}

void join_all(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) {
        if (t.joinable()) t.join();
    }
}

// Chunk 0 runs on the calling thread, whose exception state its entry point made, and
// every other chunk on a thread of its own: a call of one chunk starts no thread.
void run_workers(WorkerShared& shared, std::size_t n) {
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    try {
        for (std::size_t j = 1; j < n; ++j) threads.emplace_back(chunk_worker, std::ref(shared), j);
    } catch (const std::system_error& e) {
        shared.open_gate(threads.size(), true);
        join_all(threads);
        throw std::runtime_error(std::string("could not start a chunk worker thread (") +
                                 std::to_string(threads.size() + 1) + " of " + std::to_string(n) +
                                 " started): " + e.what());
    } catch (...) {
        shared.open_gate(threads.size(), true);
        join_all(threads);
        throw;
    }
    if (shared.open_gate(threads.size(), false)) grow_chunk(shared, 0);
    join_all(threads);
}

// Candidate pairs (a << 32 | b, a < b) of regions that share a point.
void pairs_of_shared_points(std::vector<std::uint64_t>& extra, const std::vector<std::int32_t>& first_id,
                            std::vector<std::uint64_t>& pairs) {
    std::sort(extra.begin(), extra.end());
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < extra.size();) {
        const std::uint64_t point = extra[i] >> 32;
        ids.clear();
        ids.push_back(static_cast<std::uint32_t>(first_id[point]));
        for (; i < extra.size() && (extra[i] >> 32) == point; ++i) {
            ids.push_back(static_cast<std::uint32_t>(extra[i] & 0xFFFFFFFFu));
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (std::size_t a = 0; a < ids.size(); ++a) {
            for (std::size_t b = a + 1; b < ids.size(); ++b) {
                pairs.push_back(static_cast<std::uint64_t>(ids[a]) << 32 | ids[b]);
            }
        }
    }
}

}  // namespace

void print_provided_normals_line() {
    std::cout << "[tarnel] Stage 1/6: using provided normals..." << '\n' << std::flush;
}

void print_done_line(double elapsed_seconds) {
    std::cout << "[tarnel] Stage 6/6: done in " << elapsed_seconds << "s" << '\n' << std::flush;
}

SegmentationResult segment_cloud(const PointCloud& cloud, const KDTree& tree,
                                 const SegmentationSettings& settings, ProgressState* progress) {
    const std::size_t n_points = cloud.coords.size();
    SegmentationResult out;
    out.labels.assign(n_points, -1);
    std::vector<std::int32_t>& labels = out.labels;

    if (settings.compute_normals) {
        std::cout << "[tarnel] Stage 1/6: normals will be computed inside chunk workers..." << '\n'
                  << std::flush;
    }
    std::vector<SpatialChunk> chunks = build_spatial_chunks(cloud, settings.chunking, settings.grower.epsilon);
    std::cout << "[tarnel] Stage 2/6: chunking prepared with " << chunks.size() << " chunk(s)";
    if (!settings.chunking.enabled) std::cout << " (chunking disabled)";
    std::cout << '\n' << std::flush;
    if (chunks.empty()) {
        chunks.emplace_back();
        for (std::size_t i = 0; i < n_points; ++i) {
            chunks.back().home_points.push_back(static_cast<std::uint32_t>(i));
            chunks.back().members.push_back(static_cast<std::uint32_t>(i));
        }
    }
    const std::size_t n = chunks.size();
    out.num_chunks = n;

    if (progress) {
        progress->reset(static_cast<std::int64_t>(n) + 4);
        progress->size_chunks(n, 0.9);
    }

    std::vector<ChunkGrowResult> results(n);
    {
        WorkerShared shared(cloud, tree, settings, chunks, results, progress);
        run_workers(shared, n);
        shared.first_error.rethrow_if_any();
        if (shared.no_memory.load()) throw std::bad_alloc();
    }

    // Label assembly: global ids chunk after chunk; the home chunk decides each label.
    std::vector<RegionPlaneRecord> global_regions;
    std::vector<std::int32_t> first_id(n_points, -1);
    std::vector<std::uint64_t> extra;
    for (std::size_t j = 0; j < n; ++j) {
        ChunkGrowResult& r = results[j];
        const std::vector<std::uint32_t>& members = chunks[j].members;
        const auto base = static_cast<std::int32_t>(global_regions.size());
        for (const GrownRegion& reg : r.regions) global_regions.push_back({reg.centroid, reg.normal});
        out.num_regions_pre_merge += r.regions.size();
        for (std::size_t l = 0; l < members.size(); ++l) {
            if (r.point_region[l] < 0) continue;
            const std::uint32_t g = members[l];
            const std::int32_t gid = base + r.point_region[l];
            if (first_id[g] < 0) {
                first_id[g] = gid;
            } else {
                extra.push_back(static_cast<std::uint64_t>(g) << 32 | static_cast<std::uint32_t>(gid));
            }
        }
        std::size_t l = 0;
        for (std::uint32_t h : chunks[j].home_points) {
            while (l < members.size() && members[l] < h) ++l;  // both ascending
            const bool grown = l < members.size() && members[l] == h && r.point_region[l] >= 0;
            labels[h] = grown ? base + r.point_region[l] : -1;
        }
        r = ChunkGrowResult();
    }
    std::vector<ChunkGrowResult>().swap(results);
    std::vector<std::uint64_t> pairs;
    pairs_of_shared_points(extra, first_id, pairs);
    std::vector<std::uint64_t>().swap(extra);
    std::vector<std::int32_t>().swap(first_id);
    if (progress) progress->add_done(1);

    // Stage 4: reconciliation.
    std::cout << "[tarnel] Stage 4/6: reconciliation " << (settings.merge.enabled ? "enabled" : "disabled")
              << '\n'
              << std::flush;
    std::vector<GrownRegion> merged =
        reconcile_chunks(cloud, global_regions, pairs, labels, settings.merge, settings.grower.epsilon);
    out.num_regions_post_merge = merged.size();
    if (progress) progress->add_done(1);

    // Stage 5: global leftover reassignment.
    std::cout << "[tarnel] Stage 5/6: global leftover reassignment "
              << (settings.global_reassign ? "enabled" : "disabled") << '\n'
              << std::flush;
    if (settings.global_reassign) {
        std::vector<std::int32_t> region_map(labels);
        std::vector<std::uint32_t> unassigned;
        for (std::size_t p = 0; p < n_points; ++p) {
            if (labels[p] < 0) unassigned.push_back(static_cast<std::uint32_t>(p));
        }
        const LocalIndex everything = LocalIndex::identity(static_cast<std::uint32_t>(n_points));
        reassign_leftovers(cloud, tree, everything, region_map, unassigned, merged, settings.grower,
                           labels.data(), true);
    }
    if (progress) {
        progress->add_done(1);
        progress->set_done(static_cast<std::int64_t>(n) + 4);
    }
    out.num_unassigned = static_cast<std::uint64_t>(std::count_if(
        labels.begin(), labels.end(), [](std::int32_t v) { return v < 0; }));
    return out;
}

}  // namespace morva::tarnel
