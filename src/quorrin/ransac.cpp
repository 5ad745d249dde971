/*
 * Finds planes one after another: three active points are sampled, the plane they span is scored
 * by its inliers, and the best candidate's inliers are cut down to their largest connected
 * cluster, which is refitted and taken out of the active set. The required number of iterations
 * falls as the best support grows. The search ends when too few points remain or a round yields no
 * acceptable plane; points left over keep label -1. Normals must be filled beforehand. The
 * progress and stop callbacks can end a run early, and the planes found until then stay in the
 * result.
 */
#include "quorrin/ransac.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "frame/uniform_draw.hpp"
#include "quorrin/largest_cluster.hpp"

namespace morva::quorrin {

namespace {

// The points no plane has taken yet, in ascending index order, with their coordinates
// and normals copied into contiguous columns for the inlier scans.
struct ActiveSet {
    // Position j means the same point in all the columns, and index[j] is its row in the cloud;
    // samples are positions, labels go by row.
    std::vector<std::uint32_t> index;
    std::vector<float> x, y, z, nx, ny, nz;

    explicit ActiveSet(const PointCloud& cloud) {
        const std::size_t n = cloud.coords.size();
        index.resize(n);
        x.resize(n);
        y.resize(n);
        z.resize(n);
        nx.resize(n);
        ny.resize(n);
        nz.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            index[i] = static_cast<std::uint32_t>(i);
            x[i] = cloud.coords[i][0];
            y[i] = cloud.coords[i][1];
            z[i] = cloud.coords[i][2];
            nx[i] = cloud.normals[i][0];
            ny[i] = cloud.normals[i][1];
            nz[i] = cloud.normals[i][2];
        }
    }

    std::size_t size() const { return index.size(); }

    // Drops, in one pass that keeps the order, every point that has a label.
    void remove_labelled(const std::vector<std::int32_t>& labels) {
        std::size_t kept = 0;
        for (std::size_t j = 0; j < index.size(); ++j) {
            if (labels[index[j]] >= 0) continue;
            // kept never passes j, so a slot is read before it is overwritten. With labels -1, 0,
            // -1 for points 0, 1, 2, point 2 moves to slot 1 and two slots remain.
            index[kept] = index[j];
            x[kept] = x[j];
            y[kept] = y[j];
            z[kept] = z[j];
            nx[kept] = nx[j];
            ny[kept] = ny[j];
            nz[kept] = nz[j];
            ++kept;
        }
        for (auto* column : {&x, &y, &z, &nx, &ny, &nz}) column->resize(kept);
        index.resize(kept);
    }
};

// The plane n·x + d = 0 with a unit normal, so that the left side is directly a signed distance.
struct Candidate {
    float nx, ny, nz, d;
};

// A point is an inlier unless its plane distance exceeds the tolerance or its normal
// is farther from the plane normal than the threshold (equality keeps it; a NaN
// threshold rejects nothing).
inline bool is_inlier(const Candidate& c, float px, float py, float pz, float qx, float qy,
                      float qz, float tolerance, float cos_threshold) {
    const float dist = std::fabs(c.nx * px + c.ny * py + c.nz * pz + c.d);
    const float dot = std::fabs(c.nx * qx + c.ny * qy + c.nz * qz);
    // The negated comparisons keep equality, and the single & evaluates both without a branch,
    // which suits the tight scan loops.
    return !(dist > tolerance) & !(dot < cos_threshold);
}

// Inlier count of a candidate, but only as far as it matters: the scan gives up (and
// returns a value <= best) as soon as the points left cannot lift it above `best`.
std::size_t count_inliers(const ActiveSet& a, const Candidate& c, float tolerance,
                          float cos_threshold, std::size_t best) {
    constexpr std::size_t kBlock = 4096;
    const std::size_t n = a.size();
    const float* x = a.x.data();
    const float* y = a.y.data();
    const float* z = a.z.data();
    const float* nx = a.nx.data();
    const float* ny = a.ny.data();
    const float* nz = a.nz.data();
    std::size_t count = 0;
    for (std::size_t start = 0; start < n; start += kBlock) {
        // With best 5000 and 6000 points, a first block that yields 3000 leaves 1904 points; 4904
        // cannot beat 5000, so the scan stops. A result above best is therefore a full count.
        if (count + (n - start) <= best) break;
        const std::size_t end = std::min(n, start + kBlock);
        // A block has at most 4096 points, so 32 bits cannot overflow.
        std::uint32_t block_count = 0;
        for (std::size_t j = start; j < end; ++j) {
            block_count += static_cast<std::uint32_t>(
                is_inlier(c, x[j], y[j], z[j], nx[j], ny[j], nz[j], tolerance, cos_threshold));
        }
        count += block_count;
    }
    return count;
}

// Writes the inliers' point indices, in active order, to `out`; returns their count.
std::size_t collect_inliers(const ActiveSet& a, const Candidate& c, float tolerance,
                            float cos_threshold, std::uint32_t* out) {
    std::size_t count = 0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        // Written before the test, and kept only if count then advances; otherwise the next point
        // overwrites it. `out` needs room for the whole active set, and entries from the returned
        // count on are meaningless.
        out[count] = a.index[j];
        count += is_inlier(c, a.x[j], a.y[j], a.z[j], a.nx[j], a.ny[j], a.nz[j], tolerance,
                           cos_threshold)
                     ? 1
                     : 0;
    }
    return count;
}

