"""Synthetic indoor scenes with ground-truth planes, for the demo and the benchmarks."""

from __future__ import annotations

import numpy as np


def rect_points(rng, origin, u, v, spacing, noise):
    """Points on the rectangle origin + s*u + t*v (s, t in [0, 1]) at about `spacing`,
    jittered within their grid cell and displaced along the normal by Gaussian `noise`."""
    origin, u, v = (np.asarray(a, dtype=np.float64) for a in (origin, u, v))
    nu = max(1, int(round(np.linalg.norm(u) / spacing)))
    nv = max(1, int(round(np.linalg.norm(v) / spacing)))
    s, t = np.meshgrid((np.arange(nu) + 0.5) / nu, (np.arange(nv) + 0.5) / nv, indexing="ij")
    s = s.ravel() + rng.uniform(-0.3, 0.3, s.size) / nu
    t = t.ravel() + rng.uniform(-0.3, 0.3, t.size) / nv
    pts = origin + s[:, None] * u + t[:, None] * v
    normal = np.cross(u, v)
    normal /= np.linalg.norm(normal)
    pts += rng.normal(0.0, noise, (pts.shape[0], 1)) * normal
    return pts


def room_faces(origin, width, depth, height):
    """The six faces of a room (floor, ceiling, the walls at y = 0, y = depth, x = 0,
    x = width) as (origin, u, v) rectangles."""
    x, y, z = origin
    w, d, h = width, depth, height
    return [((x, y, z), (w, 0, 0), (0, d, 0)), ((x, y, z + h), (w, 0, 0), (0, d, 0)),
            ((x, y, z), (w, 0, 0), (0, 0, h)), ((x, y + d, z), (w, 0, 0), (0, 0, h)),
            ((x, y, z), (0, d, 0), (0, 0, h)), ((x + w, y, z), (0, d, 0), (0, 0, h))]


def box_faces(lo, hi, bottom=True):
    """The faces of an axis-aligned box as (origin, u, v) rectangles: bottom (optional),
    top, the sides at y = lo, y = hi, x = lo, x = hi."""
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    dx, dy, dz = hi - lo
    faces = [
        (lo, (dx, 0, 0), (0, dy, 0)),                      # bottom
        ((lo[0], lo[1], hi[2]), (dx, 0, 0), (0, dy, 0)),   # top
        (lo, (dx, 0, 0), (0, 0, dz)),
        ((lo[0], hi[1], lo[2]), (dx, 0, 0), (0, 0, dz)),
        (lo, (0, dy, 0), (0, 0, dz)),
        ((hi[0], lo[1], lo[2]), (0, dy, 0), (0, 0, dz)),
    ]
    return faces if bottom else faces[1:]


def sphere_points(rng, centre, radius, n, noise):
    """`n` points on a sphere, uniform in direction, with Gaussian radial `noise`."""
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return centre + d * (radius + rng.normal(0, noise, (n, 1)))


def indoor_scene(n_target: int = 300_000, rooms: int = 1, noise: float = 0.002, seed: int = 0):
    """An indoor scene of `rooms` rooms side by side (floor, ceiling, four walls), each with
    a table and a few boxes, plus a non-planar clutter object (a sphere).

    Returns (points float32 (N,3), labels int32 (N,)): labels give the ground-truth plane
    of every point, -1 for points on no plane. The point spacing is chosen so that the
    scene holds about `n_target` points.
    """
    rng = np.random.default_rng(seed)
    room_w, room_d, room_h = 6.0, 5.0, 2.8

    def planes_at(spacing):
        patches = []
        for r in range(rooms):
            x0 = r * (room_w + 0.3)
            faces = room_faces((x0, 0, 0), room_w, room_d, room_h)
            # table top (a thin slab) and two boxes standing on the floor
            tx, ty = x0 + 1.5 + 0.5 * r, 1.5
            faces += box_faces((tx, ty, 0.72), (tx + 1.6, ty + 0.9, 0.76))
            faces += box_faces((x0 + 4.2, 3.4, 0.0), (x0 + 5.0, 4.4, 0.6), bottom=False)
            faces += box_faces((x0 + 0.4, 3.8, 0.0), (x0 + 1.0, 4.6, 1.2), bottom=False)
            patches += [rect_points(rng, o, u, v, spacing, noise) for o, u, v in faces]
        return patches

    def sphere(spacing, r):
        centre = np.array([2.5, 3.5, 0.4])
        radius = 0.4
        n = int(4 * np.pi * radius**2 / spacing**2)
        return sphere_points(rng, centre + np.array([r * (room_w + 0.3), 0, 0]), radius, n, noise)

    # area per room is roughly constant: pick the spacing from a first estimate
    probe = planes_at(0.1)
    n_probe = sum(p.shape[0] for p in probe) + rooms * 200
    spacing = 0.1 * np.sqrt(n_probe / n_target)
    patches = planes_at(spacing)
    pts = [p for p in patches]
    labels = [np.full(p.shape[0], k, np.int32) for k, p in enumerate(patches)]
    for r in range(rooms):
        s = sphere(spacing, r)
        pts.append(s)
        labels.append(np.full(s.shape[0], -1, np.int32))
    points = np.concatenate(pts).astype(np.float32)
    labels = np.concatenate(labels)
    order = rng.permutation(points.shape[0])
    return points[order], labels[order]
