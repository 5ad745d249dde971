"""features.compute_pcd_features: eigenvalues and normals of each point's scatter about
itself, against a NumPy reference."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from morva import features
from voxel_reference import check_features, unit_cloud

ZERO_ROW = ([0.0, 0.0, 0.0], [1.0, 0.0, 0.0])


def run(coords, radius, voxel_size, inv_s, **kw):
    coords = np.ascontiguousarray(coords, np.float32)
    vh = features.compute_voxel_hash(coords, inv_s)
    return features.compute_pcd_features(radius, voxel_size, coords, vh, **kw)


def test_line_of_three_points_uses_the_scatter_about_the_point_itself():
    coords = [[0, 0, 0], [1, 0, 0], [2, 0, 0]]
    values, normals = run(coords, 1.5, 1.0, 1.0)
    # not centred on the neighbourhood's mean (which would give 0.5 at the ends), not divided
    # by the neighbour count (which would give 2/3 in the middle)
    np.testing.assert_array_equal(values, [[0, 0, 1], [0, 0, 2], [0, 0, 1]])
    np.testing.assert_allclose(normals[:, 0], 0.0, atol=1e-6)
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0, atol=1e-6)


@pytest.mark.parametrize(
    "radius, voxel_size, inv_s",
    [(0.25, 0.25, 4.0), (0.4, 0.2, 5.0), (0.15, 0.5, 2.0)],
    ids=["matched", "several-cells", "sub-cell"],
)
def test_random_cloud_matches_the_reference(radius, voxel_size, inv_s):
    rng = np.random.default_rng(11)
    coords = np.vstack([rng.uniform(-1, 1, (700, 3)), rng.normal(0.2, 0.08, (300, 3))])
    coords = coords.astype(np.float32)
    values, normals = run(coords, radius, voxel_size, inv_s)
    assert values.dtype == normals.dtype == np.float32
    assert values.shape == normals.shape == (1000, 3)
    check_features(coords, values, normals, radius, voxel_size, inv_s)


def test_noisy_planes_give_their_normals():
    rng = np.random.default_rng(5)
    uv = rng.uniform(-1, 1, (1500, 2))
    tilted = np.array([0.3, -0.2, 1.0]) / np.linalg.norm([0.3, -0.2, 1.0])
    e1 = np.cross(tilted, [1, 0, 0])
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(tilted, e1)
    plane = uv[:, :1] * e1 + uv[:, 1:] * e2 + rng.normal(0, 0.002, (1500, 1)) * tilted
    coords = plane.astype(np.float32) + np.float32(3.0)  # away from the origin
    values, normals = run(coords, 0.2, 0.2, 5.0)
    check_features(coords, values, normals, 0.2, 0.2, 5.0)
    assert np.all(np.abs(normals @ tilted) > 0.99)
    assert np.all(values[:, 0] < 0.01 * values[:, 1])


def test_planar_grid_has_zero_smallest_eigenvalue_and_vertical_normals():
    g = np.stack(np.meshgrid(np.arange(5), np.arange(5), [0], indexing="ij"), -1).reshape(-1, 3)
    values, normals = run(g, 1.5, 1.0, 1.0)
    assert np.all(values[:, 0] == 0)
    np.testing.assert_allclose(np.abs(normals), np.tile([0, 0, 1], (25, 1)), atol=1e-6)


def test_stacked_cloud_doubles_every_eigenvalue_and_keeps_the_normals():
    rng = np.random.default_rng(2)
    coords = rng.integers(-6, 7, (400, 3)).astype(np.float32)
    values, normals = run(coords, 3.0, 3.0, 1 / 3)
    values2, normals2 = run(np.vstack([coords, coords]), 3.0, 3.0, 1 / 3)
    np.testing.assert_array_equal(values2[:400], 2 * values)
    np.testing.assert_array_equal(values2[400:], 2 * values)
    np.testing.assert_array_equal(normals2[:400], normals)
    np.testing.assert_array_equal(normals2[400:], normals)


@pytest.mark.parametrize("radius, far_rows", [
    (5e17, False), (1e18, False), (1e30, False), (np.inf, False),
    (4e17, True), (5e17, True), (1e18, True), (1e19, True),
], ids=lambda v: str(v))
def test_huge_radii_use_every_point_within_them(radius, far_rows):
    """Every point within the radius is a neighbour, however large the radius (the radii
    with far rows keep float32(radius²) finite, so every scatter stays finite)."""
    pts = unit_cloud(far_rows)
    values, normals = run(pts, radius, 0.05, 20.0)
    check_features(pts, values, normals, radius, 0.05, 20.0, brute_force=True)
    assert (values[:, 2] > 1.0).sum() >= 990  # not the zero scatter of a lone point


@pytest.mark.parametrize(
    "radius, voxel_size, empty_hash",
    [(0.0, 1.0, False), (-1.0, 1.0, False), (1.0, 0.0, False), (1.0, -2.0, False),
     (1.0, 1.0, True), (0.01, 1.0, False)],
    ids=["radius-0", "radius-neg", "cell-0", "cell-neg", "empty-hash", "isolated"],
)
def test_points_without_neighbours_give_zero_values_and_x_normal(radius, voxel_size, empty_hash):
    coords = np.array([[0, 0, 0], [0.5, 0, 0], [0, 0.5, 0.5]], np.float32)
    vh = features.VoxelHash() if empty_hash else features.compute_voxel_hash(coords, 1.0)
    values, normals = features.compute_pcd_features(radius, voxel_size, coords, vh)
    np.testing.assert_array_equal(values, np.tile(ZERO_ROW[0], (3, 1)))
    np.testing.assert_array_equal(normals, np.tile(ZERO_ROW[1], (3, 1)))


def test_empty_cloud():
    p = features.Progress()
    p.reset(9)
    values, normals = features.compute_pcd_features(1.0, 1.0, np.zeros((0, 3)),
                                                    features.VoxelHash(), p)
    assert values.shape == normals.shape == (0, 3)
    assert values.dtype == normals.dtype == np.float32
    assert (p.done(), p.total()) == (0, 0)


def test_rows_past_the_build_are_computed_from_the_hashed_points():
    rng = np.random.default_rng(4)
    coords = rng.uniform(0, 1, (600, 3)).astype(np.float32)
    vh = features.compute_voxel_hash(coords[:450], 5.0)
    values, normals = features.compute_pcd_features(0.2, 0.2, coords, vh)
    check_features(coords, values, normals, 0.2, 0.2, 5.0, hashed_rows=450)


def test_coords_with_fewer_rows_than_the_build_are_refused():
    coords = np.random.default_rng(4).uniform(0, 1, (60, 3)).astype(np.float32)
    vh = features.compute_voxel_hash(coords, 5.0)
    with pytest.raises(RuntimeError, match="fewer rows than the array voxel_hash was built from"):
        features.compute_pcd_features(0.2, 0.2, coords[:59], vh)


def test_errors():
    vh = features.compute_voxel_hash([[0, 0, 0]], 1.0)
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        features.compute_pcd_features(1.0, 1.0, np.zeros((2, 4)), vh)
    # None hash, before the shape check
    with pytest.raises(RuntimeError, match=r"^voxel_hash must be a VoxelHash$"):
        features.compute_pcd_features(1.0, 1.0, np.zeros((2, 4)), None)
    with pytest.raises(TypeError):
        features.compute_pcd_features(1.0, 1.0, [[0, 0, 0]], object())
    with pytest.raises(TypeError):
        features.compute_pcd_features(None, 1.0, [[0, 0, 0]], vh)


def test_results_do_not_depend_on_the_thread_count():
    """Same bits with 1, 3 and 8 threads, for a row count that no team size divides."""
    script = textwrap.dedent(
        """
        import sys
        import numpy as np
        from morva import features
        rng = np.random.default_rng(8)
        coords = rng.normal(0, 1, (20011, 3)).astype(np.float32)
        vh = features.compute_voxel_hash(coords, 2.5)
        values, normals = features.compute_pcd_features(0.4, 0.4, coords, vh)
        sys.stdout.buffer.write(values.tobytes() + normals.tobytes())
        """
    )
    outputs = []
    for threads in ("1", "3", "8"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        run_ = subprocess.run([sys.executable, "-c", script], capture_output=True, env=env,
                              timeout=120)
        assert run_.returncode == 0, run_.stderr.decode()
        outputs.append(run_.stdout)
    assert len(outputs[0]) == 2 * 20011 * 3 * 4
    assert not np.isnan(np.frombuffer(outputs[0], np.float32)).any()
    assert outputs[1] == outputs[0] and outputs[2] == outputs[0]


THREADS_UNDER_A_MEMORY_LIMIT = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    from morva import features
    coords = np.random.default_rng(3).random((3000, 3), dtype=np.float32)
    vh = features.compute_voxel_hash(coords, 10.0)
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    # room for the data, not for the stacks of all the team's threads
    limit = vm + int(sys.argv[1]) * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    values, normals = features.compute_pcd_features(0.15, 0.1, coords, vh)
    sys.stdout.buffer.write(values.tobytes() + normals.tobytes())
    """
)


