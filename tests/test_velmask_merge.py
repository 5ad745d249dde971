"""velmask.merge_planar_regions: what gets merged, the contact counts behind it, the
renumbering, and the points that never take part (unlabelled, non-finite)."""

import numpy as np
import pytest

from morva import velmask

INFO_KEYS = ["num_points", "num_input_regions", "num_planar_regions", "num_adjacency_pairs",
             "num_merge_candidates", "num_output_regions", "elapsed_seconds", "cancelled"]

# Every geometric test passes: only the contact counts decide (angles are at most 90).
CONTACTS_ONLY = {"planarity_threshold": 0.0, "normal_angle_deg": 90.0,
                 "plane_distance_threshold": 1e30, "min_region_size": 1}


def patch(x0, y0, nx=10, ny=10, step=0.1):
    """A flat grid of points in the plane z = 0."""
    g = np.mgrid[0:nx, 0:ny].reshape(2, -1).T * step
    return np.c_[g + [x0, y0], np.zeros(nx * ny)]


def cloud(*parts):
    """Stacks (points, label) parts into float32 points and int32 labels."""
    pts = np.concatenate([p for p, _ in parts]).astype(np.float32)
    lab = np.concatenate([np.full(len(p), k) for p, k in parts]).astype(np.int32)
    return pts, lab


def first_appearance(labels):
    """Renumbers non-negative labels 0, 1, ... in order of first appearance."""
    out = np.full(len(labels), -1, np.int32)
    seen = {}
    for i, v in enumerate(labels):
        if v >= 0:
            out[i] = seen.setdefault(v, len(seen))
    return out


# --- renumbering -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "labels, expected",
    [
        ([9, 9, 2, 5], [0, 0, 1, 2]),
        ([3, 70], [0, 1]),
        ([-1, 4, -7, 4, 0], [-1, 0, -1, 0, 1]),
        ([-1, -1, -3], [-1, -1, -1]),
    ],
    ids=["first-appearance", "sparse-labels", "negatives-become-minus-one", "all-unlabelled"],
)
def test_output_labels_follow_first_appearance(labels, expected):
    n = len(labels)
    pts = np.arange(3 * n, dtype=np.float32).reshape(n, 3) * 10  # far apart: nothing touches
    out, info = velmask.merge_planar_regions(pts, labels)
    assert out.dtype == np.int32 and out.shape == (n,)
    assert out.tolist() == expected
    assert info["num_input_regions"] == info["num_output_regions"] == len({v for v in labels if v >= 0})
    assert info["num_adjacency_pairs"] == 0


def test_empty_input():
    out, info = velmask.merge_planar_regions(np.zeros((0, 3)), np.zeros(0))
    assert out.dtype == np.int32 and out.shape == (0,)
    assert list(info) == INFO_KEYS
    assert all(info[k] == 0 for k in INFO_KEYS[:6])
    assert info["cancelled"] is False


# --- what merges ---------------------------------------------------------------------------

def perpendicular_scene():
    """A and B: coplanar patches side by side in z = 0; C: a wall (plane x = 2) standing on
    B's far edge."""
    wall = np.c_[np.full(100, 2.0), np.mgrid[0:10, 0:10].reshape(2, -1).T * 0.1 + [0.0, 0.1]]
    return cloud((patch(0, 0), 5), (patch(1, 0), 8), (wall, 3))


def test_coplanar_touching_patches_merge_and_a_perpendicular_one_stays_apart():
    pts, lab = perpendicular_scene()
    out, info = velmask.merge_planar_regions(pts, lab, {"neighbor_radius": 0.15})
    assert list(info) == INFO_KEYS
    assert set(out[:100]) == set(out[100:200]) == {0}
    assert set(out[200:]) == {1}
    assert info["num_input_regions"] == 3 and info["num_planar_regions"] == 3
    assert info["num_adjacency_pairs"] == 2  # A-B and B-C touch
    assert info["num_merge_candidates"] == 1
    assert info["num_output_regions"] == 2
    assert info["cancelled"] is False
    assert isinstance(info["elapsed_seconds"], float) and info["elapsed_seconds"] > 0
    # with a wide enough angle the wall joins as well
    out, info = velmask.merge_planar_regions(pts, lab, {"neighbor_radius": 0.15, "normal_angle_deg": 90,
                                                        "plane_distance_threshold": 10})
    assert set(out) == {0} and info["num_merge_candidates"] == 2


def l_scene():
    """Three coplanar patches in an L: A-B and B-D share a long seam, A and D meet at one
    corner only, through a single pair of points 0.141 apart."""
    return cloud((patch(0, 0), 1), (patch(1, 0), 2), (patch(1, 1), 3))


