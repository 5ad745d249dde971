/*
 * Runs the whole segmentation for one Python call and keeps two row orders apart: the caller's, in
 * which coordinates and normals arrive and labels leave, and the sorted one, in which the tree and
 * the native code work. The vector `order` links them, giving the caller's row for each sorted
 * position. Whatever is stored per point has to cross through it exactly once in each direction.
 */
#include "tarnel/py_segment.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "frame/kdtree.hpp"
#include "frame/py/arrays.hpp"
#include "frame/py/dict_readers.hpp"
#include "frame/py/normal_mode.hpp"
#include "frame/py/bindings.hpp"
#include "frame/py/without_gil.hpp"
#include "tarnel/progress_state.hpp"
#include "tarnel/point_index.hpp"
#include "tarnel/py_params.hpp"
#include "tarnel/segmentation.hpp"
#include "frame/spatial_sort.hpp"

namespace morva::tarnel {

namespace {

// The row limit leaves kNoIndex free, as the grower's index spaces need.
static_assert(kRowsBelowUnsigned32 == kNoIndex);

py::tuple segment_planar_regions_impl(const FloatArray& coords, py::object normals,
                                      const std::string& normal_mode, const py::dict& params,
                                      const py::dict& chunking, const py::dict& merge,
                                      ProgressState* progress) {
    PointCloud cloud;
    load_indexable_coords(coords, cloud);
    const std::size_t n = cloud.coords.size();

    SegmentationSettings settings;
    settings.grower = parse_grower_params(params);
    settings.chunking = read_chunking_options(chunking);
    settings.merge = read_merge_options(merge);
    // The two reassignment switches live in the same dict as the grower keys but are read here, as
    // they belong to the settings of the whole run.
    settings.local_reassign = dict_get_bool(params, "local_reassign_enabled", true);
    // When "global_reassign_enabled" is present it wins, and "refine_unassigned" is looked at only
    // in its absence. So {"refine_unassigned": False} alone turns the step off, but adding
    // "global_reassign_enabled": True turns it on again.
    const int has_global = PyDict_Contains(params.ptr(), py::str("global_reassign_enabled").ptr());
    // A negative result means the lookup itself failed and left a Python exception set, which has
    // to be passed on.
    if (has_global < 0) throw py::error_already_set();
    settings.global_reassign = has_global ? dict_get_bool(params, "global_reassign_enabled", true)
                                          : dict_get_bool(params, "refine_unassigned", true);

    // The work runs on a spatially sorted copy; labels are mapped back at the end.
    const std::vector<std::uint32_t> order = morton_order(cloud.coords);
    permute_rows(cloud.coords, order);
    const std::unique_ptr<KDTree> tree = build_kdtree(cloud);
    // The clock starts after the sort and the tree build, so elapsed_seconds leaves both out.
    const auto t0 = std::chrono::steady_clock::now();

    if (normal_mode == "use_provided" || normal_mode == "use_existing") print_provided_normals_line();
    const NormalMode mode = resolve_normal_mode(normal_mode, normals, n, cloud);
    settings.compute_normals = mode.compute;

    const SegmentationResult result = without_gil([&] {
        // Provided normals are still in the caller's row order while the coordinates are already
        // sorted. Without this step each point would be paired with another point's normal.
        if (!cloud.normals.empty()) permute_rows(cloud.normals, order);
        return segment_cloud(cloud, *tree, settings, progress);
    });

    py::dict info;
    py::array_t<std::int32_t> labels(static_cast<py::ssize_t>(n));
    std::int32_t* out = labels.mutable_data();
    // With order {2, 0, 1} and sorted labels {5, 5, -1}, the caller gets {5, -1, 5}. Since order
    // is a permutation, every entry of the uninitialised array is written.
    for (std::size_t i = 0; i < n; ++i) out[order[i]] = result.labels[i];
    const auto t1 = std::chrono::steady_clock::now();
    const double elapsed =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9;

    info["num_points"] = py::int_(n);
    info["num_chunks"] = py::int_(result.num_chunks);
    info["num_regions_pre_merge"] = py::int_(result.num_regions_pre_merge);
    info["num_regions_post_merge"] = py::int_(result.num_regions_post_merge);
    info["num_unassigned"] = py::int_(result.num_unassigned);
    info["elapsed_seconds"] = py::float_(elapsed);
    // A cancelled run still returns labels, so callers have to look at this flag. Without a
    // progress object it is False.
    info["cancelled"] = py::bool_(progress ? progress->cancelled() : false);

    print_done_line(elapsed);
    return py::make_tuple(labels, info);
}

}  // namespace

void bind_segment_planar_regions(py::module_& m) {
    def_function(m, "segment_planar_regions", &segment_planar_regions_impl, py::arg("coords"),
                 py::arg("normals") = py::none(), py::arg("normal_mode") = "compute",
                 py::arg("params") = py::dict(), py::arg("chunking") = py::dict(),
                 py::arg("merge") = py::dict(), py::arg("progress") = py::none());
}

}  // namespace morva::tarnel
