// Exact cases of tarnel's building blocks that Python cannot reach one by one: voxel
// components, chunk grids, the refit schedule, the seed draw, parameter clamps, the
// coplanarity test, reconciliation, leftover reassignment and the chunk grower.
// Prints one line per failed check and exits non-zero when any failed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/normals.hpp"
#include "frame/uniform_draw.hpp"
#include "tarnel/chunk_grower.hpp"
#include "tarnel/chunking.hpp"
#include "tarnel/leftovers.hpp"
#include "tarnel/reconcile.hpp"
#include "tarnel/region_growth.hpp"
#include "tarnel/seeded_grower.hpp"
#include "tarnel/voxel_components.hpp"
#include "check.hpp"
#include "searched_normal.hpp"

using namespace native_check;

using namespace morva;
using namespace morva::tarnel;

namespace {

std::vector<std::uint32_t> all_of(const PointCloud& c) {
    std::vector<std::uint32_t> v(c.coords.size());
    for (std::uint32_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
}

std::size_t count_components(const PointCloud& cloud, float d) {
    const LocalIndex idx = LocalIndex::identity(static_cast<std::uint32_t>(cloud.coords.size()));
    Components comps;
    voxel_connected_components(cloud, idx, all_of(cloud), d, comps);
    std::size_t total = 0;
    for (std::size_t c = 0; c < comps.count(); ++c) {
        check(comps.size_of(c) > 0, "no empty component");
        total += comps.size_of(c);
    }
    check(total == cloud.coords.size(), "every point in exactly one component");
    return comps.count();
}

void test_voxel_components() {
    const float d = 0.03f;
    const float s = voxel_edge(d);
    PointCloud c;
    check(count_components(c, d) == 0, "empty input: no component");
    c.coords = {{1, 2, 3}};
    check(count_components(c, d) == 1, "single point: one component");
    c.coords = {{0, 0, 0}, {0.5f * s, 0, 0}};
    check(count_components(c, d) == 1, "0.5 s apart: one component");
    c.coords = {{0, 0, 0}, {3 * s, 0, 0}};
    check(count_components(c, d) == 2, "3 s apart: two components");
    c.coords = {{0.5f * s, 0.5f * s, 0.5f * s}, {1.5f * s, 1.5f * s, 1.5f * s}};
    check(count_components(c, d) == 1, "diagonal neighbours: one component");
    c.coords.clear();
    for (int i = 0; i < 2000; ++i) c.coords.push_back({0.9f * s * static_cast<float>(i), 0, 0});
    check(count_components(c, d) == 1, "chain at 0.9 s: one component");

    // A grid of about 2.4e10 cells: flat 32-bit ids would wrap and join unrelated cells.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(0.0f, 100.0f);
    c.coords.clear();
    for (int i = 0; i < 3000; ++i) c.coords.push_back({u(gen), u(gen), u(gen)});
    check(count_components(c, d) == 3000, "isolated points in a huge grid stay apart");
    // Points whose flat 32-bit ids coincide: (cx * ny + cy) * nz + cz equal mod 2^32.
    c.coords.clear();
    for (int k = 0; k < 50; ++k) {
        const float x = static_cast<float>(k) * 2.0f;
        c.coords.push_back({x, x, x});
        c.coords.push_back({x + 0.2f, x, 100.0f - x});
    }
    c.coords.push_back({100.0f, 100.0f, 100.0f});
    check(count_components(c, d) == c.coords.size(), "far apart cells never share a key");

    // Quotients far beyond 64-bit integers (2e18 / 1.15e-6): the outer points and the
    // middle one stay three components, and the middle pair stays one.
    for (const float dd : {0.03f, 1e-6f}) {
        c.coords = {{-1e18f, 0, 0}, {0, 0, 0}, {1e18f, 0, 0}};
        check(count_components(c, dd) == 3, "points 1e18 apart stay apart");
        c.coords = {{-1e18f, 0, 0}, {1e18f, 1e18f, -1e18f}, {0, 0, 0}, {0, 0.5f * voxel_edge(dd), 0}};
        check(count_components(c, dd) == 3, "a close pair beside far points stays joined");
    }
}

std::vector<SpatialChunk> chunks_of(const std::vector<Vec3f>& pts, ChunkingOptions o, float eps = 0.03f) {
    PointCloud c;
    c.coords = pts;
    clamp_chunking_options(o);
    return build_spatial_chunks(c, o, eps);
}

void test_chunking() {
    ChunkingOptions o;
    o.target_points_per_chunk = 1;
    GridCounts g = chunk_grid_counts(o, 6, 10.0f, 4.0f, 1.0f);
    check(g.nx == 3 && g.ny == 2 && g.nz == 1, "extents (10,4,1), K=6 gives (3,2,1)");
    g = chunk_grid_counts(o, 4, 0.002f, 0.002f, 0.002f);
    check(g.nx == 2 && g.ny == 2 && g.nz == 1, "equal extents, K=4 gives (2,2,1)");
    g = chunk_grid_counts(o, 3, 1.0f, 1.0f, 5.0f);
    check(g.nx == 1 && g.ny == 1 && g.nz == 3, "z split when strictly longest");
    o.target_points_per_chunk = 10;
    g = chunk_grid_counts(o, 10, 5.0f, 5.0f, 5.0f);
    check(g.nx == 1 && g.ny == 1 && g.nz == 1, "target >= N gives one cell");

    check(chunks_of({}, ChunkingOptions{}).empty(), "empty cloud: no chunk");

    // All points at the origin, K = 4: four chunks share every point as a member; only
    // the cell (1,1,0) is home.
    ChunkingOptions four;
    four.target_points_per_chunk = 1;
    auto ch = chunks_of({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, four);
    check(ch.size() == 4, "origin cloud: four chunks");
    if (ch.size() == 4) {
        for (int j = 0; j < 4; ++j) check(ch[j].members.size() == 4, "origin cloud: all members");
        check(ch[3].cell.x == 1 && ch[3].cell.y == 1 && ch[3].cell.z == 0, "origin cloud: cell order");
        check(ch[3].home_points.size() == 4 && ch[0].home_points.empty() && ch[1].home_points.empty() &&
                  ch[2].home_points.empty(),
              "origin cloud: home cell (1,1,0)");
    }

    ChunkingOptions off;
    off.enabled = false;
    off.explicit_grid = true;
    off.chunk_x = 5;
    ch = chunks_of({{0, 0, 0}, {10, 0, 0}, {5, 5, 5}}, off);
    check(ch.size() == 1 && ch[0].home_points.size() == 3 && ch[0].members.size() == 3,
          "disabled: one chunk with every point");

    ChunkingOptions ex;
    ex.explicit_grid = true;
    ex.chunk_x = 4;
    ex.target_points_per_chunk = 1;
    std::vector<Vec3f> line;
    for (int i = 0; i <= 400; ++i) line.push_back({static_cast<float>(i) * 0.01f, 0, 0});
    ch = chunks_of(line, ex);
    check(ch.size() == 4, "explicit (4,1,1): four chunks along x");
    std::size_t homes = 0;
    for (std::size_t j = 0; j < ch.size(); ++j) {
        homes += ch[j].home_points.size();
        check(ch[j].cell.x == j, "explicit chunks in cell order");
        check(ch[j].members.size() > ch[j].home_points.size(), "overlap makes members exceed home points");
        for (std::size_t k = 1; k < ch[j].members.size(); ++k) {
            check(ch[j].members[k - 1] < ch[j].members[k], "members ascending and unique");
        }
    }
    check(homes == line.size(), "every point has one home");

    // Quotient exactly an integer: the home index is that integer (the next cell). The
    // padded box is [-0.001, 7.001] on x, so x = 3.5 sits exactly on the cell border.
    ChunkingOptions two;
    two.explicit_grid = true;
    two.chunk_x = 2;
    ch = chunks_of({{0, 0, 0}, {7, 0, 0}, {3.5f, 0, 0}}, two, 1e-6f);
    check(ch.size() == 2 && ch[1].home_points.size() == 2, "border point belongs to the next cell");
}

void test_refit_schedule_and_draw() {
    check(next_refit_threshold(4, 2.0f) == 8, "4 x 2 = 8");
    check(next_refit_threshold(8, 2.0f) == 16, "8 x 2 = 16");
    check(next_refit_threshold(4, 1.0f) == 5, "multiplier 1 gives +1");
    check(next_refit_threshold(4, 0.5f) == 5, "multiplier 0.5 gives +1");
    check(next_refit_threshold(5, 1.5f) == 8, "ceil(7.5) = 8");
    check(next_refit_threshold(4, -1.0f) == 0xFFFFFFFCu, "negative product: low 32 bits");
    check(next_refit_threshold(4, std::numeric_limits<float>::quiet_NaN()) == 5, "NaN multiplier: +1");
    check(next_refit_threshold(4, 1e30f) == 5, "out-of-range product: +1");

    std::mt19937 gen(5489u);
    check(gen() == 3499211612u, "MT19937 reference output");
    gen.seed(5489u);
    // n = 3: scale = floor((2^32-1)/3) = 1431655765; 3499211612 / scale = 2
    check(draw_below(gen, 3) == 2, "downscaling draw of the first output");
    for (int i = 0; i < 1000; ++i) check(draw_below(gen, 1) == 0, "draw below 1 is 0");
    std::vector<int> hist(7, 0);
    for (int i = 0; i < 70000; ++i) ++hist[draw_below(gen, 7)];
    for (int h : hist) check(h > 9000 && h < 11000, "draw is roughly uniform");
}

void test_param_clamps() {
    GrowerParams p;
    p.epsilon = -1.0f;
    p.epsilon_multiplier = 0.0f;
    p.max_dist_from_cent = 0.0f;
    p.tau = 2;
    p.seed_min_neighbors = 1;
    p.failrate_window = 1;
    p.failrate_threshold = 0.2f;
    p.seed_planarity_min = 1.5f;
    p.seed_scattering_max = -0.1f;
    p.confidence = 5.0f;
    clamp_grower_params(p);
    check(p.epsilon == 1e-6f && p.epsilon_multiplier == 0.001f && p.max_dist_from_cent == 0.001f,
          "float floors");
    check(p.tau == 3 && p.seed_min_neighbors == 3 && p.failrate_window == 8, "unsigned floors");
    check(p.failrate_threshold == 0.5f && p.seed_planarity_min == 1.0f && p.seed_scattering_max == 0.0f &&
              p.confidence == 0.999999f,
          "two-sided clamps");
    GrowerParams q;
    q.epsilon = std::numeric_limits<float>::quiet_NaN();
    q.failrate_threshold = 1.0f;
    q.seed_planarity_min = std::numeric_limits<float>::quiet_NaN();
    clamp_grower_params(q);
    check(q.epsilon == 1e-6f, "NaN epsilon takes the floor");
    check(q.failrate_threshold == 0.999f, "threshold capped at 0.999");
    check(std::isnan(q.seed_planarity_min), "two-sided clamp keeps NaN");
    GrowerParams d;
    check(d.alpha_rad == 27.0f * 3.1415927f / 180.0f && degrees_to_radians(90.0f) == 90.0f * 3.1415927f / 180.0f,
          "angle in radians");

    ChunkingOptions co;
    co.target_points_per_chunk = 0;
    co.chunk_x = 0;
    co.overlap_factor = std::numeric_limits<float>::quiet_NaN();
    clamp_chunking_options(co);
    check(co.target_points_per_chunk == 1 && co.chunk_x == 1 && co.overlap_factor == 2.5f, "chunking clamps");
    MergeOptions mo;
    mo.angle_deg = 120.0f;
    mo.distance_factor = -1.0f;
    clamp_merge_options(mo);
    check(mo.angle_deg == 90.0f && mo.distance_factor == 0.0f, "merge clamps");
    mo.angle_deg = std::numeric_limits<float>::quiet_NaN();
    clamp_merge_options(mo);
    check(std::isnan(mo.angle_deg), "merge angle keeps NaN");
}

void test_coplanarity_and_reconcile() {
    const RegionPlaneRecord a{{0, 0, 0}, {0, 0, 1}};
    const RegionPlaneRecord b{{1, 0, 0}, {0, 0, -2}};  // unnormalised, opposite
    check(regions_coplanar(a, b, 5.0f, 0.09f), "parallel, on each other's plane: merge");
    const float t = 10.0f * 3.1415927f / 180.0f;
    const RegionPlaneRecord tilted{{0, 0, 0}, {std::sin(t), 0, std::cos(t)}};
    check(!regions_coplanar(a, tilted, 5.0f, 0.09f), "10 degrees apart, angle 5: no merge");
    check(regions_coplanar(a, tilted, 90.0f, 0.09f), "angle 90 never fails the angle test");
    const RegionPlaneRecord lifted{{1, 0, 0.05f}, {0, 0, 1}};
    check(!regions_coplanar(a, lifted, 5.0f, 0.0f), "distance factor 0: off-plane centroid fails");
    check(regions_coplanar(a, lifted, 5.0f, 0.05f), "distance equal to the threshold merges");

    PointCloud cloud;
    cloud.coords = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 0}, {6, 5, 0}, {5, 6, 0}, {9, 9, 9}};
    // regions 0, 1, 2; 1 and 2 coplanar and paired; 0 alone; region 3 named by no label
    std::vector<RegionPlaneRecord> planes = {
        {{0, 0, 0}, {1, 0, 0}}, {{5, 5, 0}, {0, 0, 1}}, {{6, 5, 0}, {0, 0, 1}}, {{0, 0, 0}, {0, 1, 0}}};
    std::vector<std::uint64_t> pairs = {std::uint64_t{1} << 32 | 2, std::uint64_t{0} << 32 | 1,
                                        std::uint64_t{1} << 32 | 2};
    std::vector<std::int32_t> labels = {0, 0, 0, 1, 2, 2, -1};
    MergeOptions merge;
    auto merged = reconcile_chunks(cloud, planes, pairs, labels, merge, 0.03f);
    check(merged.size() == 3, "groups {0}, {1,2}, {3}");
    check((labels == std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, -1}), "labels rewritten to group ids");
    check(merged.size() == 3 && merged[1].points.size() == 3 && merged[2].points.empty(),
          "groups rebuilt from labels; unnamed group empty");
    check(merged.size() == 3 && merged[2].normal[2] == 1.0f, "empty group fits to (0,0,1)");

