"""Greedy minimum-distance subsampling against its rule and a plain NumPy reference."""

import threading
import time

import numpy as np
import pytest

from morva import subsampling

INF = float("inf")
NAN = float("nan")


def greedy_reference(coords, min_distance):
    """The greedy rule written plainly: visit rows in order and keep a row unless an earlier
    kept row lies within min_distance. The squared distance is formed in double from the
    float32 coordinates, summed (x + y) + z, and compared inclusively with min_distance
    squared in float32 (in double where that square overflows float32). A row with a NaN
    or infinite coordinate is kept and suppresses nothing."""
    c = np.ascontiguousarray(coords, dtype=np.float32).reshape(-1, 3)
    n = c.shape[0]
    d = np.float32(min_distance)
    with np.errstate(over="ignore"):
        d2 = np.float64(d * d)
    if np.isinf(d2):
        d2 = np.float64(d) ** 2
    x = c.astype(np.float64)
    finite = np.isfinite(c).all(axis=1)
    alive = finite.copy()
    keep = ~finite
    for i in range(n):
        if not alive[i]:
            continue
        keep[i] = True
        diff = x[i + 1:] - x[i]
        with np.errstate(invalid="ignore", over="ignore"):
            dist = (diff[:, 0] ** 2 + diff[:, 1] ** 2) + diff[:, 2] ** 2
        alive[i + 1:] &= ~(dist <= d2)
    return keep


@pytest.mark.parametrize(
    "coords, min_distance, expected",
    [
        ([[0.0, 0.0, 0.0]], 0.5, [True]),
        ([[1, 2, 3], [1, 2, 3]], 0.1, [True, False]),
        ([[0, 0, 0], [1, 0, 0]], 1.0, [True, False]),
        ([[0, 0, 0], [1.001, 0, 0]], 1.0, [True, True]),
        ([[0, 0, 0], [0.9, 0, 0], [1.8, 0, 0]], 1.0, [True, False, True]),
        ([[0.9, 0, 0], [0, 0, 0], [1.8, 0, 0]], 1.0, [True, False, False]),
        ([[0, 0, 0], [0.5, 0, 0]], 1, [True, False]),
        # the distance is Euclidean, not per axis
        ([[0, 0, 0], [0.8, 0.8, 0]], 1.0, [True, True]),
        ([[0, 0, 0], [0.7, 0.7, 0]], 1.0, [True, False]),
        # a NaN in a later row: kept, suppresses nothing
        ([[0, 0, 0], [NAN, 0, 0], [0.1, 0, 0], [5, 0, 0]], 1.0, [True, True, False, True]),
        # a NaN in row 0 spoils nothing for the rows after it
        ([[NAN, 0, 0], [0, 0, 0], [0.1, 0, 0]], 1.0, [True, True, False]),
        # +inf in a later row: kept, suppresses nothing
        ([[0, 0, 0], [INF, 0, 0], [0.1, 0, 0]], 1.0, [True, True, False]),
        # -inf in any row: kept, the others are thinned as if it were absent
        ([[0, 0, 0], [0.1, 0, 0], [-INF, 0, 0]], 1.0, [True, False, True]),
        ([[-INF, 0, 0], [0, 0, 0], [0.1, 0, 0], [NAN, NAN, NAN]], 1.0, [True, True, False, True]),
        # a distance that rounds to +inf in float32: every finite point lies within it, so
        # the first finite point suppresses all other finite ones
        ([[0, 0, 0], [0, 0, 0], [1, 1, 1]], 1e39, [True, False, False]),
        ([[NAN, 0, 0], [3e38, 0, 0], [-3e38, 0, 0], [INF, 0, 0]], 1e39, [True, True, False, True]),
        # a finite distance whose square overflows float32 still separates farther points
        ([[0, 0, 0], [1e19, 0, 0], [3e38, -3e38, 3e38]], 2e19, [True, False, True]),
    ],
    ids=["one", "duplicate", "at-threshold", "beyond", "chain", "chain-reordered", "int-distance",
         "diagonal-out", "diagonal-in", "nan-later", "nan-row0", "inf-later", "minus-inf",
         "minus-inf-row0", "infinite-distance", "infinite-distance-extremes",
         "infinite-square"],
)
def test_mask_cases(coords, min_distance, expected):
    mask = subsampling.spatial_subsample_mask(coords, min_distance)
    assert mask.dtype == np.bool_
    assert mask.shape == (len(coords),)
    assert mask.tolist() == expected


