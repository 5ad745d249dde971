"""The progress object of quorrin: class, fields, what a call leaves in it, and
cancellation from another thread."""

import threading
import time

import numpy as np
import pytest

from morva import quorrin


def test_class_registration():
    assert quorrin.Progress is quorrin._QuorrinProgress
    assert quorrin.Progress.__name__ == "_QuorrinProgress"
    own = [k for k in vars(quorrin._QuorrinProgress) if not k.startswith("_")]
    assert own == ["reset", "request_cancel", "cancelled", "done", "total", "stage",
                   "planes_found", "active_points_remaining", "current_best_support"]
    assert "__init__" in vars(quorrin._QuorrinProgress)


def fields(p):
    return (p.stage(), p.done(), p.total(), p.cancelled(), p.planes_found(),
            p.active_points_remaining(), p.current_best_support())


def test_new_object_and_reset():
    p = quorrin.Progress()
    assert fields(p) == ("Idle", 0, 0, False, 0, 0, 0)
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(1000)
    assert fields(p) == ("Idle", 0, 1000, False, 0, 1000, 0)
    p.reset(-5)
    assert (p.total(), p.active_points_remaining()) == (-5, -5)
    with pytest.raises(TypeError):
        p.reset(2.5)
    assert fields(p) == ("Idle", 0, -5, False, 0, -5, 0)


def two_patch_scene():
    rng = np.random.default_rng(4)
    g = np.arange(0, 1, 0.02)
    s, t = (a.ravel() for a in np.meshgrid(g, g))
    floor = np.c_[s, t, np.zeros_like(s)]
    wall = np.c_[s, np.full_like(s, 3.0), t]
    pts = np.concatenate([floor, wall]) + rng.normal(0, 0.001, (2 * s.size, 3))
    return pts.astype(np.float32)


def test_state_after_an_ordinary_call_and_a_cancel_before_it():
    pts = two_patch_scene()
    p = quorrin.Progress()
    p.request_cancel()  # undone by the call's own reset
    labels, info = quorrin.segment_planes(pts, params={"epsilon": 0.01}, progress=p)
    assert info["cancelled"] is False and info["num_planes"] == 2
    assert p.done() == p.total() == len(pts)
    assert p.stage() == "Done"
    assert p.planes_found() == info["num_planes"]
    assert p.active_points_remaining() == info["num_unassigned"]
    assert p.current_best_support() == 0


def test_pollers_see_the_stages_in_order():
    pts = two_patch_scene()
    p = quorrin.Progress()
    seen = []
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            stage = p.stage()
            if not seen or seen[-1] != stage:
                seen.append(stage)

    t = threading.Thread(target=poll)
    t.start()
    try:
        quorrin.segment_planes(pts, params={"epsilon": 0.01}, progress=p)
    finally:
        stop.set()
        t.join()
    allowed = {"Idle", "Computing normals...", "Searching plane 1...", "Searching plane 2...",
               "Searching plane 3...", "planes=1 | remaining=", "planes=2 | remaining=", "Done"}
    for stage in seen:  # whole texts only
        assert stage in allowed or stage.rsplit("=", 1)[0] + "=" in allowed, stage
    assert seen[-1] == "Done"


def many_patches(count=100, side=14, spacing=0.02):
    """Parallel, well separated patches with exact normals: one plane each."""
    g = np.arange(side) * spacing
    s, t = (a.ravel() for a in np.meshgrid(g, g))
    pts = np.concatenate([np.c_[s + 0.5 * (k % 15), t + 0.5 * (k // 15), np.zeros_like(s)]
                          for k in range(count)])
    return pts.astype(np.float32), np.tile(np.float32([0, 0, 1]), (len(pts), 1))


PARAMS = {"min_points": 100, "epsilon": 0.005, "seed": 2}


def test_cancel_from_another_thread_stops_after_the_planes_accepted_so_far():
    pts, normals = many_patches()
    full_labels, full = quorrin.segment_planes(pts, normals, "use_provided", PARAMS)
    assert full["num_planes"] == 100

    p = quorrin.Progress()

    def cancel_after_two_planes():
        deadline = time.monotonic() + 60
        while p.planes_found() < 2 and time.monotonic() < deadline:
            pass
        p.request_cancel()

    t = threading.Thread(target=cancel_after_two_planes)
    t.start()
    labels, info = quorrin.segment_planes(pts, normals, "use_provided", PARAMS, p)
    t.join()
    k = info["num_planes"]
    assert info["cancelled"] is True
    assert 2 <= k < 100 and len(info["planes"]) == k
    # the same seed draws the same samples: the planes kept are the first k of the full run
    assert info["planes"] == full["planes"][:k]
    np.testing.assert_array_equal(labels, np.where(full_labels < k, full_labels, -1))
    assert info["num_unassigned"] + sum(pl["size"] for pl in info["planes"]) == len(pts)
    assert p.done() == len(pts) - info["num_unassigned"] < p.total()
    assert p.stage() != "Done" and p.planes_found() == k


# Runs one call on a degenerate cloud and cancels it once the extraction has started
# (the call's own reset clears any earlier cancel). Prints the seconds from the cancel to
# the return, then what the call returned and left in the progress object.
DEGENERATE_CANCEL = """
import json, sys, threading, time
import numpy as np
from morva import quorrin

n = 5000
if sys.argv[1] == "identical":
    pts = np.ones((n, 3), np.float32)
else:  # collinear
    t = np.arange(n, dtype=np.float32) * 0.01
    pts = np.c_[t, 2 * t, np.zeros_like(t)].astype(np.float32)
p = quorrin.Progress()
cancelled_at = []

def cancel_once_searching():
    while p.stage() != "Searching plane 1...":
        time.sleep(0.001)
    time.sleep(0.05)
    cancelled_at.append(time.monotonic())
    p.request_cancel()

thread = threading.Thread(target=cancel_once_searching)
thread.start()
params = {"min_points": 10, "max_iterations_per_plane": 300_000_000}
labels, info = quorrin.segment_planes(pts, params=params, progress=p)
returned = time.monotonic()
thread.join()
print(json.dumps({"after_cancel": returned - cancelled_at[0], "cancelled": info["cancelled"],
                  "num_planes": info["num_planes"], "num_unassigned": info["num_unassigned"],
                  "all_unlabelled": bool((labels == -1).all()), "stage": p.stage(),
                  "done": p.done(), "planes_found": p.planes_found()}))
"""


@pytest.mark.parametrize("cloud", ["identical", "collinear"])
def test_cancel_acts_while_every_sample_is_degenerate(cloud):
    # No sample of these clouds yields a plane, so no progress report follows the start
    # one; the 3e8 iterations allowed take far longer than the bound below.
    import json
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", DEGENERATE_CANCEL, cloud], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out["after_cancel"] < 5.0, out
    assert out["cancelled"] is True and out["num_planes"] == 0 and out["all_unlabelled"]
    assert out["num_unassigned"] == 5000
    # stopped during the search: no "Done" report
    assert (out["stage"], out["done"], out["planes_found"]) == ("Searching plane 1...", 0, 0)
