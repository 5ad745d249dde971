"""features.get_neighbor_inds_radius: inclusive radius search over a voxel hash, in its
visiting order, against a brute-force NumPy reference."""

import numpy as np
import pytest

from morva import features
from voxel_reference import brute_force_radius, radius_reference, unit_cloud

NAN = float("nan")


def search(radius, query, voxel_size, coords, inv_s):
    vh = features.compute_voxel_hash(coords, inv_s)
    return features.get_neighbor_inds_radius(radius, query, voxel_size, vh, coords)


def test_visiting_order_is_by_cell_then_index():
    coords = [[0.9, 0.5, 0.5], [-0.1, 0.5, 0.5], [0.2, 0.5, 0.5]]
    got = search(0.6, [0.4, 0.5, 0.5], 1.0, coords, 1.0)
    assert got.dtype == np.uint32
    assert got.tolist() == [1, 0, 2]  # cell (-1,0,0) is visited before cell (0,0,0)


def test_boundary_is_included_and_the_query_point_finds_itself():
    coords = [[0, 0, 0], [1, 0, 0], [0, 1.0001, 0]]
    assert search(1.0, [0, 0, 0], 1.0, coords, 1.0).tolist() == [0, 1]
    assert search(1e-6, [0, 1.0001, 0], 1.0, coords, 1.0).tolist() == [2]


@pytest.mark.parametrize(
    "radius, voxel_size",
    [(0.0, 1.0), (-1.0, 1.0), (1.0, 0.0), (1.0, -1.0), (NAN, 1.0), (NAN, NAN), (1.0, NAN)],
)
def test_no_result_for_non_positive_or_nan_radius_and_cell(radius, voxel_size):
    got = search(radius, [0, 0, 0], voxel_size, [[0, 0, 0], [0.1, 0, 0]], 1.0)
    assert got.dtype == np.uint32 and got.shape == (0,)


def test_empty_hash_finds_nothing():
    got = features.get_neighbor_inds_radius(5.0, [0, 0, 0], 1.0, features.VoxelHash(), [[0, 0, 0]])
    assert got.dtype == np.uint32 and got.shape == (0,)


def test_mismatched_voxel_size_misses_points():
    # built with cells of 1, searched as if they were 0.5: only x cells 2 and 3 are visited
    assert search(0.4, [1.5, 0, 0], 0.5, [[1.8, 0, 0]], 1.0).shape == (0,)
    assert search(0.4, [1.5, 0, 0], 1.0, [[1.8, 0, 0]], 1.0).tolist() == [0]


@pytest.mark.parametrize(
    "query",
    [[0.2, 0.1, 0.0], [[0.2, 0.1, 0.0]], np.array([0.2, 0.1, 0.0]), np.array([[0.2, 0.1, 0.0]]),
     (0.2, 0.1, 0.0)],
    ids=["list", "nested", "float64", "float64-2d", "tuple"],
)
def test_query_forms(query):
    coords = np.array([[0, 0, 0], [0.3, 0, 0], [2, 2, 2], [0.2, 0.1, 0.9]], np.float32)
    assert search(0.5, query, 1.0, coords, 1.0).tolist() == [0, 1]


def test_integer_query_is_converted():
    coords = [[1, 1, 1], [1.5, 1, 1], [3, 3, 3]]
    assert search(0.6, np.array([1, 1, 1], np.int64), 1.0, coords, 1.0).tolist() == [0, 1]


@pytest.mark.parametrize(
    "query", [np.zeros((3, 1)), np.zeros((2, 3)), np.zeros(4), np.zeros((1, 4)), 0.0],
    ids=["3x1", "2x3", "4", "1x4", "scalar"],
)
def test_wrong_query_shape(query):
    vh = features.compute_voxel_hash([[0, 0, 0]], 1.0)
    with pytest.raises(RuntimeError, match=r"^query must be a \(3,\) or \(1,3\) float array$"):
        features.get_neighbor_inds_radius(1.0, query, 1.0, vh, [[0, 0, 0]])
    # reported before positive_coords is looked at, and whatever the radius
    with pytest.raises(RuntimeError, match=r"^query must be"):
        features.get_neighbor_inds_radius(0.0, query, 1.0, vh, np.zeros((1, 2)))


def test_wrong_coords_shape():
    vh = features.compute_voxel_hash([[0, 0, 0]], 1.0)
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        features.get_neighbor_inds_radius(1.0, [0, 0, 0], 1.0, vh, np.zeros((1, 2)))


def test_none_hash_is_a_runtime_error_before_other_checks():
    with pytest.raises(RuntimeError, match=r"^voxel_hash must be a VoxelHash$"):
        features.get_neighbor_inds_radius(1.0, np.zeros(5), 1.0, None, np.zeros((1, 2)))


def test_wrong_argument_types():
    vh = features.compute_voxel_hash([[0, 0, 0]], 1.0)
    with pytest.raises(TypeError):
        features.get_neighbor_inds_radius(1.0, [0, 0, 0], 1.0, object(), [[0, 0, 0]])
    with pytest.raises(TypeError):
        features.get_neighbor_inds_radius("1", [0, 0, 0], 1.0, vh, [[0, 0, 0]])


