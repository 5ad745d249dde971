"""Builds and runs the native checks of quorrin's engine pieces (sample draw, adaptive
iteration count, largest cluster, normal estimate, extraction reports)."""

import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent


def test_native_quorrin_checks(tmp_path):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path / "quorrin_test"
    src = REPO / "src"
    cmd = [cxx, "-std=c++17", "-O1", "-Wall", "-Wextra", "-Wshadow", "-Werror", "-I", str(src),
           "-isystem", "/usr/include/eigen3",
           str(REPO / "tests" / "cpp" / "quorrin_test.cpp"),
           *(str(src / "quorrin" / f) for f in ("ransac.cpp", "largest_cluster.cpp", "normals.cpp")),
           "-o", str(exe)]
    build = subprocess.run(cmd, capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
