"""features.compute_pcd_features when memory runs out inside its OpenMP team: the call gives
MemoryError or its full result and never ends the process. A throw on a team thread would
need that thread's C++ exception state, which glibc allocates on first use and whose
failure ends the process; so nothing inside the team may throw. Two ways to get there:
every allocation of the team's threads refused (a preloaded allocator), and a sweep of
address-space limits in two interpreter layouts. Every case runs in a child process."""

import concurrent.futures
import os
import resource
import subprocess
import sys
import textwrap

import pytest

from conftest import native_check_executable

# Prints the digest of the call's result, or MemoryError. With "size": the process's
# address-space size just before the call.
CALL = textwrap.dedent(
    """
    import hashlib, sys
    import numpy as np
    from morva import features
    pts = (np.random.default_rng(3).random((int(sys.argv[2]), 3)) * 10).astype(np.float32)
    vh = features.compute_voxel_hash(pts, 10.0)
    radius = float(sys.argv[3])

    def call():
        try:
            values, normals = features.compute_pcd_features(radius, 0.1, pts, vh)
        except MemoryError:
            return "MemoryError"
        digest = hashlib.sha256(values)  # the arrays' own buffers: no copies
        digest.update(normals)
        return digest.hexdigest()

    if sys.argv[1] == "size":
        with open("/proc/self/status") as f:
            print(next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024)
    elif sys.argv[1] == "refused":
        import ctypes
        full = call()
        refuse = ctypes.CDLL(None).morva_fail_thread_malloc
        refuse(1)
        outcome = call()
        refuse(0)
        print(full, outcome)
    else:
        print(call())
    """
)


def clean_env(**extra):
    env = dict(os.environ)
    for name in ("OMP_STACKSIZE", "GOMP_STACKSIZE", "OMP_NUM_THREADS", "LD_PRELOAD"):
        env.pop(name, None)
    env.update(extra)
    return env


@pytest.mark.parametrize("radius", [0.1, 0.5], ids=["small neighbourhoods", "large neighbourhoods"])
def test_no_memory_at_all_for_the_team_threads(radius):
    """Every allocation on a thread other than the calling one fails. With neighbourhoods
    that fit the room each thread's state is made with, the team needs none; large ones make
    every team thread run short, and the calling thread finishes their rows."""
    lib = native_check_executable("fail_thread_malloc.so")
    if lib is None:
        pytest.skip("fail_thread_malloc.so not built: run scripts/test.sh")
    env = clean_env(OMP_NUM_THREADS="4", OPENBLAS_NUM_THREADS="1", LD_PRELOAD=str(lib))
    run = subprocess.run([sys.executable, "-c", CALL, "refused", "40000", str(radius)],
                         capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    full, outcome = run.stdout.split()
    assert outcome == full


def system_site_venv(tmp_path):
    """An interpreter layout of its own: a venv made with --system-site-packages whose
    site-packages points at the folder of the installed morva (and NumPy)."""
    import morva

    venv = tmp_path / "site-venv"
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True, timeout=120)
    python = venv / "bin" / "python"
    site = subprocess.run([str(python), "-c", "import site; print(site.getsitepackages()[0])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    installed = os.path.dirname(os.path.dirname(os.path.abspath(morva.__file__)))
    with open(os.path.join(site, "morva-tests.pth"), "w") as f:
        f.write(installed + "\n")
    return str(python)


def limited(python, args, limit, cpus, env):
    def child_setup():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        os.sched_setaffinity(0, cpus)

    run = subprocess.run([python, "-c", CALL, *args], capture_output=True, text=True, env=env,
                         timeout=300, preexec_fn=child_setup)
    return run.returncode, run.stdout.strip(), run.stderr.strip()[-300:]


@pytest.mark.parametrize("layout", ["plain", "system site packages"])
def test_a_sweep_of_memory_limits_never_ends_the_process(layout, tmp_path):
    """Limits in steps of 1 MiB from the process's size + 128 MiB, where 32 threads no
    longer all fit, up to + 207 MiB, on at most three CPUs (which caps the allocator's
    per-thread arenas, so the team's threads find the memory nearly gone). Where a failure
    falls depends on the layout of the process, hence the sweep and two layouts."""
    python = sys.executable if layout == "plain" else system_site_venv(tmp_path)
    cpus = sorted(os.sched_getaffinity(0))[:3]
    env = clean_env(OMP_NUM_THREADS="32")
    args = ["200000", "0.1"]
    size = subprocess.run([python, "-c", CALL, "size", *args], capture_output=True, text=True,
                          env=env, timeout=300, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    assert size.returncode == 0, size.stderr
    base = int(size.stdout)
    full = subprocess.run([python, "-c", CALL, "call", *args], capture_output=True, text=True,
                          env=env, timeout=300).stdout.strip()
    assert len(full) == 64
    step = 1 if layout != "plain" else 2
    margins = range(128, 208, step)
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        outcomes = dict(zip(margins, pool.map(
            lambda m: limited(python, ["call", *args], base + m * 2**20, cpus, env), margins)))
    ended = {m: (status, err) for m, (status, _, err) in outcomes.items() if status != 0}
    assert not ended, ended
    assert {out for _, out, _ in outcomes.values()} <= {full, "MemoryError"}, outcomes
