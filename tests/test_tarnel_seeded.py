"""tarnel.SeededGrower: one region grown from a chosen seed over the whole cloud. Clouds
are handed in shuffled order, so every expected index set also checks that seeds and
results are rows of the caller's array."""

import re
import threading

import numpy as np
import pytest

from morva import tarnel

UP = (0.0, 0.0, 1.0)
NO_REFIT = 2**32 - 1  # first_refit beyond any region size: the plane stays the seed's


def shuffled(pts, normals=None, seed=0):
    """Rows in random order, and the new row of each original row."""
    order = np.random.default_rng(seed).permutation(len(pts))
    where = np.empty_like(order)
    where[order] = np.arange(len(order))
    pts = np.asarray(pts, np.float32)[order]
    if normals is not None:
        normals = np.asarray(normals, np.float32)[order]
    return pts, normals, where


def grid(nx, ny, spacing=0.02, x0=0.0):
    i, j = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
    return np.c_[x0 + i.ravel() * spacing, j.ravel() * spacing, np.zeros(i.size)]


def up(n):
    return np.tile(UP, (n, 1))


@pytest.fixture(scope="module")
def patch():
    """The 51 x 51 flat patch on a 2 cm grid, shuffled."""
    pts, _, _ = shuffled(grid(51, 51))
    return pts


@pytest.mark.parametrize("normal_mode", ["compute", "use_provided", "use_existing"])
@pytest.mark.parametrize("seed", [0, 1300, 2600, 1717])
def test_flat_patch_grows_whole_from_any_seed(patch, normal_mode, seed):
    grower = tarnel.SeededGrower(patch, up(len(patch)), normal_mode)
    indices, info = grower.grow(seed)
    assert indices.dtype == np.int32 and indices.shape == (2601,)
    assert np.array_equal(indices, np.arange(2601))
    assert list(info.items()) == [("seed_index", seed), ("num_points", 2601), ("accepted", True)]


def test_same_seed_twice_gives_equal_arrays(patch):
    grower = tarnel.SeededGrower(patch, params={"max_dist_from_cent": 0.3})
    a, _ = grower.grow(1000)
    b, _ = grower.grow(1000)
    assert 80 <= len(a) < 2601
    assert np.array_equal(a, b)


@pytest.mark.parametrize(
    "seed, error",
    [
        (2601, (RuntimeError, "seed_index out of range")),
        (2**32 - 1, (RuntimeError, "seed_index out of range")),
        (-1, (TypeError, "incompatible function arguments")),
        (1.5, (TypeError, "incompatible function arguments")),
        (2**32, (TypeError, "incompatible function arguments")),
        (None, (TypeError, "incompatible function arguments")),
    ],
)
def test_seed_index_out_of_range_or_wrong_type(patch, seed, error):
    grower = tarnel.SeededGrower(patch, up(len(patch)), "use_provided")
    exc, text = error
    with pytest.raises(exc, match=re.escape(text)):
        grower.grow(seed)


def test_last_row_and_integer_like_seeds_are_accepted(patch):
    grower = tarnel.SeededGrower(patch, up(len(patch)), "use_provided")
    assert grower.grow(2600)[1]["accepted"]
    assert grower.grow(np.int64(5))[1]["seed_index"] == 5
    assert grower.grow(seed_index=True)[1]["seed_index"] == 1


def test_empty_cloud_constructs_and_refuses_every_seed():
    grower = tarnel.SeededGrower(np.zeros((0, 3)))
    with pytest.raises(RuntimeError, match="seed_index out of range"):
        grower.grow(0)


def patch_with_outlier():
    pts = np.r_[grid(10, 10), [[5.0, 5.0, 0.0]]]
    return shuffled(pts, up(len(pts)))


@pytest.mark.parametrize(
    "params",
    [{}, {"enable_seed_gating": False}],
    ids=["fails-the-seed-gate", "region-of-one-below-tau"],
)
def test_isolated_seed_gives_an_empty_result(params):
    pts, normals, where = patch_with_outlier()
    seed = int(where[100])
    indices, info = tarnel.SeededGrower(pts, normals, "use_provided", params).grow(seed)
    assert indices.dtype == np.int32 and indices.shape == (0,)
    assert list(info.items()) == [("seed_index", seed), ("num_points", 0), ("accepted", False)]


