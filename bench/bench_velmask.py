"""Benchmark of velmask.merge_planar_regions (prints figures; not a test).

A synthetic indoor scene of about 1,000,000 points has its ground-truth planes cut into
pieces (each plane split by a grid laid over its own extent, about 1,000 pieces in all;
clutter stays -1). The pieces of one plane are coplanar and touch, so merging them with
default parameters, except a radius suited to the point spacing, should give back every
ground-truth plane as one region. Prints the seconds of the call (median of the repeats),
the peak memory of the call, the input and output region counts, and how many output
regions are exactly a ground-truth plane.
"""

from __future__ import annotations

import argparse
import pathlib
import resource
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import measure  # noqa: E402
from scene import indoor_scene  # noqa: E402

from morva import velmask  # noqa: E402


def plane_extents(pts, gt):
    """For every ground-truth plane: its two in-plane axes (the scene's planes are
    axis-aligned) and the spans along them."""
    out = {}
    for k in np.unique(gt[gt >= 0]):
        p = pts[gt == k]
        span = p.max(axis=0) - p.min(axis=0)
        axes = np.argsort(span)[1:]  # drop the thin axis (the normal)
        out[int(k)] = (axes, p.min(axis=0)[axes], span[axes])
    return out


def spacing_of(pts, gt, extents):
    area = sum(float(np.prod(span)) for _, _, span in extents.values())
    return float(np.sqrt(area / np.count_nonzero(gt >= 0)))


def over_segment(pts, gt, extents, pieces_target):
    """Cuts every plane into grid pieces of about the same size; -1 stays -1."""
    total_area = sum(float(np.prod(span)) for _, _, span in extents.values())
    cell = np.sqrt(total_area / pieces_target)
    labels = np.full(len(pts), -1, np.int64)
    next_label = 0
    for k, (axes, lo, span) in extents.items():
        idx = np.flatnonzero(gt == k)
        nu = max(1, int(round(span[0] / cell)))
        nv = max(1, int(round(span[1] / cell)))
        uv = (pts[idx][:, axes] - lo) / np.maximum(span, 1e-9)
        cu = np.minimum((uv[:, 0] * nu).astype(np.int64), nu - 1)
        cv = np.minimum((uv[:, 1] * nv).astype(np.int64), nv - 1)
        labels[idx] = next_label + cu * nv + cv
        next_label += nu * nv
    # random label values, so nothing relies on pieces being numbered plane by plane
    perm = np.random.default_rng(1).permutation(next_label)
    out = np.where(labels >= 0, perm[np.maximum(labels, 0)], -1).astype(np.int32)
    return out


def recovered_planes(gt, out):
    """Ground-truth planes whose points carry one output label that no other point has."""
    hit = 0
    labelled = out >= 0
    counts = np.bincount(out[labelled]) if labelled.any() else np.zeros(0, int)
    for k in np.unique(gt[gt >= 0]):
        o = np.unique(out[gt == k])
        if len(o) == 1 and o[0] >= 0 and counts[o[0]] == np.count_nonzero(gt == k):
            hit += 1
    return hit


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--pieces", type=int, nargs="+", default=[500, 1000, 2000])
    ap.add_argument("--radius-factor", type=float, default=2.0,
                    help="neighbor_radius as a multiple of the point spacing")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    pts, gt = indoor_scene(args.n)
    extents = plane_extents(pts, gt)
    spacing = spacing_of(pts, gt, extents)
    radius = args.radius_factor * spacing
    n_lab = int(np.count_nonzero(gt >= 0))
    print(f"scene: {len(pts):,} points, {n_lab:,} on {len(extents)} ground-truth planes, "
          f"spacing {spacing:.4f}, neighbor_radius {radius:.4f}")
    print(f"{'pieces':>7} {'median s':>9} {'min s':>7} {'s/M labelled':>13} {'peak MiB':>9}"
          f" {'in':>6} {'out':>5} {'adj':>6} {'cand':>6} {'planes ok':>10}")
    for pieces in args.pieces:
        labels = over_segment(pts, gt, extents, pieces)
        params = {"neighbor_radius": radius}
        times, peak = [], 0.0
        for _ in range(args.repeat):
            (out, info), dt, _, pk = measure(
                lambda: velmask.merge_planar_regions(pts, labels, params))
            times.append(dt)
            peak = max(peak, pk)
        med = float(np.median(times))
        ok = recovered_planes(gt, out)
        print(f"{info['num_input_regions']:>7,} {med:>9.3f} {min(times):>7.3f}"
              f" {med / (n_lab / 1e6):>13.3f} {peak:>9.1f}"
              f" {info['num_input_regions']:>6,} {info['num_output_regions']:>5,}"
              f" {info['num_adjacency_pairs']:>6,} {info['num_merge_candidates']:>6,}"
              f" {ok:>4}/{len(extents):<5}", flush=True)
    print("target: under 1.5 s per 1,000,000 labelled points on one core (the merge runs on the"
          " calling thread only); every plane recovered")
    print(f"max RSS of the process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