    labels = {0, 0, 0, 1, 2, 2, -1};
    pairs = {std::uint64_t{1} << 32 | 2};
    merge.enabled = false;
    merged = reconcile_chunks(cloud, planes, pairs, labels, merge, 0.03f);
    check(merged.size() == 4 && (labels == std::vector<std::int32_t>{0, 0, 0, 1, 2, 2, -1}),
          "merge disabled: every region its own group");
}

struct Fixture {
    PointCloud cloud;
    std::unique_ptr<KDTree> tree;
    void build() { tree = build_kdtree(cloud); }
};

// A flat square patch n x n on z = 0 with spacing h, normals (0,0,1).
void add_patch(PointCloud& c, int n, float h, float x0, float y0, float z) {
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            c.coords.push_back({x0 + static_cast<float>(i) * h, y0 + static_cast<float>(j) * h, z});
            c.normals.push_back({0, 0, 1});
        }
    }
}

void test_reassign() {
    GrowerParams p;  // epsilon 0.03 (reach ~0.173), tolerance 0.09
    Fixture f;
    add_patch(f.cloud, 10, 0.05f, 0, 0, 0);                 // 0..99 region 0
    const float tol = p.epsilon_multiplier * p.epsilon;
    f.cloud.coords.push_back({0.2f, 0.2f, tol});            // 100: exactly at the tolerance
    f.cloud.coords.push_back({0.2f, 0.25f, 0.1f});          // 101: beyond it
    f.cloud.coords.push_back({5, 5, 5});                    // 102: isolated
    f.cloud.coords.push_back({5.02f, 5, 5});                // 103: next to 102
    f.cloud.coords.push_back({9, 9, 9});                    // 104: isolated
    f.build();
    const auto n = static_cast<std::uint32_t>(f.cloud.coords.size());
    const LocalIndex all = LocalIndex::identity(n);

    // regions 0..4, the patch is region 4 (regions 0..3 hold no point)
    std::vector<GrownRegion> regions(5);
    std::vector<std::int32_t> map(n, -1), labels(n, -1);
    for (std::uint32_t i = 0; i < 100; ++i) {
        regions[4].points.push_back(i);
        map[i] = 4;
        labels[i] = 4;
    }
    regions[4].centroid = {0.2f, 0.2f, 0};
    regions[4].normal = {0, 0, 1};
    std::vector<std::uint32_t> unassigned = {100, 101, 102, 103, 104};
    std::vector<std::int32_t> map_local = map;
    std::vector<std::uint32_t> un_local = unassigned;
    std::vector<GrownRegion> regions_local = regions;
    reassign_leftovers(f.cloud, *f.tree, all, map_local, un_local, regions_local, p, nullptr, true);
    check(map_local[100] == 4, "plane distance equal to the tolerance is assigned");
    check(map_local[101] == -1, "beyond the tolerance stays unassigned");
    check(std::set<std::uint32_t>(un_local.begin(), un_local.end()) ==
              std::set<std::uint32_t>{101, 102, 103, 104},
          "local call: unassigned points stay, no new clusters");

    reassign_leftovers(f.cloud, *f.tree, all, map, unassigned, regions, p, labels.data(), true);
    check(labels[100] == 4 && map[100] == 4, "global call writes the region label");
    std::set<std::int32_t> fresh = {labels[101], labels[102], labels[103], labels[104]};
    check(labels[102] == labels[103], "touching leftovers form one new cluster");
    check(fresh == std::set<std::int32_t>({5, 6, 7}), "new clusters numbered above the largest label");

    // The patch as region 0 of five, regions 1..4 holding no point: new clusters still
    // take ids above every region id, never an empty region's.
    {
        std::vector<GrownRegion> low(5);
        low[0] = regions[4];
        low[0].points.resize(100);
        std::vector<std::int32_t> map0(n, -1), labels0(n, -1);
        for (std::uint32_t i = 0; i < 100; ++i) map0[i] = labels0[i] = 0;
        std::vector<std::uint32_t> rest = {101, 102, 103, 104};
        reassign_leftovers(f.cloud, *f.tree, all, map0, rest, low, p, labels0.data(), true);
        std::set<std::int32_t> ids0 = {labels0[101], labels0[102], labels0[104]};
        check(ids0 == std::set<std::int32_t>({5, 6, 7}), "new clusters numbered above empty top regions");
    }

    // No region at all: the connected groups are numbered from 0.
    std::vector<GrownRegion> none;
    std::vector<std::int32_t> map2(n, -1), labels2(n, -1);
    std::vector<std::uint32_t> every = all_of(f.cloud);
    reassign_leftovers(f.cloud, *f.tree, all, map2, every, none, p, labels2.data(), true);
    std::set<std::int32_t> ids(labels2.begin(), labels2.end());
    check(ids.size() >= 4 && *ids.begin() == 0 && *ids.rbegin() == static_cast<std::int32_t>(ids.size()) - 1,
          "no region: groups numbered 0, 1, 2, ...");
}

