// Module body of morva.features.
#include "features/py_compute_voxel_hash.hpp"
#include "features/py_neighbor_inds.hpp"
#include "features/py_pcd_features.hpp"
#include "features/py_progress.hpp"
#include "features/py_voxel_hash.hpp"
#include "features/py_voxel_key.hpp"
#include "frame/py/module_setup.hpp"

MORVA_MODULE(features, m) {
    m.doc() = "Point cloud feature utilities";
    // The class and the progress type come before the functions that take them, because pybind11
    // writes a signature when a function is defined and can name only types registered by then.
    morva::features::bind_voxel_hash(m);
    morva::features::bind_features_progress(m);
    morva::features::bind_voxel_key(m);
    morva::features::bind_compute_voxel_hash(m);
    morva::features::bind_get_neighbor_inds_radius(m);
    morva::features::bind_compute_pcd_features(m);
}