// Float sums over blocks, so that millions of coordinates lose little to rounding.
template <class Term>
Eigen::Matrix<float, 6, 1> blocked_sum(std::size_t count, Term term) {
    constexpr std::size_t kBlock = 1024;
    Eigen::Matrix<float, 6, 1> total = Eigen::Matrix<float, 6, 1>::Zero();
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t end = std::min(count, start + kBlock);
        // Adding small terms to one huge running sum would round them away; each partial sum takes
        // at most 1024 terms before it joins the total.
        Eigen::Matrix<float, 6, 1> part = Eigen::Matrix<float, 6, 1>::Zero();
        for (std::size_t k = start; k < end; ++k) part += term(k);
        total += part;
    }
    return total;
}

// PCA plane of the cluster: centroid, unit normal of the smallest eigenvalue and d.
// False when the solver fails or its eigenvector is degenerate or not finite.
bool refit_plane(const PointCloud& cloud, const std::vector<std::uint32_t>& members,
                 PlaneRecord& plane) {
    // Two passes: the centroid first, then products of differences from it, which keeps precision
    // for clouds far from the origin.
    const std::size_t k = members.size();
    const auto coords = [&](std::size_t m) { return cloud.coords[members[m]]; };
    const Eigen::Matrix<float, 6, 1> sums = blocked_sum(k, [&](std::size_t m) {
        const Vec3f p = coords(m);
        Eigen::Matrix<float, 6, 1> t;
        t << p[0], p[1], p[2], 0.0f, 0.0f, 0.0f;
        return t;
    });
    const float fk = static_cast<float>(k);
    const Vec3f c{sums[0] / fk, sums[1] / fk, sums[2] / fk};
    const Eigen::Matrix<float, 6, 1> s = blocked_sum(k, [&](std::size_t m) {
        const Vec3f p = coords(m);
        const float dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
        Eigen::Matrix<float, 6, 1> t;
        t << dx * dx, dx * dy, dx * dz, dy * dy, dy * dz, dz * dz;
        return t;
    });
    Eigen::Matrix3f covariance;
    // The six sums are xx, xy, xz, yy, yz, zz, mirrored into a symmetric matrix. They are not
    // divided by the count, as that would scale the eigenvalues but leave the eigenvectors alone.
    covariance << s[0], s[1], s[2], s[1], s[3], s[4], s[2], s[4], s[5];
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(covariance,
                                                                Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return false;
    // Eigen sorts eigenvalues in increasing order, so column 0 is the direction of least spread,
    // the plane's normal.
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float length = std::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z());
    if (length < 1e-8f || !std::isfinite(length)) return false;
    // The record is filled only after the last check, so a failed refit leaves these fields as
    // they were.
    plane.centroid = c;
    plane.normal = {v.x() / length, v.y() / length, v.z() / length};
    // Puts the centroid on the plane: normal (0, 0, 1) and centroid (2, 3, 5) give d = -5.
    plane.d = -(plane.normal[0] * c[0] + plane.normal[1] * c[1] + plane.normal[2] * c[2]);
    return true;
}

}  // namespace

