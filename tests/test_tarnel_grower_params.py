"""Grower parameters whose effect the other tarnel tests do not show: the approximation
factor of the radius searches, the seed gate's planarity and scattering rule, the refit
schedule, the mean-residual bound and the failure-rate stop. SeededGrower is
deterministic and gives exact expectations; segment_planar_regions draws random seeds,
so its scenes are built for outcomes that hold in any draw order."""

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from morva import tarnel

UP = (0.0, 0.0, 1.0)
NO_REFIT = 2**32 - 1
# no seed gate, no refit, no component split, tiny regions allowed: growth alone decides
PLAIN = {"enable_seed_gating": False, "first_refit": NO_REFIT, "perform_cca": False, "tau": 3}


def flat_random(n, seed=0):
    """n points uniform on the unit square at z = 0: no coordinate is shared, so no query
    sits on a split of the KD-tree."""
    rng = np.random.default_rng(seed)
    return np.c_[rng.uniform(0, 1, (n, 2)), np.zeros(n)].astype(np.float32)


def up(n):
    return np.tile(UP, (n, 1))


# --- search_radius_approx ----------------------------------------------------------------

APPROX = [0.0, 16.0, 32.0, 64.0, 128.0, 1e6]


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_approximate_searches_shrink_the_region_step_by_step(seed):
    """A larger factor prunes more branches of the tree, so each search returns a subset
    of the hits of a smaller factor and the regions are nested. On this sparse cloud the
    exact search connects everything; a huge factor keeps the search in the query's leaf
    (at most 10 points)."""
    pts = flat_random(300)
    regions = []
    for approx in APPROX:
        grower = tarnel.SeededGrower(pts, up(len(pts)), "use_provided",
                                     {**PLAIN, "search_radius_approx": approx})
        indices, _ = grower.grow(seed)
        assert seed in indices
        regions.append(set(indices.tolist()))
    assert len(regions[0]) == len(pts)
    for wider, narrower in zip(regions, regions[1:]):
        assert narrower <= wider
    assert len(regions[-1]) <= 10
    assert len({len(r) for r in regions}) >= 3  # the factor is graded, not a switch


def test_seed_gate_counts_the_hits_of_the_approximate_search():
    # exactly, about 280 points lie within reach; in one leaf, at most 10
    pts = flat_random(3000)

    def grower(**params):
        return tarnel.SeededGrower(pts, up(len(pts)), "use_provided", {"tau": 3, **params})

    ungated = grower(search_radius_approx=1e6, enable_seed_gating=False)
    seeds = [s for s in range(10) if ungated.grow(s)[1]["accepted"]]
    assert len(seeds) >= 5  # growth inside a leaf alone gives a region
    exact, approximate = (grower(seed_min_neighbors=11, search_radius_approx=a) for a in (0.0, 1e6))
    for seed in seeds:
        assert exact.grow(seed)[1]["accepted"]
        assert not approximate.grow(seed)[1]["accepted"]


def plane_and_far_cluster():
    """A plane of 3000 points and, 0.145 beyond its edge (within the exact reach of
    about 0.173), a tight cluster of 30 points whose normals stand in the plane: growth
    never takes them, and they are too few for a region of their own."""
    rng = np.random.default_rng(1)
    cluster = np.c_[rng.uniform(1.145, 1.155, 30), rng.uniform(0.495, 0.505, 30), np.zeros(30)]
    pts = np.r_[flat_random(3000, seed=1), cluster].astype(np.float32)
    normals = np.r_[up(3000), np.tile((1.0, 0.0, 0.0), (30, 1))]
    return pts, normals