@pytest.mark.parametrize(
    "coords, min_distance, message",
    [
        (np.zeros((4, 2), np.float32), 1.0, "coords must be a (N,3) float array"),
        (np.zeros(6, np.float32), 1.0, "coords must be a (N,3) float array"),
        (np.zeros((2, 3, 1), np.float32), 1.0, "coords must be a (N,3) float array"),
        ([], 1.0, "coords must be a (N,3) float array"),
        (3.0, 1.0, "coords must be a (N,3) float array"),
        (np.zeros((0, 3), np.float32), 0.0, "min_distance must be > 0"),
        (np.zeros((2, 3), np.float32), -1.0, "min_distance must be > 0"),
        (np.zeros((2, 3), np.float32), NAN, "min_distance must be > 0"),
        (np.zeros((2, 3), np.float32), 1e-50, "min_distance must be > 0"),  # rounds to 0
        # the shape is checked before the distance
        (np.zeros((2, 2), np.float32), 0.0, "coords must be a (N,3) float array"),
    ],
)
def test_errors(coords, min_distance, message):
    with pytest.raises(RuntimeError) as info:
        subsampling.spatial_subsample_mask(coords, min_distance)
    assert str(info.value) == message


def test_empty_cloud_gives_empty_mask():
    mask = subsampling.spatial_subsample_mask(np.zeros((0, 3)), 0.1)
    assert mask.shape == (0,) and mask.dtype == np.bool_


def test_input_conversion_matches_float32_copy():
    rng = np.random.default_rng(3)
    base = rng.uniform(0, 1, (600, 3))
    ref = subsampling.spatial_subsample_mask(base.astype(np.float32), 0.08)
    # float64, Fortran order and a strided view all convert to the same float32 rows
    assert np.array_equal(subsampling.spatial_subsample_mask(base, 0.08), ref)
    assert np.array_equal(subsampling.spatial_subsample_mask(np.asfortranarray(base), 0.08), ref)
    wide = np.zeros((600, 6))
    wide[:, ::2] = base
    assert np.array_equal(subsampling.spatial_subsample_mask(wide[:, ::2], 0.08), ref)
    assert np.array_equal(subsampling.spatial_subsample_mask(base.tolist(), 0.08), ref)
    # two float64 points that coincide after rounding count as identical
    a = 1.0 + 1e-12
    assert subsampling.spatial_subsample_mask([[1.0, 0, 0], [a, 0, 0]], 1e-30).tolist() == [True, False]