def test_coords_with_fewer_rows_than_the_build_are_refused():
    """Indices of the hash would point past the rows passed: refused before any read."""
    coords = np.random.default_rng(1).random((50, 3), dtype=np.float32)
    vh = features.compute_voxel_hash(coords, 4.0)
    with pytest.raises(RuntimeError, match="fewer rows than the array voxel_hash was built from"):
        features.get_neighbor_inds_radius(0.5, [0, 0, 0], 0.25, vh, coords[:49])
    # more rows are fine: rows past the build are simply not in the hash
    more = np.vstack([coords, np.zeros((5, 3), np.float32)])
    got = features.get_neighbor_inds_radius(0.5, [0.5, 0.5, 0.5], 0.25, vh, more)
    np.testing.assert_array_equal(got, radius_reference(more, 0.5, [0.5] * 3, 0.25, 4.0, 50))


def test_keyword_arguments():
    coords = np.array([[0, 0, 0], [0.2, 0, 0]], np.float32)
    vh = features.compute_voxel_hash(coords, 2.0)
    got = features.get_neighbor_inds_radius(radius=0.5, query=[0, 0, 0], voxel_size=0.5,
                                            voxel_hash=vh, positive_coords=coords)
    assert got.tolist() == [0, 1]


@pytest.mark.parametrize(
    "radius, voxel_size, inv_s",
    [
        (0.3, 0.3, 1 / 0.3),   # the usual set-up: cells as large as the radius
        (0.7, 0.25, 4.0),      # radius over several cells
        (0.1, 0.5, 2.0),       # radius inside one cell
        (0.3, 0.2, 4.0),       # mismatched cell edge: the reference follows the box rule
        (50.0, 0.05, 20.0),    # a box far larger than the occupied cells
    ],
    ids=["matched", "several-cells", "sub-cell", "mismatched", "huge-box"],
)
def test_random_clouds_match_the_reference(radius, voxel_size, inv_s):
    rng = np.random.default_rng(7)
    coords = np.vstack([
        rng.uniform(-1.5, 1.5, (1500, 3)),
        rng.normal(0.3, 0.05, (300, 3)),  # a dense clump
    ]).astype(np.float32)
    vh = features.compute_voxel_hash(coords, inv_s)
    queries = np.vstack([coords[rng.choice(len(coords), 40)], rng.uniform(-2, 2, (20, 3))])
    for q in queries.astype(np.float32):
        got = features.get_neighbor_inds_radius(radius, q, voxel_size, vh, coords)
        np.testing.assert_array_equal(got, radius_reference(coords, radius, q, voxel_size, inv_s))


def test_non_finite_points_are_never_found():
    coords = np.array([[0, 0, 0], [NAN, 0, 0], [np.inf, 0, 0], [0.1, 0, 0]], np.float32)
    assert search(10.0, [0, 0, 0], 1.0, coords, 1.0).tolist() == [0, 3]
    assert search(1.0, [NAN, 0, 0], 1.0, coords, 1.0).tolist() == []


HUGE_RADII = [10.0, 1e3, 4e17, 5e17, 1e18, 1e19, 1e20, 1e30, np.inf]


@pytest.mark.parametrize("radius", HUGE_RADII)
@pytest.mark.parametrize("far_rows", [False, True], ids=["unit-cube", "far-rows"])
def test_huge_radii_find_every_point_within_them(radius, far_rows):
    """However large the radius, every point within it is found (d² <= r² in float32; a NaN
    d² never), including rows far beyond the 64-bit cells, in cell order then index."""
    pts = unit_cloud(far_rows)
    vh = features.compute_voxel_hash(pts, 20.0)
    queries = [pts[0], [0.5, 0.5, 0.5], [-2.0, 7.0, 0.5]]
    if far_rows:
        queries += [pts[100], pts[300], pts[500], pts[200], [1e19, 0.5, 0.5], [NAN, 0.5, 0.5],
                    [np.inf, 0.5, 0.5]]
    for q in np.asarray(queries, np.float32):
        got = features.get_neighbor_inds_radius(radius, q, 0.05, vh, pts)
        expected = brute_force_radius(pts, radius, q, 20.0)
        np.testing.assert_array_equal(got, expected, err_msg=f"query {q}")
        np.testing.assert_array_equal(radius_reference(pts, radius, q, 0.05, 20.0), expected)
    if not far_rows:
        assert len(features.get_neighbor_inds_radius(radius, pts[0], 0.05, vh, pts)) == 1000


def test_reach_past_the_top_of_the_cell_range_visits_the_far_cell_first():
    # With cells of 2^-40, x = 2^23 is at cell 2^63: filed under -2^63, like NaN rows.
    pts = np.array([[2.0**23, 0, 0], [2.0**23 - 1, 0, 0], [NAN, 0, 0], [2.0**23 - 0.5, 0, 0]],
                   np.float32)
    vh = features.compute_voxel_hash(pts, 2.0**40)
    got = features.get_neighbor_inds_radius(1.0, [2.0**23 - 0.5, 0, 0], 2.0**-40, vh, pts)
    assert got.tolist() == [0, 1, 3]
    np.testing.assert_array_equal(got, brute_force_radius(pts, 1.0, [2.0**23 - 0.5, 0, 0],
                                                          2.0**40))
