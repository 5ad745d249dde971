"""When memory runs out, a call raises MemoryError and the process lives on: no abort for a
thread's first exception, no double free, no hang.

Two ways to get there. A sweep of address-space limits, each run in its own process with
the limit set just above the process's own size: tarnel on several chunks from one and from
three Python threads, quorrin and SeededGrower from three fresh threads, with
OMP_NUM_THREADS=1 and the default. And an allocator that fails the Nth allocation of a call
(tests/injection.py), swept over every allocation of the calls whose out-of-memory paths
freed memory twice, ended the process or lost memory, under glibc's malloc checking."""

import os
import subprocess
import sys
import textwrap

import pytest

import address_space
import injection
from conftest import native_check_executable

# (case, callers, runs): margins from 0 to a little above what the unlimited call takes on
# this machine (address_space.margins_for), from where the threads barely start to where
# every call fits.
SWEEPS = [
    ("tarnel", 1, 50),
    ("tarnel", 3, 60),
    ("quorrin", 3, 52),
    ("SeededGrower", 3, 52),
]


@pytest.mark.parametrize("omp", ["1", None], ids=["OMP_NUM_THREADS=1", "default threads"])
@pytest.mark.parametrize("case, callers, runs", SWEEPS,
                         ids=[f"{case}, {callers} caller{'s' * (callers > 1)}"
                              for case, callers, _ in SWEEPS])
def test_a_sweep_of_address_space_limits_never_ends_the_process(case, callers, runs, omp):
    extra, reference = address_space.measure(case, callers, omp)
    runs = address_space.sweep(case, callers, address_space.margins_for(extra, runs), omp)
    # a fresh thread's first call into the module can end the process when memory is
    # already gone (a known limit of the binding library and glibc); no other end may
    runs = [r for r in runs if r[1] == 0 or not address_space.ended_in_a_first_call(r[3])]
    ended = {m: (status, err[-500:]) for m, status, _, err in runs if status != 0}
    assert not ended, ended
    seen = set()
    for m, _, outcomes, err in runs:
        assert len(outcomes) == callers, (m, outcomes, err[-500:])
        # a result is the one an unlimited call gives
        assert set(outcomes) <= set(reference) | address_space.RAISED, (m, outcomes, reference)
        seen.update(outcomes)
    # the sweep reaches both sides: calls that ran out of memory, and calls that fitted
    assert seen & set(reference) and seen & {"MemoryError", "RuntimeError"}, seen


# The calls whose out-of-memory paths freed memory twice (the region fit's row buffer, the
# SeededGrower constructor) or ended the process (the registration of a new progress
# object or VoxelHash), and the index that compute_voxel_hash lost; and calls given
# float64 arrays (int64 labels), whose converted copies are allocations of the call too
# (a failed copy was taken for an argument of the wrong type, and a failure after it kept
# the copy for good).
INJECTED = ["tarnel.SeededGrower", "tarnel.SeededGrower provided normals",
            "tarnel.SeededGrower.grow", "tarnel.segment_planar_regions", "tarnel.Progress",
            "quorrin.Progress", "velmask.Progress", "features.Progress", "features.VoxelHash",
            "features.compute_voxel_hash"]
INJECTED += [name + " float64" for name in [
    "tarnel.SeededGrower provided normals", "tarnel.estimate_parameters",
    "quorrin.segment_planes provided normals", "velmask.merge_planar_regions",
    "features.compute_voxel_hash", "features.get_neighbor_inds_radius",
    "features.compute_pcd_features", "subsampling.spatial_subsample_mask"]]


def injected_sweep(name, **options):
    """injection.sweep, skipping when the injecting allocator is not built."""
    try:
        return injection.sweep(name, **options)
    except FileNotFoundError as e:
        pytest.skip(str(e))


def runs_that_went_wrong(head, rows):
    kinds = {n: injection.classify(head, row) for n, row in rows.items()}
    return {n: (kind, rows[n].get("stderr", "")[-600:]) for n, kind in kinds.items()
            if kind not in ("raised MemoryError", "same result", "not reached")}


def assert_every_allocation_failed(head, rows):
    """The sweep ran every N from 1 to the last allocation of the largest uninjected call
    (a call with random seeds makes a few more or fewer from run to run)."""
    assert head["allocations"] > 0
    missing = set(range(1, head["most allocations"] + 1)) - set(rows)
    assert not missing, sorted(missing)


@pytest.mark.parametrize("name", INJECTED)
def test_every_failed_allocation_raises_and_frees_once(name):
    # One thread for the parallel loop: the OpenMP runtime's own allocations for a team,
    # made in a forked child's first parallel call, end the process when they fail.
    omp = {"OMP_NUM_THREADS": "1"} if "compute_pcd_features" in name else None
    head, rows = injected_sweep(name, extra_env=omp)
    bad = runs_that_went_wrong(head, rows)
    assert not bad, bad
    assert_every_allocation_failed(head, rows)


# A process's first call into a module, with allocations failing in a burst: three in a
# row, or every one from the Nth on. What a first call would set up once per process is
# done at import, so no burst ends the process (an exception leaving that set-up could not
# even load the unwinder it needs).
@pytest.mark.parametrize("burst", [3, 0], ids=["3 in a row", "all from the Nth on"])
@pytest.mark.parametrize("name", [call + dtype for call in injection.FIRST_CALLS
                                  for dtype in ("", " float64")])