@pytest.mark.parametrize("tau, size", [(100, 100), (101, 0), (3, 100), (0, 100)])
def test_region_size_against_tau(tau, size):
    pts, normals, where = patch_with_outlier()
    indices, info = tarnel.SeededGrower(pts, normals, "use_provided", {"tau": tau}).grow(int(where[55]))
    assert len(indices) == info["num_points"] == size
    if size:
        assert np.array_equal(indices, np.sort(where[:100]))


def two_patches():
    """Two 20 x 20 patches in one plane, 10 cm apart: within the growth reach of each
    other, but more than two voxel edges apart, so in separate voxel components."""
    a, b = grid(20, 20), grid(20, 20, x0=0.48)
    return shuffled(np.r_[a, b], up(800))


@pytest.mark.parametrize(
    "params, from_b, expected",
    [
        ({}, False, "a"),
        ({}, True, "b"),
        ({"tau": 401}, False, None),  # the whole region has 800 points, the seed's part 400
        ({"perform_cca": False}, False, "ab"),
        ({"perform_cca": False, "tau": 800}, True, "ab"),
    ],
)
def test_only_the_seeds_component_is_kept(params, from_b, expected):
    pts, normals, where = two_patches()
    seed = int(where[650 if from_b else 150])
    indices, info = tarnel.SeededGrower(pts, normals, "use_provided", params).grow(seed)
    parts = {"a": where[:400], "b": where[400:], "ab": where}
    want = np.sort(parts[expected]) if expected else np.empty(0, np.int64)
    assert np.array_equal(indices, want)
    assert info["accepted"] == bool(expected)


def line(spacing, n=5):
    return np.c_[np.arange(n) * spacing, np.zeros(n), np.zeros(n)]


# Each case: points, normals, params, seed row, the rows expected in the region. All use
# provided normals, no refit, no component split and no seed gate, so each isolates one
# condition of the growth test; tau is 3, so a seed left alone gives an empty result.
BASE = {"first_refit": NO_REFIT, "perform_cca": False, "enable_seed_gating": False, "tau": 3}
CHAIN = [[0, 0, 0], [0.125, 0, 0], [0.25, 0, 0]]  # within reach of each other
DISC = grid(21, 21, 0.02) - [0.2, 0.2, 0.0]  # centre row 220 at the origin
TILT = (0.0, np.sin(0.4), np.cos(0.4)), (0.0, np.sin(0.5), np.cos(0.5))  # 22.9 and 28.6 degrees
GROWTH_CASES = {
    # the search reaches squared distances strictly below epsilon: 0.25 - 0.75 is 0.5 apart
    "neighbour-at-squared-epsilon": (CHAIN + [[0.75, 0, 0]], up(4), {"epsilon": 0.25}, 0, [0, 1, 2]),
    "neighbour-inside-squared-epsilon": (CHAIN + [[0.74, 0, 0]], up(4), {"epsilon": 0.25}, 0, [0, 1, 2, 3]),
    # plane distance up to epsilon_multiplier * epsilon (0.5 * 0.25) is accepted
    "plane-distance-at-tolerance": (CHAIN + [[0.125, 0.25, 0.125]], up(4),
                                    {"epsilon": 0.25, "epsilon_multiplier": 0.5}, 0, [0, 1, 2, 3]),
    "plane-distance-beyond-tolerance": (CHAIN + [[0.125, 0.25, 0.1251]], up(4),
                                        {"epsilon": 0.25, "epsilon_multiplier": 0.5}, 0, [0, 1, 2]),
    # alpha 0: the threshold is 1, which equal normals (dot 1) do not exceed
    "dot-equal-to-threshold": (line(0.1), up(5), {"alpha_deg": 0}, 0, []),
    "normals-within-alpha": (line(0.1), [UP, *[TILT[0]] * 4], {}, 0, [0, 1, 2, 3, 4]),
    "normals-beyond-alpha": (line(0.1), [UP, *[TILT[1]] * 4], {}, 0, []),
    # unoriented, an opposite normal agrees; oriented, it does not
    "opposite-normal-unoriented": (line(0.05), [UP, UP, (0, 0, -1), UP, UP], {}, 0, [0, 1, 2, 3, 4]),
    "opposite-normal-oriented": (line(0.05), [UP, UP, (0, 0, -1), UP, UP], {"oriented_normals": True},
                                 0, [0, 1, 3, 4]),
    # the angle tolerance closes at max_dist_from_cent: only points nearer the centroid
    # (the seed) than 0.11 join, 5.5 grid steps (no grid point lies exactly there)
    "max-dist-from-centroid": (DISC, up(len(DISC)), {"max_dist_from_cent": 0.11}, 220,
                               np.flatnonzero((DISC[:, 0] ** 2 + DISC[:, 1] ** 2) < 0.11**2)),
}


