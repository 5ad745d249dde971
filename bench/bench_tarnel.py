"""Benchmark of tarnel.segment_planar_regions (prints figures; not a test).

1. Synthetic indoor scenes with ground-truth planes (rooms with floor, ceiling, walls, a
   table top and a cabinet; table legs and a sphere as clutter; noise 2 mm, point spacing
   1.5 to 2 cm) at 250,000 and 1,000,000 points, default parameters, normals computed:
   wall and CPU seconds (user + system), points per second, peak memory of the call, the
   chunk count, and quality against the ground truth: per plane the share of its points
   under its best label, plane recall and precision (a match is a label holding at least
   80% of a plane's points with at least 80% of the label's points in that plane;
   precision counts the labels of at least --min-region points).
2. The same clouds bound to 1, 2 and all of the CPUs this process may use (a caller's
   `taskset` narrows them), each in a fresh process (wall and CPU seconds).
3. Open3D's planar patch detection on the same clouds (normals estimated first, both
   timed), when the package is installed, with the time ratio.
4. The real scans room_scan.npy and table_scene_scan.npy of ../shared/data (skipped when
   absent), with parameters suited to their point spacing: time, region counts and a PNG
   of each labelling in bench/out/.
5. estimate_parameters (default sample_size 50,000) and SeededGrower (construction with
   computed normals, then grow from 100 random seeds) on the synthetic scene of
   --grower-size points (default 1,000,000): seconds per call.
6. failrate_window 64, 100,000 and 2^32 - 1 on a box corner of 1,500 points (three unit
   faces of 500 random points; a few hundred points along the edges fail from every
   seed), then 64 and 2^32 - 1 once on 2,000 random points of a 3 m square, too sparse for
   the default epsilon (every seed grows the whole square, which splits into voxel
   components below tau, so every attempt fails): wall seconds, peak memory of the call
   and the chunk's attempts. A chunk stops at the latest once every remaining seed has
   failed since points last left, which takes about m ln m draws when m points remain
   (each of them must be drawn once), each a full growth here.
7. Many chunks, each call in a fresh process: a floor of 1,000,000 points (40 x 40 m,
   4 cm spacing) on an explicit 200 x 200 grid (40,000 chunks), and the synthetic scene of
   --chunk-size points (default 3,000,000) with the default chunking and with
   target_points_per_chunk 15,000 (200+ chunks): wall and CPU seconds, the process's peak
   resident memory, and the most threads the process had at once (sampled every
   millisecond), against the CPUs it may use.

Run: PYTHONSAFEPATH=1 .venv/bin/python bench/bench_tarnel.py [--sizes 250000 1000000]
     [--only-grower] [--no-grower] [--only-windows] [--no-windows] [--only-chunks]
     [--no-chunks] [--chunk-size N]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import threading
import time

# NumPy's BLAS threads would spin beside the measured calls and inflate CPU seconds.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import measure, usable_cpus  # noqa: E402
from scans import data_folder  # noqa: E402
from scene import box_faces, rect_points, room_faces, sphere_points  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parent.parent
OUT = REPO / "bench" / "out"


# ----------------------------------------------------------------------------- scenes

def indoor_rooms(rooms, spacing, noise=0.002, seed=0):
    """`rooms` rooms of 4.0 x 3.5 x 2.6 m in a row, each with floor, ceiling, four walls, a
    table top, a cabinet (five faces) as planes, and table legs plus a sphere as clutter
    (label -1). Returns (points float32, labels int32), shuffled."""
    rng = np.random.default_rng(seed)
    w, d, h = 4.0, 3.5, 2.6
    planes, clutter = [], []
    for r in range(rooms):
        x0 = r * (w + 0.4)
        planes += room_faces((x0, 0, 0), w, d, h)
        tx, ty = x0 + 1.0 + 0.2 * (r % 3), 1.2
        planes.append(((tx, ty, 0.75), (1.4, 0, 0), (0, 0.8, 0)))  # table top
        planes += box_faces((x0 + 3.0, 2.6, 0.0), (x0 + 3.8, 3.3, 1.1), bottom=False)  # cabinet
        for lx, ly in ((tx + 0.05, ty + 0.05), (tx + 1.3, ty + 0.05), (tx + 0.05, ty + 0.7),
                       (tx + 1.3, ty + 0.7)):
            clutter += box_faces((lx, ly, 0.0), (lx + 0.05, ly + 0.05, 0.74), bottom=False)[1:]
        centre = np.array([x0 + 2.2, 2.6, 0.35])
        n = int(4 * np.pi * 0.3**2 / spacing**2)
        clutter.append(sphere_points(rng, centre, 0.3, n, noise))
    pts, labels = [], []
    for k, (o, u, v) in enumerate(planes):
        p = rect_points(rng, o, u, v, spacing, noise)
        pts.append(p)
        labels.append(np.full(len(p), k, np.int32))
    for c in clutter:
        p = c if isinstance(c, np.ndarray) else rect_points(rng, c[0], c[1], c[2], spacing, noise)
        pts.append(p)
        labels.append(np.full(len(p), -1, np.int32))
    points = np.concatenate(pts).astype(np.float32)
    labels = np.concatenate(labels)
    order = rng.permutation(len(points))
    return points[order], labels[order]


def scene_of_size(n_target, spacing_max=0.02):
    """The fewest rooms whose spacing lands between 1.5 and 2 cm for about n_target points."""
    per_room_at_1cm = len(indoor_rooms(1, 0.1)[0]) * 100.0
    rooms = max(1, int(n_target * spacing_max**2 / per_room_at_1cm * 1e4))
    spacing = float(np.sqrt(rooms * per_room_at_1cm * 1e-4 / n_target))
    pts, gt = indoor_rooms(rooms, spacing)
    return pts, gt, rooms, spacing


# ----------------------------------------------------------------------------- measures

def quality(labels, gt, min_region, missed=None):
    planes = np.unique(gt[gt >= 0])
    shares, matched = [], set()
    label_sizes = dict(zip(*np.unique(labels, return_counts=True)))
    for g in planes:
        mask = gt == g
        lab, cnt = np.unique(labels[mask], return_counts=True)
        k = int(cnt.argmax())
        share = cnt[k] / mask.sum()
        shares.append(share)
        purity = cnt[k] / label_sizes[lab[k]]
        if share >= 0.8 and purity >= 0.8:
            matched.add(int(lab[k]))
        elif missed is not None:
            missed.append((int(g), int(mask.sum()), share, purity))
    big = [lab for lab, size in label_sizes.items() if lab >= 0 and size >= min_region]
    recall = len(matched) / len(planes)
    precision = len(matched) / max(1, len(big))
    return np.array(shares), recall, precision, len(big)


def quiet(fn):
    """Runs fn() with the stage lines of standard output sent to /dev/null."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        return fn()
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(null)
        os.close(saved)