void test_chunk_grower() {
    GrowerParams p;
    std::mt19937 draws(1);
    Fixture f;
    add_patch(f.cloud, 51, 0.02f, 0, 0, 0);
    f.build();
    const auto n = static_cast<std::uint32_t>(f.cloud.coords.size());
    std::vector<std::uint32_t> members = all_of(f.cloud);
    const LocalIndex idx = LocalIndex::of_members(members, n);
    std::vector<TarnelRuntime> records;
    auto result = grow_regions_in_chunk(f.cloud, *f.tree, idx, p, draws,
                                        [&](const TarnelRuntime& rt) { records.push_back(rt); }, nullptr);
    check(result.regions.size() == 1 && result.regions[0].points.size() == n, "patch grows as one region");
    check(result.leftover.empty(), "patch leaves no leftover");
    check(records.size() == 2 && records[0].attempts == 1 && !records[0].done && records[1].done &&
              records[1].remaining == 0 && records[1].regions == 1 && records[1].fail_rate == 0.0f,
          "one attempt, then the final record");

    // Without normals the grower estimates them itself: the same single region.
    Fixture bare;
    add_patch(bare.cloud, 51, 0.02f, 0, 0, 0);
    bare.cloud.normals.clear();
    bare.build();
    result = grow_regions_in_chunk(bare.cloud, *bare.tree, idx, p, draws, RuntimeCallback(), nullptr);
    check(result.regions.size() == 1 && result.regions[0].points.size() == n && result.leftover.empty(),
          "computed normals: patch grows as one region");

    // Empty member set: one final record, empty result.
    std::vector<std::uint32_t> no_members;
    const LocalIndex empty = LocalIndex::of_members(no_members, n);
    records.clear();
    result = grow_regions_in_chunk(f.cloud, *f.tree, empty, p, draws,
                                   [&](const TarnelRuntime& rt) { records.push_back(rt); }, nullptr);
    check(records.size() == 1 && records[0].done && records[0].attempts == 0, "no members: one record");
    check(result.regions.empty() && result.leftover.empty(), "no members: empty result");

    // Sparse points: every seed fails the gate; the loop stops after W attempts at rate 1
    // and the rejected seeds are neither in a region nor leftover.
    Fixture s;
    for (int i = 0; i < 200; ++i) {
        s.cloud.coords.push_back({static_cast<float>(i), 0, 0});
        s.cloud.normals.push_back({0, 0, 1});
    }
    s.build();
    std::vector<std::uint32_t> sparse = all_of(s.cloud);
    const LocalIndex sidx = LocalIndex::of_members(sparse, sparse.size());
    records.clear();
    result = grow_regions_in_chunk(s.cloud, *s.tree, sidx, p, draws,
                                   [&](const TarnelRuntime& rt) { records.push_back(rt); }, nullptr);
    check(records.size() == 65 && records[63].attempts == 64 && records[63].fail_rate == 1.0f,
          "gate failures stop the loop after the window fills");
    check(result.regions.empty() && result.leftover.size() == 200 - 64, "rejected seeds are nowhere");

    // A sub-tau region: its points go back and the attempt fails.
    GrowerParams big_tau = p;
    big_tau.tau = n + 1;
    result = grow_regions_in_chunk(f.cloud, *f.tree, idx, big_tau, draws, RuntimeCallback(), nullptr);
    check(result.regions.empty() && result.leftover.size() + 64 >= n, "regions below tau dissolve");

    // Normals flipped on half of a patch: unoriented growth joins both halves.
    Fixture flip;
    add_patch(flip.cloud, 30, 0.02f, 0, 0, 0);
    for (std::size_t i = flip.cloud.normals.size() / 2; i < flip.cloud.normals.size(); ++i) {
        flip.cloud.normals[i] = {0, 0, -1};
    }
    flip.build();
    std::vector<std::uint32_t> fm = all_of(flip.cloud);
    const LocalIndex fidx = LocalIndex::of_members(fm, fm.size());
    result = grow_regions_in_chunk(flip.cloud, *flip.tree, fidx, p, draws, RuntimeCallback(), nullptr);
    check(result.regions.size() == 1 && result.regions[0].points.size() == fm.size(),
          "unoriented: opposite normals join");
}

