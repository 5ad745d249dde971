"""morva demo: runs the package's modules on a synthetic indoor scene or on a cloud given
as an (N,3) .npy file, prints a short summary and writes PNG pictures of the results."""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from scans import CLONE, counted, find_cloud, load_cloud  # noqa: E402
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


def diagonal(pts):
    """The length of the bounding box's diagonal, from which the demo derives its sizes;
    1.0 for a cloud whose points are all in one place, whose sizes must still be positive
    (a min_distance of 0 is refused, a block or a radius of 0 divides by zero)."""
    d = float(np.linalg.norm(pts.max(axis=0) - pts.min(axis=0)))
    return d if d > 0 else 1.0


def box_aspect(pts):
    """The extents of a 3-D view's box. A flat or straight cloud has none along some axis,
    and a box without depth cannot be projected: such an axis gets a sliver of the largest
    extent (or all three a unit, for a cloud in one place)."""
    ext = np.ptp(pts, axis=0)
    return np.maximum(ext, 0.02 * ext.max()) if ext.max() > 0 else np.ones(3)


def or_all(mask):
    """The points of `mask`, or all of them when it selects none (a flat floor has nothing
    below its highest tenth)."""
    return mask if mask.any() else np.ones_like(mask)


def save_figure(fig, path):
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"  wrote {path}")


def run_subsampling(pts, out_dir):
    from morva import subsampling

    min_distance = diagonal(pts) / 150.0
    t0 = time.perf_counter()
    mask = subsampling.spatial_subsample_mask(pts, min_distance)
    dt = time.perf_counter() - t0
    print(f"subsampling: min_distance {min_distance:.4f} keeps {int(mask.sum()):,} of "
          f"{counted(len(pts), 'point')} in {dt:.3f} s")
    fig, axes = plt.subplots(1, 2, figsize=(12, 5.5))
    top_view(axes[0], pts, "0.3", f"input: {counted(len(pts), 'point')}", size=0.05)
    top_view(axes[1], pts[mask], "tab:blue", f"subsampled at {min_distance:.3f}: {int(mask.sum()):,}",
             size=1.0)
    fig.tight_layout()
    save_figure(fig, out_dir / "subsampling.png")


def point_spacing(pts, samples=200):
    """Median distance from a sample of points to their nearest distinct point (scans may
    repeat points); 1.0 for a cloud without two distinct points."""
    if len(pts) < 2:
        return 1.0
    rng = np.random.default_rng(0)
    nearest = []
    for q in pts[rng.choice(len(pts), min(samples, len(pts)), replace=False)]:
        d = np.einsum("ij,ij->i", pts - q, pts - q)
        positive = d[d > 0]
        if positive.size:
            nearest.append(np.sqrt(positive.min()))
    return float(np.median(nearest)) if nearest else 1.0


def run_tarnel(pts, out_dir):
    """Planar regions by seeded growth. The growing parameters come from estimate_parameters,
    for every cloud: the defaults suit point spacings of 1 to 3 cm only (a small synthetic
    scene finds no region with them, and a millimetre-spaced scan takes many minutes)."""
    from morva import tarnel

    epsilon, tau, alpha_deg, est = tarnel.estimate_parameters(pts)
    params = {"epsilon": epsilon, "tau": tau, "alpha_deg": alpha_deg}
    print(f"tarnel: parameters from estimate_parameters (median 8-neighbour distance "
          f"{est['base_spacing']:.4g}; {est['estimate_seconds']:.2f} s): epsilon {epsilon:.4g}, tau {tau}, "
          f"alpha_deg {alpha_deg:.1f}")
    t0 = time.perf_counter()
    labels, info = tarnel.segment_planar_regions(pts, params=params)
    dt = time.perf_counter() - t0
    # Labels below num_regions_post_merge are the planar regions; the leftover clusters of
    # the global reassignment are numbered after the largest label in use, so after them
    # (they would start lower only if the highest regions had kept no point at all).
    regions = info["num_regions_post_merge"]
    sizes = np.bincount(labels[labels >= 0], minlength=regions)
    planar = np.arange(len(sizes)) < regions
    clusters = sizes[~planar]
    clusters = clusters[clusters > 0]
    large = int((sizes[planar] >= 1000).sum())
    summary = (f"{counted(regions, 'planar region')} ({large} of them with 1,000 points or "
               f"more), {counted(len(clusters), 'leftover cluster')} "
               f"({counted(int(clusters.sum()), 'point')})")
    print(f"tarnel: {summary} in {counted(info['num_chunks'], 'chunk')}, {dt:.2f} s")
    # strong colours for the planar regions by size (largest first); leftover clusters,
    # regions under 200 points and unlabelled points grey; an oblique view of the whole
    # scene and one without its highest tenth (the ceiling)
    palette = np.array(plt.cm.tab10.colors + plt.cm.Dark2.colors + plt.cm.Set1.colors)
    rank = np.empty(len(sizes), int)
    rank[np.argsort(-np.where(planar, sizes, -1))] = np.arange(len(sizes))
    colour = palette[rank[labels.clip(0)] % len(palette)] if len(sizes) else np.zeros((len(pts), 3))
    shown = planar & (sizes >= 200)
    grey = (labels < 0) | ~shown[labels.clip(0)] if len(sizes) else np.ones(len(pts), bool)
    colour[grey] = 0.75
    below = pts[:, 2] < pts[:, 2].max() - 0.1 * float(np.ptp(pts[:, 2]))
    show = np.random.default_rng(0).random(len(pts)) < min(1.0, 150_000 / max(len(pts), 1))
    # scans carry far stray points: frame the view on the bulk of the cloud
    lo, hi = np.percentile(pts, 1, axis=0), np.percentile(pts, 99, axis=0)
    show &= np.all((pts >= lo - 0.05 * (hi - lo)) & (pts <= hi + 0.05 * (hi - lo)), axis=1)
    fig = plt.figure(figsize=(14, 6.5))
    for k, (mask, title) in enumerate([(show, "all regions"), (show & below, "below the ceiling")]):
        mask = or_all(mask)
        ax = fig.add_subplot(1, 2, k + 1, projection="3d")
        ax.scatter(*pts[mask].T, c=colour[mask], s=0.6, linewidths=0)
        ax.view_init(elev=35, azim=-60)
        ax.set_box_aspect(box_aspect(pts[mask]))
        ax.set_axis_off()
        ax.set_title(title)
    fig.suptitle(f"tarnel: {summary}; leftover clusters and regions under 200 points grey")
    fig.tight_layout(rect=(0, 0, 1, 0.94))
    save_figure(fig, out_dir / "tarnel.png")