def segment(pts, params=None):
    from morva import tarnel

    return quiet(lambda: tarnel.segment_planar_regions(pts, params=params or {}))


# ----------------------------------------------------------------------------- parts

def child(path):
    """Run by the parent bound to some CPUs: one segmentation, figures as JSON."""
    pts = np.load(path)
    (labels, info), wall, cpu, peak = measure(lambda: segment(pts))
    print(json.dumps({"wall": wall, "cpu": cpu, "chunks": info["num_chunks"], "peak": peak}))


def run_pinned(path, cpus):
    """One segmentation in a child process bound to `cpus` (a subset of this process's own)."""
    cmd = [sys.executable, __file__, "--child", str(path)]
    out = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, "PYTHONSAFEPATH": "1"},
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def open3d_time(pts):
    import open3d as o3d

    def run():
        pcd = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts.astype(np.float64)))
        pcd.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=0.1, max_nn=30))
        return pcd.detect_planar_patches(
            normal_variance_threshold_deg=60, coplanarity_deg=75, outlier_ratio=0.75,
            min_plane_edge_length=0, min_num_points=0,
            search_param=o3d.geometry.KDTreeSearchParamKNN(knn=30))

    t0 = time.perf_counter()
    patches = run()
    return time.perf_counter() - t0, len(patches)


