"""quorrin.segment_planes: planes found, info dict, parameters, normal modes, errors and
the stage lines."""

import collections
import re

import numpy as np
import pytest

from morva import quorrin

CORNER = np.array([0.5, -1.0, 2.0])


def box_corner(spacing=0.02, noise=0.001, seed=0):
    """The three 1 m faces of a box corner at CORNER: the floor z = 2 and the walls
    y = -1 and x = 0.5. Returns points (float32) and the face of each point (0 x, 1 y,
    2 z)."""
    rng = np.random.default_rng(seed)
    g = (np.arange(int(round(1.0 / spacing))) + 0.5) * spacing
    s, t = (a.ravel() for a in np.meshgrid(g, g))
    pts, face = [], []
    for axis in range(3):
        p = np.empty((s.size, 3))
        u, v = [k for k in range(3) if k != axis]
        p[:, axis] = CORNER[axis]
        p[:, u] = CORNER[u] + s
        p[:, v] = CORNER[v] + t
        p[:, axis] += rng.normal(0.0, noise, s.size)
        pts.append(p)
        face.append(np.full(s.size, axis))
    pts, face = np.concatenate(pts), np.concatenate(face)
    order = rng.permutation(len(pts))
    return pts[order].astype(np.float32), face[order]


def patches(count, side=12, spacing=0.02, gap=0.5):
    """`count` square patches in the plane z = 0, each `side` x `side` points, separated
    by `gap` (farther than any default reach), with exact normals (0, 0, 1)."""
    g = np.arange(side) * spacing
    s, t = (a.ravel() for a in np.meshgrid(g, g))
    step = side * spacing + gap
    pts = np.concatenate([np.c_[s + k * step, t, np.zeros_like(s)] for k in range(count)])
    normals = np.tile([0.0, 0.0, 1.0], (len(pts), 1))
    return pts.astype(np.float32), normals.astype(np.float32)


CORNER_PARAMS = {"epsilon": 0.01, "min_points": 200, "seed": 7}


@pytest.fixture(scope="module")
def corner_run():
    pts, face = box_corner()
    labels, info = quorrin.segment_planes(pts, params=CORNER_PARAMS)
    return pts, face, labels, info


def check_corner_planes(pts, face, labels, info):
    """The three planes of box_corner(): one per face, through it, holding nearly all of its
    points and (but for the shared edges) no other face's, every member within epsilon."""
    assert info["num_planes"] == 3
    seen = set()
    for pid, plane in enumerate(info["planes"]):
        n = np.array(plane["normal"])
        axis = int(np.argmax(np.abs(n)))
        seen.add(axis)
        assert abs(n[axis]) > 0.9995
        assert np.linalg.norm(n) == pytest.approx(1.0, abs=1e-6)
        # n . p + d = 0 on the face
        assert plane["d"] == pytest.approx(-n[axis] * CORNER[axis], abs=2e-3)
        c = np.array(plane["centroid"])
        assert n @ c + plane["d"] == pytest.approx(0.0, abs=1e-5)
        members = labels == pid
        assert plane["size"] == members.sum()
        # only points along the shared edges may come from another face
        assert np.mean(face[members] == axis) > 0.99
        assert members.sum() >= 0.85 * np.sum(face == axis)
        np.testing.assert_allclose(c, pts[members].mean(axis=0), atol=1e-4)
        dist = np.abs(pts[members].astype(np.float64) @ n + plane["d"])
        assert dist.max() <= CORNER_PARAMS["epsilon"] + 1e-4
    assert seen == {0, 1, 2}


def test_each_face_of_a_box_corner_becomes_one_plane(corner_run):
    check_corner_planes(*corner_run)