// Hands back the callback's answer, where false asks the caller to stop; without a callback the
// run goes on.
bool notify_progress(const ProgressFn& progress, const RansacResult& result,
                     std::size_t active_count, std::size_t points_assigned,
                     const std::string& message, std::size_t best_support, bool finished) {
    if (!progress) return true;
    QuorrinRuntime runtime;
    runtime.stage = message;
    runtime.planes_found = result.planes.size();
    runtime.active_points_remaining = active_count;
    runtime.current_best_support = best_support;
    runtime.points_assigned = points_assigned;
    runtime.finished = finished;
    return progress(runtime);
}

std::uint32_t needed_iterations(std::size_t best, std::size_t active, float probability,
                                std::uint32_t max_iterations) {
    // A best of 0 would make the divisor below zero and the ratio infinite, which would end as 1
    // iteration instead of the full limit.
    if (best <= 2) return max_iterations;
    if (best == active) return 1;
    const double w = static_cast<double>(best) / static_cast<double>(active);
    double p = probability;  // a NaN stays NaN and ends at one iteration below
    if (p < 1e-9) {
        p = 1e-9;
    } else if (p > 0.999999) {
        p = 0.999999;
    }
    const double r = std::log(p) / std::log1p(-(w * w * w));
    // The range checks come before the cast, since converting a double that does not fit 32 bits
    // is undefined.
    if (!std::isfinite(r) || r < 1.0) return 1;
    if (r >= static_cast<double>(max_iterations)) return max_iterations;
    return static_cast<std::uint32_t>(std::ceil(r));
}

