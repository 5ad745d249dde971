#include "features/pcd_features.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>

#include "features/nothrow_buffer.hpp"
#include "features/parallel_rows.hpp"
#include "features/radius_search.hpp"
#include "features/team_size.hpp"
#include "frame/scatter.hpp"

namespace morva::features {

namespace {

// The occupied cells of the index ordered by key: x, then y, then z.
std::vector<const VoxelCell*> cells_in_key_order(const VoxelHashIndex& index) {
    std::vector<const VoxelCell*> cells;
    cells.reserve(index.cell_count());
    index.for_each_cell([&](const VoxelCell& c) { cells.push_back(&c); });
    if (cells.empty()) return cells;
    CellKey lo = cells[0]->key, hi = cells[0]->key;
    for (const VoxelCell* c : cells) {
        lo = {std::min(lo.x, c->key.x), std::min(lo.y, c->key.y), std::min(lo.z, c->key.z)};
        hi = {std::max(hi.x, c->key.x), std::max(hi.y, c->key.y), std::max(hi.z, c->key.z)};
    }
    // Unsigned differences are exact here (hi >= lo), even across the whole 64-bit range.
    auto span = [](std::int64_t a, std::int64_t b) {
        return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    };
    constexpr std::uint64_t kAxisLimit = std::uint64_t{1} << 21;
    if (span(lo.x, hi.x) < kAxisLimit && span(lo.y, hi.y) < kAxisLimit &&
        span(lo.z, hi.z) < kAxisLimit) {
        // Keys within 2^21 cells per axis pack into one integer of the same order; sorting
        // those pairs is several times faster than comparing keys through pointers.
        std::vector<std::pair<std::uint64_t, const VoxelCell*>> packed(cells.size());
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const CellKey& key = cells[k]->key;
            packed[k] = {(span(lo.x, key.x) << 42) | (span(lo.y, key.y) << 21) | span(lo.z, key.z),
                         cells[k]};
        }
        std::sort(packed.begin(), packed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = packed[k].second;
        return cells;
    }
    std::sort(cells.begin(), cells.end(), [](const VoxelCell* a, const VoxelCell* b) {
        if (a->key.x != b->key.x) return a->key.x < b->key.x;
        if (a->key.y != b->key.y) return a->key.y < b->key.y;
        return a->key.z < b->key.z;
    });
    return cells;
}

// The cloud as the loop reads it: the occupied cells sorted by key (x, then y, then z),
// and the coordinates of each cell's points copied into one run, runs in that order. A
// neighbourhood is then a few contiguous runs, and points taken cell by cell in key order
// find their neighbours' runs and table slots still in cache.
struct CellOrderedCloud {
    std::vector<const VoxelCell*> cells;  // sorted by key
    std::vector<std::uint32_t> run_of;    // by table slot: first point of the cell's run
    std::vector<std::uint32_t> starts;    // by position in `cells`: first point of its run
    std::unique_ptr<float[]> xyz;         // three floats per point, filled in parallel

    const float* run(const VoxelHashIndex& index, const VoxelCell& c) const {
        return xyz.get() + 3 * static_cast<std::size_t>(run_of[index.slot_of(&c)]);
    }

    // Allocates everything; the coordinates are copied by fill().
    explicit CellOrderedCloud(const VoxelHashIndex& index) {
        cells = cells_in_key_order(index);
        run_of.assign(index.slot_count(), 0);
        starts.resize(cells.size());
        std::uint32_t offset = 0;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            run_of[index.slot_of(cells[k])] = offset;
            starts[k] = offset;
            offset += cells[k]->count;
        }
        xyz.reset(new float[3 * static_cast<std::size_t>(offset)]);
    }

    // Copies each cell's points into its run, on a team of `team` threads (a static split of
    // the cells); throws nothing. Being the call's first region, it also has each new
    // thread of the team take its memory pool (prepare_thread_allocator).
    void fill(const VoxelHashIndex& index, const float* points, int team) {
        const std::uint32_t* members = index.members();
        run_team(team, [&](int t, int threads) {
            if (t != 0) prepare_thread_allocator();
            const RowBlock block = static_block(cells.size(), static_cast<std::size_t>(threads),
                                                static_cast<std::size_t>(t));
            for (std::size_t k = block.begin; k < block.begin + block.count; ++k) {
                const VoxelCell* c = cells[k];
                float* out = xyz.get() + 3 * static_cast<std::size_t>(starts[k]);
                for (std::uint32_t m = 0; m < c->count; ++m) {
                    const float* p = points + 3 * static_cast<std::size_t>(members[c->begin + m]);
                    out[3 * m] = p[0];
                    out[3 * m + 1] = p[1];
                    out[3 * m + 2] = p[2];
                }
            }
        });
    }
};

// The rows in the order of the cell-ordered copy (the cells' points, then the rows that no
// cell holds: the array may have more rows than the one the index was built from), so a
// thread's block is a compact piece of space. Each row comes with its coordinates.
struct CellOrderRows {
    const CellOrderedCloud* cloud;
    const VoxelHashIndex* index;
    const float* points;