def run_velmask(pts, out_dir, spacing):
    """Cuts the cloud into cubic blocks (an over-segmentation: every flat surface in many
    pieces) and merges the blocks that are flat, touching and coplanar."""
    from morva import velmask

    block = diagonal(pts) / 25.0
    cells = np.floor((pts - pts.min(axis=0)) / block).astype(np.int64)
    _, blocks = np.unique(cells, axis=0, return_inverse=True)
    blocks = blocks.reshape(-1).astype(np.int32)
    params = {"neighbor_radius": 2.5 * spacing}
    progress = velmask.Progress()
    t0 = time.perf_counter()
    merged, info = velmask.merge_planar_regions(pts, blocks, params, progress)
    dt = time.perf_counter() - t0
    sizes = np.bincount(merged[merged >= 0])
    big = int((sizes >= 0.01 * len(pts)).sum())
    print(f"velmask: {counted(info['num_input_regions'], 'block')} of {block:.3f} "
          f"({info['num_planar_regions']:,} flat) merged into "
          f"{counted(info['num_output_regions'], 'region')} ({big} with 1% of the points or more)"
          f" in {dt:.3f} s; radius {params['neighbor_radius']:.4f}, progress '{progress.stage()}'")

    # colour the merged regions by size rank, so that the large planes stand out
    rank = np.empty_like(sizes)
    rank[np.argsort(-sizes)] = np.arange(len(sizes))
    colour = np.where(merged >= 0, rank[np.maximum(merged, 0)] % 20, 0)
    # top view without the highest 30% (the ceiling), side view without the nearest 5%
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    below = or_all(pts[:, 2] < lo[2] + 0.7 * (hi[2] - lo[2]))
    behind = or_all(pts[:, 1] > lo[1] + 0.05 * (hi[1] - lo[1]))
    shuffled = np.random.default_rng(1).permutation(blocks.max() + 1)[blocks] % 20
    fig, axes = plt.subplots(2, 2, figsize=(12, 10))
    top_view(axes[0, 0], pts[below], shuffled[below],
             f"input: {counted(info['num_input_regions'], 'block')} (top, below 70% height)",
             size=0.4)
    side_view(axes[0, 1], pts[behind], shuffled[behind], "input (side)", size=0.4)
    top_view(axes[1, 0], pts[below], colour[below],
             f"merged: {counted(info['num_output_regions'], 'region')} (top)", size=0.4)
    side_view(axes[1, 1], pts[behind], colour[behind], "merged (side)", size=0.4)
    fig.tight_layout()
    save_figure(fig, out_dir / "velmask.png")


def largest_planes(planes, k):
    """The labels of the k largest planes of quorrin's info["planes"]: planes come in the
    order they were found, which is not always the order of their sizes."""
    return np.argsort([-plane["size"] for plane in planes], kind="stable")[:k]


