"""Objects whose __init__ never ran (`cls.__new__(cls)`, or an __init__ that raised) hold no
native object: every method of such an object, and every function given one as an
argument, raises TypeError naming the class, and touches nothing. Each case runs in a
process of its own, since reading the missing object could end the process."""

import subprocess
import sys
import textwrap

import pytest

SETUP = textwrap.dedent(
    """
    import numpy as np
    from morva import features, quorrin, tarnel, velmask

    def raw(cls):
        return cls.__new__(cls)

    rng = np.random.default_rng(0)
    pts = np.c_[rng.random((300, 2)), np.zeros(300)].astype(np.float32)
    labels = (pts[:, 0] * 4).astype(np.int32)
    """
)

PROGRESS_METHODS = {
    "tarnel": ["chunk_statuses()"],
    "quorrin": ["stage()", "planes_found()", "active_points_remaining()",
                "current_best_support()"],
    "velmask": ["stage()"],
    "features": [],
}
CORE_METHODS = ["reset(3)", "request_cancel()", "cancelled()", "done()", "total()"]
PROGRESS_CLASS = {"tarnel": "_TarnelProgress", "quorrin": "_QuorrinProgress",
                  "velmask": "_VelmaskProgress", "features": "_FeaturesProgress"}

# (class name, the call that meets an uninitialised object `obj` of it)
CASES = [("SeededGrower", "raw(tarnel.SeededGrower).grow(5)"),
         ("VoxelHash", "len(raw(features.VoxelHash))")]
CASES += [(PROGRESS_CLASS[m], f"raw({m}.Progress).{call}")
          for m in PROGRESS_CLASS for call in CORE_METHODS + PROGRESS_METHODS[m]]
CASES += [
    ("_TarnelProgress", "tarnel.segment_planar_regions(pts, progress=raw(tarnel.Progress))"),
    ("_QuorrinProgress", "quorrin.segment_planes(pts, progress=raw(quorrin.Progress))"),
    ("_VelmaskProgress", "velmask.merge_planar_regions(pts, labels, {}, raw(velmask.Progress))"),
    ("_FeaturesProgress", "features.compute_pcd_features("
                          "0.1, 0.1, pts, features.compute_voxel_hash(pts, 10.0), "
                          "raw(features.Progress))"),
    ("VoxelHash", "features.compute_pcd_features(0.1, 0.1, pts, raw(features.VoxelHash))"),
    ("VoxelHash", "features.get_neighbor_inds_radius(0.1, pts[0], 0.1, "
                  "raw(features.VoxelHash), pts)"),
    # a Python subclass made without __init__
    ("_QuorrinProgress", "quorrin.segment_planes(pts, progress=raw(type('P', (quorrin.Progress,), {})))"),
    ("VoxelHash", "len(raw(type('V', (features.VoxelHash,), {})))"),
]


def run(code):
    child = subprocess.run([sys.executable, "-c", SETUP + code], capture_output=True, text=True,
                           timeout=120)
    return child.returncode, child.stdout, child.stderr


@pytest.mark.parametrize("name, call", CASES, ids=[call for _, call in CASES])
def test_an_uninitialised_object_raises_type_error_and_touches_nothing(name, call):
    status, out, err = run(textwrap.dedent(f"""
        try:
            result = {call}
        except TypeError as e:
            print("TypeError:", e)
        else:
            print("returned", repr(result)[:200])
        """))
    assert status == 0, err[-2000:]
    assert out.startswith("TypeError:"), out
    assert name in out and "not initialised" in out, out
    # nothing ran: no stage line of tarnel or quorrin
    assert "[tarnel]" not in out and "[quorrin]" not in out, out


def test_an_instance_whose_init_raised_is_refused_and_can_be_initialised_later():
    status, out, err = run(textwrap.dedent("""
        grower = raw(tarnel.SeededGrower)
        try:
            grower.__init__(np.zeros((4, 2), np.float32))
        except RuntimeError as e:
            print("init:", e)
        try:
            grower.grow(0)
        except TypeError as e:
            print("grow:", e)
        grower.__init__(pts)
        print("size:", grower.grow(0)[1]["seed_index"])
        progress = raw(quorrin.Progress)
        progress.__init__()
        progress.reset(9)
        print("progress:", progress.done(), progress.total())
        """))
    assert status == 0, err[-2000:]
    lines = out.splitlines()
    assert lines[0] == "init: coords must be a (N,3) float array"
    assert lines[1].startswith("grow:") and "SeededGrower" in lines[1] and "not initialised" in lines[1]
    assert lines[2:] == ["size: 0", "progress: 0 9"]
