#include "velmask/py_merge.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "frame/finite.hpp"
#include "frame/py/arrays.hpp"
#include "frame/py/dict_readers.hpp"
#include "frame/py/bindings.hpp"
#include "frame/py/without_gil.hpp"
#include "velmask/planar_merge.hpp"
#include "velmask/progress_state.hpp"
#include "velmask/py_labels.hpp"

namespace morva::velmask {

namespace {

// Reads the keys in a fixed order, each clamped right after it is read; a missing key keeps
// the record's own default.
MergeParams read_merge_params(const py::dict& params) {
    MergeParams p;
    const float radius = dict_get_float(params, "neighbor_radius", p.neighbor_radius);
    p.neighbor_radius = radius > 1e-6f ? radius : 1e-6f;  // NaN included
    const std::int32_t contacts = dict_get_int(params, "min_contact_points", p.min_contact_points);
    p.min_contact_points = contacts <= 0 ? 1 : contacts;
    float planarity = dict_get_float(params, "planarity_threshold", p.planarity_threshold);
    if (planarity < 0.0f) planarity = 0.0f;
    if (planarity > 1.0f) planarity = 1.0f;
    p.planarity_threshold = planarity;  // NaN stays NaN
    float angle = dict_get_float(params, "normal_angle_deg", p.normal_angle_deg);
    if (angle < 0.0f) angle = 0.0f;
    if (angle > 90.0f) angle = 90.0f;
    p.normal_angle_deg = angle;  // NaN stays NaN
    const float distance = dict_get_float(params, "plane_distance_threshold", p.plane_distance_threshold);
    p.plane_distance_threshold = distance > 0.0f ? distance : 0.0f;  // NaN included
    const std::int32_t size = dict_get_int(params, "min_region_size", p.min_region_size);
    p.min_region_size = size <= 0 ? 1 : size;
    return p;
}

// merge_planar_regions(coords, labels, params={}, progress=None) -> (labels, info)
std::tuple<py::array_t<std::int32_t>, py::dict> merge_planar_regions_impl(
    const FloatArray& coords, const LabelInput& labels, const py::dict& params,
    const py::object& progress) {
    const py::buffer_info coords_info = coords.request();
    require_n3(coords_info, "coords");
    // Shape only: refused labels may be of a kind that has no buffer (datetimes).
    const py::array& label_values = labels.array;
    const py::ssize_t label_dims = label_values.ndim();
    if (!(label_dims == 1 || (label_dims == 2 && label_values.shape(1) == 1))) {
        throw std::runtime_error("labels must be a (N,) or (N,1) int array");
    }
    const auto n = static_cast<std::size_t>(label_values.shape(0));
    if (n != static_cast<std::size_t>(coords_info.shape[0])) {
        throw std::runtime_error("labels length must match coords row count");
    }
    // Region sizes and point indices of the merge are 32-bit, the sizes signed.
    require_rows_below(n, kRowsBelowSigned32, "coords");

    if (!labels.fits_int32) {
        throw std::runtime_error("labels must fit in 32-bit signed integers");
    }

    std::vector<Vec3f> points(n);
    std::vector<std::int32_t> label_list(n);
    if (n != 0) {
        std::memcpy(points.data(), coords_info.ptr, n * sizeof(Vec3f));
        std::memcpy(label_list.data(), label_values.data(), n * sizeof(std::int32_t));
    }
    // Unlabelled points never reach the tree, so only labelled ones are checked.
    require_usable_coords(points, [&label_list](std::size_t i) { return label_list[i] >= 0; });

    const MergeParams merge_params = read_merge_params(params);

    // Converted here rather than by the binding layer, so that a wrong object raises the
    // cast error after the parameters were read.
    VelmaskProgressState* state = nullptr;
    if (!progress.is_none()) state = py::cast<VelmaskProgressState*>(progress);

    const MergeResult result =
        without_gil([&] { return run_planar_merge(points, label_list, merge_params, state); });

    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(n));
    if (n != 0) std::memcpy(out.mutable_data(), result.labels.data(), n * sizeof(std::int32_t));

    py::dict info;
    info["num_points"] = py::int_(result.num_points);
    info["num_input_regions"] = py::int_(result.num_input_regions);
    info["num_planar_regions"] = py::int_(result.num_planar_regions);
    info["num_adjacency_pairs"] = py::int_(result.num_adjacency_pairs);
    info["num_merge_candidates"] = py::int_(result.num_merge_candidates);
    info["num_output_regions"] = py::int_(result.num_output_regions);
    info["elapsed_seconds"] = py::float_(result.elapsed_seconds);
    info["cancelled"] = py::bool_(result.cancelled);
    return {std::move(out), std::move(info)};
}

}  // namespace

void bind_merge_planar_regions(py::module_& m) {
    def_function(m, "merge_planar_regions", &merge_planar_regions_impl, py::arg("coords"),
                 py::arg("labels"), py::arg("params") = py::dict(),
                 py::arg("progress") = py::none());
}

}  // namespace morva::velmask
