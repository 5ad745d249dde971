import pathlib

import pytest

import morva

REPO = pathlib.Path(__file__).resolve().parent.parent
DATA = REPO.parent / "shared" / "data"

# The tests run against the installed package, never the source folder (which holds no
# compiled modules).
if pathlib.Path(morva.__file__).resolve().parent == REPO / "morva":
    raise RuntimeError("tests must import the installed morva, not the source tree: "
                       "run them through scripts/test.sh")


@pytest.fixture
def shared_cloud():
    """Loads an (N,3) scan from ../shared/data, skipping when the folder is absent."""
    import numpy as np

    def load(name):
        path = DATA / name
        if not path.exists():
            pytest.skip(f"{path} not available")
        return np.load(path)

    return load


# Sources of the module frame that need no Python, linked into every native check.
FRAME_SOURCES = ["geometry.cpp", "normals.cpp", "spatial_sort.cpp"]


@pytest.fixture
def native_check(tmp_path):
    """Builds tests/cpp/<name>.cpp with the frame's native sources and the given module
    sources (paths below src/), runs it, and fails with its output when it reports a
    failed check. Skips when no C++ compiler is installed."""
    import shutil
    import subprocess

    def run(name, sources=(), flags=(), timeout=300):
        cxx = shutil.which("g++") or shutil.which("c++")
        if cxx is None:
            pytest.skip("no C++ compiler")
        src = REPO / "src"
        exe = tmp_path / name
        cmd = [cxx, "-std=c++17", "-O1", "-Wall", "-Wextra", "-Wshadow", "-Werror", *flags,
               "-I", str(src), "-isystem", "/usr/include/eigen3",
               str(REPO / "tests" / "cpp" / f"{name}.cpp"),
               *(str(src / "frame" / f) for f in FRAME_SOURCES),
               *(str(src / f) for f in sources),
               "-pthread", "-o", str(exe)]
        build = subprocess.run(cmd, capture_output=True, text=True)
        assert build.returncode == 0, build.stderr
        result = subprocess.run([str(exe)], capture_output=True, text=True, timeout=timeout)
        assert result.returncode == 0, result.stdout + result.stderr

    return run