@pytest.mark.parametrize("case", GROWTH_CASES)
def test_growth_test_boundaries(case):
    pts, normals, params, seed_row, expected_rows = GROWTH_CASES[case]
    pts, normals, where = shuffled(pts, normals, seed=len(case))
    grower = tarnel.SeededGrower(pts, normals, "use_provided", {**BASE, **params})
    indices, _ = grower.grow(int(where[seed_row]))
    assert np.array_equal(indices, np.sort(where[np.asarray(expected_rows, int)]))


def test_oriented_normals_stop_at_a_flipped_half():
    pts = grid(20, 10)
    normals = up(len(pts))
    normals[pts[:, 0] >= 0.2] *= -1
    pts, normals, where = shuffled(pts, normals)
    seed = int(where[0])
    params = {"first_refit": NO_REFIT, "tau": 10}
    whole, _ = tarnel.SeededGrower(pts, normals, "use_provided", params).grow(seed)
    half, _ = tarnel.SeededGrower(pts, normals, "use_provided", {**params, "oriented_normals": True}).grow(seed)
    assert np.array_equal(whole, np.arange(200))
    assert np.array_equal(half, np.sort(where[:100]))


def test_refit_drops_points_that_no_longer_fit_but_never_the_seed():
    """The seed S and a point B lie off the plane that the points A define; all join in
    the first level (normals within 60 degrees of the seed's), the refit then turns the
    plane to A's. Re-tested, B leaves (normal 90 degrees off); S would too, but stays."""
    s = [[0.0, 0.0, 0.0]]
    a = [[0.1, y, z] for y in np.arange(-4, 5) * 0.02 for z in (-0.04, 0.0, 0.04)]
    b = [[0.1, 0.1, 0.0]]
    h = np.sqrt(0.5)
    pts, normals, where = shuffled(np.array(s + a + b), [UP] + [(h, 0, h)] * len(a) + [UP])
    params = {"alpha_deg": 60, "tau": 3, "perform_cca": False, "enable_seed_gating": False}
    seed = int(where[0])
    refit, _ = tarnel.SeededGrower(pts, normals, "use_provided", {**params, "first_refit": 2}).grow(seed)
    assert np.array_equal(refit, np.sort(where[:28]))
    kept, _ = tarnel.SeededGrower(pts, normals, "use_provided", {**params, "first_refit": NO_REFIT}).grow(seed)
    assert np.array_equal(kept, np.arange(29))


def box_faces():
    """Five faces of a box (1.2 x 1.0 x 0.8 on a 2 cm grid), shuffled, face per point."""
    faces = []
    for axis, size in ((2, (1.2, 1.0)), (1, (1.2, 0.8)), (0, (1.0, 0.8))):
        u = np.arange(0.01, size[0], 0.02)
        v = np.arange(0.01, size[1], 0.02)
        uu, vv = (g.ravel() for g in np.meshgrid(u, v, indexing="ij"))
        for level in ((0.0,) if axis == 2 else (0.0, (1.0 if axis == 1 else 1.2))):
            p = np.insert(np.c_[uu, vv], axis, level, axis=1)
            faces.append(p)
    face = np.concatenate([np.full(len(f), k) for k, f in enumerate(faces)])
    pts, _, where = shuffled(np.concatenate(faces), seed=5)
    out = np.empty_like(face)
    out[where] = face
    return pts, out