def test_info_dict_layout_and_counts(corner_run):
    pts, _, labels, info = corner_run
    assert list(info) == ["num_points", "num_planes", "num_unassigned", "elapsed_seconds",
                          "cancelled", "planes"]
    assert labels.dtype == np.int32 and labels.shape == (len(pts),)
    assert info["num_points"] == len(pts)
    assert info["num_planes"] == len(info["planes"])
    sizes = [p["size"] for p in info["planes"]]
    assert info["num_unassigned"] + sum(sizes) == info["num_points"]
    assert info["num_unassigned"] == np.sum(labels == -1)
    np.testing.assert_array_equal(np.bincount(labels[labels >= 0]), sizes)
    assert info["cancelled"] is False
    assert isinstance(info["elapsed_seconds"], float) and info["elapsed_seconds"] >= 0.0
    for p in info["planes"]:
        assert list(p) == ["centroid", "normal", "d", "size"]
        assert isinstance(p["centroid"], tuple) and len(p["centroid"]) == 3
        assert isinstance(p["normal"], tuple) and len(p["normal"]) == 3
        # the record's floats are single-precision values
        for v in (*p["centroid"], *p["normal"], p["d"]):
            assert float(np.float32(v)) == v


def test_same_seed_gives_the_same_result(corner_run):
    pts, _, labels, info = corner_run
    again_labels, again = quorrin.segment_planes(pts.copy(), params=dict(CORNER_PARAMS))
    np.testing.assert_array_equal(again_labels, labels)
    assert again["planes"] == info["planes"]
    # another seed samples differently but finds the same three faces
    other_labels, other = quorrin.segment_planes(pts, params={**CORNER_PARAMS, "seed": 8})
    assert other["num_planes"] == 3


def test_provided_normals_are_used_and_nothing_is_estimated(capfd):
    pts, normals = patches(1, side=20)
    labels, info = quorrin.segment_planes(pts, normals, "use_provided", {"min_points": 50})
    assert info["num_planes"] == 1 and np.all(labels == 0)
    assert capfd.readouterr().out.startswith("[quorrin] Using provided normals...\n")
    # normals lying in the plane: with them no sample passes the normal test, while
    # estimated normals find the plane
    sideways = np.tile(np.float32([1, 0, 0]), (len(pts), 1))
    _, info = quorrin.segment_planes(pts, sideways, "use_existing", {"min_points": 50})
    assert info["num_planes"] == 0
    _, info = quorrin.segment_planes(pts, sideways, "compute", {"min_points": 50})
    assert info["num_planes"] == 1


def test_coplanar_patches_join_by_the_square_root_of_the_cluster_value():
    # two coplanar patches 0.2 apart: the default value 0.03 reaches 0.173 and keeps
    # them apart, 0.05 reaches 0.224 and joins them
    pts, normals = patches(2, side=12, gap=0.2)
    labels, info = quorrin.segment_planes(pts, normals, "use_provided", {"min_points": 50})
    assert [p["size"] for p in info["planes"]] == [144, 144]
    assert np.all(labels[:144] == 0) and np.all(labels[144:] == 1)  # tie: first patch first
    labels, info = quorrin.segment_planes(pts, normals, "use_provided",
                                          {"min_points": 50, "cluster_epsilon": 0.05})
    assert info["num_planes"] == 1 and np.all(labels == 0)


@pytest.mark.parametrize("threshold, planes", [(120.0, 0), (89.9, 0), (float("nan"), 1)])
def test_normal_threshold_upper_clamp_and_nan(threshold, planes):
    # normals 89.95 degrees from the plane normal: outside the largest threshold 89.9,
    # while a NaN threshold rejects nothing
    pts, _ = patches(1, side=20)
    a = np.radians(89.95)
    tilted = np.tile(np.float32([np.sin(a), 0, np.cos(a)]), (len(pts), 1))
    _, info = quorrin.segment_planes(pts, tilted, "use_provided",
                                     {"min_points": 50, "normal_threshold_deg": threshold})
    assert info["num_planes"] == planes
    if planes:
        assert info["planes"][0]["size"] == len(pts)


@pytest.mark.parametrize("n", [0, 1, 2, 99])
def test_clouds_too_small_for_a_plane(n, capfd):
    pts = np.random.default_rng(1).uniform(0, 1, (n, 3)).astype(np.float32)
    progress = quorrin.Progress()
    labels, info = quorrin.segment_planes(pts, progress=progress)
    assert labels.shape == (n,) and labels.dtype == np.int32 and np.all(labels == -1)
    assert info == {"num_points": n, "num_planes": 0, "num_unassigned": n,
                    "elapsed_seconds": info["elapsed_seconds"], "cancelled": False,
                    "planes": []}
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "[quorrin] Computing normals..."
    assert re.fullmatch(r"\[quorrin\] Done in [0-9.e+-]+s", out[1]) and len(out) == 2
    assert (progress.done(), progress.total(), progress.stage()) == (n, n, "Done")