def _clustered_cloud(rng, n):
    """Uniform background, dense clusters, exact duplicates and points on a lattice whose
    spacing equals the distance (ties at exactly the threshold)."""
    parts = [
        rng.uniform(-2, 2, (n // 3, 3)),
        rng.normal(0.5, 0.02, (n // 3, 3)),
        np.repeat(rng.uniform(-1, 1, (n // 20, 3)), 3, axis=0),
    ]
    g = np.arange(6, dtype=np.float32) * np.float32(0.25)
    lattice = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    parts.append(lattice)
    pts = np.concatenate(parts).astype(np.float32)
    return pts[rng.permutation(len(pts))]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("min_distance", [0.25, 0.05, 0.6])
def test_mask_equals_numpy_reference(seed, min_distance):
    rng = np.random.default_rng(seed)
    pts = _clustered_cloud(rng, 1500)
    mask = subsampling.spatial_subsample_mask(pts, min_distance)
    assert np.array_equal(mask, greedy_reference(pts, min_distance))
    # every pair of kept points is farther apart than the distance
    kept = pts[mask].astype(np.float64)
    d2 = ((kept[:, None, :] - kept[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    assert d2.min() > np.float32(min_distance) ** 2 * (1 - 1e-6)


def _sparse_uniform(rng):
    # about one point per cell of a compact box
    return rng.uniform(0, 1, (3000, 3)), 0.07


def _dense_clusters(rng):
    # many points per cell of a compact box
    return np.concatenate([rng.normal(c, 0.05, (700, 3)) for c in (0.2, 0.5, 0.8)]), 0.03


def _far_apart(rng):
    # two clusters whose bounding box holds far more cells than points
    a = rng.uniform(0, 1, (1500, 3))
    return np.concatenate([a, a[:700] + 500.0]), 0.05


@pytest.mark.parametrize("make", [_sparse_uniform, _dense_clusters, _far_apart],
                         ids=["sparse-cells", "crowded-cells", "sparse-bounding-box"])
@pytest.mark.parametrize("seed", range(3))
def test_grid_layouts_match_reference(make, seed):
    rng = np.random.default_rng(100 + seed)
    pts, d = make(rng)
    pts = pts.astype(np.float32)
    # exact duplicates and exact threshold distances on top
    pts = np.concatenate([pts, pts[::50], pts[::70] + np.float32(d)])
    pts = pts[rng.permutation(len(pts))]
    mask = subsampling.spatial_subsample_mask(pts, d)
    assert np.array_equal(mask, greedy_reference(pts, d))


@pytest.mark.parametrize(
    "offset, scale, min_distance",
    [
        (0.0, 1e6, 250.0),         # large coordinates
        (-5e5, 1.0, 0.01),        # far from the origin
        (0.0, 1e7, 1e-3),         # cell coordinates too wide to pack
        (1e20, 1e19, 1e-2),       # cell coordinates beyond the 64-bit range
        (-1e30, 1e29, 1e-2),
        (0.0, 3e38, 1e-3),        # up to the largest float32 values
        (0.0, 1e-38, 1e-45),      # the smallest distance: its square rounds to zero
        (0.0, 1e-20, 3e-23),      # a subnormal square, far above the distance squared
    ],
)
def test_extreme_extents_match_reference(offset, scale, min_distance):
    rng = np.random.default_rng(11)
    pts = (offset + scale * rng.uniform(0, 1, (400, 3))).astype(np.float32)
    pts = np.concatenate([pts, pts[:50], pts[:20] + np.float32(min_distance) * 0.5])
    mask = subsampling.spatial_subsample_mask(pts, min_distance)
    assert np.array_equal(mask, greedy_reference(pts, min_distance))


def _far_row(value):
    def spoil(pts, rng):
        row = rng.integers(len(pts))
        pts[row] = (value, -value, value)
        return pts
    return spoil


def _nan_row0(pts, rng):
    pts[0, 1] = np.nan
    return pts


def _minus_inf_rows(pts, rng):
    pts[rng.integers(len(pts), size=3), rng.integers(3, size=3)] = -np.inf
    return pts


def _mixed(pts, rng):
    pts = _far_row(1e12)(_nan_row0(pts, rng), rng)
    pts[len(pts) // 2] = (np.inf, np.nan, -np.inf)
    return np.concatenate([pts, [[-3e38, 3e38, 1e4]]]).astype(np.float32)


@pytest.mark.parametrize(
    "spoil",
    [_far_row(1e4), _far_row(1e6), _far_row(1e12), _far_row(1e20), _far_row(3e38),
     _nan_row0, _minus_inf_rows, _mixed],
    ids=["far-1e4", "far-1e6", "far-1e12", "far-1e20", "far-3e38", "nan-row0", "minus-inf",
         "mixed"],
)
@pytest.mark.parametrize("min_distance", [0.25, 0.05])
def test_one_bad_row_spoils_nothing(spoil, min_distance):
    # A metre-scale cloud with ties at exactly the distance, and one far or non-finite row:
    # the rest is thinned exactly as the rule says, as if that row were elsewhere.
    rng = np.random.default_rng(21)
    pts = spoil(_clustered_cloud(rng, 1500), rng)
    mask = subsampling.spatial_subsample_mask(pts, min_distance)
    assert np.array_equal(mask, greedy_reference(pts, min_distance))
    finite = np.isfinite(pts).all(axis=1)
    assert mask[~finite].all()
    assert 0 < mask[finite].sum() < finite.sum()


def _cluster_cloud(rng, n_uniform, n_cluster, where):
    """Points at about one per four unit cells plus one cluster of identical rows (the
    origin, or a copy of a point inside the cloud), placed first, last or shuffled in."""
    side = (4 * n_uniform) ** (1 / 3)
    pts = rng.uniform(0, side, (n_uniform, 3)).astype(np.float32)
    row = np.zeros(3, np.float32) if where != "copy" else pts[n_uniform // 2]
    cluster = np.repeat(row[None], n_cluster, axis=0)
    if where == "first":
        return np.concatenate([cluster, pts])
    both = np.concatenate([pts, cluster])
    return both if where == "last" else both[rng.permutation(len(both))]


@pytest.mark.parametrize("where", ["first", "last", "shuffled", "copy"])
def test_dense_cluster_in_sparse_cloud_matches_reference(where):
    # sparse on average, so the grid would collect all neighbour pairs, but one cell holds
    # more than a thousand points
    rng = np.random.default_rng(8)
    pts = _cluster_cloud(rng, 3000, 1500, where)
    mask = subsampling.spatial_subsample_mask(pts, 1.0)
    assert np.array_equal(mask, greedy_reference(pts, 1.0))
    # one point of the cluster at most is kept
    cluster_row = pts[0] if where == "first" else pts[-1] if where == "last" else None
    if cluster_row is not None:
        same = (pts == cluster_row).all(axis=1)
        assert mask[same].sum() <= 1


def test_many_non_finite_rows_are_kept_quickly():
    rng = np.random.default_rng(5)
    pts = rng.uniform(0, 1, (200_000, 3)).astype(np.float32)
    pts[1::2, 0] = np.nan  # half the rows of a depth image without a return
    mask = subsampling.spatial_subsample_mask(pts, 0.05)
    assert mask[1::2].all()
    finite = pts[::2]
    assert np.array_equal(mask[::2], subsampling.spatial_subsample_mask(finite, 0.05))


def test_interpreter_lock_is_released_while_it_runs():
    rng = np.random.default_rng(0)
    pts = rng.uniform(0, 10, (1_500_000, 3)).astype(np.float32)
    window = {}

    def work():
        window["start"] = time.perf_counter()
        subsampling.spatial_subsample_mask(pts, 0.05)
        window["end"] = time.perf_counter()

    ticks = []
    t = threading.Thread(target=work)
    t.start()
    while t.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    t.join()
    start, end = window["start"], window["end"]
    middle = [x for x in ticks if start + 0.25 * (end - start) < x < end - 0.25 * (end - start)]
    assert len(middle) >= 3


def test_real_scan_matches_spacing(shared_cloud):
    pts = shared_cloud("table_scene_scan.npy")
    mask = subsampling.spatial_subsample_mask(pts, 0.01)
    kept = pts[mask]
    assert 0 < len(kept) < len(pts)
    # no kept pair closer than the distance: check with a coarse grid sort on a sample
    from itertools import product

    cells = np.floor(kept / 0.01).astype(np.int64)
    order = np.lexsort(cells.T)
    cells, kept = cells[order], kept[order]
    key = {tuple(c): [] for c in cells[:5000]}
    for c, p in zip(cells, kept):
        if tuple(c) in key:
            key[tuple(c)].append(p)
    for c in list(key)[:500]:
        group = np.array([p for dx, dy, dz in product((-1, 0, 1), repeat=3)
                          for p in key.get((c[0] + dx, c[1] + dy, c[2] + dz), [])], np.float64)
        d2 = ((group[:, None] - group[None]) ** 2).sum(-1)
        np.fill_diagonal(d2, np.inf)
        assert d2.min() > 0.01**2 * (1 - 1e-5)
