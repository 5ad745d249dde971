#include "tarnel/voxel_components.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/disjoint_sets.hpp"
#include "frame/flat_map.hpp"
#include "tarnel/padded_bounds.hpp"

namespace morva::tarnel {

namespace {

// Per-axis cell coordinates held as doubles: the truncated single-precision quotient
// of any finite coordinate is an exact double, so no count saturates and two cells
// that the float arithmetic keeps apart never share a key, however far apart their
// points lie. Below 2^53 a neighbour offset of one is exact; above it every occupied
// cell lies a multiple of 2^30 from the next, and an offset that rounds back to the
// cell itself only unites the cell with itself.
struct CellCoords {
    double x = 0.0, y = 0.0, z = 0.0;
    friend bool operator==(const CellCoords& a, const CellCoords& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }
};

inline std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

struct CellCoordsHash {
    std::uint64_t operator()(const CellCoords& c) const {
        const std::uint64_t z = bits_of(c.z);
        return mix64(bits_of(c.x) * 0x9E3779B97F4A7C15ULL ^
                     mix64(bits_of(c.y) + 0x632BE59BD9B4E019ULL) ^ (z << 21) ^ (z >> 43));
    }
};

// Cells per axis: the quotient rounded up, at least one.
double axis_count(float lo, float hi, float s) {
    const double c = std::ceil(static_cast<double>((hi - lo) / s));
    return c > 1.0 ? c : 1.0;
}

// Truncated quotient clamped to [0, n-1]; a NaN quotient gives 0.
double axis_cell(float v, float lo, float s, double n) {
    const float q = (v - lo) / s;
    if (!(q > 0.0f)) return 0.0;
    const double t = std::trunc(static_cast<double>(q));
    return t < n - 1.0 ? t : n - 1.0;
}

}  // namespace

void voxel_connected_components(const PointCloud& cloud, const LocalIndex& idx,
                                const std::vector<std::uint32_t>& points, float d,
                                Components& out) {
    out.items.clear();
    out.starts.clear();
    if (points.empty()) return;

    const float s = voxel_edge(d);
    const PaddedBounds box = padded_bounds(points.size(), [&](std::size_t i) -> const Vec3f& {
        return cloud.coords[idx.global(points[i])];
    });
    const float* lo = box.lo;
    double n[3];
    for (int a = 0; a < 3; ++a) n[a] = axis_count(box.lo[a], box.hi[a], s);

    // Occupied cells get dense ids in order of first occupation.
    FlatMap<CellCoords, std::uint32_t, CellCoordsHash> cell_ids(points.size() / 2 + 1);
    std::vector<CellCoords> cells;
    std::vector<std::uint32_t> cell_of(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Vec3f& p = cloud.coords[idx.global(points[i])];
        const CellCoords c{axis_cell(p[0], lo[0], s, n[0]), axis_cell(p[1], lo[1], s, n[1]),
                           axis_cell(p[2], lo[2], s, n[2])};
        const auto ins = cell_ids.try_emplace(c, static_cast<std::uint32_t>(cells.size()));
        if (ins.second) cells.push_back(c);
        cell_of[i] = *ins.first;
    }

    const auto n_cells = static_cast<std::uint32_t>(cells.size());
    DisjointSets sets(n_cells);

    // Adjacency is symmetric: looking at the 13 neighbours that follow a cell in
    // (x, y, z) order unites the same pairs as all 26.
    for (std::uint32_t v = 0; v < n_cells; ++v) {
        const CellCoords& c = cells[v];
        for (int dx = 0; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dz = -1; dz <= 1; ++dz) {
                    if (dx == 0 && (dy < 0 || (dy == 0 && dz <= 0))) continue;
                    const CellCoords u{c.x + dx, c.y + dy, c.z + dz};
                    if (u.x >= n[0] || u.y < 0 || u.y >= n[1] || u.z < 0 || u.z >= n[2]) continue;
                    const std::uint32_t uid = cell_ids.value_or(u, kNoIndex);
                    if (uid != kNoIndex) sets.unite(v, uid);
                }
            }
        }
    }

    // Component id per root, then a counting sort of the points by component.
    std::vector<std::uint32_t> comp_of_cell(n_cells, kNoIndex);
    std::vector<std::uint32_t> comp_of_root(n_cells, kNoIndex);
    std::uint32_t n_comp = 0;
    for (std::uint32_t c = 0; c < n_cells; ++c) {
        const std::uint32_t r = sets.find(c);
        if (comp_of_root[r] == kNoIndex) comp_of_root[r] = n_comp++;
        comp_of_cell[c] = comp_of_root[r];
    }
    out.starts.assign(n_comp + 1, 0);
    for (std::size_t i = 0; i < points.size(); ++i) ++out.starts[comp_of_cell[cell_of[i]] + 1];
    for (std::uint32_t c = 0; c < n_comp; ++c) out.starts[c + 1] += out.starts[c];
    out.items.resize(points.size());
    std::vector<std::uint32_t> fill(out.starts.begin(), out.starts.end() - 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
        out.items[fill[comp_of_cell[cell_of[i]]]++] = points[i];
    }
}

}  // namespace morva::tarnel