def test_chain_merges_transitively_and_counts_every_passing_pair():
    pts, lab = l_scene()
    out, info = velmask.merge_planar_regions(pts, lab, {"neighbor_radius": 0.15})
    assert set(out) == {0}
    assert info["num_adjacency_pairs"] == 3
    assert info["num_merge_candidates"] == 2  # A-D has too few contacts
    assert info["num_output_regions"] == 1


@pytest.mark.parametrize("min_contacts, merged", [(None, False), (3, False), (2, True), (True, True)])
def test_a_single_touching_point_pair_counts_two_contacts(min_contacts, merged):
    pts, lab = l_scene()
    keep = lab != 2  # A and D alone
    params = {"neighbor_radius": 0.15}
    if min_contacts is not None:
        params["min_contact_points"] = min_contacts
    out, info = velmask.merge_planar_regions(pts[keep], lab[keep], params)
    assert info["num_adjacency_pairs"] == 1
    assert info["num_merge_candidates"] == int(merged)
    assert info["num_output_regions"] == (1 if merged else 2)


@pytest.mark.parametrize(
    "distance, radius, touching",
    [(0.5, 0.5, False), (0.45, 0.5, True), (0.6, 0.5, False), (0.0, 1e-6, True)],
    ids=["at-radius-excluded", "inside", "beyond-radius-below-its-square-root", "duplicates"],
)
def test_contact_is_a_squared_distance_strictly_below_the_squared_radius(distance, radius, touching):
    pts = np.array([[0, 0, 0], [distance, 0, 0]], np.float32)
    out, info = velmask.merge_planar_regions(
        pts, [0, 1], dict(CONTACTS_ONLY, neighbor_radius=radius, min_contact_points=1))
    assert info["num_adjacency_pairs"] == int(touching)
    assert info["num_output_regions"] == (1 if touching else 2)


@pytest.mark.parametrize(
    "params, merged",
    [
        ({"min_region_size": 25}, True),
        ({"min_region_size": 26}, False),
        ({"planarity_threshold": 1.0}, True),  # exactly flat patches have planarity 1
        ({"plane_distance_threshold": 0.0}, True),
        ({"normal_angle_deg": 0.0}, True),
    ],
)
def test_region_size_and_flatness_thresholds(params, merged):
    # A (100 points) and B (25 points), coplanar and side by side
    pts, lab = cloud((patch(0, 0), 0), (patch(1, 0, nx=5, ny=5), 1))
    out, info = velmask.merge_planar_regions(pts, lab, dict(params, neighbor_radius=0.15))
    assert info["num_output_regions"] == (1 if merged else 2)


def test_offset_parallel_patches_stay_apart():
    # B lies 0.05 above A's plane: close enough to touch, too far for the distance test
    pts, lab = cloud((patch(0, 0), 0), (patch(1, 0) + [0, 0, 0.05], 1))
    out, info = velmask.merge_planar_regions(pts, lab, {"neighbor_radius": 0.13})
    assert info["num_adjacency_pairs"] == 1 and info["num_merge_candidates"] == 0
    out, info = velmask.merge_planar_regions(pts, lab, {"neighbor_radius": 0.13,
                                                        "plane_distance_threshold": 0.06})
    assert info["num_merge_candidates"] == 1


@pytest.mark.parametrize(
    "points, threshold, planar",
    [
        ([[1, 2, 3]], 0.0, 1),  # one point: planarity 0, still valid
        ([[1, 2, 3]], 0.01, 0),
        ([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], 0.66, 1),  # 2/3
        ([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], 0.67, 0),
        ([[0, 0, 0], [1e-5, 0, 0], [0, 1e-5, 0]], 0.0, 1),  # tiny: planarity 0
        ([[0, 0, 0], [1e-5, 0, 0], [0, 1e-5, 0]], 0.5, 0),
    ],
    ids=["point-0", "point-above-0", "blob-two-thirds", "blob-above", "tiny", "tiny-above"],
)
def test_planar_region_count_follows_planarity(points, threshold, planar):
    pts = np.array(points, np.float32)
    out, info = velmask.merge_planar_regions(
        pts, np.zeros(len(pts)), {"planarity_threshold": threshold, "min_region_size": 1})
    assert info["num_planar_regions"] == planar


# --- against a brute-force reference -----------------------------------------------------

