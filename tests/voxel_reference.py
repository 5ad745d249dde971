"""Plain NumPy references of the voxel grid of morva.features: the cell rule, the cell hash,
the radius search (with its visiting order) and the per-point scatter eigen features."""

import numpy as np

INT64_MIN = -(2**63)
MASK64 = (1 << 64) - 1


def cell_from_product(product):
    """floor of a float64 array as int64 cell coordinates; NaN, infinities and values outside
    the signed 64-bit range give -2^63."""
    f = np.floor(np.asarray(product, np.float64))
    ok = (f >= -(2.0**63)) & (f < 2.0**63)
    out = np.full(f.shape, INT64_MIN, np.int64)
    out[ok] = f[ok].astype(np.int64)
    return out


def cell_coords(values, inv_s):
    """Cell coordinates of float32 values under the float32 inverse cell size (product in
    float64, exact there)."""
    v = np.asarray(values, np.float32).astype(np.float64)
    with np.errstate(invalid="ignore", over="ignore"):
        return cell_from_product(v * np.float64(np.float32(inv_s)))


def _mix(c):
    z = (int(c) + 0x9E3779B97F4A7C15) & MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


def cell_hash(kx, ky, kz):
    return (_mix(kx) ^ (_mix(ky) << 1) ^ (_mix(kz) << 2)) & 0xFFFFFFFF


INT64_MAX = 2**63 - 1


def query_axis_cells(q, radius, inv):
    """Per axis (lo, hi, far): the run of cells lo..hi that a search around the float32
    coordinate q visits, and whether the cell -2^63 comes before it. The bounds are
    floor((q -/+ r) * inv) in float64; a bound beyond the 64-bit range is clamped to the end
    it passed, past the top the cell -2^63 (where the cell rule files what leaves the range)
    is visited too, and a reach wholly beyond the range or a NaN bound visits that cell
    alone."""
    edge = 2.0**63
    with np.errstate(invalid="ignore", over="ignore"):
        lo = np.floor((np.float64(q) - np.float64(radius)) * inv)
        hi = np.floor((np.float64(q) + np.float64(radius)) * inv)
    if lo >= -edge and hi < edge:
        return int(lo), int(hi), False
    if np.isnan(lo) or np.isnan(hi) or lo >= edge or hi < -edge:
        return INT64_MIN, INT64_MIN, False
    run_lo = INT64_MIN if lo < -edge else int(lo)
    if hi < edge:
        return run_lo, int(hi), False
    return run_lo, INT64_MAX, run_lo != INT64_MIN


def cells_per_unit(voxel_size, inv_s):
    """The multiplier of a search's box: the build's float32 inv_s when the float32 voxel_size
    is its reciprocal up to float rounding (|voxel_size * inv_s - 1| <= 2^-21), else
    1/voxel_size, in float64."""
    vs = np.float64(np.float32(voxel_size))
    build = np.float64(np.float32(inv_s))
    with np.errstate(invalid="ignore", over="ignore"):
        if abs(vs * build - 1.0) <= 2.0**-21:
            return build
    return 1.0 / vs


def _order_by_cell(idx, keys):
    order = np.lexsort((idx, keys[idx, 2], keys[idx, 1], keys[idx, 0]))
    return idx[order].astype(np.uint32)


def _squared_distances(p, q):
    with np.errstate(invalid="ignore", over="ignore"):
        d = p - q
        return (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]


def radius_reference(points, radius, query, voxel_size, inv_s, hashed_rows=None):
    """Indices that the voxel radius search returns, in its order: points of the hash (the
    first `hashed_rows` rows) whose cell lies in the query's box of cells (query_axis_cells
    per axis with cells_per_unit; every cell when float32(radius²) is infinite) and whose
    float32 squared distance is at most float32(radius²), sorted by cell (x, y, z) then
    index."""
    p = np.ascontiguousarray(points, np.float32).reshape(-1, 3)
    m = p.shape[0] if hashed_rows is None else hashed_rows
    p = p[:m]
    r = np.float32(radius)
    vs = np.float32(voxel_size)
    q = np.asarray(query, np.float32).reshape(3)
    if not (r > 0) or not (vs > 0) or m == 0:
        return np.zeros(0, np.uint32)
    keys = cell_coords(p, inv_s)
    with np.errstate(over="ignore"):
        r2 = r * r
    d2 = _squared_distances(p, q)
    if np.isinf(r2):
        in_box = np.ones(m, bool)
    else:
        inv = cells_per_unit(vs, inv_s)
        in_box = np.ones(m, bool)
        for a in range(3):
            lo, hi, far = query_axis_cells(q[a], r, inv)
            k = keys[:, a]
            in_box &= ((k >= lo) & (k <= hi)) | (far & (k == INT64_MIN))
    return _order_by_cell(np.nonzero(in_box & (d2 <= r2))[0], keys)