# --- parameters ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def small_scene():
    """A noisy box corner small enough to run a dozen times."""
    pts, _ = box_corner(spacing=0.05, noise=0.004, seed=3)
    return pts


def run_params(pts, params):
    labels, info = quorrin.segment_planes(pts, params={"seed": 5, **params})
    info.pop("elapsed_seconds")
    return labels, info


@pytest.mark.parametrize(
    "given, same_as",
    [
        ({}, {"epsilon": 0.03, "min_points": 100, "normal_threshold_deg": 25.0,
              "cluster_epsilon": -1.0, "probability": 0.01,
              "max_iterations_per_plane": 5000, "seed": 5}),
        ({"min_points": 1}, {"min_points": 3}),
        ({"max_iterations_per_plane": 10}, {"max_iterations_per_plane": 100}),
        ({"epsilon": 0.0}, {"epsilon": 1e-6}),
        ({"epsilon": float("nan")}, {"epsilon": 1e-6}),
        ({"normal_threshold_deg": 120}, {"normal_threshold_deg": 89.9}),
        ({"normal_threshold_deg": -5}, {"normal_threshold_deg": 0.0}),
        ({"probability": 1.5}, {"probability": 0.999999}),
        ({"probability": 0.0}, {"probability": 1e-6}),
        ({"cluster_epsilon": 0.0}, {"cluster_epsilon": -3.0}),
        ({"unknown_key": "ignored", "min_points": np.int64(40)}, {"min_points": 40}),
        ({"epsilon": 1, "min_points": True}, {"epsilon": 1.0, "min_points": 1}),
    ],
    ids=["defaults", "min_points", "max_iterations", "epsilon-0", "epsilon-nan",
         "threshold-high", "threshold-low", "probability-high", "probability-low",
         "cluster-nonpositive", "ignored-key-numpy-int", "int-float-bool-uint"],
)
def test_parameters_are_clamped_and_converted(small_scene, given, same_as):
    labels_a, info_a = run_params(small_scene, given)
    labels_b, info_b = run_params(small_scene, same_as)
    np.testing.assert_array_equal(labels_a, labels_b)
    assert info_a == info_b


def test_a_parameter_dict_subclass_is_read_without_inserting(small_scene):
    params = collections.defaultdict(lambda: 0.5, seed=5)
    labels, info = quorrin.segment_planes(small_scene, params=params)
    assert dict(params) == {"seed": 5}
    ref_labels, _ = run_params(small_scene, {})
    np.testing.assert_array_equal(labels, ref_labels)


@pytest.mark.parametrize(
    "key, value, type_text",
    [
        ("min_points", 50.0, "<class 'float'>"),
        ("min_points", -1, "<class 'int'>"),
        ("max_iterations_per_plane", np.float64(200), "<class 'numpy.float64'>"),
        ("seed", 2**32, "<class 'int'>"),
        ("seed", None, "<class 'NoneType'>"),
        ("epsilon", "0.05", "<class 'str'>"),
        ("probability", 1j, "<class 'complex'>"),
        ("normal_threshold_deg", [25.0], "<class 'list'>"),
        ("cluster_epsilon", 10**400, "<class 'int'>"),
    ],
)
def test_parameter_cast_errors(key, value, type_text, capfd):
    progress = quorrin.Progress()
    progress.reset(77)
    progress.request_cancel()
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to cast Python instance of type {type_text}")):
        quorrin.segment_planes([[0, 0, 0]] * 5, params={key: value}, progress=progress)
    # a call failing before its reset leaves the progress object as it was
    assert (progress.total(), progress.cancelled()) == (77, True)
    assert capfd.readouterr().out == ""


# --- input errors -------------------------------------------------------------------