// A chunk's single leftovers join a region only strictly inside the tolerance (the
// reassignment afterwards is inclusive). Two stray points above a flat patch, with normals
// that keep them out of growth, form a group whose mean plane distance exceeds tol, so
// they reach the single-leftover step; the lower one lies at tol or just below it.
void test_chunk_single_leftover_boundary() {
    GrowerParams p;
    p.enable_seed_gating = false;  // a stray seed rejected by the gate would be nowhere
    std::mt19937 draws(2);
    const float tol = p.epsilon_multiplier * p.epsilon;
    const float below = std::nextafter(tol, 0.0f);
    for (const float z : {tol, below}) {
        Fixture f;
        add_patch(f.cloud, 20, 0.02f, 0, 0, 0);
        const auto a = static_cast<std::uint32_t>(f.cloud.coords.size());
        f.cloud.coords.push_back({0.19f, 0.19f, z});
        f.cloud.coords.push_back({0.19f, 0.19f, z + 0.02f});
        f.cloud.normals.push_back({1, 0, 0});
        f.cloud.normals.push_back({1, 0, 0});
        f.build();
        std::vector<std::uint32_t> members = all_of(f.cloud);
        const LocalIndex idx = LocalIndex::of_members(members, members.size());
        const auto result =
            grow_regions_in_chunk(f.cloud, *f.tree, idx, p, draws, RuntimeCallback(), nullptr);
        const bool one_flat_region = result.regions.size() == 1 && result.regions[0].centroid[2] == 0.0f &&
                                     std::fabs(result.regions[0].normal[2]) == 1.0f;
        check(one_flat_region, "stray points: the patch is one region on z = 0");
        const std::vector<std::uint32_t> expected =
            z == tol ? std::vector<std::uint32_t>{a, a + 1} : std::vector<std::uint32_t>{a + 1};
        std::vector<std::uint32_t> left = result.leftover;
        std::sort(left.begin(), left.end());
        check(left == expected, z == tol ? "single leftover at tol stays a leftover"
                                         : "single leftover just below tol joins the region");
    }
}

