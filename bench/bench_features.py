"""Benchmark of morva.features (prints figures; not a test).

Clouds: 1,000,000 points of a synthetic indoor scan (walls, floor, ceiling, table, boxes; about
1 cm spacing, shuffled) and the real scan table_scene_scan.npy of ../shared/data (millimetre
spacing) when it is present (MORVA_DATA names another folder of the real scans).

Figures, each the median of --repeats runs:
- compute_voxel_hash;
- compute_pcd_features (radius = voxel size = 0.05 on the synthetic scan, 0.01 on the real one)
  with 1, 2, 4 and all threads: OMP_NUM_THREADS set, and the process bound to that many CPUs, in
  a child process per thread count; beside it, in the same child, Open3D's estimate_normals
  with a pure radius search of the same radius (when Open3D is installed; it picks its own
  thread count, so the CPU binding is what holds it to the same number of CPUs);
- scipy's cKDTree: query_ball_point with workers=-1 for the same neighbourhoods, plus the
  scatter and its eigen decomposition in NumPy, and how far its results are from morva's;
- 10,000 single get_neighbor_inds_radius calls against 10,000 single cKDTree
  query_ball_point calls.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "demo"))

from scans import data_folder  # noqa: E402
from scene import indoor_scene  # noqa: E402

DEFAULT_DATA = data_folder() / "table_scene_scan.npy"


def load_cloud(name, points, data):
    if name == "synthetic":
        pts, _ = indoor_scene(points, seed=0)
        return pts, 0.05
    return np.ascontiguousarray(np.load(data), np.float32), 0.01


def median_time(fn, repeats):
    times = []
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


# ----------------------------------------------------------------------------- child

def child(args):
    """One thread count: runs in its own process so that OMP_NUM_THREADS and the CPU
    binding take effect before any OpenMP runtime starts."""
    from morva import features

    pts, radius = load_cloud(args.cloud, args.points, args.data)
    result = {"threads": args.threads, "points": len(pts), "radius": radius}
    vh = features.compute_voxel_hash(pts, 1.0 / radius)
    result["cells"] = len(vh)
    result["hash_s"], _ = median_time(lambda: features.compute_voxel_hash(pts, 1.0 / radius),
                                      args.repeats)
    result["features_s"], (values, normals) = median_time(
        lambda: features.compute_pcd_features(radius, radius, pts, vh), args.repeats)
    if args.save:
        np.save(args.save + "_values.npy", values)
        np.save(args.save + "_normals.npy", normals)
    try:
        import open3d as o3d
    except ImportError:
        result["open3d_s"] = None
    else:
        cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts.astype(np.float64)))

        def o3d_normals():
            cloud.estimate_normals(o3d.geometry.KDTreeSearchParamRadius(radius))
            return np.asarray(cloud.normals)

        result["open3d_s"], o3d_n = median_time(o3d_normals, args.repeats)
        dots = np.abs(np.sum(o3d_n * normals, axis=1))
        result["open3d_normal_dot_median"] = float(np.median(dots))
    print("RESULT " + json.dumps(result))


def run_child(cloud, threads, args, save=None):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONSAFEPATH="1")
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    cmd = [sys.executable, __file__, "--child", "--cloud", cloud, "--threads", str(threads),
           "--points", str(args.points), "--repeats", str(args.repeats), "--data", str(args.data)]
    if save:
        cmd += ["--save", save]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    line = next(l for l in out.stdout.splitlines() if l.startswith("RESULT "))
    return json.loads(line[len("RESULT "):])


# ----------------------------------------------------------------------------- scipy

def ckdtree_reference(pts, radius, chunk=100_000):
    """Neighbourhoods from cKDTree.query_ball_point (workers=-1), then the scatter about each
    point and its eigen decomposition in NumPy. Returns (query s, scatter+eigh s, values,
    normals)."""
    from scipy.spatial import cKDTree

    p64 = pts.astype(np.float64)
    tree = cKDTree(p64)
    values = np.empty((len(pts), 3))
    normals = np.empty((len(pts), 3))
    t_query = t_cov = 0.0
    for start in range(0, len(pts), chunk):
        stop = min(start + chunk, len(pts))
        t0 = time.perf_counter()
        nbrs = tree.query_ball_point(p64[start:stop], radius, workers=-1, return_sorted=False)
        t1 = time.perf_counter()
        lens = np.fromiter((len(n) for n in nbrs), np.int64, stop - start)
        flat = np.fromiter((j for n in nbrs for j in n), np.int64, int(lens.sum()))
        centre = np.repeat(np.arange(start, stop), lens)
        d = p64[flat] - p64[centre]
        outer = d[:, :, None] * d[:, None, :]
        starts = np.concatenate([[0], np.cumsum(lens)[:-1]])
        scatter = np.add.reduceat(outer, starts, axis=0)
        w, v = np.linalg.eigh(scatter)
        values[start:stop] = w
        normals[start:stop] = v[:, :, 0]
        t_cov += time.perf_counter() - t1
        t_query += t1 - t0
    return t_query, t_cov, values, normals


def single_queries(pts, radius, count, rng):
    from morva import features
    from scipy.spatial import cKDTree

    vh = features.compute_voxel_hash(pts, 1.0 / radius)
    queries = pts[rng.choice(len(pts), count, replace=False)]
    t0 = time.perf_counter()
    for q in queries:
        features.get_neighbor_inds_radius(radius, q, radius, vh, pts)
    t_morva = time.perf_counter() - t0
    tree = cKDTree(pts.astype(np.float64))
    q64 = queries.astype(np.float64)
    t0 = time.perf_counter()
    for q in q64:
        tree.query_ball_point(q, radius)
    t_scipy = time.perf_counter() - t0
    return t_morva, t_scipy


# ----------------------------------------------------------------------------- main

def report_cloud(name, args, tmp):
    all_threads = len(os.sched_getaffinity(0))
    counts = sorted({1, 2, all_threads} | ({4} if all_threads > 4 else set()))
    rows = []
    for t in counts:
        rows.append(run_child(name, t, args, save=str(tmp / name) if t == all_threads else None))
    r0 = rows[0]
    print(f"\n== {name}: {r0['points']:,} points, radius = voxel size = {r0['radius']}, "
          f"{r0['cells']:,} occupied cells")
    print(f"compute_voxel_hash: {statistics.median(r['hash_s'] for r in rows):.3f} s")
    print("threads  compute_pcd_features  speed-up  Open3D estimate_normals  Open3D/morva")
    base = rows[0]["features_s"]
    for r in rows:
        o3d_s = r.get("open3d_s")
        o3d_txt = f"{o3d_s:10.3f} s" if o3d_s else "   (absent)"
        ratio = f"{o3d_s / r['features_s']:8.2f}" if o3d_s else "       -"
        print(f"{r['threads']:7d}  {r['features_s']:17.3f} s  {base / r['features_s']:8.2f}"
              f"  {o3d_txt:>23}  {ratio:>12}")
    if rows[-1].get("open3d_normal_dot_median") is not None:
        print(f"median |n_morva . n_open3d| = {rows[-1]['open3d_normal_dot_median']:.5f} "
              "(Open3D centres its covariance on the mean; morva uses the scatter about the point)")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA,
                    help=f"the real scan (default {DEFAULT_DATA})")
    ap.add_argument("--singles", type=int, default=10_000)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--cloud", default="synthetic", help=argparse.SUPPRESS)
    ap.add_argument("--threads", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--save", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return

    import tempfile

    try:
        import scipy  # noqa: F401
        have_scipy = True
    except ImportError:
        have_scipy = False

    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = pathlib.Path(tmpdir)
        clouds = ["synthetic"] + (["real"] if args.data.exists() else [])
        if not args.data.exists():
            print(f"({args.data} absent: real scan skipped)")
        for name in clouds:
            rows = report_cloud(name, args, tmp)
            if not have_scipy:
                continue
            pts, radius = load_cloud(name, args.points, args.data)
            t_query, t_cov, ref_values, ref_normals = ckdtree_reference(pts, radius)
            values = np.load(tmp / f"{name}_values.npy")
            normals = np.load(tmp / f"{name}_normals.npy")
            morva_all = rows[-1]["features_s"]
            print(f"scipy cKDTree query_ball_point (workers=-1): {t_query:.3f} s; "
                  f"+ scatter and eigh in NumPy: {t_cov:.3f} s; total "
                  f"{t_query + t_cov:.3f} s = {(t_query + t_cov) / morva_all:.1f} x morva "
                  f"({rows[-1]['threads']} threads), query alone {t_query / morva_all:.1f} x")
            scale = np.maximum(ref_values[:, 2:], 1e-30)
            rel = np.abs(values - ref_values) / scale
            dots = np.abs(np.sum(ref_normals * normals, axis=1))
            print(f"  agreement with the NumPy reference: eigenvalues within "
                  f"{np.median(rel):.1e} (median) / {np.percentile(rel, 99.9):.1e} (99.9%) of "
                  f"the largest; |n . n_ref| median {np.median(dots):.6f}, "
                  f"{np.mean(dots > 0.999) * 100:.2f}% above 0.999")
            if name == "synthetic":
                t_m, t_s = single_queries(pts, radius, args.singles, np.random.default_rng(0))
                print(f"{args.singles:,} single radius queries: get_neighbor_inds_radius "
                      f"{t_m:.3f} s, cKDTree.query_ball_point {t_s:.3f} s "
                      f"(scipy/morva {t_s / t_m:.2f})")


if __name__ == "__main__":
    main()