def test_concurrent_grow_calls_match_serial_ones():
    pts, face = box_faces()
    grower = tarnel.SeededGrower(pts)
    seeds = [int(np.flatnonzero(face == k)[7]) for k in range(face.max() + 1)]
    serial = {s: grower.grow(s)[0] for s in seeds}
    for s, indices in serial.items():
        # each region lies on its seed's face and covers most of it (near the creases the
        # computed normals tilt, and those points stay out)
        assert np.mean(face[indices] == face[s]) > 0.95
        assert len(indices) > 0.6 * np.count_nonzero(face == face[s])
    results, errors = [], []
    barrier = threading.Barrier(8)

    def work(k):
        try:
            barrier.wait()
            for s in seeds[k % len(seeds):] + seeds[:k % len(seeds)]:
                results.append((s, grower.grow(s)[0]))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 8 * len(seeds)
    for s, indices in results:
        assert np.array_equal(indices, serial[s])


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((np.zeros((4, 2)),), {"params": {"tau": "x"}}, (RuntimeError, "coords must be a (N,3) float array")),
        ((np.array([[0, 0, np.nan]]),), {"params": {"tau": "x"}},
         (RuntimeError, "coords must not contain NaN or infinite values")),
        ((np.array([[np.inf, 0, 0]]),), {}, (RuntimeError, "coords must not contain NaN or infinite values")),
        ((np.zeros((4, 3)),), {"normal_mode": "bad", "params": {"tau": "x"}},
         (RuntimeError, "Unable to cast Python instance of type <class 'str'>")),
        ((np.zeros((4, 3)),), {"params": {"failrate_window": 8.0}}, (RuntimeError, "Unable to cast")),
        ((np.zeros((4, 3)),), {"normal_mode": "Compute"},
         (RuntimeError, "normal_mode must be 'compute' or 'use_provided'")),
        ((np.zeros((4, 3)),), {"normal_mode": "use_existing"},
         (RuntimeError, "normal_mode='use_provided' requires normals")),
        ((np.zeros((4, 3)), np.zeros((3, 3)), "use_provided"), {},
         (RuntimeError, "normals must have the same number of rows as coords")),
        ((np.zeros((4, 3)), np.zeros((4, 2)), "use_provided"), {},
         (RuntimeError, "normals must be a (N,3) float array")),
        ((np.zeros((4, 3)), [["a", "b", "c"]] * 4, "use_provided"), {}, (ValueError, None)),
        ((np.zeros((4, 3)),), {"params": None}, (TypeError, None)),
        (("abc",), {}, (TypeError, None)),
    ],
)
def test_constructor_errors_in_their_order(args, kwargs, error):
    exc, text = error
    with pytest.raises(exc) as info:
        tarnel.SeededGrower(*args, **kwargs)
    if text is not None:
        assert str(info.value).startswith(text)


def test_compute_mode_ignores_the_normals_argument(patch):
    for junk in ("not normals", np.zeros((3, 3)), None):
        grower = tarnel.SeededGrower(patch, junk, b"compute")
        assert grower.grow(7)[1]["num_points"] == 2601


def test_class_options():
    assert tarnel.SeededGrower.__module__ == "morva.tarnel"

    class Sub(tarnel.SeededGrower):  # not final
        pass

    grower = Sub(np.zeros((1, 3)))
    grower.note = 1  # a Python subclass has its own attribute dict
    plain = tarnel.SeededGrower(np.zeros((1, 3)))
    with pytest.raises(AttributeError):
        plain.note = 1
    assert [m for m in vars(tarnel.SeededGrower) if not m.startswith("_")] == ["grow"]