def reference_merge(points, labels, radius, min_contacts):
    """Contact counts by brute force (float32 squared distances, strictly below the
    squared radius) and groups of the pairs with enough contacts."""
    idx = np.flatnonzero(labels >= 0)
    p, lab = points[idx], labels[idx]
    r = np.float32(radius)
    pairs = []
    for s in range(0, len(p), 500):  # rows in blocks, to keep memory small
        d = p[s:s + 500, None, :] - p[None, :, :]
        sq = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
        i, j = np.nonzero((sq < r * r) & (lab[s:s + 500, None] != lab[None, :]))
        i += s
        pairs.append(np.stack([np.minimum(lab[i], lab[j]), np.maximum(lab[i], lab[j])], axis=1))
    pairs = np.concatenate(pairs)
    keys, counts = (np.unique(pairs, axis=0, return_counts=True) if len(pairs)
                    else (np.zeros((0, 2), int), np.zeros(0, int)))
    parent = {v: v for v in np.unique(lab)}

    def root(v):
        while parent[v] != v:
            v = parent[v]
        return v

    passing = keys[counts >= min_contacts]
    for a, b in passing:
        parent[root(a)] = root(b)
    grouped = np.array([root(v) if v >= 0 else -1 for v in labels])
    return first_appearance(grouped), len(keys), len(passing)


def scene(kind, rng):
    if kind == "uniform":
        pts = rng.uniform(0, 1, (1200, 3))
        lab = rng.integers(-1, 30, 1200)
        return pts, lab, 0.08
    if kind == "slab":  # labels by spatial block, like a real segmentation
        pts = rng.uniform(0, 2, (1500, 3)) * [1, 1, 0.1]
        lab = (np.floor(pts[:, 0] / 0.3) * 10 + np.floor(pts[:, 1] / 0.3)).astype(int)
        lab[rng.uniform(size=1500) < 0.05] = -1
        return pts, lab, 0.05
    if kind == "blocks":  # 3-D blocks: cells touch in every direction
        pts = rng.uniform(0, 1, (3000, 3))
        cell = np.floor(pts / 0.25).astype(int)
        lab = cell[:, 0] * 16 + cell[:, 1] * 4 + cell[:, 2]
        lab[rng.uniform(size=3000) < 0.03] = -1
        return pts, lab, 0.07
    if kind == "far-apart":  # too many radius-sized cells for a grid over the extent
        pts = rng.uniform(0, 0.5, (800, 3))
        pts[400:] += 1e6
        lab = rng.integers(0, 12, 800)
        return pts, lab, 0.05
    if kind == "duplicates":
        base = rng.uniform(0, 1, (300, 3))
        pts = np.concatenate([base, base, base[:100]])
        lab = rng.integers(0, 25, len(pts))
        return pts, lab, 0.02
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["uniform", "slab", "blocks", "far-apart", "duplicates"])
@pytest.mark.parametrize("min_contacts", [1, 3, 6])
def test_contact_counts_and_groups_match_brute_force(kind, min_contacts):
    rng = np.random.default_rng([sum(map(ord, kind)), min_contacts])
    pts, lab, radius = scene(kind, rng)
    pts = pts.astype(np.float32)
    lab = lab.astype(np.int32)
    expected, pairs, passing = reference_merge(pts, lab, radius, min_contacts)
    out, info = velmask.merge_planar_regions(
        pts, lab, dict(CONTACTS_ONLY, neighbor_radius=radius, min_contact_points=min_contacts))
    assert info["num_adjacency_pairs"] == pairs
    assert info["num_merge_candidates"] == passing
    np.testing.assert_array_equal(out, expected)
    assert info["num_output_regions"] == expected.max() + 1


# --- points that take no part ------------------------------------------------------------

@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_labelled_point_is_refused(bad):
    pts, lab = l_scene()
    pts[7, 1] = bad
    p = velmask.Progress()
    p.reset(7)
    p.request_cancel()
    with pytest.raises(RuntimeError, match="^coords must not contain NaN or infinite values$"):
        velmask.merge_planar_regions(pts, lab, {"neighbor_radius": 0.15}, p)
    # refused before the progress object is touched
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 7, True, "Idle")


def test_non_finite_unlabelled_points_are_ignored():
    pts, lab = l_scene()
    rng = np.random.default_rng(3)
    junk = rng.uniform(0, 2, (50, 3)).astype(np.float32)
    junk[::3, 0] = np.nan
    junk[1::3, 2] = np.inf
    junk[2::3, 1] = -np.inf
    all_pts = np.concatenate([junk[:25], pts, junk[25:]])
    all_lab = np.concatenate([np.full(25, -1), lab, np.full(25, -4)]).astype(np.int32)
    params = {"neighbor_radius": 0.15, "min_contact_points": 2}
    out, info = velmask.merge_planar_regions(all_pts, all_lab, params)
    ref_out, ref_info = velmask.merge_planar_regions(pts, lab, params)
    assert (out[:25] == -1).all() and (out[-25:] == -1).all()
    np.testing.assert_array_equal(out[25:-25], ref_out)
    for key in INFO_KEYS[1:6]:
        assert info[key] == ref_info[key]
    assert info["num_points"] == len(all_pts)
