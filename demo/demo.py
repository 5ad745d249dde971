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


def run_features(pts, out_dir):
    from morva import features

    # Radius from the data: a surface holds about twice the neighbours at sqrt(2) times the
    # radius, so two corrections bring a sample's median count near 40.
    rng = np.random.default_rng(0)
    sample = pts[rng.choice(len(pts), min(500, len(pts)), replace=False)]
    radius = float(np.linalg.norm(pts.max(axis=0) - pts.min(axis=0))) / 200.0
    for _ in range(2):
        vh = features.compute_voxel_hash(pts, 1.0 / radius)
        counts = [len(features.get_neighbor_inds_radius(radius, q, radius, vh, pts))
                  for q in sample]
        radius *= float(np.sqrt(40.0 / max(np.median(counts), 1.0)))
    t0 = time.perf_counter()
    vh = features.compute_voxel_hash(pts, 1.0 / radius)
    t1 = time.perf_counter()
    progress = features.Progress()
    values, normals = features.compute_pcd_features(radius, radius, pts, vh, progress)
    t2 = time.perf_counter()
    total = values.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        planarity = np.where(values[:, 2] > 0, (values[:, 1] - values[:, 0]) / values[:, 2], 0.0)
        variation = np.where(total > 0, values[:, 0] / total, 0.0)
    print(f"features: radius {radius:.4f}, {len(vh):,} cells in {t1 - t0:.3f} s; eigenvalues and "
          f"normals of {progress.done():,} points in {t2 - t1:.3f} s; median planarity "
          f"{np.median(planarity):.2f}, {np.mean(variation < 0.01) * 100:.0f}% of points flat "
          f"(smallest eigenvalue below 1% of the sum)")
    fig, axes = plt.subplots(1, 2, figsize=(12, 5.5))
    top_view(axes[0], pts, np.clip(np.abs(normals), 0.0, 1.0),
             "normals (|x|, |y|, |z| as red, green, blue)", size=0.5)
    colour = plt.get_cmap("viridis")(np.clip(planarity, 0.0, 1.0))[:, :3]
    side_view(axes[1], pts, colour, "planarity (l1 - l0) / l2: yellow flat, purple not",
              size=0.5)
    fig.tight_layout()
    path = out_dir / "features.png"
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
    run_features(pts, out_dir)


if __name__ == "__main__":
    main()
