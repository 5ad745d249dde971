// One planar region grown from a caller-chosen seed over the whole cloud. The session
// holds the cloud (spatially sorted, with its normals), its KD-tree and the parameters;
// growing writes nothing into it, so any number of threads may grow from one session.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "frame/kdtree.hpp"
#include "frame/point_cloud.hpp"
#include "tarnel/grower_params.hpp"

namespace morva::tarnel {

class SeededGrowerSession {
public:
    // Takes the caller's coordinates (and normals, when provided) in the caller's row
    // order, sorts them along a Morton curve and builds the KD-tree over them. With
    // `normals_provided` false the normals are left to compute_normals().
    SeededGrowerSession(PointCloud cloud, const GrowerParams& params, bool normals_provided);
    SeededGrowerSession(const SeededGrowerSession&) = delete;
    SeededGrowerSession& operator=(const SeededGrowerSession&) = delete;

    // Estimates the normal of every point from its radius neighbours (squared radius
    // epsilon, exact); points with fewer than 3 neighbours keep (0,0,1).
    void compute_normals();

    std::uint32_t size() const { return static_cast<std::uint32_t>(cloud_.coords.size()); }

    // The cloud as grown over: spatially sorted; row_of(i) is the caller's row of point i.
    const PointCloud& cloud() const { return cloud_; }
    std::uint32_t row_of(std::uint32_t i) const { return row_of_[i]; }

    // The region grown from `seed_index` (a row of the caller's array, below size()):
    // the caller's row indices in ascending order, or nothing when the seed fails the
    // gate or the region ends below tau.
    std::vector<std::uint32_t> grow(std::uint32_t seed_index) const;

private:
    PointCloud cloud_;
    std::unique_ptr<KDTree> index_;
    GrowerParams params_;
    std::vector<std::uint32_t> row_of_;       // sorted position -> caller row
    std::vector<std::uint32_t> position_of_;  // caller row -> sorted position
};

}  // namespace morva::tarnel