@pytest.mark.parametrize(
    "approx, global_reassign, cluster",
    [
        (0.0, False, "joins"),  # the chunk's leftover step finds the plane
        (0.0, True, "joins"),
        (4.0, False, "unassigned"),  # neither the chunk nor the local step reaches it
        (4.0, True, "new"),  # nor the global one: it becomes a cluster of its own
    ],
)
def test_leftover_searches_use_the_approximation(approx, global_reassign, cluster, capfd):
    pts, normals = plane_and_far_cluster()
    labels, info = tarnel.segment_planar_regions(
        pts, normals, "use_provided",
        params={"search_radius_approx": approx, "global_reassign_enabled": global_reassign,
                "enable_seed_gating": False})
    capfd.readouterr()
    # a factor of 4 still reaches the plane's neighbours (guaranteed within 0.077)
    assert info["num_regions_pre_merge"] == 1
    plane_label = labels[0]
    assert plane_label >= 0 and (labels[:3000] == plane_label).all()
    got = labels[3000:]
    if cluster == "joins":
        assert (got == plane_label).all()
    elif cluster == "unassigned":
        assert (got == -1).all()
    else:
        assert len(set(got.tolist())) == 1 and got[0] > plane_label


def test_huge_approximation_leaves_every_growth_below_tau(capfd):
    # the searches stay in the query's leaf: no growth reaches the 80 points of tau
    pts = flat_random(3000)
    labels, info = tarnel.segment_planar_regions(
        pts, params={"search_radius_approx": 1e6, "global_reassign_enabled": False})
    capfd.readouterr()
    assert info["num_regions_pre_merge"] == 0 and (labels == -1).all()


# --- the seed gate's shape rule ----------------------------------------------------------

EPSILON = 0.03


def shape_cloud(scales, seed_offset, seed=0):
    """A Gaussian cloud of the given axis scales around the origin, the seed row 0 put at
    seed_offset (so the scatter about the seed differs from the one about the mean), and
    no point near the border of the seed's reach, where float rounding could decide."""
    rng = np.random.default_rng(seed)
    pts = np.r_[[seed_offset], rng.normal(0, 1, (400, 3)) * scales].astype(np.float32)
    d2 = ((pts - pts[0]) ** 2).sum(axis=1, dtype=np.float32)
    return pts[np.abs(d2 - EPSILON) > 1e-3]


def gate_shape(pts):
    """Planarity and scattering of the seed's neighbourhood, brute force in float64."""
    d2 = ((pts - pts[0]) ** 2).sum(axis=1, dtype=np.float32)
    diff = (pts[d2 < EPSILON] - pts[0]).astype(np.float64)
    l0, l1, l2 = np.linalg.eigvalsh(diff.T @ diff)
    l0, l1, l2 = max(l0, 0.0), max(l1, 0.0), max(l2, 1e-8)
    return (l1 - l0) / l2, l0 / l2


SHAPES = {
    "slab": ((0.06, 0.04, 0.01), (0.02, 0.01, 0.0)),
    "slab-seed-off-plane": ((0.06, 0.05, 0.005), (0.0, 0.0, 0.03)),
    "blob": ((0.05, 0.05, 0.05), (0.01, 0.0, 0.0)),
    "rod": ((0.08, 0.02, 0.01), (0.0, 0.0, 0.0)),
    "sheet": ((0.06, 0.06, 0.002), (0.0, 0.0, 0.0)),
}
D = 0.02  # thresholds this far on either side of the reference values


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dp, ds", [(-D, D), (D, D), (-D, -D), (D, -D)],
                         ids=["both-pass", "planarity-short", "scattering-over", "both-fail"])
def test_seed_gate_follows_the_planarity_and_scattering_rule(shape, dp, ds):
    pts = shape_cloud(*SHAPES[shape])
    planarity, scattering = gate_shape(pts)
    p_min = float(np.clip(planarity + dp, 0, 1))
    s_max = float(np.clip(scattering + ds, 0, 1))
    # the clamp of the thresholds must not land next to a value
    assert min(abs(planarity - p_min), abs(scattering - s_max)) > 1e-3
    expected = bool(planarity >= p_min and scattering <= s_max)
    params = {"seed_planarity_min": p_min, "seed_scattering_max": s_max, "seed_min_neighbors": 3,
              "first_refit": NO_REFIT, "perform_cca": False, "tau": 3, "alpha_deg": 90}
    grower = tarnel.SeededGrower(pts, up(len(pts)), "use_provided", params)
    ungated = tarnel.SeededGrower(pts, up(len(pts)), "use_provided", {**params, "enable_seed_gating": False})
    assert ungated.grow(0)[1]["accepted"]  # only the gate can refuse
    assert grower.grow(0)[1]["accepted"] is expected, (planarity, scattering)


