"""morva demo: runs the package's modules on a synthetic indoor scene or on a cloud given
as an (N,3) .npy file, prints a short summary and writes PNG pictures of the results."""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from scene import indoor_scene  # noqa: E402

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def top_view(ax, pts, colour, title, size=0.2):
    order = np.argsort(pts[:, 2])  # higher points drawn last
    ax.scatter(pts[order, 0], pts[order, 1], c=colour[order] if np.ndim(colour) else colour,
               s=size, linewidths=0, cmap="tab20" if np.ndim(colour) == 1 else None)
    ax.set_aspect("equal")
    ax.set_title(title)
    ax.set_xticks([])
    ax.set_yticks([])


def side_view(ax, pts, colour, title, size=0.2):
    order = np.argsort(-pts[:, 1])
    ax.scatter(pts[order, 0], pts[order, 2], c=colour[order] if np.ndim(colour) else colour,
               s=size, linewidths=0, cmap="tab20" if np.ndim(colour) == 1 else None)
    ax.set_aspect("equal")
    ax.set_title(title)
    ax.set_xticks([])
    ax.set_yticks([])


def run_subsampling(pts, out_dir):
    from morva import subsampling

    extent = float(np.linalg.norm(pts.max(axis=0) - pts.min(axis=0)))
    min_distance = extent / 150.0
    t0 = time.perf_counter()
    mask = subsampling.spatial_subsample_mask(pts, min_distance)
    dt = time.perf_counter() - t0
    print(f"subsampling: min_distance {min_distance:.4f} keeps {int(mask.sum()):,} of "
          f"{len(pts):,} points in {dt:.3f} s")
    fig, axes = plt.subplots(1, 2, figsize=(12, 5.5))
    top_view(axes[0], pts, "0.3", f"input: {len(pts):,} points", size=0.05)
    top_view(axes[1], pts[mask], "tab:blue", f"subsampled at {min_distance:.3f}: {int(mask.sum()):,}",
             size=1.0)
    fig.tight_layout()
    path = out_dir / "subsampling.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"  wrote {path}")


def run_tarnel(pts, out_dir):
    from morva import tarnel

    t0 = time.perf_counter()
    labels, info = tarnel.segment_planar_regions(pts)
    dt = time.perf_counter() - t0
    sizes = np.bincount(labels[labels >= 0]) if (labels >= 0).any() else np.zeros(0, int)
    large = int((sizes >= 1000).sum())
    print(f"tarnel: {info['num_regions_post_merge']} planar regions ({large} of 1,000 points or more) "
          f"in {info['num_chunks']} chunk(s), {dt:.2f} s")
    # a colour per label (cycling through 20), small regions and leftovers grey
    colour = plt.cm.tab20(labels % 20)[:, :3]
    small = (labels < 0) | (sizes[labels.clip(0)] < 200) if len(sizes) else np.ones(len(pts), bool)
    colour[small] = 0.7
    # the top view leaves out the ceiling, which would hide everything below it
    below = pts[:, 2] < pts[:, 2].max() - 0.1 * float(np.ptp(pts[:, 2]))
    fig, axes = plt.subplots(1, 2, figsize=(14, 5.5))
    top_view(axes[0], pts[below], colour[below], f"{info['num_regions_post_merge']} planar regions "
             "(top view below the ceiling)", size=0.2)
    side_view(axes[1], pts, colour, "side view", size=0.2)
    fig.tight_layout()
    path = out_dir / "tarnel.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"  wrote {path}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("cloud", nargs="?", help="an (N,3) .npy point cloud (default: synthetic scene)")
    ap.add_argument("--points", type=int, default=300_000, help="size of the synthetic scene")
    ap.add_argument("--out", default="out", help="folder for the PNG pictures")
    args = ap.parse_args(argv)

    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    if args.cloud:
        pts = np.load(args.cloud).astype(np.float32)
        if pts.ndim != 2 or pts.shape[1] != 3:
            sys.exit(f"{args.cloud}: expected an (N,3) array, got shape {pts.shape}")
        pts = pts[np.isfinite(pts).all(axis=1)]
        print(f"loaded {args.cloud}: {len(pts):,} points")
    else:
        pts, _ = indoor_scene(args.points)
        print(f"synthetic indoor scene: {len(pts):,} points")
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    print(f"bounding box {np.round(lo, 3)} .. {np.round(hi, 3)}")

    run_subsampling(pts, out_dir)
    run_tarnel(pts, out_dir)


if __name__ == "__main__":
    main()
