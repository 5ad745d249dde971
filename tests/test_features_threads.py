"""features.compute_pcd_features and the threads of its OpenMP team: the probe that cuts the
team to what the system can start reads the stack size as the runtime does, holds under
memory limits around the point where the call stops fitting, and holds for calls made on
several threads at once. Every case runs in a child process, since a fault ends it."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import native_check_executable

# Spellings of OMP_STACKSIZE (or other variables) and the stack size the runtime gives its
# threads: bytes, "default" (the size of a thread when nothing is set) or "refused" (the
# runtime cannot create the thread and ends the process).
G, M, K = 2**30, 2**20, 2**10
STACK_SPELLINGS = [
    ({"OMP_STACKSIZE": "1G"}, G),
    ({"OMP_STACKSIZE": "+1G"}, G),
    ({"OMP_STACKSIZE": "+1024M"}, G),
    ({"OMP_STACKSIZE": " 1g "}, G),
    ({"OMP_STACKSIZE": "1 G"}, G),
    ({"OMP_STACKSIZE": "\t3M\t"}, 3 * M),
    ({"OMP_STACKSIZE": " +2M"}, 2 * M),
    ({"OMP_STACKSIZE": "4096"}, 4096 * K),    # K when no unit is given
    ({"OMP_STACKSIZE": "16384b"}, 16384),
    ({"OMP_STACKSIZE": "-1"}, "default"),     # wraps, and K makes it overflow: refused
    ({"OMP_STACKSIZE": "-1B"}, "refused"),    # wraps to 2^64 - 1 bytes
    ({"OMP_STACKSIZE": "18014398509481983k"}, "refused"),
    ({"OMP_STACKSIZE": "18014398509481984k"}, "default"),  # overflows with its unit
    ({"OMP_STACKSIZE": "999999999999999999999"}, "default"),
    ({"OMP_STACKSIZE": "-0"}, "default"),     # zero: below the system's minimum
    ({"OMP_STACKSIZE": "0"}, "default"),
    ({"OMP_STACKSIZE": "1k"}, "default"),
    ({"OMP_STACKSIZE": "1 K"}, "default"),
    ({"OMP_STACKSIZE": "0x10"}, "default"),   # decimal only
    ({"OMP_STACKSIZE": "1T"}, "default"),
    ({"OMP_STACKSIZE": "1.5M"}, "default"),
    ({"OMP_STACKSIZE": "2MB"}, "default"),
    ({"OMP_STACKSIZE": "++2M"}, "default"),
    ({"OMP_STACKSIZE": "+ 2M"}, "default"),
    ({"OMP_STACKSIZE": ""}, "default"),
    ({"GOMP_STACKSIZE": "4M"}, 4 * M),
    ({"OMP_STACKSIZE": "2M", "GOMP_STACKSIZE": "4M"}, 2 * M),
    ({"OMP_STACKSIZE": "x", "GOMP_STACKSIZE": "+4M"}, 4 * M),  # a malformed one is unset
    ({"OMP_STACKSIZE": "0", "GOMP_STACKSIZE": "4M"}, "default"),  # a refused size is not
    ({"OMP_STACKSIZE": "", "GOMP_STACKSIZE": "-1B"}, "refused"),
]


def clean_env(**extra):
    env = dict(os.environ)
    for name in ("OMP_STACKSIZE", "GOMP_STACKSIZE", "OMP_NUM_THREADS"):
        env.pop(name, None)
    env.update(extra)
    return env


def thread_stack(exe, kind, env):
    run = subprocess.run([str(exe), kind], capture_output=True, text=True, env=env, timeout=60)
    if kind == "runtime" and run.returncode != 0:
        assert "Thread creation failed" in run.stderr, run.stderr
        return "refused"
    assert run.returncode == 0, run.stdout + run.stderr
    out = run.stdout.strip()
    return out if out == "refused" else int(out)


@pytest.mark.parametrize("variables, expected", STACK_SPELLINGS,
                         ids=[repr(v) for v, _ in STACK_SPELLINGS])
def test_probe_reads_the_stack_size_as_the_runtime_does(variables, expected):
    exe = native_check_executable("team_size_test")
    if exe is None:
        pytest.skip("native check team_size_test not built: run scripts/test.sh")
    default = thread_stack(exe, "runtime", clean_env())
    runtime = thread_stack(exe, "runtime", clean_env(**variables))
    probe = thread_stack(exe, "probe", clean_env(**variables))
    assert runtime == (default if expected == "default" else expected)
    assert probe == runtime


# 500,000 random points with cells and radius 0.02: enough that what the call allocates
# before its regions could take the memory between probe and team start. The hash is built
# once; then each limit, relative to what the process uses by then, is set in a forked
# child that makes the call (no team exists before it). Prints one line per limit: the
# limit, the child's exit status and its outcome, MemoryError or a digest of the result;
# and last the unlimited digest.
CALLS_UNDER_LIMITS = textwrap.dedent(
    """
    import hashlib, os, resource, sys
    import numpy as np
    from morva import features
    pts = np.random.default_rng(0).random((500_000, 3), dtype=np.float32)
    vh = features.compute_voxel_hash(pts, 50.0)

    def call(limit=None):
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        try:
            values, normals = features.compute_pcd_features(0.02, 0.02, pts, vh)
        except MemoryError:
            return "MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        return hashlib.sha256(values.tobytes() + normals.tobytes()).hexdigest()

    def start(margin_mib):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            status = 3
            try:
                os.close(read)
                with open("/proc/self/status") as f:
                    vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
                os.write(write, call(vm + margin_mib * 2**20).encode())
                status = 0
            finally:
                os._exit(status)
        os.close(write)
        return pid, read

    margins = [int(m) for m in sys.argv[1:]]
    at_once = len(os.sched_getaffinity(0))  # as many children at a time as CPUs to use
    for k in range(0, len(margins), at_once):
        children = [(m, *start(m)) for m in margins[k:k + at_once]]
        for margin, pid, read in children:
            with os.fdopen(read, "rb") as f:
                outcome = f.read().decode() or "-"
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            print(margin, status, outcome, flush=True)
    print("unlimited", 0, call())
    """
)


def test_a_band_of_memory_limits_ends_in_memory_error_or_the_full_result():
    """From no room at all to room for everything, in steps of 8 MiB over what the process
    uses: each limit gives MemoryError or the unlimited result, never a process exit. Fixed
    team and stack sizes keep the band where it brackets the failure on any machine."""
    env = clean_env(OMP_NUM_THREADS="8", OMP_STACKSIZE="8M")
    margins = [str(m) for m in range(0, 129, 8)]
    run = subprocess.run([sys.executable, "-c", CALLS_UNDER_LIMITS, *margins],
                         capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = [line.split() for line in run.stdout.splitlines()]
    assert [m for m, _, _ in lines] == margins + ["unlimited"]
    full = lines[-1][2]
    outcomes = {m: (int(status), outcome) for m, status, outcome in lines[:-1]}
    assert all(status == 0 for status, _ in outcomes.values()), (outcomes, run.stderr)
    assert outcomes["0"][1] == "MemoryError" and outcomes["128"][1] == full
    assert {outcome for _, outcome in outcomes.values()} <= {"MemoryError", full}, outcomes


SEVERAL_CALLS_AT_ONCE = textwrap.dedent(
    """
    import hashlib, resource, sys, threading
    import numpy as np
    from morva import features
    pts = np.random.default_rng(0).random((200_000, 3), dtype=np.float32)
    vh = features.compute_voxel_hash(pts, 50.0)
    results = [None] * 6
    ready = threading.Barrier(7)
    def call(k):
        ready.wait()
        try:
            results[k] = features.compute_pcd_features(0.02, 0.02, pts, vh)
        except MemoryError:
            results[k] = "MemoryError"
    # the callers' own threads exist before the limit is set
    threads = [threading.Thread(target=call, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if sys.argv[1] != "none":
        resource.setrlimit(resource.RLIMIT_AS, (vm + int(sys.argv[1]) * 2**20, hard))
    ready.wait()
    for t in threads:
        t.join()
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    for r in results:
        print(r if isinstance(r, str) else hashlib.sha256(r[0].tobytes() + r[1].tobytes()).hexdigest())
    """
)


def test_calls_on_several_threads_at_once_under_a_memory_limit():
    """Six calls started together, each the first on its thread: each probe counts the
    teams already started, so the process never ends; every call gives MemoryError or the
    unlimited result."""
    env = clean_env(OMP_NUM_THREADS="8", OMP_STACKSIZE="8M")
    outcomes = {}
    for margin in ("none", "400", "600", "1200"):
        run = subprocess.run([sys.executable, "-c", SEVERAL_CALLS_AT_ONCE, margin],
                             capture_output=True, text=True, env=env, timeout=120)
        assert run.returncode == 0, f"limit +{margin} MiB: {run.stderr}"
        outcomes[margin] = run.stdout.split()
    full = set(outcomes.pop("none"))
    assert len(full) == 1
    for margin, results in outcomes.items():
        assert len(results) == 6 and set(results) <= full | {"MemoryError"}, (margin, results)
