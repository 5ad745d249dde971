"""When memory runs out, a call raises MemoryError (or RuntimeError, when a thread cannot be
started) and the process lives on: no abort for a thread's first exception, no double free,
no hang.

Two ways to get there. A sweep of address-space limits, each run in its own process with
the limit set just above the process's own size: tarnel on several chunks from one and from
three Python threads, quorrin and SeededGrower from three fresh threads, with
OMP_NUM_THREADS=1 and the default. And an allocator that fails the Nth allocation of a call
(tests/injection.py), swept over every allocation of the calls whose out-of-memory paths
freed memory twice or ended the process, under glibc's malloc checking."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

import injection

# Makes one call from the main thread, or from each of `callers` fresh Python threads,
# under an address-space limit of the process's size plus a margin; prints one outcome per
# caller: the result's size, the exception's name, or "no-thread" for a thread that could
# not start.
CALL = textwrap.dedent(
    """
    import _thread, os, resource, sys, time
    import numpy as np
    from morva import quorrin, tarnel

    case, callers, margin = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    n = {"tarnel": 40_000, "quorrin": 100_000, "SeededGrower": 100_000}[case]
    rng = np.random.default_rng(0)
    xy = rng.random((n, 2)) * np.sqrt(n / 2000.0)  # about 2.2 cm apart
    pts = np.c_[xy, 0.3 * xy[:, 0] + 0.2 * xy[:, 1] + rng.normal(0, 0.005, n)].astype(np.float32)
    normal = np.float32([-0.3, -0.2, 1.0]) / np.float32(np.sqrt(1.13))
    normals = np.tile(normal, (n, 1))

    def call():
        if case == "tarnel":  # six chunks
            labels, _ = tarnel.segment_planar_regions(
                pts, chunking={"target_points_per_chunk": n // 6})
            return len(labels)
        if case == "quorrin":
            labels, _ = quorrin.segment_planes(
                pts, normals, "use_provided",
                {"seed": 1, "max_iterations_per_plane": 100, "min_points": n // 4})
            return len(labels)
        region, _ = tarnel.SeededGrower(pts, normals, "use_provided").grow(0)
        return len(region)

    outcomes = []

    def run():
        try:
            outcomes.append(str(call()))
        except BaseException as e:
            outcomes.append(type(e).__name__)

    with open("/proc/self/status") as f:
        size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the stage lines
    limit = size + margin * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    if callers == 1:
        run()
    else:
        # Fresh threads, started without threading: its start() waits for the new thread
        # to report, forever when that thread cannot allocate its own Python objects.
        finished = [0] * callers
        def caller(i):
            try:
                run()
            finally:
                finished[i] = 1
        started = 0
        for i in range(callers):
            try:
                _thread.start_new_thread(caller, (i,))
                started += 1
            except RuntimeError:
                pass  # no room for the thread itself
        # Every started thread counts itself in _count() before it runs anything; one that
        # fails before its call ends uncounted, unfinished, after at most a moment.
        quiet_since = time.monotonic()
        while sum(finished) < started and time.monotonic() - quiet_since < 2.0:
            time.sleep(0.002)
            if _thread._count() > 0:
                quiet_since = time.monotonic()
        while _thread._count() > 0:
            time.sleep(0.002)
        # threads that could not be started, or could not begin to run, left no outcome
        outcomes += ["no-thread"] * (callers - len(outcomes))
    os.write(2, ("outcomes: " + " ".join(outcomes) + "\\n").encode())
    """
)

# (case, callers, margins in MiB above the process's size): from where Python can barely
# start the threads to where every call fits.
SWEEPS = [
    ("tarnel", 1, range(0, 200, 4)),
    ("tarnel", 3, range(0, 600, 10)),
    ("quorrin", 3, range(8, 60)),
    ("SeededGrower", 3, range(8, 60)),
]


def run_limited(case, callers, margin, omp, index):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "LD_PRELOAD")}
    if omp is not None:
        env["OMP_NUM_THREADS"] = omp
    # Three CPUs per run, taken in turn from those this process may use: as on a machine of
    # three cores (the arenas of the allocator and the default thread counts follow them).
    cpus = sorted(os.sched_getaffinity(0))
    mine = {cpus[(3 * index + k) % len(cpus)] for k in range(min(3, len(cpus)))}
    try:
        run = subprocess.run([sys.executable, "-c", CALL, case, str(callers), str(margin)],
                             capture_output=True, text=True, env=env, timeout=240,
                             preexec_fn=lambda: os.sched_setaffinity(0, mine))
    except subprocess.TimeoutExpired:
        return margin, "hang", [], ""
    lines = [l for l in run.stderr.splitlines() if l.startswith("outcomes:")]
    outcomes = lines[-1].split()[1:] if lines else []
    return margin, run.returncode, outcomes, run.stderr[-500:]


@pytest.mark.parametrize("omp", ["1", None], ids=["OMP_NUM_THREADS=1", "default threads"])
@pytest.mark.parametrize("case, callers, margins", SWEEPS,
                         ids=[f"{case}, {callers} caller{'s' * (callers > 1)}"
                              for case, callers, _ in SWEEPS])
def test_a_sweep_of_address_space_limits_never_ends_the_process(case, callers, margins, omp):
    jobs = max(2, os.cpu_count() or 2)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        runs = list(pool.map(lambda im: run_limited(case, callers, im[1], omp, im[0]),
                             enumerate(margins)))
    ended = {m: (status, err) for m, status, _, err in runs if status != 0}
    assert not ended, ended
    size = {"tarnel": "40000", "quorrin": "100000", "SeededGrower": "100000"}[case]
    seen = set()
    for m, _, outcomes, err in runs:
        assert len(outcomes) == callers, (m, outcomes, err)
        assert set(outcomes) <= {size, "MemoryError", "RuntimeError", "no-thread"}, (m, outcomes)
        seen.update(outcomes)
    # the sweep reaches both sides: calls that ran out of memory, and calls that fitted
    assert size in seen and seen & {"MemoryError", "RuntimeError"}, seen


# The calls whose out-of-memory paths freed memory twice (the region fit's row buffer, the
# SeededGrower constructor) or ended the process (the registration of a new progress
# object or VoxelHash), and the index that compute_voxel_hash lost.
INJECTED = ["tarnel.SeededGrower", "tarnel.SeededGrower provided normals",
            "tarnel.SeededGrower.grow", "tarnel.segment_planar_regions", "tarnel.Progress",
            "quorrin.Progress", "velmask.Progress", "features.Progress",
            "features.compute_voxel_hash"]


@pytest.mark.parametrize("name", INJECTED)
def test_every_failed_allocation_raises_and_frees_once(name):
    try:
        head, rows = injection.sweep(name, jobs=max(2, os.cpu_count() or 2))
    except FileNotFoundError as e:
        pytest.skip(str(e))
    kinds = {n: injection.classify(head, row) for n, row in rows.items()}
    assert head["allocations"] > 0
    bad = {n: (kind, rows[n].get("stderr", "")[-600:]) for n, kind in kinds.items()
           if kind not in ("raised MemoryError", "same result", "not reached")}
    assert not bad, bad
    # every allocation of the call failed once
    assert sum(kind != "not reached" for kind in kinds.values()) >= head["allocations"]