@pytest.mark.parametrize("stack, margin_mib", [
    ({}, 4),                            # default stacks: not one more thread fits
    ({}, 40),                           # default stacks: some of the team fits
    ({"OMP_STACKSIZE": "512M"}, 200),   # the runtime's own stack size, far beyond the limit
    ({"GOMP_STACKSIZE": "300 m"}, 700),  # ... in its other spelling: two threads fit
    ({"OMP_STACKSIZE": "+1G"}, 3000),   # a sign, which the runtime's number parser takes
    ({"OMP_STACKSIZE": "+1024M"}, 3000),
    ({"OMP_STACKSIZE": "-1B"}, 100000),  # wraps to a size no thread can have
], ids=lambda v: str(v).replace(" ", ""))
def test_threads_the_system_refuses_shrink_the_team(stack, margin_mib):
    """The first parallel region of a process under a memory limit that leaves no room for
    all of the runtime's threads: the call runs on the threads that can start (the
    runtime would end the process otherwise) and gives the unlimited results."""
    env = dict(os.environ, OMP_NUM_THREADS="8")
    env.pop("OMP_STACKSIZE", None)
    env.pop("GOMP_STACKSIZE", None)
    env.update(stack)
    script = THREADS_UNDER_A_MEMORY_LIMIT
    limited = subprocess.run([sys.executable, "-c", script, str(margin_mib)], capture_output=True,
                             env=env, timeout=120)
    assert limited.returncode == 0, limited.stderr.decode()
    free = subprocess.run([sys.executable, "-c", script, "100000"], capture_output=True,
                          env=dict(os.environ, OMP_NUM_THREADS="8"), timeout=120)
    assert free.returncode == 0, free.stderr.decode()
    assert len(limited.stdout) == 2 * 3000 * 3 * 4
    assert limited.stdout == free.stdout
