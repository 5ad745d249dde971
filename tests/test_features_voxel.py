"""features: the cell key, its 32-bit hash and the voxel hash index."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from morva import features
from voxel_reference import INT64_MIN, cell_coords, cell_hash, radius_reference

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.0, 0.0, 0.0, 1.0), 1632723021),
        ((1.5, 2.5, 3.5, 1.0), 3693793001),
        ((-0.5, 0.0, 0.0, 1.0), 19497410),
        # 0.1 and 10 are rounded to float32 first: their exact product is just above 1
        ((0.1, 0.0, 0.0, 10.0), 2471424291),
        # integers are accepted
        ((1, 2, 3, 1), 3693793001),
        # cells are half-open: an exact integer product lies in that cell
        ((1.0, 2.0, 3.0, 1.0), 3693793001),
        # inv_s 0 puts every finite point into cell (0, 0, 0)
        ((123.0, -45.0, 6.0, 0.0), 1632723021),
    ],
    ids=["origin", "key-1-2-3", "key-minus-1", "float32-rounding", "ints", "half-open",
         "inv-zero"],
)
def test_voxel_key_worked_values(args, expected):
    assert features.voxel_key(*args) == expected


@pytest.mark.parametrize(
    "x, y, z, inv_s",
    [
        (NAN, 0.0, 0.0, 1.0),
        (0.0, INF, 0.0, 1.0),
        (0.0, 0.0, -INF, 1.0),
        (1e30, -1e30, 0.0, 1e30),  # products beyond the 64-bit range
        (1.0, 1.0, 1.0, NAN),
        (INF, 0.0, 0.0, 0.0),  # inf * 0 is NaN
        (-0.25, 0.75, -3.5, 2.0),
        (-1e-30, 1e-30, 0.0, 1.0),
        (9.2e18, -9.2e18, 4.6e18, 1.0),  # just inside the 64-bit range
    ],
)
def test_voxel_key_matches_the_cell_rule_and_hash(x, y, z, inv_s):
    kx, ky, kz = (int(cell_coords(v, inv_s)) for v in (x, y, z))
    assert features.voxel_key(x, y, z, inv_s) == cell_hash(kx, ky, kz)


def test_non_finite_and_out_of_range_cells_are_minus_2_63():
    assert cell_coords(NAN, 1.0) == INT64_MIN  # the reference itself, pinned once
    assert features.voxel_key(NAN, 1e30, -INF, 1e30) == cell_hash(INT64_MIN, INT64_MIN, INT64_MIN)
    assert features.voxel_key(NAN, 0, 0, 1) != features.voxel_key(0, 0, 0, 1)


def test_voxel_key_rejects_non_numbers():
    with pytest.raises(TypeError):
        features.voxel_key("1", 2, 3, 1)
    with pytest.raises(TypeError):
        features.voxel_key(1, 2, 3, None)


@pytest.mark.parametrize(
    "coords, inv_s, cells",
    [
        (np.zeros((0, 3), np.float32), 1.0, 0),
        ([[0.0, 0.0, 0.0], [0.5, 0.5, 0.5], [1.0, 0.0, 0.0]], 1.0, 2),
        ([[-0.25, 0.0, 0.0], [0.25, 0.0, 0.0]], 2.0, 2),
        ([[1, 2, 3], [1, 2, 3], [1, 2, 3]], 1.0, 1),
        ([[NAN, 0, 0], [INF, 0, 0], [0, 0, 0]], 1.0, 2),  # NaN and inf share cell -2^63
        ([[5, 5, 5], [-7, 3, 1]], 0.0, 1),
    ],
)
def test_occupied_cell_count(coords, inv_s, cells):
    assert len(features.compute_voxel_hash(coords, inv_s)) == cells


def test_empty_voxel_hash_has_no_cells():
    assert len(features.VoxelHash()) == 0


@pytest.mark.parametrize("inv_s", [1.0, 7.5, 40.0])
def test_random_cloud_is_filed_cell_by_cell(inv_s):
    rng = np.random.default_rng(3)
    pts = rng.normal(0.0, 1.5, (3000, 3)).astype(np.float32)
    pts[::7] = pts[::7].round(1)  # points on cell faces
    vh = features.compute_voxel_hash(pts, inv_s)
    assert len(vh) == len(np.unique(cell_coords(pts, inv_s), axis=0))
    # Every point is found in its cell, with the cells' lists in ascending order: a search
    # over the whole cloud returns all of them in the reference order.
    reach = float(np.abs(pts).max()) * 2
    got = features.get_neighbor_inds_radius(reach, [0, 0, 0], 1.0 / inv_s, vh, pts)
    ref = radius_reference(pts, reach, [0, 0, 0], 1.0 / inv_s, inv_s)
    assert len(ref) == len(pts)
    np.testing.assert_array_equal(got, ref)


def test_equal_points_keep_their_index_order():
    pts = np.array([[0.2, 0.2, 0.2]] * 5 + [[5, 5, 5]] + [[0.2, 0.2, 0.2]] * 3, np.float32)
    vh = features.compute_voxel_hash(pts, 1.0)
    got = features.get_neighbor_inds_radius(0.1, pts[0], 1.0, vh, pts)
    assert got.tolist() == [0, 1, 2, 3, 4, 6, 7, 8]


def test_converted_input_gives_the_same_index():
    pts64 = np.random.default_rng(0).uniform(-2, 2, (500, 3))
    strided = np.asfortranarray(pts64)
    a = features.compute_voxel_hash(strided, 2.0)
    b = features.compute_voxel_hash(pts64.astype(np.float32), 2.0)
    assert len(a) == len(b)
    q = [0.1, 0.2, 0.3]
    np.testing.assert_array_equal(features.get_neighbor_inds_radius(1.0, q, 0.5, a, pts64),
                                  features.get_neighbor_inds_radius(1.0, q, 0.5, b, pts64))


@pytest.mark.parametrize(
    "coords",
    [np.zeros((4, 2), np.float32), np.zeros(3, np.float32), np.zeros((2, 3, 1), np.float32),
     1.0, []],
    ids=["n2", "flat", "3d", "scalar", "empty-list"],
)
def test_wrong_shape_is_refused(coords):
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        features.compute_voxel_hash(coords, 1.0)


def test_compute_voxel_hash_argument_types():
    with pytest.raises(TypeError):
        features.compute_voxel_hash([[0, 0, 0]], "1")
    with pytest.raises(TypeError):
        features.compute_voxel_hash(object(), 1.0)
    vh = features.compute_voxel_hash(inv_s=np.float64(2), positive_coords=[[0, 0, 0]])
    assert isinstance(vh, features.VoxelHash) and len(vh) == 1


def test_exhausted_memory_while_building_raises_memory_error(tmp_path):
    """The index of 3,000,000 points in separate cells does not fit under a tight address
    space limit: the build must raise MemoryError (and free what it had), not abort."""
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        from morva import features

        pts = np.random.default_rng(0).random((3_000_000, 3), dtype=np.float32)
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm + 96 * 2**20, hard))
        try:
            features.compute_voxel_hash(pts, 1000.0)
            print("built")
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(len(features.compute_voxel_hash(pts[:1000], 1000.0)))
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["MemoryError", "1000"]
