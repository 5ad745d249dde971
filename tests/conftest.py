import pathlib
import sys

import pytest

import morva

REPO = pathlib.Path(__file__).resolve().parent.parent
# the real scans are found as the demo and the benchmarks find them (demo/scans.py)
sys.path.insert(0, str(REPO / "demo"))
import scans  # noqa: E402

# The tests run against the installed package, never the source folder (which holds no
# compiled modules).
if pathlib.Path(morva.__file__).resolve().parent == REPO / "morva":
    raise RuntimeError("tests must import the installed morva, not the source tree: "
                       "run them through scripts/test.sh")


@pytest.fixture
def shared_cloud():
    """Loads an (N,3) real scan from the scans folder (MORVA_DATA, else ../shared/data),
    skipping when it is absent."""
    import numpy as np

    def load(name):
        path = scans.data_folder() / name
        if not path.exists():
            pytest.skip(f"{path} not available (set {scans.ENV} to the folder of the real scans)")
        return np.load(path)

    return load


# The native checks are built with the package when MORVA_NATIVE_CHECKS is on, as
# scripts/test.sh does in the scripts' build folder build/scripts/<wheel tag>/, into its
# native-checks/ (a plain `pip install .` builds in build/pip/, without them).
NATIVE_CHECKS = REPO / "build" / "scripts"


def native_check_executable(name):
    """The newest build of native check `name`, or None when no build holds it."""
    found = [p for p in NATIVE_CHECKS.glob(f"*/native-checks/{name}") if p.is_file()]
    return max(found, key=lambda p: p.stat().st_mtime) if found else None


@pytest.fixture
def native_check():
    """Runs the native check `name` and fails with its output when it reports a failed
    check. Skips when the build holds no such executable."""
    import subprocess

    def run(name, timeout=300):
        exe = native_check_executable(name)
        if exe is None:
            pytest.skip(f"native check {name} not built: run scripts/test.sh, which configures "
                        "the build with -DMORVA_NATIVE_CHECKS=ON")
        result = subprocess.run([str(exe)], capture_output=True, text=True, timeout=timeout)
        assert result.returncode == 0, result.stdout + result.stderr

    return run


def run_children(argvs, timeout, env=None):
    """Runs each argument list as a child process, as many at a time as the CPUs this
    process may use: per list, (exit status, stdout, stderr), or None for a child that did
    not end within `timeout` seconds. A case that can end its process runs this way, so
    that an end is its own."""
    import concurrent.futures
    import os
    import subprocess

    def run(argv):
        try:
            child = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                                   env=env)
        except subprocess.TimeoutExpired:
            return None
        return child.returncode, child.stdout, child.stderr

    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        return list(pool.map(run, argvs))
