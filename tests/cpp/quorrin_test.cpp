// Exact cases of quorrin's engine pieces that Python cannot reach one by one: the
// sample draw, the adaptive iteration count, the largest cluster, the normal estimate
// and the report sequence of the extraction. Prints one line per failed check.
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frame/kdtree.hpp"
#include "quorrin/largest_cluster.hpp"
#include "quorrin/normals.hpp"
#include "frame/uniform_draw.hpp"
#include "quorrin/ransac.hpp"
#include "check.hpp"

using namespace native_check;

namespace {

using morva::PointCloud;
using morva::Vec3f;
using morva::draw_below;
using namespace morva::quorrin;

using Ids = std::vector<std::uint32_t>;

// Builds a new cloud and tree for each call, so cases cannot influence one another. The candidates
// are indices into coords, and r is the squared joining distance.
Ids cluster_of(const std::vector<Vec3f>& coords, const Ids& candidates, float r) {
    PointCloud cloud;
    cloud.coords = coords;
    const auto tree = morva::build_kdtree(cloud);
    return largest_cluster(cloud, *tree, candidates, r);
}

void test_draw() {
    // The checks below compare draws with raw generator outputs, so the generator itself is pinned
    // first.
    std::mt19937 reference(5489u);
    check(reference() == 3499211612u, "MT19937 seeded with 5489 starts with 3499211612");

    // count 3: scale 1431655765, only 2^32 - 1 is rejected
    std::mt19937 a(7u), b(7u);
    // Generators a and b share a seed: a goes through draw_below, while b supplies the raw outputs
    // from which the expected value is worked out.
    bool same = true;
    for (int k = 0; k < 1000; ++k) {
        std::uint32_t u;
        // Three times 1431655765 is 2^32 - 1, so the outputs 0 to 2^32 - 2 split evenly into the
        // results 0, 1 and 2. The one output left over would divide to 3, which is out of range,
        // and has to be drawn again.
        do u = static_cast<std::uint32_t>(b()); while (u == 0xFFFFFFFFu);
        same = same && draw_below(a, 3) == u / 1431655765u;
    }
    check(same, "draw below 3 divides the raw output by 1431655765");

    // count 2^31 + 1: scale 1, every output >= 2^31 + 1 is drawn again
    std::mt19937 c(11u), d(11u);
    same = true;
    int rejected = 0;
    for (int k = 0; k < 1000; ++k) {
        std::uint32_t u;
        for (;;) {
            u = static_cast<std::uint32_t>(d());
            // 0x80000001 is 2^31 + 1. Just under half of all outputs are rejected, about one for
            // each accepted draw, so the bound of 100 in the check below is a loose one.
            if (u < 0x80000001u) break;
            ++rejected;
        }
        same = same && draw_below(c, 0x80000001u) == u;
    }
    check(same && rejected > 100, "draw below 2^31+1 rejects the upper half and keeps u");
    // Equal next outputs show that draw_below consumed exactly one output per attempt, which
    // matters because later draws depend on the position in the sequence.
    check(c() == d(), "both generators consumed the same outputs");
}

// The expected counts follow ln(p) / ln(1 - (B/N)^3), rounded up. For 50 of 100, 0.5^3 = 0.125 and
// ln(0.01) / ln(0.875) = 34.5, hence 35; for 90 of 100 the quotient is 3.5, hence 4.
void test_needed_iterations() {
    check(needed_iterations(50, 100, 0.01f, 5000) == 35, "B 50 of 100 needs 35");
    check(needed_iterations(90, 100, 0.01f, 5000) == 4, "B 90 of 100 needs 4");
    check(needed_iterations(10, 100, 0.01f, 5000) == 4603, "B 10 of 100 needs 4603");
    check(needed_iterations(10, 100, 0.01f, 1000) == 1000, "capped at the limit");
    // The estimate is about 1.7e17, far too large for a 32-bit count, so the limit has to win over
    // it.
    check(needed_iterations(3, 1000000, 0.01f, 5000) == 5000, "huge estimate gives the limit");
    // Two inliers cannot fill a sample of three points, so no estimate applies.
    check(needed_iterations(2, 100, 0.01f, 777) == 777, "B <= 2 gives the limit");
    // With B equal to N the formula takes the logarithm of zero and its quotient becomes 0; the
    // count must still be at least 1.
    check(needed_iterations(100, 100, 0.01f, 5000) == 1, "all inliers need 1");
    check(needed_iterations(50, 100, std::numeric_limits<float>::quiet_NaN(), 5000) == 1,
          "NaN probability needs 1");
    check(needed_iterations(99, 100, 0.999999f, 5000) == 1, "estimate below 1 gives 1");
}

void test_largest_cluster() {
    check(cluster_of({{0, 0, 0}}, {}, 1.0f).empty(), "no candidates");
    check(cluster_of({{0, 0, 0}, {5, 0, 0}}, {1}, 1.0f) == Ids{1}, "one candidate");
    // All components have size 1 here, so the tie rule alone decides.
    check(cluster_of({{0, 0, 0}, {5, 0, 0}, {9, 0, 0}}, {0, 1, 2}, 1.0f) == Ids{0},
          "all apart: the first candidate");

    // two patches of three: the one holding the earliest candidate wins the tie
    const std::vector<Vec3f> two = {{10, 0, 0}, {10.1f, 0, 0}, {10.2f, 0, 0},
                                    {0, 0, 0},  {0.1f, 0, 0},  {0.2f, 0, 0}};
    // The squared distance 0.02 reaches about 0.14: it joins the 0.1 steps inside a patch but not
    // the two patches. Comparing as sets leaves the visiting order out of this check.
    const Ids tie = cluster_of(two, {0, 1, 2, 3, 4, 5}, 0.02f);
    check(std::set<std::uint32_t>(tie.begin(), tie.end()) == std::set<std::uint32_t>{0, 1, 2},
          "tie: the patch of the earliest candidate");
    // Without candidate 2 the first patch has only two members, so holding the earliest candidate
    // no longer helps it.
    const Ids bigger = cluster_of(two, {0, 1, 3, 4, 5}, 0.02f);
    check(std::set<std::uint32_t>(bigger.begin(), bigger.end()) ==
              std::set<std::uint32_t>{3, 4, 5},
          "strictly larger component wins");

    // squared distance 0.25 exactly: strict test
    const std::vector<Vec3f> pair = {{0, 0, 0}, {0.5f, 0, 0}};
    // 0.5 and 0.25 are exact in float, so the squared distance equals r without rounding and the
    // case really tests the strict comparison.
    check(cluster_of(pair, {0, 1}, 0.25f) == Ids{0}, "d*d equal to r does not join");
    check(cluster_of(pair, {0, 1}, std::nextafter(0.25f, 1.0f)) == (Ids{0, 1}),
          "d*d just below r joins");

    // r is the squared joining distance: 0.03^2 joins 0.02 steps, not 0.04 steps
    std::vector<Vec3f> line02, line04;
    Ids all;
    for (std::uint32_t k = 0; k < 6; ++k) {
        line02.push_back({0.02f * static_cast<float>(k), 0, 0});
        line04.push_back({0.04f * static_cast<float>(k), 0, 0});
        all.push_back(k);
    }
    // 0.03 squared is 0.0009, which lies between 0.02 squared = 0.0004 and 0.04 squared = 0.0016.
    // The ends of the first line are 0.1 apart and belong together only through the points between
    // them.
    check(cluster_of(line02, all, 0.03f * 0.03f).size() == 6, "0.02 steps form one component");
    check(cluster_of(line04, all, 0.03f * 0.03f) == Ids{0}, "0.04 steps are singletons");

    // non-candidates between two candidate patches do not bridge them
    std::vector<Vec3f> bridge;
    // The points are 0.1 apart, within reach of each other, but 3 to 7 are not candidates. If they
    // could link the patches, all seven candidates would come back instead of the last four.
    for (int k = 0; k < 12; ++k) bridge.push_back({0.1f * static_cast<float>(k), 0, 0});
    const Ids bridged = cluster_of(bridge, {0, 1, 2, 8, 9, 10, 11}, 0.02f);
    check(std::set<std::uint32_t>(bridged.begin(), bridged.end()) ==
              std::set<std::uint32_t>{8, 9, 10, 11},
          "non-candidates never connect patches");

    // breadth-first order from the first candidate: x .04 first, then .02/.06, then 0/.08
    const std::vector<Vec3f> scrambled = {{0.04f, 0, 0}, {0, 0, 0}, {0.08f, 0, 0},
                                          {0.02f, 0, 0}, {0.06f, 0, 0}};
    // The reach is about 0.022, so only 0.02 steps join. The order within one level is left open,
    // hence the sets; a depth-first walk would visit an end point before both direct neighbours
    // and fail.
    const Ids order = cluster_of(scrambled, {0, 1, 2, 3, 4}, 0.0005f);
    check(order.size() == 5 && order[0] == 0 &&
              std::set<std::uint32_t>(order.begin() + 1, order.begin() + 3) ==
                  std::set<std::uint32_t>{3, 4} &&
              std::set<std::uint32_t>(order.begin() + 3, order.end()) ==
                  std::set<std::uint32_t>{1, 2},
          "breadth-first visiting order");

    // scratch reuse: a second call on the same scratch is not disturbed by the first
    PointCloud cloud;
    cloud.coords = two;
    const auto tree = morva::build_kdtree(cloud);
    ClusterScratch scratch;
    const Ids first_ids{3, 4, 5};
    const Ids second_ids{0, 1};
    // This overload takes a pointer and a count, so the count must match the length of the id
    // vector. The scratch is passed to both calls without any reset in between.
    const Ids r1 = largest_cluster(cloud, *tree, first_ids.data(), 3, 0.02f, scratch);
    const Ids r2 = largest_cluster(cloud, *tree, second_ids.data(), 2, 0.02f, scratch);
    check(r1.size() == 3 && r2.size() == 2 && r2[0] == 0, "scratch is clean between calls");
}

void test_normals() {
    PointCloud empty;
    const auto empty_tree = morva::build_kdtree(empty);
    // An empty cloud is a valid input for both the tree and the estimate and gives an empty normal
    // list.
    estimate_normals(empty, *empty_tree, 0.03f);
    check(empty.normals.empty(), "no points, no normals");

    PointCloud cloud;
    cloud.coords = {
        {0, 0, 0}, {0, 0.15f, 0}, {0, 0, 0.15f},   // reach 0.173: a plane x = 0
        {5, 0, 0}, {5, 0.2f, 0}, {5, 0, 0.2f},     // 0.2 apart: each alone
        {9, 0, 0}, {9, 0.1f, 0},                   // one neighbour each
        {20, 0, 0}, {20, 0.1f, 0.05f}, {20.1f, 0.03f, 0.02f}};
    const auto tree = morva::build_kdtree(cloud);
    // 0.03 is a squared distance: 0.15 squared = 0.0225 is within reach, 0.2 squared = 0.04 is
    // not.
    estimate_normals(cloud, *tree, 0.03f);
    check(cloud.normals.size() == cloud.coords.size(), "one normal per point");
    // Only point 0 sees both of its partners. Points 1 and 2 are 0.045 apart in squared distance,
    // out of each other's reach, so the plane normal is checked for point 0 alone.
    check(near(std::fabs(cloud.normals[0][0]), 1.0f) && near(cloud.normals[0][1], 0.0f) &&
              near(cloud.normals[0][2], 0.0f),
          "three points within reach give their plane's normal");
    // Points 3 to 5 have no neighbour and points 6 and 7 have one each, which is too few for a
    // plane. The default is assigned, not computed, so an exact comparison holds.
    for (std::size_t i = 3; i < 8; ++i) {
        check(cloud.normals[i] == Vec3f{0, 0, 1}, "too few neighbours keep (0,0,1): " +
                                                      std::to_string(i));
    }
    // Covers the defaults and the fitted normals alike, including the tilted group at the end
    // whose direction is not checked.
    for (const Vec3f& n : cloud.normals) {
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        check(near(len, 1.0f), "unit length");
    }
}

// Records each report of an extraction and can answer "stop" at a chosen one, by index or by the
// start of its stage text.
struct Recorder {
    std::vector<QuorrinRuntime> reports;
    // Report indices start at 0, so -1 matches none.
    int stop_at = -1;  // answer false at this report index
    std::string stop_when;  // ... or at the first report whose stage starts with this
    ProgressFn fn() {
        // The callback keeps a pointer to this recorder, which must outlive it. A temporary, as in
        // Recorder().fn(), lasts until the end of the full expression and so covers the extraction
        // call it is passed to.
        return [this](const QuorrinRuntime& r) {
            // Stored before the stop tests, so the report that triggers the stop is the last one
            // in the list.
            reports.push_back(r);
            const int k = static_cast<int>(reports.size()) - 1;
            if (k == stop_at) return false;
            // rfind with position 0 is a prefix test. An empty prefix would match any stage, so it
            // is excluded first.
            if (!stop_when.empty() && r.stage.rfind(stop_when, 0) == 0) return false;
            return true;
        };
    }
};

// A lattice on z = 0 with normals (0,0,1), and optionally a second patch at x >= offset.
PointCloud lattice(int side, float step, float offset = 0.0f, int second_side = 0) {
    PointCloud cloud;
    // Point (i, j) gets the index i * side + j, and the second patch follows from side * side on.
    // The tests read labels by these indices: with sides 10 and 8 the patches are 0 to 99 and 100
    // to 163.
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            cloud.coords.push_back({step * static_cast<float>(i), step * static_cast<float>(j), 0});
    for (int i = 0; i < second_side; ++i)
        for (int j = 0; j < second_side; ++j)
            cloud.coords.push_back(
                {offset + step * static_cast<float>(i), step * static_cast<float>(j), 0});
    cloud.normals.assign(cloud.coords.size(), Vec3f{0, 0, 1});
    return cloud;
}

// Sets only what the small clouds need and leaves the other parameters at their defaults; tests
// that depend on cluster_epsilon or probability set these themselves.
RansacParams small_params() {
    RansacParams p;
    p.epsilon = 0.01f;
    p.min_points = 10;
    p.max_iterations_per_plane = 200;
    return p;
}

void test_extract_empty_and_small() {
    for (std::size_t n : {0u, 5u}) {
        // A lattice of side 0 is an empty cloud, which is then filled with n points on the x axis.
        // Five points stay below min_points = 10, so no plane can be accepted.
        PointCloud cloud = lattice(0, 0.1f);
        for (std::size_t k = 0; k < n; ++k) {
            cloud.coords.push_back({static_cast<float>(k), 0, 0});
            cloud.normals.push_back({0, 0, 1});
        }
        const auto tree = morva::build_kdtree(cloud);
        Recorder rec;
        const RansacResult res = extract_planes(cloud, *tree, small_params(), rec.fn());
        const std::string tag = " (n=" + std::to_string(n) + ")";
        // The label list must have one entry per point even when nothing is found, with -1 for
        // unassigned.
        check(res.labels == std::vector<std::int32_t>(n, -1) && res.planes.empty() &&
                  !res.cancelled,
              "nothing extracted" + tag);
        check(rec.reports.size() == 2 && rec.reports[0].stage == "Searching plane 1..." &&
                  rec.reports[1].stage == "Done" && rec.reports[1].finished &&
                  !rec.reports[0].finished,
              "start then Done" + tag);
    }
}

void test_extract_exact_plane() {
    PointCloud cloud = lattice(20, 0.05f);
    const auto tree = morva::build_kdtree(cloud);
    Recorder rec;
    const RansacResult res = extract_planes(cloud, *tree, small_params(), rec.fn());
    check(res.planes.size() == 1 && res.planes[0].indices.size() == 400, "one plane of all");
    check(res.labels == std::vector<std::int32_t>(400, 0), "every label 0");
    std::vector<std::string> stages;
    for (const auto& r : rec.reports) stages.push_back(r.stage);
    // All 400 points lie on one plane, so the first valid sample already has full support and no
    // better one can follow: one start report, one new best, one plane message and Done. Void
    // samples send no report, so their number does not affect the sequence.
    check(stages == std::vector<std::string>{"Searching plane 1...", "Searching plane 1...",
                                             "planes=1 | remaining=0", "Done"},
          "reports of a single exact plane");
    // Guards the indexed accesses below in case the sequence has another length.
    if (rec.reports.size() == 4) {
        check(rec.reports[1].current_best_support == 400 &&
                  rec.reports[1].active_points_remaining == 400,
              "new best reported with its support");
        check(rec.reports[2].planes_found == 1 && rec.reports[2].points_assigned == 400 &&
                  rec.reports[2].current_best_support == 0,
              "plane message counters");
        check(rec.reports[3].finished && rec.reports[3].points_assigned == 400, "Done finished");
    }
    const PlaneRecord& p = res.planes[0];
    // The centroid is the middle of the lattice, 0.05 * 19 / 2 = 0.475. The normal may point up or
    // down, hence the absolute value.
    check(near(std::fabs(p.normal[2]), 1.0f) && near(p.d, 0.0f) && near(p.centroid[0], 0.475f) &&
              near(p.centroid[1], 0.475f),
          "refit plane");
}

void test_extract_stops() {
    PointCloud cloud = lattice(20, 0.05f);
    const auto tree = morva::build_kdtree(cloud);
    Recorder first;
    // The start report comes before any sampling, so stopping there must leave all labels at -1
    // and send no Done.
    first.stop_at = 0;
    RansacResult res = extract_planes(cloud, *tree, small_params(), first.fn());
    check(res.cancelled && res.planes.empty() && first.reports.size() == 1 &&
              res.labels == std::vector<std::int32_t>(400, -1),
          "stop at the first report");

    // two patches far apart: stop at the first plane message keeps exactly that plane
    PointCloud two = lattice(10, 0.05f, 5.0f, 8);
    const auto tree2 = morva::build_kdtree(two);
    Recorder at_plane;
    at_plane.stop_when = "planes=";
    res = extract_planes(two, *tree2, small_params(), at_plane.fn());
    // The plane announced in the report is already stored when the callback answers, so a stop at
    // that point keeps it; the 64 points of the other patch remain.
    check(res.cancelled && res.planes.size() == 1 && at_plane.reports.back().stage == "planes=1 | remaining=64",
          "stop at the first plane message keeps one plane, no Done");

    // uncancelled: the larger coplanar patch first, the other later with its own id
    Recorder all;
    // Both patches lie on the same plane, so the distance and normal tests cannot separate them;
    // only the clustering does. The second patch is then found by a search of its own.
    res = extract_planes(two, *tree2, small_params(), all.fn());
    int plane_messages = 0;
    // The comparison adds 1 for each stage text that starts with "planes=".
    for (const auto& r : all.reports) plane_messages += r.stage.rfind("planes=", 0) == 0;
    check(!res.cancelled && res.planes.size() == 2 && res.planes[0].indices.size() == 100 &&
              res.planes[1].indices.size() == 64 && res.labels[0] == 0 && res.labels[100] == 1,
          "coplanar patches out of reach become two planes, larger first");
    check(plane_messages == 2 && all.reports.back().stage == "Done", "one plane message per plane");
}

void test_extract_gates() {
    // points lying on the plane whose normals are perpendicular to it are never inliers
    PointCloud cloud = lattice(20, 0.05f);
    // Turns the normals of the even indices. As the side is even, index parity equals the parity
    // of j, so the remaining points form rows 0.1 apart in y.
    for (std::size_t i = 0; i < cloud.normals.size(); i += 2) cloud.normals[i] = {1, 0, 0};
    const auto tree = morva::build_kdtree(cloud);
    RansacParams p = small_params();
    p.cluster_epsilon = 0.05f;  // reach 0.22: the kept half stays connected
    RansacResult res = extract_planes(cloud, *tree, p, Recorder().fn());
    // Also requires exactly one plane, so that labels matching by accident beside a second plane
    // would not pass.
    bool gated = res.planes.size() == 1;
    for (std::size_t i = 0; i < cloud.normals.size(); ++i)
        gated = gated && res.labels[i] == (i % 2 == 0 ? -1 : 0);
    check(gated, "normal gate rejects points on the plane");

    // every normal perpendicular: every sample is void, support never reaches min_points
    for (auto& n : cloud.normals) n = {1, 0, 0};
    Recorder rec;
    res = extract_planes(cloud, *tree, p, rec.fn());
    check(res.planes.empty() && rec.reports.size() == 2 && rec.reports[1].stage == "Done",
          "void samples end the extraction without reports");

    // distance exactly the tolerance is an inlier, one float step more is not
    PointCloud tol = lattice(20, 0.05f);
    // Index 400 lies exactly at the tolerance above the lattice plane, and index 401 at the next
    // float above it.
    tol.coords.push_back({0.5f, 0.5f, 0.25f});
    tol.coords.push_back({0.5f, 0.55f, std::nextafter(0.25f, 1.0f)});
    // Fills in normals for the two added points only; the normal list must stay as long as the
    // point list.
    tol.normals.resize(tol.coords.size(), Vec3f{0, 0, 1});
    const auto tol_tree = morva::build_kdtree(tol);
    RansacParams q = small_params();
    q.epsilon = 0.25f;
    // A reach of 1 connects both raised points to the lattice below them, so the distance test
    // alone decides between them.
    q.cluster_epsilon = 1.0f;
    res = extract_planes(tol, *tol_tree, q, Recorder().fn());
    check(!res.planes.empty() && res.labels[400] == 0 && res.labels[401] == -1,
          "tolerance is inclusive");
}

// Floats are compared exactly on purpose: two runs that draw the same samples must agree to the
// last bit. The sizes are compared first so that the loop can index both lists.
bool same_planes(const RansacResult& a, const RansacResult& b) {
    if (a.labels != b.labels || a.planes.size() != b.planes.size()) return false;
    for (std::size_t i = 0; i < a.planes.size(); ++i) {
        const PlaneRecord& p = a.planes[i];
        const PlaneRecord& q = b.planes[i];
        if (p.centroid != q.centroid || p.normal != q.normal || p.d != q.d ||
            p.indices != q.indices)
            return false;
    }
    return a.cancelled == b.cancelled;
}

// Keeps only the stage texts, so comparisons made with it do not cover the counters in the
// reports.
std::vector<std::string> stages_of(const Recorder& rec) {
    std::vector<std::string> stages;
    for (const auto& r : rec.reports) stages.push_back(r.stage);
    return stages;
}

void test_extract_stop_poll() {
    // identical points: every sample is void, so no report follows the start one and only
    // the stop callable can end the search before its iteration limit
    PointCloud same;
    same.coords.assign(50, Vec3f{1, 1, 1});
    same.normals.assign(50, Vec3f{0, 0, 1});
    const auto tree = morva::build_kdtree(same);
    RansacParams p = small_params();
    // Far above what the test needs: void samples give no support that could lower the iteration
    // count, so the search would otherwise run to this limit.
    p.max_iterations_per_plane = 100000;
    int asked = 0;
    Recorder rec;
    // Answers true on the third poll. The final count of 3 also shows that the callable is not
    // asked again after it has said stop.
    RansacResult res = extract_planes(same, *tree, p, rec.fn(), [&asked] { return ++asked == 3; });
    check(res.cancelled && asked == 3 && res.planes.empty() &&
              res.labels == std::vector<std::int32_t>(50, -1) &&
              stages_of(rec) == std::vector<std::string>{"Searching plane 1..."},
          "a stop during void samples ends the run at the next poll, without Done");

    // never stopping: polled once per kStopPollIterations iterations, and nothing else
    // changes (same reports, same result as without the callable)
    asked = 0;
    Recorder polled, plain;
    // The count is never negative, so this callable only counts its polls and answers false each
    // time.
    res = extract_planes(same, *tree, p, polled.fn(), [&asked] { return ++asked < 0; });
    const RansacResult ref = extract_planes(same, *tree, p, plain.fn());
    // Because each sample is void, the search runs its full 100000 iterations, which makes the
    // number of polls an exact quotient.
    check(asked == static_cast<int>(p.max_iterations_per_plane / kStopPollIterations) &&
              same_planes(res, ref) && !res.cancelled &&
              stages_of(polled) == stages_of(plain) && stages_of(plain).back() == "Done",
          "an unanswered poll every kStopPollIterations iterations changes nothing");

    // a patch among scattered points: a quarter of the points are inliers, so each plane
    // search runs long enough to be polled
    PointCloud mixed = lattice(10, 0.05f);
    std::mt19937 gen(3);
    // Gives multiples of 0.001 from 0 up to 0.999. A fixed seed keeps the cloud the same in each
    // run.
    const auto coordinate = [&gen] { return static_cast<float>(gen() % 1000) / 1000.0f; };
    for (int k = 0; k < 300; ++k) {
        // The 0.05 added to z keeps the scattered points above the patch's plane by more than
        // epsilon = 0.01, so they cannot count as its inliers. Braces evaluate the three calls
        // from left to right, which fixes which draw becomes which coordinate.
        mixed.coords.push_back({coordinate(), coordinate(), 0.05f + coordinate()});
        mixed.normals.push_back({0, 0, 1});
    }
    const auto tree2 = morva::build_kdtree(mixed);
    RansacParams q = small_params();
    q.max_iterations_per_plane = 5000;
    // A quarter of inliers gives 0.25^3 = 0.015625. By the formula behind needed_iterations, a
    // probability of 0.01 would stop after about 293 iterations, while 1e-9 asks for about 1316.
    q.probability = 1e-9f;
    asked = 0;
    Recorder polled2, plain2;
    res = extract_planes(mixed, *tree2, q, polled2.fn(), [&asked] { return ++asked < 0; });
    const RansacResult ref2 = extract_planes(mixed, *tree2, q, plain2.fn());
    // The first plane must be the whole patch of 100. Requiring asked > 0 makes sure that polling
    // really took place, since the comparison with the plain run would otherwise show nothing.
    check(!res.planes.empty() && res.planes[0].indices.size() == 100 && asked > 0 &&
              same_planes(res, ref2) && stages_of(polled2) == stages_of(plain2),
          "planes found with a silent stop callable are those found without it");
}

}  // namespace

int main() {
    test_draw();
    test_needed_iterations();
    test_largest_cluster();
    test_normals();
    test_extract_empty_and_small();
    test_extract_exact_plane();
    test_extract_stops();
    test_extract_gates();
    test_extract_stop_poll();
    return report("quorrin");
}
