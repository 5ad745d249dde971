"""Builds and runs the native checks of the geometry kernels and the cell key."""

import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent


def test_native_kernel_checks(tmp_path):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path / "kernels_test"
    src = REPO / "src"
    cmd = [cxx, "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", "-I", str(src),
           "-isystem", "/usr/include/eigen3",
           str(REPO / "tests" / "cpp" / "kernels_test.cpp"),
           str(src / "frame" / "geometry.cpp"), str(src / "frame" / "normals.cpp"),
           "-o", str(exe)]
    build = subprocess.run(cmd, capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
