/*
 * Turns one Python call into a plane extraction and its results back into a label array and an
 * info dict. Coordinates, parameters, the normal mode and the search tree are prepared while the
 * interpreter lock is held; normals and planes are then computed without it, and the Python
 * results are built once it is held again. The progress object is shared with pollers during the
 * run: reports flow out through it, and its cancel flag flows back in.
 */
#include "quorrin/py_segment_planes.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "frame/kdtree.hpp"
#include "frame/py/arrays.hpp"
#include "frame/py/dict_readers.hpp"
#include "frame/py/normal_mode.hpp"
#include "frame/py/bindings.hpp"
#include "frame/py/without_gil.hpp"
#include "quorrin/normals.hpp"
#include "quorrin/progress_state.hpp"
#include "quorrin/ransac.hpp"

namespace morva::quorrin {

namespace {

// Reads the tuning keys of `params` and clamps them; a missing key keeps the record's own
// default.
RansacParams read_ransac_params(py::handle params) {
    RansacParams p;
    p.epsilon = dict_get_float(params, "epsilon", p.epsilon);
    // Written as a negated comparison so that NaN, which fails every ordering test, also becomes
    // 1e-6.
    if (!(p.epsilon > 1e-6f)) p.epsilon = 1e-6f;
    p.min_points = dict_get_uint(params, "min_points", p.min_points);
    if (p.min_points < 3) p.min_points = 3;
    p.normal_threshold_deg = dict_get_float(params, "normal_threshold_deg", p.normal_threshold_deg);
    // NaN passes both tests and stays NaN; the inlier test then rejects no point by its normal.
    if (p.normal_threshold_deg < 0.0f) {
        p.normal_threshold_deg = 0.0f;
    } else if (p.normal_threshold_deg > 89.9f) {
        p.normal_threshold_deg = 89.9f;
    }
    // Not clamped here: extract_planes replaces a value that is not above zero, NaN included, by
    // its plane tolerance.
    p.cluster_epsilon = dict_get_float(params, "cluster_epsilon", p.cluster_epsilon);
    p.probability = dict_get_float(params, "probability", p.probability);
    if (p.probability < 1e-6f) {
        p.probability = 1e-6f;
    } else if (p.probability > 0.999999f) {
        p.probability = 0.999999f;
    }
    p.max_iterations_per_plane = dict_get_uint(params, "max_iterations_per_plane", p.max_iterations_per_plane);
    if (p.max_iterations_per_plane < 100) p.max_iterations_per_plane = 100;
    p.seed = dict_get_uint(params, "seed", p.seed);
    return p;
}

// Writes one engine report into the progress object; answers whether to go on (true
// without a progress object).
bool progress_bridge(ProgressState* progress, const QuorrinRuntime& report) {
    if (progress == nullptr) return true;
    progress->set_done(static_cast<std::int64_t>(report.points_assigned));
    progress->set_fields(report.stage, static_cast<std::int64_t>(report.planes_found),
                         static_cast<std::int64_t>(report.active_points_remaining),
                         static_cast<std::int64_t>(report.current_best_support));
    // Points without a plane are not counted as assigned, so a finished run that leaves some over
    // is lifted to the total here.
    if (report.finished) progress->set_done(progress->total_value());
    return !progress->cancelled();
}

py::dict plane_dict(const PlaneRecord& plane) {
    py::dict d;
    d["centroid"] = py::make_tuple(plane.centroid[0], plane.centroid[1], plane.centroid[2]);
    d["normal"] = py::make_tuple(plane.normal[0], plane.normal[1], plane.normal[2]);
    d["d"] = py::float_(plane.d);
    d["size"] = py::int_(plane.indices.size());
    return d;
}

// segment_planes(coords, normals, normal_mode, params, progress) -> (labels, info)
py::tuple segment_planes_impl(const FloatArray& coords, const py::object& normals,
                              const std::string& normal_mode, const py::dict& params,
                              ProgressState* progress) {
    PointCloud cloud;
    load_indexable_coords(coords, cloud);
    const std::size_t n = cloud.coords.size();

    const RansacParams ransac = read_ransac_params(params);
    // The total is the point count, so the reset has to wait until the coordinates are loaded.
    if (progress != nullptr) progress->reset(static_cast<std::int64_t>(n));
    const NormalMode mode = resolve_normal_mode(normal_mode, normals, n, cloud);
    const auto tree = build_kdtree(cloud);

    // Started after the tree is built, so elapsed_seconds covers the normals, the extraction and
    // the label copy, but not the tree.
    const auto start = std::chrono::steady_clock::now();
    // Nothing in this block may touch a Python object; it works on the C++ copies and the progress
    // state only.
    const RansacResult result = without_gil([&] {
        const char* stage = mode.compute ? "Computing normals..." : "Using provided normals...";
        std::cout << "[quorrin] " << stage << '\n' << std::flush;
        QuorrinRuntime first;
        first.stage = stage;
        first.active_points_remaining = n;
        progress_bridge(progress, first);  // the cancel flag is not consulted here

        // Has to come before extract_planes, which throws unless there is one normal per point.
        if (mode.compute) estimate_normals(cloud, *tree, ransac.epsilon);
        const ProgressFn bridge = [progress](const QuorrinRuntime& report) {
            return progress_bridge(progress, report);
        };
        // Left empty without a progress object; extract_planes tests it before calling it.
        StopFn stop;
        if (progress != nullptr) stop = [progress] { return progress->cancelled(); };
        return extract_planes(cloud, *tree, ransac, bridge, stop);
    });

    py::array_t<std::int32_t> labels(static_cast<py::ssize_t>(n));
    // With no points the vector's data pointer may be null, which memcpy does not allow even for
    // zero bytes.
    if (n != 0) std::memcpy(labels.mutable_data(), result.labels.data(), n * sizeof(std::int32_t));
    std::size_t unassigned = 0;
    for (const std::int32_t label : result.labels) unassigned += label < 0 ? 1 : 0;

    const auto end = std::chrono::steady_clock::now();
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    const double elapsed = static_cast<double>(static_cast<std::int64_t>(nanos)) / 1e9;

    py::dict info;
    info["num_points"] = py::int_(n);
    info["num_planes"] = py::int_(result.planes.size());
    info["num_unassigned"] = py::int_(unassigned);
    info["elapsed_seconds"] = py::float_(elapsed);
    // The flag is read again because it may be raised after the extraction's last check; the run
    // can then be complete and still count as cancelled.
    info["cancelled"] =
        py::bool_(result.cancelled || (progress != nullptr && progress->cancelled()));
    // Keeps the order of discovery, so a point labelled 2 belongs to planes[2].
    py::list planes;
    for (const PlaneRecord& plane : result.planes) planes.append(plane_dict(plane));
    info["planes"] = planes;

    std::cout << "[quorrin] Done in " << elapsed << "s\n" << std::flush;
    return py::make_tuple(std::move(labels), std::move(info));
}

}  // namespace

void bind_segment_planes(py::module_& m) {
    def_function(m, "segment_planes", &segment_planes_impl, py::arg("coords"),
                 py::arg("normals") = py::none(), py::arg("normal_mode") = "compute",
                 py::arg("params") = py::dict(), py::arg("progress") = nullptr);
}

}  // namespace morva::quorrin