// --- the stop once every remaining seed has failed, against the plain loop -------------

// Points uniform on the three faces (side `side`) of a box corner at the origin, no normals.
PointCloud box_corner(int per_face, float side, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, side);
    PointCloud c;
    for (int face = 0; face < 3; ++face) {
        for (int i = 0; i < per_face; ++i) {
            const float a = u(gen), b = u(gen);
            c.coords.push_back(face == 0 ? Vec3f{a, b, 0} : face == 1 ? Vec3f{0, a, b} : Vec3f{a, 0, b});
        }
    }
    return c;
}

// n points uniform on a `side` square at height z, each lifted by up to +-noise, no normals.
void add_noisy_square(PointCloud& c, int n, float side, float z, float noise, std::mt19937& gen) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        const float x = side * u(gen), y = side * u(gen);
        c.coords.push_back({x, y, z + noise * (2.0f * u(gen) - 1.0f)});
    }
}

struct ChunkRun {
    ChunkGrowResult result;
    std::vector<TarnelRuntime> records;
    std::vector<std::uint32_t> seeds;  // each attempt's seed
};

ChunkRun run_chunk(const Fixture& f, const GrowerParams& p, bool stop, bool absorb, std::uint32_t draw_seed) {
    const std::vector<std::uint32_t> members = all_of(f.cloud);
    const LocalIndex idx = LocalIndex::of_members(members, members.size());
    ChunkRun run;
    ChunkGrowOptions o;
    o.stop_when_all_failed = stop;
    o.absorb_leftovers = absorb;
    o.on_seed = [&run](std::uint32_t g) { run.seeds.push_back(g); };
    std::mt19937 generator(draw_seed);
    run.result = grow_regions_in_chunk(f.cloud, *f.tree, idx, p, generator,
                                       [&run](const TarnelRuntime& rt) { run.records.push_back(rt); },
                                       nullptr, o);
    return run;
}

