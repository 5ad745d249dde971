"""Huge finite coordinates in the modules that build a KD-tree: accepted up to 1e18 in
magnitude (as float32), refused just above with one message, and one far point does not
disturb the results of the others."""

import re

import numpy as np
import pytest

from morva import quorrin, tarnel, velmask
from test_quorrin import CORNER_PARAMS, box_corner, check_corner_planes

LIMIT = np.float32(1e18)
ABOVE = np.nextafter(LIMIT, np.float32(np.inf))
HUGE_MESSAGE = "coords must not exceed 1e18 in magnitude"


def grid(n=6, spacing=0.05):
    g = np.arange(n) * spacing
    s, t = (a.ravel() for a in np.meshgrid(g, g))
    return np.c_[s, t, np.zeros_like(s)].astype(np.float32)


def with_row(pts, row):
    return np.vstack([pts, np.asarray(row, np.float32)[None, :]])


def run_velmask(pts):
    labels = np.r_[np.zeros(len(pts) - 1, np.int32), 1]
    return velmask.merge_planar_regions(pts, labels, {"min_region_size": 1})


ENTRIES = {
    "segment_planar_regions": lambda pts: tarnel.segment_planar_regions(pts),
    "SeededGrower": lambda pts: tarnel.SeededGrower(pts),
    "estimate_parameters": lambda pts: tarnel.estimate_parameters(pts, 10, 1),
    "segment_planes": lambda pts: quorrin.segment_planes(pts, params={"min_points": 3}),
    "merge_planar_regions": run_velmask,
}

FAR_ROWS = {
    "+x": lambda v: [v, 0, 0],
    "-y": lambda v: [0, -v, 0],
    "-z": lambda v: [0, 0, -v],
    "corner": lambda v: [v, -v, v],
}


@pytest.mark.parametrize("row", FAR_ROWS.values(), ids=FAR_ROWS.keys())
@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_magnitude_bound_is_inclusive(entry, row, capfd):
    entry(with_row(grid(), row(LIMIT)))
    with pytest.raises(RuntimeError, match=f"^{re.escape(HUGE_MESSAGE)}$"):
        entry(with_row(grid(), row(ABOVE)))
    capfd.readouterr()


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_float64_input_is_judged_after_rounding_to_float32(entry, capfd):
    # 1e18 + 1e10 rounds to the float32 bound; 1.0001e18 does not
    entry(with_row(grid(), np.array([1e18 + 1e10, 0, 0])))
    with pytest.raises(RuntimeError, match=f"^{re.escape(HUGE_MESSAGE)}$"):
        entry(np.vstack([grid().astype(np.float64), [[0, 1.0001e18, 0]]]))
    capfd.readouterr()


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_a_non_finite_value_wins_over_a_huge_one(entry, capfd):
    pts = np.vstack([with_row(grid(), [0, np.float32(3e38), 0]), [[np.nan, 0, 0]]])
    pts = np.vstack([pts, [[0, 0, 1e30]]]).astype(np.float32)
    with pytest.raises(RuntimeError, match="^coords must not contain NaN or infinite values$"):
        entry(pts)
    capfd.readouterr()


def test_velmask_ignores_huge_unlabelled_points():
    pts = grid()
    labels = np.zeros(len(pts), np.int32)
    far = np.vstack([pts, [[3e38, 0, 0], [0, -1e30, 0]]]).astype(np.float32)
    out, info = velmask.merge_planar_regions(far, np.r_[labels, -1, -7], {"min_region_size": 1})
    assert out.tolist() == [0] * len(pts) + [-1, -1]
    with pytest.raises(RuntimeError, match=f"^{re.escape(HUGE_MESSAGE)}$"):
        velmask.merge_planar_regions(far, np.r_[labels, -1, 0], {"min_region_size": 1})


@pytest.mark.parametrize("far", [1e6, 1e12, 1e17, LIMIT])
def test_one_far_point_leaves_the_box_corner_planes_intact(far, capfd):
    pts, face = box_corner()
    q = with_row(pts, [far, -far, far])
    labels, info = quorrin.segment_planes(q, params=CORNER_PARAMS)
    capfd.readouterr()
    assert labels[-1] == -1
    check_corner_planes(pts, face, labels[:-1], info)


@pytest.mark.parametrize("far", [1e19, 1e20, 3e38])
def test_quorrin_refuses_the_far_point_beyond_the_bound(far):
    pts, _ = box_corner(spacing=0.1)
    with pytest.raises(RuntimeError, match=f"^{re.escape(HUGE_MESSAGE)}$"):
        quorrin.segment_planes(with_row(pts, [far, -far, far]), params=CORNER_PARAMS)


def test_tarnel_grows_the_same_region_beside_a_far_point():
    pts = grid(20, 0.02)
    params = {"epsilon": 0.01, "tau": 10}
    ref, _ = tarnel.SeededGrower(pts, params=params).grow(50)
    for far in ([LIMIT, -LIMIT, LIMIT], [-LIMIT, 0, 0]):
        got, _ = tarnel.SeededGrower(with_row(pts, far), params=params).grow(50)
        np.testing.assert_array_equal(np.sort(got), np.sort(ref))


@pytest.mark.parametrize("seed", range(4))
def test_ransac_never_keeps_a_sample_plane_without_a_finite_normal(seed, capfd):
    # Samples of two or three far corners have cross products whose length overflows;
    # with a NaN angle threshold nothing else would stop such a plane from taking every
    # point, and the refit would then tilt a plane across both faces of the L.
    g = np.arange(5) * 0.1
    s, t = (a.ravel() for a in np.meshgrid(g, g))
    floor = np.c_[s + 0.1, t, np.zeros_like(s)]
    wall = np.c_[np.zeros_like(s), t, s + 0.1]
    corners = np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]) * LIMIT
    pts = np.vstack([floor, wall, corners]).astype(np.float32)
    normals = np.vstack([np.tile([0, 0, 1], (25, 1)), np.tile([1, 0, 0], (25, 1)),
                         np.tile([0, 0, 1], (8, 1))]).astype(np.float32)
    params = {"epsilon": 0.01, "min_points": 10, "cluster_epsilon": 0.04,
              "normal_threshold_deg": float("nan"), "seed": seed}
    labels, info = quorrin.segment_planes(pts, normals, "use_provided", params)
    capfd.readouterr()
    assert (labels[-8:] == -1).all()
    assert info["num_planes"] == 2
    for pid, plane in enumerate(info["planes"]):
        members = pts[labels == pid].astype(np.float64)
        assert len(members) == 25
        assert np.abs(members @ np.array(plane["normal"]) + plane["d"]).max() <= 1e-5
