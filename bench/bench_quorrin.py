"""Benchmark of quorrin.segment_planes (prints figures and writes PNGs; not a test).

1. Two synthetic scenes of about 1,000,000 points on 16 planes (the six faces of an 8 x 6 x 3
   m room and the five visible faces of two boxes) plus a sphere of clutter, with 2 mm noise
   along the normals and a ground-truth plane per point: "distinct" (no two faces coplanar)
   and "aligned" (two boxes of one height side by side, so their tops and their fronts are
   coplanar but separate patches). Printed for each:
   - normal estimation and extraction seconds of one call in normal mode "compute" (split
     where the progress object's stage leaves "Computing normals...");
   - extraction seconds with normals provided (kNN PCA normals, k = 16, made beforehand);
   - plane precision and recall against the ground truth; a found plane matches a
     ground-truth plane when it holds at least 80% of that plane's points and at least 80%
     of its own points lie in it;
   - when open3d is installed, the same scene through a loop of its segment_plane (same
     distance threshold; inliers removed after each plane; until as many planes as quorrin
     found or fewer than min_points remain): seconds, precision, recall and the ratios.
2. The real scans of ../shared/data (table_scene_scan.npy, rgbd_wall_frame.npy) with
   parameters chosen for their point spacing and kNN PCA normals provided; a PNG of each
   result goes to bench/out/ (skipped when the data folder is absent).

Needs scipy and matplotlib (open3d optional): .venv/bin/pip install scipy matplotlib open3d
Run: PYTHONSAFEPATH=1 .venv/bin/python bench/bench_quorrin.py [--repeat 3] [--data DIR]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import sys
import threading
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "demo"))

from morva import quorrin  # noqa: E402
from scans import data_folder  # noqa: E402
from scene import box_faces, rect_points, room_faces, sphere_points  # noqa: E402

SYNTH_PARAMS = {"epsilon": 0.01, "min_points": 1000, "cluster_epsilon": 0.05**2,
                "max_iterations_per_plane": 20000, "seed": 1}


# --- scene and scoring ----------------------------------------------------------------

BOXES = {
    # no two faces coplanar
    "distinct": (((1.5, 1.0, 0.0), (2.7, 2.0, 0.8)), ((5.0, 3.5, 0.0), (5.8, 4.3, 1.5))),
    # two boxes of one height side by side: their tops and their fronts are coplanar,
    # separate patches (separate ground-truth planes)
    "aligned": (((1.5, 1.0, 0.0), (2.7, 2.0, 0.8)), ((5.0, 1.0, 0.0), (5.8, 1.8, 0.8))),
}


def plane_scene(n_target=1_000_000, noise=0.002, seed=0, boxes="distinct"):
    """Room faces and two boxes (16 planes) plus a clutter sphere (label -1)."""
    rng = np.random.default_rng(seed)
    w, d, h = 8.0, 6.0, 3.0
    rects = room_faces((0, 0, 0), w, d, h)
    for lo, hi in BOXES[boxes]:
        rects += box_faces(lo, hi, bottom=False)
    centre, radius = np.array([4.0, 1.5, 0.5]), 0.5
    area = sum(np.linalg.norm(np.cross(u, v)) for _, u, v in rects) + 4 * np.pi * radius**2
    spacing = np.sqrt(area / n_target)
    pts, labels = [], []
    for k, (o, u, v) in enumerate(rects):
        p = rect_points(rng, o, u, v, spacing, noise)
        pts.append(p)
        labels.append(np.full(len(p), k, np.int32))
    m = int(4 * np.pi * radius**2 / spacing**2)
    pts.append(sphere_points(rng, centre, radius, m, noise))
    labels.append(np.full(m, -1, np.int32))
    pts, labels = np.concatenate(pts).astype(np.float32), np.concatenate(labels)
    order = rng.permutation(len(pts))
    return pts[order], labels[order], spacing


def precision_recall(found, truth):
    """(precision, recall, matched pairs) of found plane labels against ground truth."""
    nf, nt = int(found.max()) + 1, int(truth.max()) + 1
    if nf <= 0 or nt <= 0:
        return 0.0, 0.0, 0
    both = (found >= 0) & (truth >= 0)
    table = np.bincount(found[both].astype(np.int64) * nt + truth[both], minlength=nf * nt)
    table = table.reshape(nf, nt)
    size_f = np.bincount(found[found >= 0], minlength=nf)
    size_t = np.bincount(truth[truth >= 0], minlength=nt)
    match = (table >= 0.8 * size_t[None, :]) & (table >= 0.8 * size_f[:, None])
    return match.any(axis=1).mean(), match.any(axis=0).mean(), int(match.sum())


def knn_normals(pts, k=16):
    """Unit normals from the PCA of each point's k nearest neighbours (scipy)."""
    from scipy.spatial import cKDTree

    tree = cKDTree(pts)
    normals = np.empty_like(pts)
    for start in range(0, len(pts), 200_000):
        block = pts[start:start + 200_000]
        _, idx = tree.query(block, k=k, workers=-1)
        nb = pts[idx].astype(np.float64)
        nb -= nb.mean(axis=1, keepdims=True)
        _, vec = np.linalg.eigh(nb.transpose(0, 2, 1) @ nb)
        normals[start:start + len(block)] = vec[:, :, 0]
    return normals


