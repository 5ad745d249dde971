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


def radius_reference(points, radius, query, voxel_size, inv_s, hashed_rows=None):
    """Indices that the voxel radius search returns, in its order: points of the hash (the
    first `hashed_rows` rows) whose cell lies in the query's box of cells and whose float32
    squared distance is at most float32(radius²), sorted by cell (x, y, z) then index."""
    p = np.ascontiguousarray(points, np.float32).reshape(-1, 3)
    m = p.shape[0] if hashed_rows is None else hashed_rows
    p = p[:m]
    r = np.float32(radius)
    vs = np.float32(voxel_size)
    q = np.asarray(query, np.float32).reshape(3)
    if not (r > 0) or not (vs > 0) or m == 0:
        return np.zeros(0, np.uint32)
    keys = cell_coords(p, inv_s)
    inv = 1.0 / np.float64(vs)
    with np.errstate(invalid="ignore", over="ignore"):
        lo = cell_from_product((q.astype(np.float64) - np.float64(r)) * inv)
        hi = cell_from_product((q.astype(np.float64) + np.float64(r)) * inv)
        d = p - q
        d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
        r2 = r * r
    in_box = np.all((keys >= lo) & (keys <= hi), axis=1)
    idx = np.nonzero(in_box & (d2 <= r2))[0]
    order = np.lexsort((idx, keys[idx, 2], keys[idx, 1], keys[idx, 0]))
    return idx[order].astype(np.uint32)


def scatter_reference(points, radius, voxel_size, inv_s, hashed_rows=None, rows=None):
    """Per point (or per row of `rows`): the float64 scatter matrix about the point itself
    over its radius neighbours (not centred on their mean, not divided by their count)."""
    p = np.ascontiguousarray(points, np.float32).reshape(-1, 3)
    rows = np.arange(p.shape[0]) if rows is None else np.asarray(rows)
    out = np.zeros((len(rows), 3, 3))
    for k, i in enumerate(rows):
        idx = radius_reference(p, radius, p[i], voxel_size, inv_s, hashed_rows)
        d = (p[idx] - p[i]).astype(np.float64)
        out[k] = d.T @ d
    return out


def check_features(points, values, normals, radius, voxel_size, inv_s, hashed_rows=None,
                   rows=None):
    """Asserts that values and normals (all rows, or the given rows of them) are the
    ascending eigenvalues and a smallest-eigenvalue unit eigenvector of the reference
    scatter; the normal is checked as a residual, which also holds where eigenvalues
    repeat."""
    scatter = scatter_reference(points, radius, voxel_size, inv_s, hashed_rows, rows)
    if rows is not None:
        values, normals = values[rows], normals[rows]
    ref = np.linalg.eigvalsh(scatter)
    scale = np.maximum(ref[:, 2:], 1e-12)
    np.testing.assert_allclose(values / scale, ref / scale, atol=2e-5)
    assert np.all(np.diff(values, axis=1) >= 0)
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0, atol=1e-5)
    residual = np.einsum("nij,nj->ni", scatter, normals) - ref[:, :1] * normals
    assert np.all(np.linalg.norm(residual, axis=1) <= 1e-4 * scale[:, 0])
