"""NaN in every float key that tarnel reads from its option dicts: each call returns or
raises within seconds. The keys with a two-sided range refuse NaN; the others keep their
documented rule (floors turn NaN into the floor). Each case runs in its own process (as
many at once as there are CPUs to use), so a call that never ends fails its case instead
of hanging the suite."""

import json
import sys
import textwrap

import pytest

from conftest import run_children

REFUSED = ["confidence", "seed_planarity_min", "seed_scattering_max", "failrate_threshold"]
ACCEPTED = ["epsilon", "refit_multiplier", "epsilon_multiplier", "epsilon_multiplier_average",
            "search_radius_approx", "alpha_deg", "max_dist_from_cent"]

CASE = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    from morva import tarnel
    entry, group, key = sys.argv[1:4]
    rng = np.random.default_rng(0)
    # a flat patch that grows regions, and a cube of scatter where no region can take the
    # points (the attempt loop ends only through the failure rate there)
    u, v = np.meshgrid(np.arange(30) * 0.02, np.arange(30) * 0.02)
    patch = np.c_[u.ravel(), v.ravel(), np.zeros(u.size)]
    coords = np.vstack([patch, 1.0 + rng.random((800, 3))]).astype(np.float32)
    opts = {"params": {}, "chunking": {"mode": "explicit", "chunk_x": 2}, "merge": {}}
    opts[group][key] = float("nan")
    try:
        if entry == "segment":
            labels, info = tarnel.segment_planar_regions(coords, **opts)
            out = {"returned": len(labels)}
        else:
            grower = tarnel.SeededGrower(coords, params=opts["params"])
            out = {"returned": len(grower.grow(0)[0]) >= 0}
    except RuntimeError as exc:
        out = {"raised": str(exc)}
    print(json.dumps(out))
    """
)

CASES = (
    [("segment", "params", k) for k in REFUSED + ACCEPTED]
    + [("seeded", "params", k) for k in REFUSED + ACCEPTED]
    + [("segment", "chunking", "overlap_factor"), ("segment", "merge", "angle_deg"),
       ("segment", "merge", "distance_factor")]
)


@pytest.fixture(scope="module")
def ran():
    """Every case run in its own process, (exit status, stdout, stderr) or None for a call
    that did not return within a minute; the tests read the outcomes."""
    return dict(zip(CASES, run_children([[sys.executable, "-c", CASE, *case] for case in CASES],
                                        60)))


@pytest.mark.parametrize("case", CASES, ids=["-".join(c) for c in CASES])
def test_nan_option_returns_or_raises(ran, case):
    entry, group, key = case
    if ran[case] is None:
        pytest.fail(f"{key} = NaN did not return")
    status, out, err = ran[case]
    assert status == 0, err
    result = json.loads(out.strip().splitlines()[-1])
    if key in REFUSED:
        assert result == {"raised": f"{key} must not be NaN"}
    else:
        assert "returned" in result, result
        if entry == "segment":
            assert result["returned"] == 900 + 800


def test_nan_is_refused_before_any_work(capfd):
    """The error comes from reading params: no stage line is printed, even for a cloud
    that the call would otherwise segment."""
    import numpy as np

    from morva import tarnel

    coords = np.random.default_rng(1).random((50, 3), dtype=np.float32)
    with pytest.raises(RuntimeError, match="^failrate_threshold must not be NaN$"):
        tarnel.segment_planar_regions(coords, params={"failrate_threshold": np.float32("nan")})
    assert "[tarnel]" not in capfd.readouterr().out
    # a value that does not convert is reported before a NaN read earlier
    with pytest.raises(RuntimeError, match="Unable to cast"):
        tarnel.SeededGrower(coords, params={"confidence": float("nan"), "failrate_window": 1.5})