PTS5 = np.arange(15, dtype=np.float32).reshape(5, 3)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"normal_mode": "Compute"}, RuntimeError, "normal_mode must be 'compute' or 'use_provided'"),
        ({"normal_mode": "use_provided"}, RuntimeError, "normal_mode='use_provided' requires normals"),
        ({"normal_mode": "use_existing"}, RuntimeError, "normal_mode='use_provided' requires normals"),
        ({"normal_mode": "use_provided", "normals": np.ones((4, 3))}, RuntimeError,
         "normals must have the same number of rows as coords"),
        ({"normal_mode": "use_provided", "normals": np.ones((5, 2))}, RuntimeError,
         "normals must be a (N,3) float array"),
        ({"normal_mode": "use_provided", "normals": np.ones((4, 2))}, RuntimeError,
         "normals must be a (N,3) float array"),
        ({"normal_mode": "use_provided", "normals": [["a", "b", "c"]] * 5}, ValueError, None),
    ],
    ids=["mode-case", "provided-none", "existing-none", "row-count", "shape", "shape-first",
         "not-numeric"],
)
def test_normal_mode_errors(kwargs, error, message, capfd):
    progress = quorrin.Progress()
    progress.request_cancel()
    with pytest.raises(error) as exc:
        quorrin.segment_planes(PTS5, progress=progress, **kwargs)
    if message is not None:
        assert str(exc.value) == message
    assert capfd.readouterr().out == ""
    # the normal mode is resolved after the reset
    assert (progress.total(), progress.cancelled(), progress.stage()) == (5, False, "Idle")


@pytest.mark.parametrize("normal_mode", ["compute", b"compute", bytearray(b"compute")])
def test_compute_ignores_any_normals_argument(normal_mode):
    labels, info = quorrin.segment_planes(PTS5, normals="not an array", normal_mode=normal_mode)
    assert info["num_points"] == 5 and np.all(labels == -1)


def test_provided_normals_are_converted_from_any_numeric_array():
    pts, normals = patches(1, side=15)
    a, info_a = quorrin.segment_planes(pts, normals.astype(np.float64), "use_provided",
                                       {"min_points": 50})
    b, info_b = quorrin.segment_planes(pts, normals.astype(int).tolist(), "use_provided",
                                       {"min_points": 50})
    np.testing.assert_array_equal(a, b)
    assert info_a["num_planes"] == info_b["num_planes"] == 1


@pytest.mark.parametrize(
    "coords",
    [np.zeros(5, np.float32), np.zeros((5, 4), np.float32), 3.0, np.zeros((2, 3, 1))],
    ids=["1d", "4-columns", "scalar", "3d"],
)
def test_coords_shape_error(coords):
    with pytest.raises(RuntimeError, match=re.escape("coords must be a (N,3) float array")):
        quorrin.segment_planes(coords)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_coords_are_refused_before_anything_runs(bad, capfd):
    pts, _ = patches(1)
    pts[17, 1] = bad
    progress = quorrin.Progress()
    progress.request_cancel()
    with pytest.raises(RuntimeError, match="^coords must not contain NaN or infinite values$"):
        # checked before the parameters are read and the normal mode resolved
        quorrin.segment_planes(pts, normal_mode="bogus", params={"seed": -1}, progress=progress)
    assert progress.cancelled() is True and progress.total() == 0
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "call",
    [
        lambda: quorrin.segment_planes(PTS5, params=None),
        lambda: quorrin.segment_planes(PTS5, params=[("seed", 1)]),
        lambda: quorrin.segment_planes(PTS5, progress=object()),
        lambda: quorrin.segment_planes(PTS5, normal_mode=None),
        lambda: quorrin.segment_planes(PTS5, normal_mode=5),
        lambda: quorrin.segment_planes(object()),
        lambda: quorrin.segment_planes(),
    ],
    ids=["params-none", "params-list", "progress-object", "mode-none", "mode-int",
         "coords-object", "no-coords"],
)
def test_wrong_argument_types_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_keyword_arguments_and_defaults():
    doc = quorrin.segment_planes.__doc__
    assert doc.startswith("segment_planes(coords:")
    assert "normals: object = None" in doc
    assert "normal_mode: str = 'compute'" in doc
    assert "params: dict = {}" in doc
    assert "progress:" in doc and "= None" in doc
    labels, info = quorrin.segment_planes(progress=None, params={}, normal_mode="compute",
                                          normals=None, coords=PTS5.tolist())
    assert info["num_points"] == 5