# --- timed runs -----------------------------------------------------------------------

@contextlib.contextmanager
def quiet_stdout():
    """Silences the two stage lines of each call (written by native code to fd 1)."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def run_compute(pts, params):
    """One call in normal mode "compute"; returns (labels, info, normals s, extraction s)."""
    progress = quorrin.Progress()
    marks = {}
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            stage = progress.stage()
            if stage == "Computing normals..." and "normals" not in marks:
                marks["normals"] = time.perf_counter()
            elif stage.startswith(("Searching", "planes=", "Done")) and "search" not in marks:
                marks["search"] = time.perf_counter()
                return
            time.sleep(0.0005)

    t = threading.Thread(target=watch)
    t.start()
    t0 = time.perf_counter()
    with quiet_stdout():
        labels, info = quorrin.segment_planes(pts, params=params, progress=progress)
    t1 = time.perf_counter()
    stop.set()
    t.join()
    start = marks.get("normals", t0)
    split = marks.get("search", t1)
    return labels, info, split - start, t1 - split


def run_provided(pts, normals, params):
    t0 = time.perf_counter()
    with quiet_stdout():
        labels, info = quorrin.segment_planes(pts, normals, "use_provided", params)
    return labels, info, time.perf_counter() - t0


def open3d_threads():
    """The threads of Open3D's OpenMP loops: OMP_NUM_THREADS when set, else the CPUs this
    process may run on (a caller's `taskset` narrows them)."""
    value = os.environ.get("OMP_NUM_THREADS", "").split(",")[0]
    return int(value) if value.isdigit() and int(value) > 0 else len(os.sched_getaffinity(0))


def open3d_loop(pts, distance, planes, min_points, iterations):
    import open3d as o3d

    o3d.utility.random.seed(0)
    t0 = time.perf_counter()
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts.astype(np.float64)))
    remaining = np.arange(len(pts))
    labels = np.full(len(pts), -1, np.int32)
    found = 0
    while found < planes and len(remaining) >= min_points:
        _, inliers = cloud.segment_plane(distance_threshold=distance, ransac_n=3,
                                         num_iterations=iterations)
        inliers = np.asarray(inliers, dtype=np.int64)
        labels[remaining[inliers]] = found
        found += 1
        cloud = cloud.select_by_index(inliers, invert=True)
        keep = np.ones(len(remaining), bool)
        keep[inliers] = False
        remaining = remaining[keep]
    return labels, found, time.perf_counter() - t0


def median(values):
    return float(np.median(values))


def synthetic(args, boxes):
    pts, truth, spacing = plane_scene(args.points, boxes=boxes)
    n_truth = int(truth.max()) + 1
    print(f"synthetic scene '{boxes}': {len(pts):,} points, {n_truth} planes + clutter "
          f"({np.sum(truth < 0):,} points), spacing {spacing * 100:.2f} cm, noise 2 mm")

    t0 = time.perf_counter()
    normals = knn_normals(pts)
    print(f"  kNN PCA normals for the provided-normals runs: {time.perf_counter() - t0:.2f} s")

    normal_s, extract_s = [], []
    for _ in range(args.repeat):
        labels_c, info_c, ns, es = run_compute(pts, SYNTH_PARAMS)
        normal_s.append(ns)
        extract_s.append(es)
    prec_c, rec_c, _ = precision_recall(labels_c, truth)
    print(f"  quorrin compute mode : normals {median(normal_s):6.2f} s, extraction "
          f"{median(extract_s):6.2f} s; {info_c['num_planes']} planes, precision {prec_c:.3f}, "
          f"recall {rec_c:.3f}, unassigned {info_c['num_unassigned']:,}")

    call_s, elapsed_s = [], []
    for _ in range(args.repeat):
        labels_p, info_p, dt = run_provided(pts, normals, SYNTH_PARAMS)
        call_s.append(dt)
        elapsed_s.append(info_p["elapsed_seconds"])
    prec_p, rec_p, _ = precision_recall(labels_p, truth)
    q_extract = median(elapsed_s)
    print(f"  quorrin normals given: extraction {q_extract:6.2f} s (whole call with copy and "
          f"tree {median(call_s):.2f} s); {info_p['num_planes']} planes, precision {prec_p:.3f},"
          f" recall {rec_p:.3f}, unassigned {info_p['num_unassigned']:,}")

    try:
        import open3d  # noqa: F401
    except ImportError:
        print("  open3d is not installed: no segment_plane loop comparison")
        return
    o3d_s = []
    for _ in range(args.repeat):
        labels_o, found_o, dt = open3d_loop(pts, SYNTH_PARAMS["epsilon"], info_p["num_planes"],
                                            SYNTH_PARAMS["min_points"], args.o3d_iterations)
        o3d_s.append(dt)
    prec_o, rec_o, _ = precision_recall(labels_o, truth)
    o3d_t = median(o3d_s)
    print(f"  open3d segment_plane loop ({args.o3d_iterations} iterations per plane, "
          f"{open3d_threads()} threads): {o3d_t:6.2f} s; {found_o} planes, precision "
          f"{prec_o:.3f}, recall {rec_o:.3f}")
    print(f"  ratios: open3d loop / quorrin extraction with normals given = "
          f"{o3d_t / q_extract:.2f}x; open3d loop / quorrin compute-mode call = "
          f"{o3d_t / (median(normal_s) + median(extract_s)):.2f}x")


