// Exact cases of the frame's geometry kernels, the cell key and the cell box walk, checked
// natively (these have no Python entry of their own). Prints one line per failed check.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "frame/grid/cell_key.hpp"
#include "frame/grid/cell_range.hpp"
#include "frame/geometry.hpp"
#include "frame/normals.hpp"
#include "frame/kdtree.hpp"
#include "check.hpp"
#include "searched_normal.hpp"

using namespace native_check;

namespace {

// Compares with the sign included. Where a fitted normal may point to either side of its plane,
// the tests compare std::fabs of the components instead.
bool vec_is(const morva::Vec3f& v, float x, float y, float z, float tol = 1e-5f) {
    return near(v[0], x, tol) && near(v[1], y, tol) && near(v[2], z, tol);
}

struct Region {
    // The nines in both vectors are values no case here expects, so a fit that leaves a field
    // unwritten fails its check.
    morva::Vec3f centroid{9, 9, 9};
    morva::Vec3f normal{9, 9, 9};
    // Indices into the coords of the cloud passed along with the region.
    std::vector<std::uint32_t> points;
};

// An even count gives the mean of the two middle values: [4,1,3,2] has 2 and 3 in the middle,
// hence 2.5, and the last case sorts to 1, 5, 5, 9, 9, 9, hence (5 + 9) / 2 = 7. The vector is
// filled anew for each case, so an order left by an earlier call has no effect.
void test_median() {
    std::vector<float> v{3, 1, 2};
    check(morva::median_of(v) == 2.0f, "median of [3,1,2] is 2");
    v = {4, 1, 3, 2};
    check(morva::median_of(v) == 2.5f, "median of [4,1,3,2] is 2.5");
    v = {7.5f};
    check(morva::median_of(v) == 7.5f, "median of one value");
    v.clear();
    check(morva::median_of(v) == 0.0f, "median of nothing is 0");
    v = {5, 5, 1, 9, 9, 9};
    check(morva::median_of(v) == 7.0f, "median with repeats");
}

void test_plane_distance() {
    check(morva::signed_plane_distance({0, 0, 2}, {0, 0, 0}, {0, 0, 1}) == 2.0f, "distance +2");
    check(morva::signed_plane_distance({0, 0, 2}, {0, 0, 0}, {0, 0, -1}) == -2.0f, "distance -2");
    // The offset (0,1,1) times the normal (0,2,0) gives 2; dividing by the normal's length would
    // give 1. Callers must pass a unit normal to get a true distance.
    check(morva::signed_plane_distance({1, 1, 1}, {1, 0, 0}, {0, 2, 0}) == 2.0f, "normal unscaled");
}

void test_fit() {
    morva::PointCloud cloud;
    // Points 0 and 1 coincide, and points 2 to 6 lie on z = 0; the cases below select among them
    // by index.
    cloud.coords = {{1, 2, 3}, {1, 2, 3}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 5, 0}};
    Region r;
    morva::fit_region_plane(r, cloud);
    check(vec_is(r.centroid, 0, 0, 0) && vec_is(r.normal, 0, 0, 1), "empty region");
    // The same region is reused from case to case, so each fit has to overwrite the centroid and
    // normal of the one before.
    r.points = {0};
    morva::fit_region_plane(r, cloud);
    check(vec_is(r.centroid, 1, 2, 3) && vec_is(r.normal, 1, 0, 0), "one point: (1,0,0)");
    // Coinciding points have no spread and define no plane. The fixed answer is then (1,0,0),
    // unlike the (0,0,1) of an empty region.
    r.points = {0, 1};
    morva::fit_region_plane(r, cloud);
    check(vec_is(r.normal, 1, 0, 0), "coinciding points: (1,0,0)");
    // The mean of the five points is x = 4 / 5 = 0.8 and y = 7 / 5 = 1.4.
    r.points = {2, 3, 4, 5, 6};
    morva::fit_region_plane(r, cloud);
    check(near(std::fabs(r.normal[2]), 1.0f) && vec_is(r.centroid, 0.8f, 1.4f, 0.0f),
          "planar points: normal along z, centroid the mean");
}

