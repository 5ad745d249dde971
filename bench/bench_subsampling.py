"""Benchmark of subsampling.spatial_subsample_mask (prints figures; not a test).

Clouds: 1,000,000 points uniform in a 10 m cube and 1,000,000 points on the walls, floor and
ceiling of a synthetic room; distances 0.05 and 0.2. For each: seconds, input points per
second, peak memory of the call, and a reference of the same greedy rule built on scipy's
cKDTree (query_ball_point per kept point), its speed ratio and whether the masks agree.
The reference runs on the full cloud when it keeps at most 100,000 points, else on the first
100,000 points (both sides then run on that subset for the ratio).

Then clouds that are sparse on average with one dense cluster, distance 1.0, each beside the
same cloud without its cluster: 200,000 points uniform at about one per unit cell plus 40,000
rows of (0, 0, 0) (invalid depth pixels), and 64,000 points, one in each unit cell of a block,
plus 64,000 copies of one of them; and the 200,000 uniform points with three stray rows as far
as 3e38. Time and peak memory should stay close to those of the
cloud without the cluster.
"""

from __future__ import annotations

import argparse
import pathlib
import resource
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import measure  # noqa: E402

from morva import subsampling  # noqa: E402


def uniform_cube(n, rng):
    return rng.uniform(0.0, 10.0, (n, 3)).astype(np.float32)


def room_walls(n, rng):
    """Points on the six faces of a 10 x 8 x 3 m room, in random order."""
    w, d, h = 10.0, 8.0, 3.0
    faces = [((0, 0, 0), (w, 0, 0), (0, d, 0)), ((0, 0, h), (w, 0, 0), (0, d, 0)),
             ((0, 0, 0), (w, 0, 0), (0, 0, h)), ((0, d, 0), (w, 0, 0), (0, 0, h)),
             ((0, 0, 0), (0, d, 0), (0, 0, h)), ((w, 0, 0), (0, d, 0), (0, 0, h))]
    areas = np.array([np.linalg.norm(np.cross(u, v)) for _, u, v in faces])
    counts = rng.multinomial(n, areas / areas.sum())
    pts = []
    for (o, u, v), c in zip(faces, counts):
        s, t = rng.uniform(0, 1, (2, c))
        pts.append(np.asarray(o) + s[:, None] * np.asarray(u) + t[:, None] * np.asarray(v))
    pts = np.concatenate(pts) + rng.normal(0, 0.002, (n, 3))
    return pts[rng.permutation(n)].astype(np.float32)


def with_cluster(pts, row, n_cluster, rng):
    """pts plus n_cluster copies of row, in random order; and the cloud without them, the
    other rows in the same order."""
    n = len(pts)
    order = rng.permutation(n + n_cluster)
    both = np.concatenate([pts, np.repeat(row[None, :], n_cluster, axis=0)])[order]
    return both[order < n], both


def cluster_cases(repeat):
    rng = np.random.default_rng(1)
    side = 200_000 ** (1.0 / 3.0)
    uniform = rng.uniform(0.0, side, (200_000, 3)).astype(np.float32)
    # one point inside each unit cell of a 40 x 40 x 40 block
    g = np.stack(np.meshgrid(*[np.arange(40)] * 3, indexing="ij"), axis=-1).reshape(-1, 3)
    lattice = (g + rng.uniform(0.05, 0.95, g.shape)).astype(np.float32)
    lattice[0] = 0.0  # the corner, so that the cells are the unit cells for any anchoring
    cases = [("200k uniform", "+ 40k (0,0,0)") + with_cluster(uniform, np.zeros(3, np.float32), 40_000, rng),
             ("64k one per cell", "+ 64k duplicates") + with_cluster(lattice, lattice[len(g) // 2], 64_000, rng)]
    # a few stray rows far from the rest
    far = np.array([[3e38, -3e38, 3e38], [-1e12, 1e12, 0.0], [1e6, -1e6, 1e6]], np.float32)
    order = rng.permutation(len(uniform) + len(far))
    stray = np.concatenate([uniform, far])[order]
    cases.append(("200k uniform", "+ 3 far rows", stray[order < len(uniform)], stray))
    print()
    print(f"{'cloud (d = 1.0)':<34} {'points':>8} {'kept':>8} {'best s':>8} {'peak MiB':>9}")
    for name, extra, plain, clustered in cases:
        for label, pts in ((name, plain), (f"{name} {extra}", clustered)):
            times = []
            peak = 0.0
            kept = "-"
            try:
                for _ in range(repeat):
                    mask, dt, _, pk = measure(lambda: subsampling.spatial_subsample_mask(pts, 1.0))
                    times.append(dt)
                    peak = max(peak, pk)
                    kept = f"{int(mask.sum()):,}"
                best = f"{min(times):>8.3f}"
            except MemoryError:
                best = "MemoryError"
            print(f"{label:<34} {len(pts):>8,} {kept:>8} {best:>8} {peak:>9.1f}", flush=True)


def ckdtree_reference(pts, d):
    from scipy.spatial import cKDTree

    p = pts.astype(np.float64)
    tree = cKDTree(p)
    alive = np.ones(len(p), bool)
    keep = np.zeros(len(p), bool)
    for i in range(len(p)):
        if not alive[i]:
            continue
        keep[i] = True
        alive[tree.query_ball_point(p[i], d)] = False
    return keep


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--ref-n", type=int, default=100_000, help="subset size for the cKDTree reference")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only-clusters", action="store_true", help="run the cluster cases only")
    args = ap.parse_args()
    if args.only_clusters:
        cluster_cases(args.repeat)
        return

    rng = np.random.default_rng(0)
    clouds = {"uniform 10 m cube": uniform_cube(args.n, rng), "room walls": room_walls(args.n, rng)}
    try:
        import scipy  # noqa: F401
        have_scipy = True
    except ImportError:
        have_scipy = False
        print("scipy is not installed: no cKDTree reference")

    print(f"{'cloud':<18} {'d':>5} {'kept':>9} {'best s':>8} {'Mpts/s':>7} {'peak MiB':>9}"
          f" {'ref n':>8} {'ref s':>8} {'ratio':>7} {'same':>5}")
    for name, pts in clouds.items():
        for d in (0.05, 0.2):
            times = []
            peak = 0.0
            for _ in range(args.repeat):
                mask, dt, _, pk = measure(lambda: subsampling.spatial_subsample_mask(pts, d))
                times.append(dt)
                peak = max(peak, pk)
            best = min(times)
            ref_txt = ""
            if have_scipy:
                # the full cloud when the reference has few kept points to query
                sub = pts if int(mask.sum()) <= args.ref_n else pts[: args.ref_n]
                t0 = time.perf_counter()
                ref = ckdtree_reference(sub, d)
                ref_dt = time.perf_counter() - t0
                t0 = time.perf_counter()
                ours_sub = subsampling.spatial_subsample_mask(sub, d)
                ours_dt = time.perf_counter() - t0
                same = bool(np.array_equal(ref, ours_sub))
                ref_txt = f" {len(sub):>8,} {ref_dt:>8.3f} {ref_dt / ours_dt:>7.1f} {str(same):>5}"
            print(f"{name:<18} {d:>5.2f} {int(mask.sum()):>9,} {best:>8.3f}"
                  f" {len(pts) / best / 1e6:>7.2f} {peak:>9.1f}{ref_txt}", flush=True)
    cluster_cases(args.repeat)
    print(f"max RSS of the process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