def test_no_burst_of_failed_allocations_ends_a_first_call(name, burst):
    head, rows = injected_sweep(name, burst=burst, first_call=True)
    bad = runs_that_went_wrong(head, rows)
    assert not bad, bad
    assert_every_allocation_failed(head, rows)


# A float64 cloud of 200,000 points whose float32 copy (2.4 MB) does not fit: a call under a
# limit a little above the process's size, in a process of its own per call, for several
# margins. Every array argument is converted: coords, labels, query points, positive_coords.
CONVERSION_CHILD = textwrap.dedent(
    """
    import os, resource, sys
    import numpy as np
    from morva import features, quorrin, subsampling, tarnel, velmask

    rng = np.random.default_rng(0)
    n = 200_000
    pts = np.c_[rng.random((n, 2)) * 10, rng.normal(0, 0.01, n)]  # float64
    pts32 = pts.astype(np.float32)
    labels = (pts[:, 0] // 0.5).astype(np.int64)
    vh = features.compute_voxel_hash(pts32, 10.0)
    calls = {
        "subsampling": lambda: subsampling.spatial_subsample_mask(pts, 0.05),
        "tarnel.segment_planar_regions": lambda: tarnel.segment_planar_regions(pts),
        "tarnel.estimate_parameters": lambda: tarnel.estimate_parameters(pts),
        "tarnel.SeededGrower": lambda: tarnel.SeededGrower(pts),
        "quorrin": lambda: quorrin.segment_planes(pts),
        "velmask coords": lambda: velmask.merge_planar_regions(pts, labels.astype(np.int32)),
        "velmask labels": lambda: velmask.merge_planar_regions(pts32, labels),
        "features.compute_voxel_hash": lambda: features.compute_voxel_hash(pts, 10.0),
        "features.compute_pcd_features": lambda: features.compute_pcd_features(0.1, 0.1, pts, vh),
        "features.get_neighbor_inds_radius": lambda: features.get_neighbor_inds_radius(
            0.1, np.float64([1, 1, 0]), 0.1, vh, pts),
    }
    call = calls[sys.argv[1]]
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the stage lines
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    outcomes = []
    for margin in (256, 512, 1024, 2048):  # KiB above the process's size
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + margin * 1024, hard))
        try:
            call()
            outcome = "result"
        except Exception as e:
            outcome = type(e).__name__ + ": " + str(e)[:200].replace("\\n", " ")
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        outcomes.append(outcome)
    os.write(2, ("outcomes: " + " | ".join(outcomes) + "\\n").encode())
    """
)
CONVERTED_CALLS = ["subsampling", "tarnel.segment_planar_regions", "tarnel.estimate_parameters",
                   "tarnel.SeededGrower", "quorrin", "velmask coords", "velmask labels",
                   "features.compute_voxel_hash", "features.compute_pcd_features",
                   "features.get_neighbor_inds_radius"]


@pytest.mark.parametrize("call", CONVERTED_CALLS)
def test_an_array_whose_converted_copy_finds_no_memory_raises_memory_error(call):
    # A fixed mmap threshold: large blocks come from mmap and go back at once, so the copy
    # cannot land in heap room that the set-up's temporaries left behind.
    env = address_space.clean_env(None, {"MALLOC_MMAP_THRESHOLD_": "65536"})
    run = subprocess.run([sys.executable, "-c", CONVERSION_CHILD, call], capture_output=True,
                         text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-2000:]
    outcomes = next(l for l in run.stderr.splitlines() if l.startswith("outcomes: "))
    outcomes = outcomes.removeprefix("outcomes: ").split(" | ")
    # not "incompatible function arguments": the argument's type was right
    assert all(o.startswith("MemoryError") for o in outcomes), outcomes


# segment_planar_regions on four chunks when no chunk worker finds memory for its thread
# state: every allocation off the calling thread fails.
NO_ROOM_FOR_WORKERS = textwrap.dedent(
    """
    import ctypes
    import numpy as np
    from morva import tarnel

    rng = np.random.default_rng(0)
    pts = np.c_[rng.random((40_000, 2)) * 4, rng.normal(0, 0.002, 40_000)].astype(np.float32)
    progress = tarnel.Progress()
    refuse = ctypes.CDLL(None).morva_fail_thread_malloc
    refuse(1)
    try:
        tarnel.segment_planar_regions(
            pts, chunking={"mode": "explicit", "chunk_x": 2, "chunk_y": 2, "chunk_z": 1},
            progress=progress)
        outcome = "result"
    except MemoryError:
        outcome = "MemoryError"
    refuse(0)
    print("outcome", outcome, progress.done(), progress.total())
    """
)


def test_a_chunk_worker_without_room_abandons_the_call_before_any_chunk_is_grown():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("on one CPU the calling thread is the only chunk worker")
    lib = native_check_executable("fail_thread_malloc.so")
    if lib is None:
        pytest.skip("fail_thread_malloc.so not built: run scripts/test.sh")
    env = address_space.clean_env(None, {"LD_PRELOAD": str(lib), "OPENBLAS_NUM_THREADS": "1"})
    run = subprocess.run([sys.executable, "-c", NO_ROOM_FOR_WORKERS], capture_output=True,
                         text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "outcome MemoryError 0 8" in run.stdout, run.stdout
    # no chunk was grown, not even the calling thread's own
    assert "Stage 3/6" not in run.stdout, run.stdout
