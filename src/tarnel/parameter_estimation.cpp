#include "tarnel/parameter_estimation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <utility>

#include <Eigen/Eigenvalues>

#include "frame/angles.hpp"
#include "frame/geometry.hpp"
#include "frame/kdtree.hpp"
#include "frame/scatter.hpp"
#include "frame/spatial_sort.hpp"
#include "frame/uniform_draw.hpp"

namespace morva::tarnel {

namespace {

constexpr std::size_t kSpacingNeighbours = 8;
constexpr int kRungs = 8;
constexpr float kLadder[kRungs] = {1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 10.0f};
constexpr float kFloor = 1e-4f;

float raised_to_floor(float v) { return v > kFloor ? v : kFloor; }

// At least 6 points, spread in two directions: the middle eigenvalue is at least
// three times the smallest.
bool spread_in_two_directions(const ScatterSums& s) {
    if (s.count < 6) return false;
    const Eigen::Matrix3f m = s.matrix();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(m, Eigen::EigenvaluesOnly);
    const Eigen::Vector3f l = solver.eigenvalues();
    const float l0 = l[0] > 1e-12f ? l[0] : 1e-12f;
    return l[1] / l0 >= 3.0f;
}

// The first ladder value among lo..hi (searched in ascending order) at which the
// neighbourhood of p is spread in two directions, or -1. One search with the value hi
// finds the neighbourhoods of all of them: each hit counts for every value its squared
// distance is below.
int first_spread_rung(const KDTree& tree, const PointCloud& cloud, const Vec3f& p,
                      const float (&ladder)[kRungs], int lo, int hi) {
    ScatterSums ring[kRungs];
    radius_visit(tree, p.data(), ladder[hi], [&](std::uint32_t q, float sq) {
        int k = lo;
        while (k < hi && !(sq < ladder[k])) ++k;
        ring[k].add(cloud.coords[q], p);
    });
    ScatterSums within;
    for (int k = lo; k <= hi; ++k) {
        within.add(ring[k]);
        if (spread_in_two_directions(within)) return k;
    }
    return -1;
}

}  // namespace

void shuffle_indices(std::vector<std::uint32_t>& v, std::mt19937& gen) {
    const std::size_t n = v.size();
    if (n < 2) return;
    if (n <= 65535) {
        std::size_t i = 1;
        if (n % 2 == 0) {
            std::swap(v[1], v[draw_below(gen, 2)]);
            i = 2;
        }
        for (; i < n; i += 2) {
            const auto s = static_cast<std::uint32_t>(i + 1);
            const std::uint32_t x = draw_below(gen, s * (s + 1));
            std::swap(v[i], v[x / (s + 1)]);
            std::swap(v[i + 1], v[x % (s + 1)]);
        }
    } else {
        for (std::size_t i = 1; i < n; ++i) {
            std::swap(v[i], v[draw_below(gen, static_cast<std::uint32_t>(i + 1))]);
        }
    }
}

ParameterEstimate estimate_parameters(PointCloud cloud, std::uint32_t sample_size, std::uint32_t seed) {
    ParameterEstimate est;
    const std::size_t n = cloud.coords.size();
    if (n == 0) return est;

    const auto t0 = std::chrono::steady_clock::now();
    // Searches over a cloud whose neighbours lie close in memory run far faster; the
    // sample is drawn over the caller's rows and then looked up in the sorted copy.
    const std::vector<std::uint32_t> row_of = morton_order(cloud.coords);
    permute_rows(cloud.coords, row_of);
    const std::unique_ptr<KDTree> tree = build_kdtree(cloud);
    std::size_t m = n < sample_size ? n : sample_size;
    if (m == 0) m = 1;

    std::vector<std::uint32_t> sample(n);
    std::iota(sample.begin(), sample.end(), 0u);
    std::mt19937 gen(seed);
    shuffle_indices(sample, gen);
    sample.resize(m);
    {
        std::vector<std::uint32_t> position_of(n);
        for (std::uint32_t i = 0; i < n; ++i) position_of[row_of[i]] = i;
        for (std::uint32_t& p : sample) p = position_of[p];
    }
    // Every result below is a median, so the sampled points may be visited in any
    // order: in memory order, successive searches share the cache.
    std::sort(sample.begin(), sample.end());

    // Typical spacing: the distance to the 8th nearest point (the point itself counts).
    std::vector<float> values;
    values.reserve(m);
    std::uint32_t knn_index[kSpacingNeighbours];
    float knn_sq[kSpacingNeighbours];
    for (std::uint32_t p : sample) {
        const std::size_t found = knn_search(*tree, cloud.coords[p].data(), kSpacingNeighbours, knn_index, knn_sq);
        if (found == kSpacingNeighbours) values.push_back(std::sqrt(knn_sq[kSpacingNeighbours - 1]));
    }
    float base = median_of(values);
    if (base <= 0.0f) base = 0.05f;
    est.base_spacing = base;

    // Per sample, the smallest ladder value whose neighbourhood is spread in two
    // directions (the largest when none is); the values are handed to the tree as
    // squared radii, like epsilon. Most samples settle on the first value; the others
    // are looked at with one search for the next three values and one for the last four,
    // rather than one search per value.
    float ladder[kRungs];
    for (int k = 0; k < kRungs; ++k) ladder[k] = raised_to_floor(base * kLadder[k]);
    values.clear();
    for (std::uint32_t p : sample) {
        const Vec3f& q = cloud.coords[p];
        int rung = first_spread_rung(*tree, cloud, q, ladder, 0, 0);
        if (rung < 0) rung = first_spread_rung(*tree, cloud, q, ladder, 1, 3);
        if (rung < 0) rung = first_spread_rung(*tree, cloud, q, ladder, 4, 7);
        values.push_back(ladder[rung < 0 ? kRungs - 1 : rung]);
    }
    est.epsilon = raised_to_floor(median_of(values));

    values.clear();
    std::vector<std::uint32_t> hits;
    for (std::uint32_t p : sample) {
        values.push_back(static_cast<float>(radius_search_indices(*tree, cloud.coords[p].data(), est.epsilon, hits)));
    }
    float tau0 = median_of(values);
    float x = 0.875f;
    if (tau0 > 3.0f) {
        est.tau = static_cast<std::uint32_t>(std::lround(tau0));
        x = 1.0f - 0.125f * static_cast<float>(est.tau) / tau0;
        if (x < -1.0f) x = -1.0f;
        if (x > 1.0f) x = 1.0f;
    } else {
        tau0 = 3.0f;
        est.tau = 3;
    }
    est.tau0 = tau0;
    // Nearly constant by construction: tau0 is a median of whole counts (whole, or
    // halfway between two) and tau is tau0 rounded, so x is 0.875 or close to it, and
    // alpha_deg is acos(0.875) = 28.955 degrees on most clouds (a median of 12.5 gives
    // 29.54). That is the estimate's defined form, kept as it is even though it says
    // little about the cloud.
    est.alpha_deg = radians_to_degrees(std::acos(x));
    est.sample_size_used = static_cast<std::uint32_t>(m);

    const auto t1 = std::chrono::steady_clock::now();
    est.estimate_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9;
    return est;
}

}  // namespace morva::tarnel