def synthetic(sizes, repeat, min_region, pin, with_open3d):
    try:
        import open3d  # noqa: F401
        have_o3d = with_open3d
    except ImportError:
        have_o3d = False
        print("open3d is not installed: no comparison")
    cpus = usable_cpus()
    OUT.mkdir(parents=True, exist_ok=True)
    for n in sizes:
        pts, gt, rooms, spacing = scene_of_size(n)
        print(f"\n== synthetic scene: {len(pts):,} points, {rooms} room(s), spacing {spacing * 100:.2f} cm, "
              f"{len(np.unique(gt[gt >= 0]))} planes, {int((gt < 0).sum()):,} clutter points")
        runs = []
        for _ in range(repeat):
            (labels, info), wall, cpu, peak = measure(lambda: segment(pts))
            runs.append((wall, cpu, peak, labels, info))
        runs.sort(key=lambda r: r[0])
        wall, cpu, peak, labels, info = runs[len(runs) // 2]
        missed = []
        shares, recall, precision, n_big = quality(labels, gt, min_region, missed)
        print(f"wall {wall:.2f} s (median of {repeat}), cpu {cpu:.2f} s = "
              f"{cpu / len(pts) * 1e6:.2f} cpu-s per 1M points, {len(pts) / wall / 1e6:.3f} Mpts/s, "
              f"peak {peak:.0f} MiB = {peak * 2**20 / len(pts):.0f} bytes/point, chunks {info['num_chunks']}")
        print(f"regions pre/post merge {info['num_regions_pre_merge']}/{info['num_regions_post_merge']}, "
              f"labels with >= {min_region} points {n_big}, unassigned {info['num_unassigned']}")
        print(f"plane share under best label: min {shares.min():.3f}, median {np.median(shares):.3f}; "
              f"recall {recall:.3f}, precision {precision:.3f}")
        for g, size, share, purity in missed:
            print(f"  missed plane {g}: {size} points, share {share:.3f}, purity {purity:.3f}")
        all_recalls = [quality(r[3], gt, min_region)[1] for r in runs]
        print(f"recall over the {repeat} runs: {', '.join(f'{r:.3f}' for r in all_recalls)}")
        if pin:
            path = OUT / f"scene_{len(pts)}.npy"
            np.save(path, pts)
            for count in sorted({1, min(2, len(cpus)), len(cpus)}):
                name = f"{count} core{'s' if count > 1 else ''}"
                r = run_pinned(path, cpus[:count])
                if r is None:
                    print(f"bound to {name}: failed")
                    continue
                print(f"bound to {name:>8}: wall {r['wall']:.2f} s, cpu {r['cpu']:.2f} s, chunks {r['chunks']}, "
                      f"peak {r['peak']:.0f} MiB = {r['peak'] * 2**20 / len(pts):.0f} bytes/point "
                      "(fresh process)")
            path.unlink()
        if have_o3d:
            o3d_wall, n_patches = open3d_time(pts)
            print(f"open3d detect_planar_patches (with normals): {o3d_wall:.2f} s, {n_patches} patches; "
                  f"ratio open3d / tarnel = {o3d_wall / wall:.2f}")


def data_dir(arg):
    folder = pathlib.Path(arg) if arg else data_folder()
    return folder if folder.is_dir() else None


def picture(pts, labels, title, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rng = np.random.default_rng(3)
    palette = rng.uniform(0.15, 0.95, (labels.max() + 2, 3))
    sizes = np.bincount(labels[labels >= 0]) if (labels >= 0).any() else np.zeros(1)
    colour = palette[labels + 1]
    colour[labels < 0] = 0.0
    small = sizes[labels.clip(0)] < 200
    colour[small & (labels >= 0)] = 0.75
    fig, axes = plt.subplots(1, 2, figsize=(15, 6.5))
    for ax, (a, b, depth), name in ((axes[0], (0, 1, 2), "top view (x, y)"),
                                    (axes[1], (0, 2, 1), "side view (x, z)")):
        order = np.argsort(pts[:, depth] if depth == 2 else -pts[:, depth])
        ax.scatter(pts[order, a], pts[order, b], c=colour[order], s=0.3, linewidths=0)
        # far stray points would shrink the scene to a dot: frame the bulk of the cloud
        lo, hi = np.percentile(pts, 1, axis=0), np.percentile(pts, 99, axis=0)
        pad = 0.05 * (hi - lo)
        ax.set_xlim(lo[a] - pad[a], hi[a] + pad[a])
        ax.set_ylim(lo[b] - pad[b], hi[b] + pad[b])
        ax.set_aspect("equal")
        ax.set_title(name)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def real_scans(data_arg):
    data = data_dir(data_arg)
    if data is None:
        print(f"\n{pathlib.Path(data_arg) if data_arg else data_folder()} not found: real scans skipped")
        return
    OUT.mkdir(parents=True, exist_ok=True)
    # epsilon is at once the squared search radius, the plane-distance unit and the voxel
    # edge of the connected components (1.15 epsilon), which must not fall below the point
    # spacing or grown regions fall apart. The room scan (a few cm between points on the
    # walls) takes the defaults; the table scene (2 to 5 mm) takes 0.003: a reach of
    # 5.5 cm, a voxel of 3.5 mm and a plane tolerance of 9 mm.
    scans = {
        "room_scan.npy": {},
        "table_scene_scan.npy": {"epsilon": 0.003, "tau": 200},
    }
    for name, params in scans.items():
        path = data / name
        if not path.exists():
            print(f"{path} missing: skipped")
            continue
        pts = np.load(path).astype(np.float32)
        (labels, info), wall, cpu, peak = measure(lambda: segment(pts, params))
        sizes = np.sort(np.bincount(labels[labels >= 0]))[::-1]
        print(f"\n== {name}: {len(pts):,} points, params {params}")
        print(f"wall {wall:.2f} s, cpu {cpu:.2f} s, chunks {info['num_chunks']}, regions pre/post merge "
              f"{info['num_regions_pre_merge']}/{info['num_regions_post_merge']}, labels {len(sizes)}, "
              f"largest {', '.join(str(s) for s in sizes[:8])}")
        png = OUT / (pathlib.Path(name).stem + ".png")
        picture(pts, labels, f"{name}: {info['num_regions_post_merge']} regions", png)
        print(f"wrote {png}")


def grower_and_estimate(n, repeat):
    from morva import tarnel

    pts, _, rooms, spacing = scene_of_size(n)
    print(f"\n== estimate_parameters and SeededGrower: {len(pts):,} points, {rooms} room(s), "
          f"spacing {spacing * 100:.2f} cm")
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        eps, tau, alpha, info = tarnel.estimate_parameters(pts)
        runs.append(time.perf_counter() - t0)
    print(f"estimate_parameters (sample_size 50,000): {np.median(runs):.3f} s per call (median of {repeat}; "
          f"estimate_seconds {info['estimate_seconds']:.3f}); epsilon {eps:.4f}, tau {tau}, "
          f"alpha_deg {alpha:.2f}, base_spacing {info['base_spacing']:.4f}")

    t0 = time.perf_counter()
    grower = tarnel.SeededGrower(pts)
    print(f"SeededGrower construction (normals computed): {time.perf_counter() - t0:.2f} s")
    seeds = np.random.default_rng(0).choice(len(pts), 100, replace=False)
    times, sizes = [], []
    for s in seeds:
        t0 = time.perf_counter()
        indices, info = grower.grow(int(s))
        times.append(time.perf_counter() - t0)
        sizes.append(len(indices))
    times, sizes = np.array(times), np.array(sizes)
    print(f"grow from 100 seeds: {times.sum() / 100:.4f} s per call (median {np.median(times):.4f}, "
          f"max {times.max():.4f}); {int((sizes > 0).sum())} accepted, median region "
          f"{int(np.median(sizes[sizes > 0])) if (sizes > 0).any() else 0:,} points, largest {sizes.max():,}")
    # grow releases the interpreter lock: the same 100 calls spread over threads overlap
    nthreads = min(4, len(usable_cpus()))
    chunks = np.array_split(seeds, nthreads)
    threads = [threading.Thread(target=lambda c=c: [grower.grow(int(s)) for s in c]) for c in chunks]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    print(f"the same 100 grow calls on {nthreads} threads: {wall:.2f} s wall = {wall / 100:.4f} s per call, "
          f"{times.sum() / wall:.2f}x the single thread")


def failure_windows(repeat):
    from morva import tarnel

    def run(pts, window, times):
        runs = []
        for _ in range(times):
            progress = tarnel.Progress()
            m = measure(lambda: quiet(lambda: tarnel.segment_planar_regions(
                pts, params={"failrate_window": window}, progress=progress)))
            (status,) = progress.chunk_statuses()
            runs.append((m.wall, m.peak_mib, status["attempts"], m.result[1]["num_regions_post_merge"]))
        wall, peak, attempts, regions = (np.median([r[k] for r in runs]) for k in range(4))
        print(f"failrate_window {window:>13,}: {wall:.3f} s, peak {peak:.1f} MiB, "
              f"{attempts:,.0f} attempts, {regions:.0f} regions")

    rng = np.random.default_rng(0)
    a, b, c = (rng.uniform(0, 1, (500, 2)) for _ in range(3))
    zero = np.zeros(500)
    pts = np.vstack([np.c_[a, zero], np.c_[zero, b], np.c_[c[:, 0], zero, c[:, 1]]]).astype(np.float32)
    print(f"\n== failrate_window on a box corner of {len(pts):,} points (median of {repeat})")
    for window in (64, 100_000, 2**32 - 1):
        run(pts, window, repeat)

    rng = np.random.default_rng(1)
    pts = np.c_[rng.uniform(0, 3, (2000, 2)), np.zeros(2000)].astype(np.float32)
    print(f"\n== failrate_window on {len(pts):,} points of a 3 m square, every attempt failing (one run)")
    for window in (64, 2**32 - 1):
        run(pts, window, 1)


def chunks_child(case):
    """Run in a fresh process: one segmentation of `case` (JSON), figures as JSON."""
    from morva import tarnel

    case = json.loads(case)
    if case["cloud"] == "floor":
        rng = np.random.default_rng(0)
        n = case["points"]
        pts = np.c_[rng.random((n, 2)) * 40.0, rng.normal(0, 0.002, n)].astype(np.float32)
    else:
        pts = scene_of_size(case["points"])[0]

    def tasks():
        return len(os.listdir("/proc/self/task"))

    before, peak, done = tasks(), [0], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tasks())
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    (_, info), wall, cpu, _ = measure(
        lambda: quiet(lambda: tarnel.segment_planar_regions(pts, chunking=case["chunking"])))
    done.set()
    sampler.join()
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    # the sampler is one of the threads counted, besides those there before the call
    print(json.dumps({"wall": wall, "cpu": cpu, "chunks": info["num_chunks"], "rss": rss,
                      "threads": peak[0] - before - 1, "points": len(pts)}))


def many_chunks(size):
    cases = [
        ("floor, 200 x 200 grid", {"cloud": "floor", "points": 1_000_000,
                                   "chunking": {"mode": "explicit", "chunk_x": 200, "chunk_y": 200}}),
        ("scene, default chunking", {"cloud": "scene", "points": size, "chunking": {}}),
        ("scene, target 15,000", {"cloud": "scene", "points": size,
                                  "chunking": {"target_points_per_chunk": 15_000}}),
    ]
    print(f"\n== many chunks, each call in a fresh process on {len(usable_cpus())} allowed CPUs")
    for name, case in cases:
        out = subprocess.run([sys.executable, __file__, "--chunks-child", json.dumps(case)],
                             capture_output=True, text=True, env={**os.environ, "PYTHONSAFEPATH": "1"})
        if out.returncode != 0:
            print(f"{name}: failed: {out.stderr.strip().splitlines()[-1:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{name:>24}: {r['points']:,} points, {r['chunks']:,} chunks, wall {r['wall']:.2f} s, "
              f"cpu {r['cpu']:.2f} s, peak RSS {r['rss']:.0f} MiB, "
              f"{r['threads']:,} threads at once besides the caller's")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="*", default=[250_000, 1_000_000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--min-region", type=int, default=500)
    ap.add_argument("--no-pin", action="store_true", help="skip the runs bound to 1, 2 and all CPUs")
    ap.add_argument("--no-open3d", action="store_true")
    ap.add_argument("--no-scans", action="store_true")
    ap.add_argument("--data", help="folder of the real scans (default: MORVA_DATA, else ../shared/data)")
    ap.add_argument("--grower-size", type=int, default=1_000_000)
    ap.add_argument("--no-grower", action="store_true", help="skip estimate_parameters and SeededGrower")
    ap.add_argument("--only-grower", action="store_true", help="run only estimate_parameters and SeededGrower")
    ap.add_argument("--no-windows", action="store_true", help="skip the failrate_window runs")
    ap.add_argument("--only-windows", action="store_true", help="run only the failrate_window runs")
    ap.add_argument("--only-chunks", action="store_true", help="run only the many-chunk calls")
    ap.add_argument("--no-chunks", action="store_true", help="skip the many-chunk calls")
    ap.add_argument("--chunk-size", type=int, default=3_000_000)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--chunks-child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child)
        return
    if args.chunks_child:
        chunks_child(args.chunks_child)
        return
    if args.only_chunks:
        many_chunks(args.chunk_size)
        return
    if args.only_windows:
        failure_windows(args.repeat)
        return
    if not args.only_grower:
        synthetic(args.sizes, args.repeat, args.min_region, not args.no_pin, not args.no_open3d)
        if not args.no_scans:
            real_scans(args.data)
    if not args.no_grower:
        grower_and_estimate(args.grower_size, args.repeat)
    if not args.no_windows:
        failure_windows(args.repeat)
    if not args.no_chunks:
        many_chunks(args.chunk_size)
    print(f"\nmax RSS of the process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