bool same_bits(const Vec3f& a, const Vec3f& b) { return std::memcmp(a.data(), b.data(), sizeof(Vec3f)) == 0; }

bool same_regions(const ChunkGrowResult& a, const ChunkGrowResult& b) {
    if (a.regions.size() != b.regions.size()) return false;
    for (std::size_t r = 0; r < a.regions.size(); ++r) {
        const GrownRegion& x = a.regions[r];
        const GrownRegion& y = b.regions[r];
        if (x.points != y.points || !same_bits(x.centroid, y.centroid) || !same_bits(x.normal, y.normal)) return false;
    }
    return a.point_region == b.point_region;
}

bool same_record(const TarnelRuntime& a, const TarnelRuntime& b) {
    return a.attempts == b.attempts && a.consecutive_failures == b.consecutive_failures &&
           std::memcmp(&a.fail_rate, &b.fail_rate, sizeof(float)) == 0 && a.remaining == b.remaining &&
           a.regions == b.regions && a.done == b.done;
}

bool same_records(const std::vector<TarnelRuntime>& a, const std::vector<TarnelRuntime>& b, std::size_t count) {
    if (a.size() < count || b.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!same_record(a[i], b[i])) return false;
    }
    return true;
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Tallies of how the runs ended, so the check can tell that each path was taken.
struct StopTally {
    int same_stop = 0;
    int stopped_early = 0;
    int kept_failures = 0;  // runs in which an appended region failed the mean-residual test
};