def run_quorrin(pts, out_dir):
    from morva import quorrin, subsampling

    # epsilon is both the inlier tolerance and the squared radius of the normal estimate:
    # pick the tolerance from the cloud's size, then thin the cloud to a spacing d that
    # puts about four spacings within the normal radius sqrt(epsilon).
    epsilon = diagonal(pts) / 500.0
    d = np.sqrt(epsilon) / 4.0
    thin = pts[subsampling.spatial_subsample_mask(pts, d)]
    params = {"epsilon": epsilon, "cluster_epsilon": (3 * d) ** 2,
              "min_points": max(100, len(thin) // 1000), "max_iterations_per_plane": 20000,
              "seed": 1}
    progress = quorrin.Progress()
    t0 = time.perf_counter()
    labels, info = quorrin.segment_planes(thin, params=params, progress=progress)
    dt = time.perf_counter() - t0
    print(f"quorrin: {counted(info['num_planes'], 'plane')} in {counted(len(thin), 'point')} "
          f"thinned to {d:.3f}, "
          f"{info['num_unassigned']:,} unassigned, {dt:.2f} s (progress: {progress.stage()!r}, "
          f"{progress.done():,}/{progress.total():,})")
    for k, plane in enumerate(info["planes"][:6]):
        n = plane["normal"]
        print(f"  plane {k}: {counted(plane['size'], 'point')}, normal ({n[0]:+.2f}, {n[1]:+.2f}, "
              f"{n[2]:+.2f}), d {plane['d']:+.3f}")
    # an oblique view of every plane in its own colour (unassigned points grey), and the
    # same view without the three largest planes, which hide the rest in a room
    largest = largest_planes(info["planes"], 3)
    cmap = plt.get_cmap("tab20")
    fig = plt.figure(figsize=(13, 6.5))
    for k, hidden in enumerate(([], largest)):
        ax = fig.add_subplot(1, 2, k + 1, projection="3d")
        shown = (labels >= 0) & ~np.isin(labels, hidden)
        grey = labels < 0
        ax.scatter(*thin[grey].T, color="0.75", s=0.5, linewidths=0)
        ax.scatter(*thin[shown].T, color=cmap(labels[shown] % 20), s=1.5, linewidths=0)
        ax.view_init(elev=35, azim=-60)
        ax.set_box_aspect(box_aspect(thin))
        ax.set_axis_off()
        title = "all planes" if len(hidden) == 0 else "without the three largest planes"
        if len(hidden) and not shown.any():
            title += " (no other plane)"
        ax.set_title(title)
    fig.suptitle(f"quorrin: {counted(info['num_planes'], 'plane')}, {info['num_unassigned']:,} of "
                 f"{counted(len(thin), 'point')} unassigned (grey)")
    fig.tight_layout(rect=(0, 0, 1, 0.94))
    save_figure(fig, out_dir / "quorrin.png")


def run_features(pts, out_dir):
    from morva import features

    # Radius from the data: a surface holds about twice the neighbours at sqrt(2) times the
    # radius, so two corrections bring a sample's median count near 40.
    rng = np.random.default_rng(0)
    sample = pts[rng.choice(len(pts), min(500, len(pts)), replace=False)]
    radius = diagonal(pts) / 200.0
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
    print(f"features: radius {radius:.4f}, {counted(len(vh), 'cell')} in {t1 - t0:.3f} s; eigenvalues "
          f"and normals of {counted(progress.done(), 'point')} in {t2 - t1:.3f} s; median planarity "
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
    ap.add_argument("cloud", nargs="?",
                    help="an (N,3) .npy point cloud, or the file name of a real scan in the scans "
                         "folder (MORVA_DATA, else ../shared/data); default: a synthetic scene")
    ap.add_argument("--points", type=int, default=300_000, help="size of the synthetic scene")
    ap.add_argument("--out", default=str(CLONE / "out"),
                    help="folder for the PNG pictures (default: out/ in the clone)")
    args = ap.parse_args(argv)

    if args.cloud:
        try:
            path = find_cloud(args.cloud)
        except FileNotFoundError as e:
            sys.exit(str(e))
        pts = load_cloud(path)
    else:
        pts, _ = indoor_scene(args.points)
        print(f"synthetic indoor scene: {counted(len(pts), 'point')}")
    run_all(pts, pathlib.Path(args.out))


def run_all(pts, out_dir):
    """Runs every module on the (N,3) float32 cloud `pts` and writes the pictures into
    out_dir."""
    out_dir.mkdir(parents=True, exist_ok=True)
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    print(f"bounding box {np.round(lo, 3)} .. {np.round(hi, 3)}")

    spacing = point_spacing(pts)
    print(f"point spacing {spacing:.4g} (median distance to the nearest distinct point, of 200 "
          "sampled points)")

    run_subsampling(pts, out_dir)
    run_tarnel(pts, out_dir)
    run_quorrin(pts, out_dir)
    run_velmask(pts, out_dir, spacing)
    run_features(pts, out_dir)


if __name__ == "__main__":
    main()
