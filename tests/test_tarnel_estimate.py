"""tarnel.estimate_parameters: the sample drawn by the seeded shuffle (both variants, pinned
against a Mersenne Twister written out here), the whole estimate against a brute-force
NumPy reference, the fixed results of tiny and degenerate clouds, and the errors."""

import math

import numpy as np
import pytest

from morva import tarnel


# ----------------------------------------------------------------------------- references

class MT19937:
    """The 32-bit Mersenne Twister with its standard initialisation from one seed."""

    def __init__(self, seed):
        mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            mt.append((1812433253 * (mt[-1] ^ (mt[-1] >> 30)) + i) & 0xFFFFFFFF)
        self.mt = mt
        self.index = 624

    def _twist(self):
        mt = self.mt
        for k in range(624):
            y = (mt[k] & 0x80000000) | (mt[(k + 1) % 624] & 0x7FFFFFFF)
            v = mt[(k + 397) % 624] ^ (y >> 1)
            mt[k] = v ^ 0x9908B0DF if y & 1 else v
        self.index = 0

    def __call__(self):
        if self.index >= 624:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)


def draw_below(gen, r):
    scale = 0xFFFFFFFF // r
    limit = r * scale
    while True:
        v = gen()
        if v < limit:
            return v // scale


def shuffled(n, seed):
    v = list(range(n))
    gen = MT19937(seed)
    if n * n < 2**32:
        i = 1
        if n % 2 == 0:
            k = draw_below(gen, 2)
            v[1], v[k] = v[k], v[1]
            i = 2
        while i < n:
            s = i + 1
            x = draw_below(gen, s * (s + 1))
            a, b = divmod(x, s + 1)
            v[i], v[a] = v[a], v[i]
            v[i + 1], v[b] = v[b], v[i + 1]
            i += 2
    else:
        for i in range(1, n):
            k = draw_below(gen, i + 1)
            v[i], v[k] = v[k], v[i]
    return v


def test_reference_generator_is_the_standard_one():
    gen = MT19937(5489)
    outputs = [gen() for _ in range(10000)]
    assert outputs[0] == 3499211612
    assert outputs[-1] == 4123659995


F = np.float32


def sq_dists(pts, p):
    """Squared distances as the tree sums them: x, then y, then z, in single precision."""
    d = pts - pts[p]
    return d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1] + d[:, 2] * d[:, 2]