def test_shapes_cover_both_sides_of_the_default_thresholds():
    """The table above is not made of one kind of neighbourhood only."""
    values = [gate_shape(shape_cloud(*SHAPES[s])) for s in SHAPES]
    assert any(p >= 0.2 and s <= 0.35 for p, s in values)
    assert any(p < 0.2 for p, _ in values) and any(s > 0.35 for _, s in values)


# --- refit_multiplier --------------------------------------------------------------------

def strip(n=24, spacing=0.1):
    """Two rows along x, 5 cm apart: each growth level adds one column."""
    x = np.repeat(np.arange(n) * spacing, 2)
    y = np.tile([0.0, 0.05], n)
    return np.c_[x, y, np.zeros_like(x)].astype(np.float32)


def grow_reference(pts, seed, max_dist, first_refit, multiplier, reach2=EPSILON):
    """The seeded growth on a flat cloud with every normal up: a candidate joins while it
    is nearer than max_dist to the centroid, which each refit moves to the region's mean;
    after a refit, points that are too far leave (the seed stays)."""
    p = pts.astype(np.float64)
    d2 = ((p[:, None, :] - p[None, :, :]) ** 2).sum(axis=2)
    nbrs = [np.flatnonzero(row < reach2) for row in d2]
    margin = []

    def near(q, c):
        d = np.linalg.norm(p[q] - c)
        margin.append(abs(d - max_dist))
        return d < max_dist

    remaining = set(range(len(p))) - {seed}
    region, frontier, centroid, threshold = [seed], [seed], p[seed], first_refit
    while frontier:
        candidates = {int(q) for f in frontier for q in nbrs[f]} & remaining
        frontier = sorted(q for q in candidates if near(q, centroid))
        region += frontier
        remaining -= set(frontier)
        if len(region) >= threshold:
            wide = math.ceil(threshold * multiplier)
            threshold = max(wide % 2**32, threshold + 1)  # low 32 bits, as unsigned
            centroid = p[region].mean(axis=0)
            kept = [q for q in region if q == seed or near(q, centroid)]
            remaining |= set(region) - set(kept)
            region = kept
    assert min(margin) > 1e-3  # no test close to the float boundary
    return sorted(region)


@pytest.mark.parametrize("multiplier", [0.5, 1.0, 2.0, 3.0, 1000.0, -1.0])
@pytest.mark.parametrize("first_refit", [2, 5])
def test_refit_schedule_moves_the_centroid_as_the_multiplier_says(multiplier, first_refit):
    pts = strip()
    max_dist = 0.53
    expected = grow_reference(pts, 0, max_dist, first_refit, multiplier)
    params = {**PLAIN, "max_dist_from_cent": max_dist, "first_refit": first_refit,
              "refit_multiplier": multiplier}
    indices, _ = tarnel.SeededGrower(pts, up(len(pts)), "use_provided", params).grow(0)
    assert indices.tolist() == expected


def test_refit_schedules_give_different_regions():
    """The cases above would not notice an ignored multiplier if every schedule grew the
    same region."""
    pts = strip()
    sizes = {m: len(grow_reference(pts, 0, 0.53, 2, m)) for m in (0.5, 2.0, 1000.0)}
    assert len(set(sizes.values())) == 3, sizes


# --- epsilon_multiplier_average and failrate_threshold ------------------------------------

def patch(z):
    i, j = np.meshgrid(np.arange(51), np.arange(51), indexing="ij")
    return np.c_[i.ravel() * 0.02, j.ravel() * 0.02, z(i.ravel() + j.ravel())]


def run_one_chunk(pts, params, capfd):
    progress = tarnel.Progress()
    _, info = tarnel.segment_planar_regions(pts.astype(np.float32), up(len(pts)), "use_provided",
                                            params=params, chunking={"enabled": False},
                                            progress=progress)
    capfd.readouterr()
    (status,) = progress.chunk_statuses()
    return info, status


