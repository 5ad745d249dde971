"""A daemon thread inside a call when the interpreter exits: the process ends with the main
thread's status, nothing aborts ("terminate called without an active exception"), and no
frame of the ended call frees Python memory without the interpreter lock (the child runs with
PYTHONMALLOC=debug, whose allocator ends the process on such a free). Meanwhile the exiting
thread itself still calls the package during teardown (from a __del__) and gets its result.

The child's daemon thread calls in a loop; with a switch interval far longer than the run,
it gives the lock to the main thread only where a call lets the lock go, so the main thread
exits while the daemon thread is inside a call, waiting to take the lock back."""

import os
import sys
import textwrap

import pytest

from conftest import run_children

CHILD = textwrap.dedent(
    """
    import os, sys, threading, time, types
    import numpy as np
    from morva import features, quorrin, subsampling, tarnel, velmask

    CALL, DTYPE, ROWS, STATUS = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rng = np.random.default_rng(0)
    pts = np.c_[rng.random((ROWS, 2)), 0.01 * rng.random(ROWS)].astype(DTYPE)
    pts32 = pts.astype(np.float32)
    labels = (pts32[:, 0] * 4).astype(np.int32)
    vh = features.compute_voxel_hash(pts32, 10.0)
    grower = tarnel.SeededGrower(pts32)
    call = eval("lambda: " + CALL)

    class AtTeardown:
        # Runs on the exiting thread after the interpreter began to exit: kept in a module
        # of its own, which the daemon thread's frames do not hold. Its pause lets the daemon
        # thread finish its work and ask for the lock before the process ends.
        def __del__(self, call=call, os=os, sleep=time.sleep):
            sleep(0.05)
            call()
            os.write(2, b"teardown call returned\\n")

    holder = types.ModuleType("holder")
    holder.keep = AtTeardown()
    sys.modules["holder"] = holder
    del holder

    sys.setswitchinterval(1000)
    looping = threading.Event()

    def loop():
        while True:
            call()
            looping.set()

    threading.Thread(target=loop, daemon=True).start()
    looping.wait()
    # The daemon thread let the lock go in its next call; it finishes the call's work while
    # this thread holds the lock, and waits for the lock when the interpreter begins to exit.
    sum(range(3_000_000))
    if STATUS:
        sys.exit(STATUS)
    """
)

# (the daemon thread's call, dtype of `pts`, rows of `pts`, the main thread's exit status;
# 0 ends the script without sys.exit). Clouds of 150 rows: NumPy casts up to 500 values
# without letting the lock go, so a float64 cloud's copy is made with the lock held, and
# owned, while the call runs, by the argument conversion alone.
CASES = [
    ("tarnel.segment_planar_regions(pts)", "float64", 150, 3),
    ("quorrin.segment_planes(pts)", "float32", 150, 0),
    ("velmask.merge_planar_regions(pts, labels)", "float64", 150, 0),
    ("subsampling.spatial_subsample_mask(pts, 0.05)", "float32", 150, 3),
    ("features.compute_pcd_features(0.1, 0.1, pts, vh)", "float64", 150, 3),
    ("features.compute_voxel_hash(pts, 10.0)", "float32", 150, 0),
    ("features.get_neighbor_inds_radius(0.2, pts[0], 0.1, vh, pts)", "float64", 150, 3),
    ("tarnel.SeededGrower(pts)", "float64", 150, 0),
    ("grower.grow(0)", "float32", 150, 3),
    # NumPy lets the lock go while it casts the large cloud, so the thread is ended in the
    # argument conversion, after the query's copy was made
    ("features.get_neighbor_inds_radius(0.2, pts[0], 0.1, vh, pts)", "float64", 20000, 0),
]
IDS = [f"{call}-{dtype}-{rows}" for call, dtype, rows, _ in CASES]
RUNS = 3  # processes per case: a case must end right in each


@pytest.fixture(scope="module")
def ran():
    """The processes of every case, as many at a time as there are CPUs to use: (exit
    status, stdout, stderr), or None for one that did not end in a minute."""
    jobs = [[sys.executable, "-c", CHILD, call, dtype, str(rows), str(status)]
            for call, dtype, rows, status in CASES for _ in range(RUNS)]
    outcomes = run_children(jobs, 60, env=dict(os.environ, PYTHONMALLOC="debug"))
    return {case: outcomes[i * RUNS:(i + 1) * RUNS] for i, case in enumerate(CASES)}


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_exit_with_a_daemon_thread_inside_a_call(ran, case):
    for outcome in ran[case]:
        if outcome is None:
            pytest.fail("the process did not end (a thread waits for good during teardown)")
        status, _, err = outcome
        assert "terminate" not in err, err[-2000:]
        assert "without holding the GIL" not in err, err[-2000:]
        assert status == case[3], err[-2000:]
        assert "teardown call returned" in err, err[-2000:]
