"""When memory runs out, a call raises MemoryError (or RuntimeError, when a thread cannot be
started) and the process lives on: no abort for a thread's first exception, no double free,
no hang.

Two ways to get there. A sweep of address-space limits, each run in its own process with
the limit set just above the process's own size: tarnel on several chunks from one and from
three Python threads, quorrin and SeededGrower from three fresh threads, with
OMP_NUM_THREADS=1 and the default. And an allocator that fails the Nth allocation of a call
(tests/injection.py), swept over every allocation of the calls whose out-of-memory paths
freed memory twice, ended the process or lost memory, under glibc's malloc checking."""

import os

import pytest

import address_space
import injection

# (case, callers, margins in MiB above the process's size): from where the threads barely
# start to where every call fits (see tests/address_space.py for the calls).
SWEEPS = [
    ("tarnel", 1, range(0, 200, 4)),
    ("tarnel", 3, range(0, 600, 10)),
    ("quorrin", 3, range(8, 60)),
    ("SeededGrower", 3, range(8, 60)),
]


@pytest.mark.parametrize("omp", ["1", None], ids=["OMP_NUM_THREADS=1", "default threads"])
@pytest.mark.parametrize("case, callers, margins", SWEEPS,
                         ids=[f"{case}, {callers} caller{'s' * (callers > 1)}"
                              for case, callers, _ in SWEEPS])
def test_a_sweep_of_address_space_limits_never_ends_the_process(case, callers, margins, omp):
    _, reference = address_space.measure(case, 1, omp)
    runs = address_space.sweep(case, callers, margins, omp)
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
# object or VoxelHash), and the index that compute_voxel_hash lost.
INJECTED = ["tarnel.SeededGrower", "tarnel.SeededGrower provided normals",
            "tarnel.SeededGrower.grow", "tarnel.segment_planar_regions", "tarnel.Progress",
            "quorrin.Progress", "velmask.Progress", "features.Progress", "features.VoxelHash",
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
    # every allocation of the call failed once (at least as many as its fewest allocations)
    assert sum(kind != "not reached" for kind in kinds.values()) >= head["allocations"]