// With the same draws, the loop with the stop makes the plain loop's attempts up to its
// end. When the plain loop ends first, everything is equal bit for bit. Otherwise the stop
// comes at the first attempt after which every remaining point has been drawn, and has
// failed giving back all it took, since points last left the set; the plain loop goes on
// changing nothing but the set's order, so the regions and the points left over before
// absorption are the same. The draws do not depend on the window, so a plain loop with a
// smaller window `plain_window` makes the same attempts until it ends, and serves as the
// reference when it ends after the stop (a plain loop of 1e5 attempts is slow).
void compare_with_plain_loop(const Fixture& f, const GrowerParams& p, const char* name, StopTally& tally,
                             std::uint32_t plain_window = 0) {
    const std::string what = std::string(name) + ", window " + std::to_string(p.failrate_window) + ": ";
    GrowerParams plain_p = p;
    if (plain_window != 0) plain_p.failrate_window = plain_window;
    const std::uint32_t draw_seed = 17u + plain_p.failrate_window;
    const ChunkRun plain_kept = run_chunk(f, plain_p, false, false, draw_seed);
    const ChunkRun stop = run_chunk(f, p, true, true, draw_seed);
    const std::vector<TarnelRuntime>& records = plain_kept.records;
    const std::vector<std::uint32_t>& seeds = plain_kept.seeds;
    for (std::size_t i = 1; i < records.size(); ++i) {
        if (records[i].regions > records[i - 1].regions && records[i].consecutive_failures > 0) {
            ++tally.kept_failures;
            break;
        }
    }

    const std::size_t attempts = stop.seeds.size();
    check(stop.records.size() == attempts + 1 && attempts <= seeds.size() &&
              same_records(records, stop.records, attempts) &&
              std::equal(stop.seeds.begin(), stop.seeds.end(), seeds.begin()),
          what + "up to the stop, the plain loop's seeds and records");
    if (attempts == seeds.size()) {
        check(plain_window == 0, what + "the reference with a smaller window ends after the stop");
        ++tally.same_stop;
        const ChunkRun plain = run_chunk(f, p, false, true, draw_seed);
        check(same_regions(plain.result, stop.result) && plain.result.leftover == stop.result.leftover &&
                  plain.records.size() == stop.records.size() &&
                  same_records(plain.records, stop.records, stop.records.size()),
              what + "ending with the plain loop: the same result and records");
        return;
    }
    ++tally.stopped_early;

    // remaining(k): the set's size after attempt k (records[k - 1]), the member count before any.
    const auto remaining = [&](std::size_t k) {
        return k == 0 ? static_cast<std::uint32_t>(f.cloud.coords.size()) : records[k - 1].remaining;
    };
    std::size_t last_change = attempts;
    while (last_change > 0 && remaining(last_change) == remaining(last_change - 1)) --last_change;
    const ChunkRun kept = run_chunk(f, p, true, false, draw_seed);
    const std::vector<std::uint32_t> left = sorted(kept.result.leftover);
    // The seeds of the unchanged attempts since the last change, before the last attempt.
    std::set<std::uint32_t> drawn;
    for (std::size_t k = last_change; k + 1 < attempts; ++k) drawn.insert(seeds[k]);
    const bool covered_before = drawn.size() == left.size();
    if (last_change < attempts) drawn.insert(seeds[attempts - 1]);
    check(last_change < attempts && !left.empty() && std::vector<std::uint32_t>(drawn.begin(), drawn.end()) == left &&
              !covered_before,
          what + "early stop: at the first attempt after which every point left has failed since the last change");
    bool unchanged_after = true;
    for (std::size_t k = attempts; k < records.size(); ++k) {
        unchanged_after = unchanged_after && records[k].remaining == remaining(attempts) &&
                          records[k].regions == records[attempts - 1].regions;
    }
    check(unchanged_after, what + "early stop: the plain loop changes no count after it");
    check(same_regions(plain_kept.result, kept.result) && sorted(plain_kept.result.leftover) == left,
          what + "early stop: the plain loop's regions and leftovers before absorption");
}

// The ring grows with the pushes; its rate is always the share of failures among the last
// min(pushes, W) outcomes, and it is full from the W-th push on.
void test_fail_window() {
    std::mt19937 gen(9);
    for (const std::uint32_t w : {8u, 100u, 1000u}) {
        FailWindow window(w);
        std::vector<std::uint8_t> pushed;
        bool ok = window.rate() == 0.0f && !window.full();
        for (int i = 0; i < 3000; ++i) {
            const std::uint8_t failed = gen() % 3 != 0 ? 1 : 0;
            window.push(failed);
            pushed.push_back(failed);
            const std::size_t held = std::min<std::size_t>(pushed.size(), w);
            std::size_t sum = 0;
            for (std::size_t k = pushed.size() - held; k < pushed.size(); ++k) sum += pushed[k];
            ok = ok && window.rate() == static_cast<float>(sum) / static_cast<float>(held) &&
                 window.full() == (pushed.size() >= w);
        }
        check(ok, "failure window of " + std::to_string(w) + ": rolling rate of the last W outcomes");
    }
}

