"""features on clouds far from the origin (georeferenced coordinates): with voxel_size the
reciprocal of the build's inv_s, as a caller writes it, the radius search and the per-point
features find every point within the radius, the query point included, wherever float32
still tells the points apart; a voxel size that really differs keeps its own box of cells."""

import numpy as np
import pytest

from morva import features
from voxel_reference import brute_force_radius, check_features, radius_reference

# Offsets of the 2 m cube of points, inv_s and radius. Near 5e6 float32 steps are 0.5 m, so
# the cube holds a few distinct positions, each many times over.
FAR_CASES = [
    (1e6, 33.0, 0.3 / 33),
    (1e6, 100.0, 0.3 / 100),
    (5e6, 33.0, 0.1),
    (5e6, 100.0, 0.05),
    (3e5, 33.0, 0.1),
    (3e5, 20.0, 0.6),
    ((5e5, 5e6, 120.0), 20.0, 0.3),  # easting, northing, height
    (-2e6, 50.0, 0.05),
]

# voxel_size as callers write it for a hash built with inv_s
VOXEL_SIZE_FORMS = {
    "1/inv_s": lambda inv_s: 1 / inv_s,
    "float32": lambda inv_s: np.float32(1 / inv_s),
    "float32 division": lambda inv_s: np.float32(1) / np.float32(inv_s),
}


def far_cloud(offset, n=3000, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.random((n, 3)) * 2 + np.asarray(offset, np.float64)).astype(np.float32)


@pytest.mark.parametrize("form", VOXEL_SIZE_FORMS, ids=list(VOXEL_SIZE_FORMS))
@pytest.mark.parametrize("offset, inv_s, radius", FAR_CASES,
                         ids=[f"{o}-{i:g}-{r:.3g}" for o, i, r in FAR_CASES])
def test_search_finds_every_point_within_the_radius(offset, inv_s, radius, form):
    pts = far_cloud(offset)
    vh = features.compute_voxel_hash(pts, inv_s)
    voxel_size = VOXEL_SIZE_FORMS[form](inv_s)
    rng = np.random.default_rng(1)
    for i in rng.choice(len(pts), 60, replace=False):
        got = features.get_neighbor_inds_radius(radius, pts[i], voxel_size, vh, pts)
        assert i in got
        np.testing.assert_array_equal(got, brute_force_radius(pts, radius, pts[i], inv_s))
        np.testing.assert_array_equal(got, radius_reference(pts, radius, pts[i], voxel_size, inv_s))


@pytest.mark.parametrize("offset, inv_s, radius", FAR_CASES,
                         ids=[f"{o}-{i:g}-{r:.3g}" for o, i, r in FAR_CASES])
def test_features_use_every_point_within_the_radius(offset, inv_s, radius):
    pts = far_cloud(offset, n=1500)
    vh = features.compute_voxel_hash(pts, inv_s)
    values, normals = features.compute_pcd_features(radius, 1 / inv_s, pts, vh)
    rows = np.random.default_rng(2).choice(len(pts), 80, replace=False)
    check_features(pts, values, normals, radius, 1 / inv_s, inv_s, rows=rows, brute_force=True)


def test_three_points_half_a_metre_apart_at_five_million():
    pts = np.array([[5e6 - 0.5, 0, 0], [5e6, 0, 0], [5e6 + 0.5, 0, 0]], np.float32)
    vh = features.compute_voxel_hash(pts, 100.0)
    assert features.get_neighbor_inds_radius(0.5, pts[1], 1 / 100.0, vh, pts).tolist() == [0, 1, 2]
    values, normals = features.compute_pcd_features(0.5, 0.01, pts, vh)
    np.testing.assert_array_equal(values, [[0, 0, 0.25], [0, 0, 0.5], [0, 0, 0.25]])
    assert np.abs(normals[:, 0]).max() == 0  # every normal across the line


@pytest.mark.parametrize("offset", [0.0, 1e4])
def test_a_voxel_size_that_really_differs_keeps_its_own_cells(offset):
    # built with cells of 1, searched as if they were 0.5: only x cells 2 and 3 (shifted
    # with the offset) are visited, and the point at distance 0.3 in cell 1 is missed
    pts = np.array([[offset + 1.8, 0, 0]], np.float32)
    vh = features.compute_voxel_hash(pts, 1.0)
    q = np.array([offset + 1.5, 0, 0], np.float32)
    assert features.get_neighbor_inds_radius(0.4, q, 0.5, vh, pts).shape == (0,)
    assert features.get_neighbor_inds_radius(0.4, q, 1.0, vh, pts).tolist() == [0]
    # one part in a million is a different cell size too
    pts = far_cloud(5e6, n=500)
    vh = features.compute_voxel_hash(pts, 100.0)
    q = pts[0]
    got = features.get_neighbor_inds_radius(0.05, q, 0.01 * (1 + 1e-6), vh, pts)
    np.testing.assert_array_equal(got, radius_reference(pts, 0.05, q, 0.01 * (1 + 1e-6), 100.0))