def median32(values):
    v = np.sort(np.asarray(values, F))
    n = len(v)
    if n == 0:
        return F(0)
    if n % 2:
        return v[n // 2]
    return (v[n // 2] + v[n // 2 - 1]) * F(0.5)


def spacing8(pts, p):
    d = sq_dists(pts, p)
    return np.sqrt(np.partition(d, 7)[7]) if len(pts) >= 8 else None


def reference_estimate(pts, sample_size, seed):
    """Brute-force estimate; also returns the smallest distance of any tested eigenvalue
    ratio from the decision value 3, so a test can make sure no decision is a near tie."""
    n = len(pts)
    m = max(1, min(n, sample_size))
    sample = shuffled(n, seed)[:m]
    spacings = [s for s in (spacing8(pts, p) for p in sample) if s is not None]
    base = median32(spacings)
    if base <= 0:
        base = F(0.05)
    ladder = [max(F(base) * F(k), F(1e-4)) for k in (1, 1.5, 2, 3, 4, 6, 8, 10)]
    chosen, margin = [], math.inf
    for p in sample:
        d = sq_dists(pts, p)
        pick = ladder[-1]
        for r in ladder:
            hits = pts[d < r].astype(np.float64) - pts[p]
            if len(hits) < 6:
                continue
            lam = np.linalg.eigvalsh(hits.T @ hits)
            ratio = lam[1] / max(lam[0], 1e-12)
            margin = min(margin, abs(ratio - 3.0) / 3.0)
            if ratio >= 3.0:
                pick = r
                break
        chosen.append(pick)
    eps = max(median32(chosen), F(1e-4))
    tau0 = median32([np.count_nonzero(sq_dists(pts, p) < eps) for p in sample])
    if tau0 > 3:
        tau = int(math.floor(float(tau0) + 0.5))
        x = min(max(F(1) - F(0.125) * F(tau) / tau0, F(-1)), F(1))
    else:
        tau0, tau, x = F(3), 3, F(0.875)
    alpha = float(np.arccos(F(x)) * F(180) / F(3.1415927))
    return (float(eps), tau, alpha, m, float(tau0), float(base)), margin


def scene(seed=4):
    """A noisy plane with a random blob above it: planar and scattered neighbourhoods."""
    rng = np.random.default_rng(seed)
    g = np.stack(np.meshgrid(np.arange(24), np.arange(24), indexing="ij"), -1).reshape(-1, 2) * 0.02
    plane = np.c_[g + rng.uniform(-0.004, 0.004, g.shape), rng.normal(0, 0.001, len(g))]
    blob = rng.uniform(0, 0.3, (250, 3)) + [0.1, 0.1, 0.2]
    pts = np.concatenate([plane, blob]).astype(F)
    return pts[rng.permutation(len(pts))]


# ----------------------------------------------------------------------------- tests

@pytest.mark.parametrize("n", [8, 11, 999, 1000, 65535, 65536, 70001],
                         ids=["pairs-8", "pairs-11", "pairs-999", "pairs-1000", "pairs-largest",
                              "single-first", "single-70001"])
def test_sample_follows_the_seeded_shuffle(n):
    """With 1 to 3 sampled points the base spacing is the median of their 8-nearest
    distances, which differ from point to point in a random cloud: it names the sample."""
    pts = np.random.default_rng(n).uniform(0, 1, (n, 3)).astype(F)
    seeds = [*range(12), 5489, 2**32 - 1] if n < 2000 else [1, 2**31 + 7]
    for seed in seeds:
        order = shuffled(n, seed)
        for m in (1, 2, 3):
            expected = median32([spacing8(pts, p) for p in order[:m]])
            _, _, _, info = tarnel.estimate_parameters(pts, sample_size=m, seed=seed)
            assert info["sample_size_used"] == m
            assert info["seed"] == seed
            assert info["base_spacing"] == float(expected), (n, seed, m)


@pytest.mark.parametrize("sample_size, seed", [(150, 3), (151, 2**32 - 1), (50000, 0), (0, 9)])
def test_estimate_matches_the_brute_force_reference(sample_size, seed):
    pts = scene()
    expected, margin = reference_estimate(pts, sample_size, seed)
    assert margin > 1e-3  # no eigenvalue ratio decided by rounding
    eps, tau, alpha, info = tarnel.estimate_parameters(pts, sample_size, seed)
    assert list(info) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds", "seed"]
    got = (eps, tau, alpha, info["sample_size_used"], info["tau0"], info["base_spacing"])
    assert got[:2] + got[3:] == expected[:2] + expected[3:]
    assert alpha == pytest.approx(expected[2], rel=1e-6)
    assert type(tau) is int and type(info["tau0"]) is float
    assert info["estimate_seconds"] > 0.0
    # every float holds a single-precision value
    for value in (eps, alpha, info["tau0"], info["base_spacing"]):
        assert value == float(F(value))


def test_same_seed_same_result_and_full_sample_ignores_the_seed():
    pts = scene()

    def without_time(result):
        eps, tau, alpha, info = result
        return eps, tau, alpha, {k: v for k, v in info.items() if k != "estimate_seconds"}

    assert without_time(tarnel.estimate_parameters(pts, 100, 77)) == \
        without_time(tarnel.estimate_parameters(pts, 100, 77))
    full = [without_time(tarnel.estimate_parameters(pts, len(pts), s)) for s in (0, 1, 12345)]
    for r in full:
        r[3].pop("seed")
    assert full[0] == full[1] == full[2]
    assert full[0][3]["sample_size_used"] == len(pts)


def test_empty_cloud_gives_the_fixed_defaults():
    eps, tau, alpha, info = tarnel.estimate_parameters(np.zeros((0, 3)), 10, 5)
    assert (eps, tau, alpha) == (float(F(0.03)), 80, 29.0)
    assert eps < 0.03
    assert list(info.items()) == [("sample_size_used", 0), ("tau0", 0), ("base_spacing", 0.0),
                                  ("estimate_seconds", 0.0)]
    assert type(info["tau0"]) is int


@pytest.mark.parametrize("n", range(1, 8))
def test_fewer_than_eight_points(n):
    # no point has 8 neighbours: spacing 0.05; far apart, each sees only itself within
    # the largest ladder value 0.5, so the count falls back to 3
    pts = (np.arange(n)[:, None] * [10.0, 0.0, 0.0]).astype(F)
    eps, tau, alpha, info = tarnel.estimate_parameters(pts)
    assert (eps, tau) == (0.5, 3)
    assert alpha == pytest.approx(28.955, abs=1e-3)
    assert info["tau0"] == 3.0 and info["base_spacing"] == float(F(0.05))
    assert info["sample_size_used"] == n


def test_coinciding_points_fall_back_to_the_default_spacing():
    # most points coincide: the median spacing is 0 and becomes 0.05
    rng = np.random.default_rng(1)
    pts = np.concatenate([np.zeros((60, 3)), rng.uniform(0, 1, (21, 3))]).astype(F)
    eps, tau, alpha, info = tarnel.estimate_parameters(pts)
    assert info["base_spacing"] == float(F(0.05))
    # (the eigenvalue ratios of nearly coinciding neighbourhoods are rounding noise, so
    # only the range of the radius is certain)
    assert float(F(0.05)) <= eps <= 0.5


def test_spacings_below_the_floor_raise_every_radius_to_it():
    # every ladder value is raised to 1e-4, whose reach (0.01) covers the whole cloud
    pts = np.random.default_rng(2).uniform(0, 1e-5, (100, 3)).astype(F)
    eps, tau, alpha, info = tarnel.estimate_parameters(pts)
    assert eps == float(F(1e-4))
    assert (tau, info["tau0"]) == (100, 100.0)
    assert alpha == pytest.approx(28.955, abs=1e-3)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((np.zeros((4, 2)),), {}, (RuntimeError, "coords must be a (N,3) float array")),
        ((np.zeros(3),), {}, (RuntimeError, "coords must be a (N,3) float array")),
        ((np.array([[0, 0, 0], [np.nan, 1, 1]]),), {}, (RuntimeError, "coords must not contain NaN or infinite values")),
        ((np.array([[0, np.inf, 0]]),), {}, (RuntimeError, "coords must not contain NaN or infinite values")),
        ((np.zeros((4, 3)), -1), {}, (TypeError, None)),
        ((np.zeros((4, 3)), 2.0), {}, (TypeError, None)),
        ((np.zeros((4, 3)),), {"sample_size": 2**32}, (TypeError, None)),
        ((np.zeros((4, 3)),), {"seed": -1}, (TypeError, None)),
        ((np.zeros((4, 3)),), {"seed": 1.5}, (TypeError, None)),
        (("not numbers",), {}, (TypeError, None)),
    ],
)
def test_errors(args, kwargs, error):
    exc, text = error
    with pytest.raises(exc) as info:
        tarnel.estimate_parameters(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_integer_like_arguments_and_keywords():
    pts = scene()
    a = tarnel.estimate_parameters(pts, np.int64(10), seed=np.uint32(4))
    b = tarnel.estimate_parameters(coords=pts.astype(np.float64), sample_size=10, seed=4)
    assert a[:3] == b[:3]
    assert a[3]["sample_size_used"] == 10 and a[3]["seed"] == 4