void test_stop_when_all_failed() {
    StopTally tally;
    std::mt19937 gen(4);

    GrowerParams p;
    Fixture corner;  // the faces grow; seeds along the edges keep failing
    corner.cloud = box_corner(45, 0.25f, 3);
    corner.build();
    GrowerParams corner_p = p;
    corner_p.tau = 15;

    Fixture noisy;  // tight normals: the noise leaves many seeds with small regions
    add_noisy_square(noisy.cloud, 250, 0.6f, 0.0f, 0.02f, gen);
    noisy.build();
    GrowerParams noisy_p = p;
    noisy_p.alpha_rad = 8.0f * 3.1415927f / 180.0f;
    noisy_p.tau = 15;

    // A flat square that passes the mean-residual test, a noisy one that fails it, and a
    // blob below tau whose seeds keep failing.
    Fixture patches;
    add_noisy_square(patches.cloud, 150, 0.45f, 0.0f, 0.0f, gen);
    add_noisy_square(patches.cloud, 150, 0.45f, 1.0f, 0.03f, gen);
    add_noisy_square(patches.cloud, 15, 0.1f, 2.0f, 0.0f, gen);
    patches.build();
    GrowerParams residual = p;
    residual.epsilon_multiplier_average = 0.3f;
    GrowerParams residual_whole = residual;
    residual_whole.perform_cca = false;

    // Spacing about 0.07: growth (reach about 0.17) spans the square, voxel components
    // (edge about 0.035) split it into pieces below tau, so every seed fails with the
    // whole square.
    Fixture sparse;
    add_noisy_square(sparse.cloud, 60, 0.55f, 0.0f, 0.0f, gen);
    sparse.build();

    for (const std::uint32_t w : {8u, 64u, 1000u, 100000u}) {
        for (GrowerParams* q : {&p, &corner_p, &noisy_p, &residual, &residual_whole}) q->failrate_window = w;
        // The plain loop makes every attempt of the largest window on the box corner only.
        const std::uint32_t reference = w > 1000 ? 1000 : 0;
        compare_with_plain_loop(corner, corner_p, "box corner", tally);
        compare_with_plain_loop(noisy, noisy_p, "noisy plane", tally, reference);
        compare_with_plain_loop(patches, residual, "mean-residual failures, components", tally, reference);
        compare_with_plain_loop(patches, residual_whole, "mean-residual failures, whole regions", tally, reference);
        compare_with_plain_loop(sparse, p, "components below tau", tally, reference);
    }
    check(tally.same_stop > 0 && tally.stopped_early > 0, "the table covers both endings");
    check(tally.kept_failures > 0, "the table covers regions kept though they failed");

    // A huge window: the loop ends as soon as every remaining seed has failed.
    corner_p.failrate_window = 0xFFFFFFFFu;
    const ChunkRun huge = run_chunk(corner, corner_p, true, true, 5);
    check(huge.records.back().done && huge.records.size() < 10000, "a huge window ends the box corner quickly");
}

void test_growth_test() {
    GrowerParams p;
    p.epsilon_multiplier = 3.0f;
    p.epsilon = 0.03f;
    const GrowthTest t(p);
    const RegionPlane plane{{0, 0, 0}, {0, 0, 1}};
    const float tol = p.epsilon_multiplier * p.epsilon;
    check(t.passes({0.5f, 0, tol}, {0, 0, 1}, plane), "plane distance equal to tol passes");
    check(!t.passes({0.5f, 0, 0.0901f}, {0, 0, 1}, plane), "beyond tol fails");
    check(t.passes({0.5f, 0, 0}, {0, 0, -1}, plane), "opposite normal passes unoriented");
    check(!t.passes({50.0f, 0, 0}, {0, 0, 1}, plane), "at max_dist_from_cent nothing passes");
    GrowerParams o = p;
    o.oriented_normals = true;
    check(!GrowthTest(o).passes({0.5f, 0, 0}, {0, 0, -1}, plane), "opposite normal fails oriented");
}

}  // namespace

// The session estimates normals for groups of points from one shared search; each point
// must still see exactly the neighbours of its own search (squared distance strictly below
// epsilon): points at exactly that squared distance do not count.
void check_session_normals(float offset) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    PointCloud c;
    for (int i = 0; i < 3000; ++i) {
        const float x = u(gen), y = u(gen);
        c.coords.push_back({offset + x, y - offset, 0.05f * std::sin(6.0f * x) + 0.01f * u(gen)});
    }
    // a row at spacing 0.5 with epsilon 0.25: neighbours at squared distance exactly 0.25
    for (int i = 0; i < 5; ++i) c.coords.push_back({offset + 5.0f + 0.5f * static_cast<float>(i), 5.0f, 5.0f});
    GrowerParams p;
    p.epsilon = 0.25f;
    const PointCloud original = c;
    SeededGrowerSession session(std::move(c), p, false);
    session.compute_normals();
    const PointCloud& sorted = session.cloud();
    const auto tree = build_kdtree(sorted);
    int differing = 0;
    for (std::uint32_t i = 0; i < sorted.coords.size(); ++i) {
        check(sorted.coords[i] == original.coords[session.row_of(i)], "row_of maps back to the caller's row");
        const Vec3f want = searched_normal(sorted, *tree, p.epsilon, i);
        const Vec3f& got = sorted.normals[i];
        const float dot = want[0] * got[0] + want[1] * got[1] + want[2] * got[2];
        if (std::fabs(std::fabs(dot) - 1.0f) > 1e-4f) ++differing;
        if (sorted.coords[i][0] >= offset + 5.0f) {
            check(got[0] == 0.0f && got[1] == 0.0f && got[2] == 1.0f, "an isolated row point keeps (0,0,1)");
        }
    }
    check(differing == 0, "session normals are the per-point normal estimates");
}

void test_session_normals() {
    check_session_normals(0.0f);
    check_session_normals(20000.0f);  // coordinates whose float spacing is about 2 mm
}

int main() {
    test_voxel_components();
    test_chunking();
    test_refit_schedule_and_draw();
    test_param_clamps();
    test_coplanarity_and_reconcile();
    test_reassign();
    test_chunk_grower();
    test_chunk_single_leftover_boundary();
    test_growth_test();
    test_fail_window();
    test_stop_when_all_failed();
    test_session_normals();
    return report("tarnel");
}