def brute_force_radius(points, radius, query, inv_s, hashed_rows=None):
    """Every point of the hash (the first `hashed_rows` rows) whose float32 squared distance
    from the query is at most float32(radius²), ordered by cell (x, y, z) then index; no
    box of cells at all."""
    p = np.ascontiguousarray(points, np.float32).reshape(-1, 3)
    p = p[: p.shape[0] if hashed_rows is None else hashed_rows]
    r = np.float32(radius)
    if not (r > 0) or p.shape[0] == 0:
        return np.zeros(0, np.uint32)
    with np.errstate(over="ignore"):
        r2 = r * r
    d2 = _squared_distances(p, np.asarray(query, np.float32).reshape(3))
    return _order_by_cell(np.nonzero(d2 <= r2)[0], cell_coords(p, inv_s))


def scatter_reference(points, radius, voxel_size, inv_s, hashed_rows=None, rows=None,
                      brute_force=False):
    """Per point (or per row of `rows`): the float64 scatter matrix about the point itself
    over its radius neighbours (not centred on their mean, not divided by their count), as
    radius_reference finds them, or brute_force_radius."""
    p = np.ascontiguousarray(points, np.float32).reshape(-1, 3)
    rows = np.arange(p.shape[0]) if rows is None else np.asarray(rows)
    out = np.zeros((len(rows), 3, 3))
    for k, i in enumerate(rows):
        if brute_force:
            idx = brute_force_radius(p, radius, p[i], inv_s, hashed_rows)
        else:
            idx = radius_reference(p, radius, p[i], voxel_size, inv_s, hashed_rows)
        d = (p[idx] - p[i]).astype(np.float64)
        out[k] = d.T @ d
    return out


def check_features(points, values, normals, radius, voxel_size, inv_s, hashed_rows=None,
                   rows=None, brute_force=False):
    """Asserts that values and normals (all rows, or the given rows of them) are the
    ascending eigenvalues and a smallest-eigenvalue unit eigenvector of the reference
    scatter; the normal is checked as a residual, which also holds where eigenvalues
    repeat."""
    scatter = scatter_reference(points, radius, voxel_size, inv_s, hashed_rows, rows, brute_force)
    if rows is not None:
        values, normals = values[rows], normals[rows]
    ref = np.linalg.eigvalsh(scatter)
    scale = np.maximum(ref[:, 2:], 1e-12)
    np.testing.assert_allclose(values / scale, ref / scale, atol=2e-5)
    assert np.all(np.diff(values, axis=1) >= 0)
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0, atol=1e-5)
    residual = np.einsum("nij,nj->ni", scatter, normals) - ref[:, :1] * normals
    assert np.all(np.linalg.norm(residual, axis=1) <= 1e-4 * scale[:, 0])


def unit_cloud(far_rows):
    """1,000 points in the unit cube; with far_rows, some rows far out or NaN: rows whose
    cells leave the 64-bit range on some axes (filed under -2^63 there) and one infinite."""
    pts = np.random.default_rng(12).random((1000, 3), dtype=np.float32)
    if far_rows:
        pts[100] = [1e20, 0.5, 0.5]
        pts[200] = [0.5, 3e38, 0.5]
        pts[300] = [1e20, 1e20, 1e20]
        pts[400] = [np.nan, 0.5, 0.5]
        pts[500] = [-3e38, -1e20, 0.25]
        pts[600] = [np.inf, 0.5, 0.5]
        pts[700] = [1e20 * (1 + 2**-23), 0.5, 0.5]  # beside row 100, in the same cell
        pts[800] = [np.nan, np.nan, np.nan]
    return pts
