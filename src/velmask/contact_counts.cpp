#include "velmask/contact_counts.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "frame/kdtree.hpp"
#include "velmask/contact_filter.hpp"
#include "velmask/contact_grid.hpp"

namespace morva::velmask {

namespace {

constexpr std::size_t kCancelStride = 10000;

bool cancelled(const VelmaskProgressState* progress) {
    return progress != nullptr && progress->cancelled();
}

}  // namespace

std::uint64_t pack_label_pair(std::int32_t a, std::int32_t b) {
    if (b < a) std::swap(a, b);
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
           static_cast<std::uint32_t>(b);
}

bool count_contacts(const std::vector<Vec3f>& points, const std::vector<std::int32_t>& labels,
                    float radius, const VelmaskProgressState* progress, LabelMap& counts) {
    const std::size_t n = std::min(points.size(), labels.size());
    const float r2 = radius * radius;

    // Only points that may touch another label take part: hits on unlabelled points or
    // on points of the searched label are skipped anyway, and a point with no other
    // label within the radius adds nothing from either side. The tree holds just those
    // points, in a spatial order, so that the tree walk and the point reads stay in
    // cache; unlabelled points (which may be non-finite) are never looked at.
    std::vector<std::uint32_t> spatial;
    spatial.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] >= 0) spatial.push_back(static_cast<std::uint32_t>(i));
    }
    const ContactGrid grid = grid_over(points, spatial, contact_cell_size(radius));
    spatial = cell_order(points, spatial, grid);
    std::vector<Vec3f> spatial_coords(spatial.size());
    std::vector<std::int32_t> spatial_labels(spatial.size());
    for (std::size_t k = 0; k < spatial.size(); ++k) {
        spatial_coords[k] = points[spatial[k]];
        spatial_labels[k] = labels[spatial[k]];
    }
    const std::vector<std::uint8_t> candidate =
        mark_contact_candidates(spatial_coords, spatial_labels, grid);

    // The cancel checks keep the pace of a walk over all points in point order: check c
    // comes before point c * kCancelStride, so it runs after as many searches as there
    // are searched points below that index.
    const std::size_t checks = (n + kCancelStride - 1) / kCancelStride;
    std::vector<std::size_t> searches_before_check(checks + 1, 0);
    const auto searched = static_cast<std::size_t>(std::count(candidate.begin(), candidate.end(), 1));
    PointCloud cloud;
    std::vector<std::int32_t> cloud_labels;
    cloud.coords.reserve(searched);
    cloud_labels.reserve(searched);
    for (std::size_t k = 0; k < spatial.size(); ++k) {
        if (candidate[k] == 0) continue;
        cloud.coords.push_back(spatial_coords[k]);
        cloud_labels.push_back(spatial_labels[k]);
        ++searches_before_check[spatial[k] / kCancelStride + 1];
    }
    for (std::size_t c = 1; c <= checks; ++c) searches_before_check[c] += searches_before_check[c - 1];
    searches_before_check.resize(checks);
    std::vector<std::uint32_t>().swap(spatial);
    std::vector<Vec3f>().swap(spatial_coords);
    std::vector<std::int32_t>().swap(spatial_labels);
    const std::unique_ptr<KDTree> tree = build_kdtree(cloud);

    std::size_t next_check = 0;
    for (std::size_t self = 0; self < cloud.coords.size(); ++self) {
        while (next_check < searches_before_check.size() &&
               searches_before_check[next_check] == self) {
            if (cancelled(progress)) return false;
            ++next_check;
        }
        const std::int32_t own = cloud_labels[self];
        radius_visit(*tree, cloud.coords[self].data(), r2, [&](std::uint32_t j, float) {
            if (j == self) return;
            const std::int32_t other = cloud_labels[j];
            if (other == own) return;
            std::int32_t& count = counts.get_or_insert(pack_label_pair(own, other), 0);
            if (count < std::numeric_limits<std::int32_t>::max()) ++count;
        });
    }
    for (; next_check < searches_before_check.size(); ++next_check) {
        if (cancelled(progress)) return false;
    }
    return true;
}

}  // namespace morva::velmask
