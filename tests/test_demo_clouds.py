"""The demo on the clouds a new user tries first as a plane test: flat, straight, far from
the origin or all in one place. Such clouds have no extent along some axes. A flat, straight
or far-off cloud runs to its end with its summary and every picture; a file whose points
are all in one place is refused with one line (tests/test_scans_folder.py), but the stages
must still draw such a cloud, as they meet one place within other clouds (the speck).
And what the pictures show."""

import numpy as np
import pytest

pytest.importorskip("matplotlib")  # the demo's own requirement (scripts/demo.sh installs it)
import demo  # noqa: E402  demo/demo.py, put on the path by conftest

MODULES = ("subsampling", "tarnel", "quorrin", "velmask", "features")


def floor(n=3000):
    """A flat square floor of 4 m at z = 0."""
    return np.c_[np.random.default_rng(0).uniform(0, 4, (n, 2)), np.zeros(n)]


CLOUDS = {
    "floor of constant z": floor(),
    "wall of constant x": floor()[:, [2, 0, 1]] + [1.0, 0.0, 0.0],
    "line along x": floor()[:, [0, 2, 2]],
    # in float64, which the demo moves to the origin before float32
    "floor at 5e5": floor() + 5e5,
    "floor at 5e6": floor() + 5e6,
    # its thinned cloud for quorrin is a single point
    "speck 10 um across": np.random.default_rng(0).uniform(0, 1e-5, (3000, 3)),
    "one point 3,000 times": np.full((3000, 3), 1.5),
}


@pytest.mark.parametrize("name", CLOUDS)
def test_the_demo_draws_every_picture_of_a_flat_or_degenerate_cloud(name, tmp_path, capsys):
    cloud, out = CLOUDS[name], tmp_path / "out"
    if np.ptp(cloud, axis=0).any():
        np.save(tmp_path / "cloud.npy", cloud)
        demo.main([str(tmp_path / "cloud.npy"), "--out", str(out)])
    else:
        # its file is refused with one line (test_scans_folder.py); the stages must cope
        # with it all the same, as they meet one place within other clouds (the speck)
        demo.run_all(cloud.astype(np.float32), out)
    printed = capsys.readouterr().out
    for module in MODULES:
        assert f"\n{module}: " in printed, printed
        picture = out / f"{module}.png"
        assert picture.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
        assert min(demo.plt.imread(picture).shape[:2]) > 100


def test_the_quorrin_picture_hides_the_three_largest_planes():
    # On the demo's scene at --points 20000 the fourth plane found is larger than the third:
    # the picture hides planes by size, not the first three labels.
    from morva import quorrin, subsampling
    from scene import indoor_scene

    pts = indoor_scene(20000)[0]
    epsilon = demo.diagonal(pts) / 500.0
    d = np.sqrt(epsilon) / 4.0
    thin = pts[subsampling.spatial_subsample_mask(pts, d)]
    labels, info = quorrin.segment_planes(thin, params={
        "epsilon": epsilon, "cluster_epsilon": (3 * d) ** 2, "min_points": 100,
        "max_iterations_per_plane": 20000, "seed": 1})
    counts = np.bincount(labels[labels >= 0])
    assert [p["size"] for p in info["planes"]] == counts.tolist()
    largest = demo.largest_planes(info["planes"], 3)
    assert sorted(largest) == sorted(np.argsort(-counts, kind="stable")[:3])
    assert sorted(largest) != [0, 1, 2]