void test_normal_estimate() {
    morva::PointCloud cloud;
    // a tilted plane z = 0.5 x sampled on a lattice, an isolated point, a point with one
    // neighbour at exactly the squared radius and three coinciding points
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j)
            cloud.coords.push_back({0.1f * i, 0.1f * j, 0.05f * i});
    // Each index is taken before its push, so it names the point added next: 49 after the 7 x 7
    // lattice, then 50 for the pair and 53 for the coinciding points.
    const std::uint32_t lone = static_cast<std::uint32_t>(cloud.coords.size());
    cloud.coords.push_back({10, 10, 10});
    const std::uint32_t pair = static_cast<std::uint32_t>(cloud.coords.size());
    cloud.coords.push_back({20, 20, 20});
    cloud.coords.push_back({20.5f, 20, 20});  // squared distance 0.25 exactly
    cloud.coords.push_back({20, 20.25f, 20});  // squared distance 0.0625
    const std::uint32_t same = static_cast<std::uint32_t>(cloud.coords.size());
    cloud.coords.push_back({30, 30, 30});
    cloud.coords.push_back({30, 30, 30});
    cloud.coords.push_back({30, 30, 30});
    auto tree = morva::build_kdtree(cloud);

    // Index 24 is the lattice centre, i = 0 and j = 0, from 3 * 7 + 3. The third argument is a
    // squared radius, so 0.05 reaches about 0.22, or two steps along y.
    const morva::Vec3f n = searched_normal(cloud, *tree, 0.05f, 24);
    // The plane z = 0.5 x has the normal (-0.5, 0, 1) divided by its length sqrt(1.25), about
    // (-0.447, 0, 0.894). Its sign is open, hence the absolute values.
    const float expect = 1.0f / std::sqrt(1.25f);
    check(near(std::fabs(n[0]), 0.5f * expect, 1e-4f) && near(std::fabs(n[2]), expect, 1e-4f) &&
              near(n[1], 0.0f, 1e-4f),
          "tilted plane normal");
    check(vec_is(searched_normal(cloud, *tree, 0.05f, lone), 0, 0, 1), "isolated point");
    // 0.25 is not strictly below 0.25: only the point itself and one neighbour count
    check(vec_is(searched_normal(cloud, *tree, 0.25f, pair), 0, 0, 1),
          "neighbour at exactly the squared radius does not count");
    // The slightly larger radius admits the point at squared distance 0.25, which brings the hits
    // to three, all at z = 20.
    const morva::Vec3f two = searched_normal(cloud, *tree, 0.2501f, pair);
    check(near(std::fabs(two[2]), 1.0f), "three hits in the xy plane give a z normal");
    // Three hits are enough for a fit, but they have no spread, so the result is the (1,0,0) of a
    // degenerate fit and not the (0,0,1) given for too few neighbours.
    check(vec_is(searched_normal(cloud, *tree, 0.01f, same), 1, 0, 0),
          "coinciding hits give (1,0,0)");

    morva::RadiusHits hits;
    // The nearest other point lies at exactly 0.0625 and is left out, so the single hit is the
    // query point itself at distance 0.
    morva::radius_search(*tree, cloud.coords[pair].data(), 0.0625f, hits);
    check(hits.size() == 1, "radius search is strict and includes the query point");
}

void test_cell_key() {
    using morva::CellKey;
    using morva::CellKeyHash;
    // The hashes are pinned as literal values, so any change to the hash function shows up here,
    // including its treatment of negative coordinates.
    check(CellKeyHash{}(CellKey{0, 0, 0}) == 1632723021u, "hash of (0,0,0)");
    check(CellKeyHash{}(CellKey{1, 2, 3}) == 3693793001u, "hash of (1,2,3)");
    check(CellKeyHash{}(CellKey{-1, 0, 0}) == 19497410u, "hash of (-1,0,0)");
    // The product is -0.5. Truncation would give 0 and merge the cells on both sides of zero.
    check(morva::cell_coordinate(-0.25f, 2.0f) == -1, "negative products round down");
    check(morva::cell_coordinate(0.1f, 10.0f) == 1, "float32 0.1 * 10 lies above 1");
    check(morva::cell_coordinate(NAN, 1.0f) == morva::kInvalidCell, "NaN cell");
    check(morva::cell_coordinate(INFINITY, 1.0f) == morva::kInvalidCell, "infinite cell");
    // The product, about 3e48, is far beyond the 64-bit limit of about 9.2e18; converting it
    // directly would be undefined, so it maps to the invalid cell.
    check(morva::cell_coordinate(3e38f, 1e10f) == morva::kInvalidCell, "out of 64-bit range");
    check(morva::cell_coordinate(5.0f, 0.0f) == 0, "inverse size 0 gives cell 0");
}

// The box walk against a plain triple loop: every cell once, x outermost, z innermost,
// each hash that of its key (z ranges longer than the walk's cache of mixed z values too).
bool box_walk_matches(const morva::CellRange& rx, const morva::CellRange& ry,
                      const morva::CellRange& rz) {
    std::vector<morva::CellKey> keys;
    bool hashes_ok = true;
    morva::for_each_cell_in_box(rx, ry, rz, [&](const morva::CellKey& k, std::uint32_t h) {
        keys.push_back(k);
        hashes_ok = hashes_ok && h == morva::CellKeyHash{}(k);
    });
    std::vector<morva::CellKey> expected;
    // This reference loop increments past hi before it stops, so it must not be given a range
    // ending at the largest 64-bit integer; that case is counted separately in test_cell_box_walk.
    for (std::int64_t x = rx.lo; x <= rx.hi; ++x) {
        for (std::int64_t y = ry.lo; y <= ry.hi; ++y) {
            for (std::int64_t z = rz.lo; z <= rz.hi; ++z) expected.push_back({x, y, z});
        }
    }
    // Comparing the whole vectors covers order, missing cells and repeated cells at once.
    return hashes_ok && keys == expected;
}

void test_cell_box_walk() {
    using morva::CellRange;
    check(box_walk_matches({-1, 1}, {0, 2}, {-2, 1}), "box walk of a 3 x 3 x 4 box");
    check(box_walk_matches({0, 0}, {5, 5}, {-3, 17}), "box walk of a z run of 21 cells");
    // A range includes both ends, so lo above hi means empty, and one empty axis must empty the
    // whole box.
    check(box_walk_matches({2, 1}, {0, 0}, {0, 0}), "box walk of an empty x range");
    check(box_walk_matches({0, 0}, {0, 0}, {3, -3}), "box walk of an empty z range");
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    int count = 0;
    // The box holds 2 x 1 x 3 = 6 cells. A walk that steps past hi before comparing would overflow
    // the integer here.
    morva::for_each_cell_in_box({top - 1, top}, {top, top}, {top - 2, top},
                                [&](const morva::CellKey&, std::uint32_t) { ++count; });
    check(count == 6, "box walk ending at the largest cell number stops there");
    check(CellRange{1, 0}.empty() && !CellRange{0, 0}.empty(), "empty cell range");
}

}  // namespace

int main() {
    test_median();
    test_plane_distance();
    test_fit();
    test_normal_estimate();
    test_cell_key();
    test_cell_box_walk();
    return report("kernel");
}