# --- real scans -----------------------------------------------------------------------

REAL = {
    # name: (quorrin params, k of the kNN normals, view axes of the picture)
    # A dense laser scan (1.8 mm spacing, millimetre noise).
    "table_scene_scan.npy": ({"epsilon": 0.008, "min_points": 2000, "cluster_epsilon": 0.01**2,
                              "max_iterations_per_plane": 20000, "seed": 1}, 16, (0, 1)),
    # A depth-camera frame 1.6 to 2.6 m away: depths come in steps of about 1.2 cm there,
    # so the wall is a staircase of layers: a wide tolerance, normals from more neighbours
    # and a wide normal angle.
    "rgbd_wall_frame.npy": ({"epsilon": 0.03, "min_points": 2000, "cluster_epsilon": 0.025**2,
                             "normal_threshold_deg": 45.0, "max_iterations_per_plane": 20000,
                             "seed": 1}, 30, (1, 2)),
}


def picture(pts, labels, info, axes, title, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax0, ax1) = plt.subplots(1, 2, figsize=(13, 6))
    a, b = axes
    depth = [k for k in range(3) if k not in axes][0]
    order = np.argsort(pts[:, depth])
    ax0.scatter(pts[order, a], pts[order, b], c=pts[order, depth], s=0.05, linewidths=0,
                cmap="viridis")
    ax0.set_title(f"input: {len(pts):,} points (colour: depth)")
    grey = labels < 0
    ax1.scatter(pts[grey, a], pts[grey, b], c="0.8", s=0.05, linewidths=0)
    cmap = plt.get_cmap("tab20")
    for pid in range(info["num_planes"]):
        m = labels == pid
        ax1.scatter(pts[m, a], pts[m, b], color=cmap(pid % 20), s=0.05, linewidths=0)
    ax1.set_title(f"{info['num_planes']} planes, {info['num_unassigned']:,} unassigned (grey)")
    for ax in (ax0, ax1):
        ax.set_aspect("equal")
        ax.set_xlabel("xyz"[a])
        ax.set_ylabel("xyz"[b])
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def real_scans(args):
    data = pathlib.Path(args.data)
    out = HERE / "out"
    out.mkdir(exist_ok=True)
    for name, (params, k, axes) in REAL.items():
        path = data / name
        if not path.exists():
            print(f"{path} not available: skipped")
            continue
        pts = np.load(path).astype(np.float32)
        t0 = time.perf_counter()
        normals = knn_normals(pts, k)
        nt = time.perf_counter() - t0
        labels, info, dt = run_provided(pts, normals, params)
        sizes = [p["size"] for p in info["planes"]]
        print(f"{name}: {len(pts):,} points, params {params}; kNN normals (k={k}) {nt:.2f} s, call "
              f"{dt:.2f} s (extraction {info['elapsed_seconds']:.2f} s); {info['num_planes']} "
              f"planes, largest {sizes[:5]}, unassigned {info['num_unassigned']:,}")
        for k, p in enumerate(info["planes"][:4]):
            print(f"    plane {k}: normal ({p['normal'][0]:+.3f}, {p['normal'][1]:+.3f}, "
                  f"{p['normal'][2]:+.3f}), d {p['d']:+.3f}, {p['size']:,} points")
        png = out / f"quorrin_{path.stem}.png"
        picture(pts, labels, info, axes, f"quorrin.segment_planes on {name}", png)
        print(f"    wrote {png}")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--o3d-iterations", type=int, default=1000)
    ap.add_argument("--data", default=str(data_folder()),
                    help="folder of the real scans (default: MORVA_DATA, else ../shared/data)")
    ap.add_argument("--skip-synthetic", action="store_true")
    args = ap.parse_args()
    print(f"quorrin params for the synthetic scenes: {SYNTH_PARAMS}; medians of {args.repeat} "
          f"runs")
    if not args.skip_synthetic:
        for boxes in BOXES:
            synthetic(args, boxes)
    real_scans(args)


if __name__ == "__main__":
    main()