    template <class Row>
    void operator()(std::size_t begin, std::size_t end, Row&& row) const {
        const std::uint32_t* members = index->members();
        const std::vector<std::uint32_t>& starts = cloud->starts;
        // The last cell whose run starts at or before `begin`.
        std::size_t k = static_cast<std::size_t>(
            std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin());
        if (k > 0) --k;
        std::size_t pos = begin;
        for (; k < cloud->cells.size() && pos < end; ++k) {
            const VoxelCell* c = cloud->cells[k];
            std::size_t m = pos - starts[k];
            const float* q = cloud->run(*index, *c) + 3 * m;
            for (; m < c->count && pos < end; ++m, ++pos, q += 3) {
                if (!row(static_cast<std::size_t>(members[c->begin + m]), q)) return;
            }
        }
        // Positions past the cells are the rows index->rows_needed() and up, in order.
        for (; pos < end; ++pos) {
            if (!row(pos, points + 3 * pos)) return;
        }
    }
};

// Per-thread state of the loop: the cells of the last query box and the offsets buffer,
// both kept across points (no allocation per point once they have grown). Made on the
// calling thread with room for ordinary neighbourhoods, so the threads of the team rarely
// need to grow them; a growth that fails makes the row return false.
struct PointFeatureWorker {
    // Room made up front: cells of a query box, and points of a neighbourhood.
    static constexpr std::size_t kInitialCells = 128;
    static constexpr std::size_t kInitialPoints = 1024;

    const CellOrderedCloud* cloud;
    const VoxelHashIndex* index;
    float radius;
    float voxel_size;
    float* values;
    float* normals;
    QueryCells query_cells;
    NothrowBuffer<float> offsets;

    // Throws std::bad_alloc when the initial room cannot be had.
    PointFeatureWorker(const CellOrderedCloud* cloud_, const VoxelHashIndex* index_, float radius_,
                       float voxel_size_, float* values_, float* normals_)
        : cloud(cloud_), index(index_), radius(radius_), voxel_size(voxel_size_),
          values(values_), normals(normals_), query_cells(&cloud_->cells) {
        if (!query_cells.reserve(kInitialCells) || !offsets.reserve(3 * kInitialPoints)) {
            throw std::bad_alloc();
        }
    }

    bool operator()(std::size_t i, const float* q) noexcept {
        const float qx = q[0], qy = q[1], qz = q[2];
        const float r2 = radius * radius;
        // First the offsets of the points that pass the distance test, in search order
        // (each offset is written, and the write position only advances for a point that
        // passes, so the loop has no branch on the test), then their products added into
        // float sums in that same order.
        const QueryCells::CellList* cells =
            query_cells.find(radius, qx, qy, qz, voxel_size, *index);
        if (cells == nullptr) return false;
        std::size_t candidates = 0;
        for (const VoxelCell* c : *cells) candidates += c->count;
        if (!offsets.reserve(3 * candidates)) return false;
        float* out = offsets.data();
        std::size_t kept = 0;
        for (const VoxelCell* c : *cells) {
            const float* p = cloud->run(*index, *c);
            const float* end = p + 3 * static_cast<std::size_t>(c->count);
            for (; p != end; p += 3) {
                const Offset o = offset_from(p, qx, qy, qz);
                out[3 * kept] = o.dx;
                out[3 * kept + 1] = o.dy;
                out[3 * kept + 2] = o.dz;
                kept += o.d2 <= r2 ? 1 : 0;
            }
        }
        ScatterSums scatter;
        for (std::size_t k = 0; k < kept; ++k) scatter.add(out[3 * k], out[3 * k + 1], out[3 * k + 2]);
        // The solver's status is not consulted: whatever it returns is written.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter.matrix(),
                                                                    Eigen::ComputeEigenvectors);
        const Eigen::Vector3f& ev = solver.eigenvalues();
        const auto n0 = solver.eigenvectors().col(0);
        float* v = values + 3 * i;
        float* nv = normals + 3 * i;
        v[0] = ev(0);
        v[1] = ev(1);
        v[2] = ev(2);
        nv[0] = n0(0);
        nv[1] = n0(1);
        nv[2] = n0(2);
        return true;
    }
};

}  // namespace

void compute_pcd_features_native(const float* points, std::size_t n, const VoxelHashIndex& index,
                                 float radius, float voxel_size, ProgressState* progress,
                                 float* values, float* normals) {
    if (progress != nullptr) progress->reset(static_cast<std::int64_t>(n));
    // Both regions run with a team the system can start: the runtime would end the process
    // rather than report threads it cannot create. Everything the call allocates is
    // allocated before the probe (a worker for every thread the team may get), so nothing
    // takes the memory the probe found before the first region creates the threads; the
    // second reuses them.
    CellOrderedCloud cloud(index);
    int wanted = wanted_team_size();
    std::vector<PointFeatureWorker> workers;
    workers.reserve(static_cast<std::size_t>(wanted));
    for (int t = 0; t < wanted; ++t) {
        try {
            workers.emplace_back(&cloud, &index, radius, voxel_size, values, normals);
        } catch (const std::bad_alloc&) {
            if (workers.empty()) throw;
            wanted = t;  // as many threads as there is working memory for
            break;
        }
    }
    TeamStart team(wanted);
    cloud.fill(index, points, team.size());
    team.release();
    parallel_static_rows(
        team.size(), n, progress, workers.data(),
        [&](std::size_t i) noexcept {
            for (int a = 0; a < 3; ++a) {
                values[3 * i + a] = kSkippedRowValue;
                normals[3 * i + a] = kSkippedRowValue;
            }
        },
        CellOrderRows{&cloud, &index, points});
}

}  // namespace morva::features