@pytest.mark.parametrize("average, failed", [(0.45, True), (0.55, False), (1.5, False), (-1.0, True)])
def test_mean_residual_bound_decides_whether_the_attempt_counts(average, failed, capfd):
    """A checkerboard patch at z = +-0.015 grows whole in one attempt; its plane is z = 0,
    so its mean residual is 0.015, half of epsilon. The region is kept either way; the
    bound only decides whether the attempt counts as a failure."""
    pts = patch(lambda k: np.where(k % 2 == 0, 0.015, -0.015))
    info, status = run_one_chunk(pts, {"epsilon_multiplier_average": average}, capfd)
    assert info["num_regions_pre_merge"] == 1 and info["num_unassigned"] == 0
    assert (status["attempts"], status["regions"], status["remaining"]) == (1, 1, 0)
    assert status["fail_rate"] == (1.0 if failed else 0.0)


@pytest.mark.parametrize(
    "threshold, stored, at_window",
    [(0.3, 0.5, True), (0.5, 0.5, True), (0.95, 0.95, True), (0.96, 0.96, False),
     (0.999, 0.999, False), (1.5, 0.999, False)],
)
def test_failure_rate_threshold_decides_when_a_chunk_stops(threshold, stored, at_window, capfd):
    """A flat patch (one successful attempt whenever it is drawn) and 40 isolated points
    (each a gate failure), window 20. Whatever the draw order, the patch is almost surely
    drawn among the first 20 attempts, so at the 20th the rate is 19/20 = 0.95: a threshold
    up to 0.95 stops there; a higher one only once 20 failures follow the success."""
    isolated = np.c_[5.0 + np.arange(40), np.full(40, 5.0), np.zeros(40)]
    pts = np.r_[patch(np.zeros_like), isolated]
    params = {"failrate_threshold": threshold, "failrate_window": 20, "global_reassign_enabled": False}
    info, status = run_one_chunk(pts, params, capfd)
    assert status["fail_threshold"] == pytest.approx(stored, abs=1e-6)
    assert status["regions"] == 1
    # every failed attempt removed one isolated point for good
    assert status["remaining"] == 40 - (status["attempts"] - 1)
    if at_window:
        assert status["attempts"] == 20
        assert status["fail_rate"] == pytest.approx(0.95)
    else:
        assert status["attempts"] > 20
        assert status["fail_rate"] == 1.0


# --- failrate_window beyond what a chunk can use ------------------------------------------

HUGE_WINDOW = textwrap.dedent(
    """
    import resource
    import numpy as np
    from morva import tarnel

    rng = np.random.default_rng(0)
    a, b, c = (rng.uniform(0, 1, (500, 2)) for _ in range(3))
    zero = np.zeros(500)
    pts = np.vstack([np.c_[a, zero], np.c_[zero, b], np.c_[c[:, 0], zero, c[:, 1]]]).astype(np.float32)
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm + 256 * 2**20, hard))
    progress = tarnel.Progress()
    labels, info = tarnel.segment_planar_regions(pts, params={"failrate_window": 2**32 - 1},
                                                 progress=progress)
    (status,) = progress.chunk_statuses()
    print(len(labels), info["num_regions_post_merge"], info["num_unassigned"], status["attempts"])
    """
)


def test_a_huge_failure_window_ends_once_every_remaining_seed_has_failed():
    """A box corner of 1,500 random points: its faces grow, and a few hundred points along
    the edges fail from every seed. The largest window used to make the chunk attempt
    about 4e9 times (failed seeds return to the remaining set) with a ring of 4 GiB
    allocated up front. The chunk now stops once every remaining seed has failed since
    the last change, with the ring only as long as the attempts made: a few thousand
    attempts, well inside a 256 MiB address-space margin."""
    run = subprocess.run([sys.executable, "-c", HUGE_WINDOW], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    n, regions, unassigned, attempts = map(int, run.stdout.split("\n")[-2].split())
    assert (n, unassigned) == (1500, 0) and regions >= 3
    assert attempts < 100_000
