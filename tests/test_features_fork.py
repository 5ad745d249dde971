"""features.compute_pcd_features in processes made by fork after a call: the child's calls
finish, on all threads, and give the parent's result, whether the parent's call ran on its
main thread or on another one, in a multiprocessing pool, after another library's OpenMP
team on the forking thread, and while another thread of the parent is inside a call when it
forks. Each case runs in a subprocess with a team of three threads, since a fault there
hangs rather than fails."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import native_check_executable

SETUP = textwrap.dedent(
    """
    import hashlib, os, sys, threading
    import numpy as np
    from morva import features
    pts = (np.random.default_rng(3).random((20000, 3)) * 10).astype(np.float32)
    vh = features.compute_voxel_hash(pts, 10.0)

    def digest():
        values, normals = features.compute_pcd_features(0.2, 0.1, pts, vh)
        return hashlib.sha256(values.tobytes() + normals.tobytes()).hexdigest()

    def in_child(fn):
        # runs fn in a forked child and returns what it wrote
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            status = 3
            try:
                os.close(read)
                os.write(write, fn().encode())
                status = 0
            finally:
                os._exit(status)
        os.close(write)
        with os.fdopen(read, "rb") as f:
            out = f.read().decode()
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        return out

    def on_new_thread(fn):
        out = []
        t = threading.Thread(target=lambda: out.append(fn()))
        t.start()
        t.join()
        return out[0]
    """
)

CASES = {
    # the parent's call on its main thread; the child calls on its only thread
    "main thread": """
        ref = digest()
        print(ref == in_child(digest))
        """,
    # the parent's call on another thread
    "other thread": """
        ref = on_new_thread(digest)
        print(ref == in_child(digest))
        """,
    # calls on both, then a child calling from a thread of its own as well
    "child thread": """
        ref = digest()
        on_new_thread(digest)
        print(ref == in_child(lambda: digest() if on_new_thread(digest) == digest() else "differs"))
        """,
    # a child of a child
    "grandchild": """
        ref = digest()
        print(ref == in_child(lambda: in_child(digest) if digest() == ref else "differs"))
        """,
    # the child's calls on the thread that forked still run on three threads: the child is
    # left with its main thread and that call's two team threads
    "child keeps all threads": """
        ref = digest()
        print(in_child(lambda: digest() + " " + str(len(os.listdir("/proc/self/task")))) == ref + " 3")
        """,
    # another library's OpenMP team on the forking thread, with the same runtime
    "other library": """
        import ctypes
        assert ctypes.CDLL(os.environ["MORVA_OMP_TEAM"]).morva_test_run_team(3) == 3
        ref = on_new_thread(digest)
        print(ref == in_child(digest))
        """,
    # a plain pool after a call: Python 3.11 starts its workers by fork on Linux
    "pool": """
        import multiprocessing
        def work(k):
            return digest()
        ref = digest()
        with multiprocessing.get_context("fork").Pool(2) as pool:
            print(set(pool.map(work, range(4))) == {ref})
        """,
    # forks while another thread is inside a call: the child starts from a clean state
    "fork during a call": """
        ref = digest()
        stop = threading.Event()
        def keep_calling():
            while not stop.is_set():
                digest()
        busy = threading.Thread(target=keep_calling)
        busy.start()
        ok = all(in_child(lambda: on_new_thread(digest) + digest()) == ref + ref for _ in range(8))
        stop.set()
        busy.join()
        print(ok and digest() == ref)
        """,
}


def run_script(script, timeout=60, **env_extra):
    """Runs the script in its own session and ends the whole session (children too, which
    would keep the pipes open) when it takes longer than `timeout`. Returns (returncode,
    stdout, stderr), returncode None after a timeout."""
    env = dict(os.environ, OMP_NUM_THREADS="3", **env_extra)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_a_forked_child_gets_the_parents_result(case):
    env = {}
    if case == "other library":
        lib = native_check_executable("omp_team.so")
        if lib is None:
            pytest.skip("omp_team.so not built: run scripts/test.sh")
        env["MORVA_OMP_TEAM"] = str(lib)
    status, out, err = run_script(SETUP + textwrap.dedent(CASES[case]), **env)
    assert status is not None, f"{case}: a process hung\n{out}{err}"
    assert status == 0, err
    assert out.split() == ["True"], out + err