RansacResult extract_planes(const PointCloud& cloud, const KDTree& tree,
                            const RansacParams& params, const ProgressFn& progress,
                            const StopFn& stop_requested) {
    const std::size_t n = cloud.coords.size();
    if (cloud.normals.size() != n) {
        throw std::invalid_argument("extract_planes needs one normal per point");
    }
    RansacResult result;
    result.labels.assign(n, -1);

    // NaN fails the comparison too and becomes 1e-6.
    const float tolerance = params.epsilon > 1e-6f ? params.epsilon : 1e-6f;
    // largest_cluster takes this as a squared radius: 0.04 joins points less than 0.2 apart.
    const float cluster_value = params.cluster_epsilon > 0.0f ? params.cluster_epsilon : tolerance;
    // Turns the largest angle into the smallest |dot|: 60 degrees gives about 0.5. The sign of a
    // normal does not matter.
    const float cos_threshold = std::cos(params.normal_threshold_deg * 0.017453292f);
    const std::uint32_t max_iterations = params.max_iterations_per_plane;
    // One generator serves the whole call, so the number and order of draws decide every later
    // plane for a given seed.
    std::mt19937 rng(params.seed);

    ActiveSet active(cloud);
    std::size_t points_assigned = 0;
    const auto report = [&](const std::string& message, std::size_t best_support,
                            bool finished) {
        return notify_progress(progress, result, active.size(), points_assigned, message,
                               best_support, finished);
    };

    if (!report("Searching plane 1...", 0, false)) {
        result.cancelled = true;
        return result;
    }

    // Inlier lists of the candidate being collected and of the best one so far; a new
    // best swaps them, so nothing is copied or allocated per iteration.
    std::vector<std::uint32_t> scan_list(n);
    std::vector<std::uint32_t> best_list(n);
    ClusterScratch scratch;

    while (active.size() >= params.min_points) {
        const std::size_t a = active.size();
        if (a < 3) break;  // no three distinct points to sample
        const auto a32 = static_cast<std::uint32_t>(a);
        const std::string search_message =
            "Searching plane " + std::to_string(result.planes.size() + 1) + "...";
        std::size_t best = 0;
        std::uint32_t needed = max_iterations;
        bool accept = false;
        for (std::uint32_t t = 1;; ++t) {
            // Separate statements fix the order of the draws, and all three are made even when the
            // first two coincide.
            const std::uint32_t s0 = draw_below(rng, a32);
            const std::uint32_t s1 = draw_below(rng, a32);
            const std::uint32_t s2 = draw_below(rng, a32);
            // A rejected sample still uses up an iteration, so degenerate data cannot keep the
            // loop running beyond its limit.
            bool sample_ok = s0 != s1 && s0 != s2 && s1 != s2;
            Candidate cand{0.0f, 0.0f, 0.0f, 0.0f};
            if (sample_ok) {
                const float p0x = active.x[s0], p0y = active.y[s0], p0z = active.z[s0];
                const float ux = active.x[s1] - p0x, uy = active.y[s1] - p0y,
                            uz = active.z[s1] - p0z;
                const float vx = active.x[s2] - p0x, vy = active.y[s2] - p0y,
                            vz = active.z[s2] - p0z;
                float cx = uy * vz - uz * vy;
                float cy = uz * vx - ux * vz;
                float cz = ux * vy - uy * vx;
                const float length = std::sqrt(cx * cx + cy * cy + cz * cz);
                // An overflowed cross product (NaN or infinite length) has no usable
                // normal: a NaN one would pass every strict test of the inlier scan.
                if (length < 1e-8f || !std::isfinite(length)) {
                    sample_ok = false;
                } else {
                    cx /= length;
                    cy /= length;
                    cz /= length;
                    // Checking the three sampled normals first spares a full scan for planes their
                    // own corners disagree with.
                    for (const std::uint32_t s : {s0, s1, s2}) {
                        const float dot = std::fabs(cx * active.nx[s] + cy * active.ny[s] +
                                                    cz * active.nz[s]);
                        if (dot < cos_threshold) {
                            sample_ok = false;
                            break;
                        }
                    }
                }
                if (sample_ok) {
                    // Taking d at the mean of the corners spreads rounding error over the three.
                    const float mx = (p0x + active.x[s1] + active.x[s2]) / 3.0f;
                    const float my = (p0y + active.y[s1] + active.y[s2]) / 3.0f;
                    const float mz = (p0z + active.z[s1] + active.z[s2]) / 3.0f;
                    cand = {cx, cy, cz, -(cx * mx + cy * my + cz * mz)};
                }
            }
            if (sample_ok) {
                const std::size_t count =
                    count_inliers(active, cand, tolerance, cos_threshold, best);
                // Strictly greater, so of equal candidates the earlier one stays.
                if (count > best) {
                    best = collect_inliers(active, cand, tolerance, cos_threshold,
                                           scan_list.data());
                    // Swapping keeps the new list as the best and frees the old one for the next
                    // scan.
                    std::swap(scan_list, best_list);
                    needed = needed_iterations(best, a, params.probability, max_iterations);
                    if (!report(search_message, best, false)) {
                        result.cancelled = true;
                        return result;
                    }
                } else if (t % 100 == 0) {
                    // Reports without an improvement too, so that cancelling works during a long
                    // fruitless search.
                    if (!report(search_message, best, false)) {
                        result.cancelled = true;
                        return result;
                    }
                }
            }
            // Outside the sample test, so that a run of rejected samples, which sends no reports,
            // can still be stopped.
            if (t % kStopPollIterations == 0 && stop_requested && stop_requested()) {
                result.cancelled = true;
                return result;
            }
            // Tested after the draw, so even a limit of 0 makes one iteration.
            if (t >= max_iterations) {
                accept = best >= params.min_points;
                break;
            }
            // While the best support is below min_points the estimate is ignored and the search
            // uses its full limit.
            if (t >= needed && best >= params.min_points) {
                accept = true;
                break;
            }
        }
        // No plane is large enough, so the extraction ends and goes on to the final report.
        if (!accept) break;

        PlaneRecord plane;
        // The tree covers the whole cloud, but only the listed inliers can join, so points of
        // earlier planes do not bridge gaps.
        plane.indices = largest_cluster(cloud, tree, best_list.data(), best, cluster_value,
                                        scratch);
        // 120 inliers that split into 70 and 50 fail a minimum of 100, which ends the whole
        // extraction, not just this round.
        if (plane.indices.size() < params.min_points) break;
        if (!refit_plane(cloud, plane.indices, plane)) break;

        // Taken before push_back, so label i names planes[i].
        const auto id = static_cast<std::int32_t>(result.planes.size());
        for (const std::uint32_t i : plane.indices) result.labels[i] = id;
        points_assigned += plane.indices.size();
        // Reads the labels just written, so it must follow them. Inliers outside the chosen
        // cluster have no label and stay available to later planes.
        active.remove_labelled(result.labels);
        result.planes.push_back(std::move(plane));

        const std::string plane_message = "planes=" + std::to_string(result.planes.size()) +
                                          " | remaining=" + std::to_string(active.size());
        if (!report(plane_message, 0, false)) {
            result.cancelled = true;
            return result;
        }
    }

    // Sent only by runs that were not stopped above; its answer is ignored, so a cancel at this
    // point does not mark the result.
    report("Done", 0, true);
    return result;
}

}  // namespace morva::quorrin
