"""Builds and runs the native checks of the features loop and voxel index."""

import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent


def test_native_features_checks(tmp_path):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path / "features_test"
    src = REPO / "src"
    cmd = [cxx, "-std=c++17", "-O1", "-fopenmp", "-Wall", "-Wextra", "-Werror", "-I", str(src),
           str(REPO / "tests" / "cpp" / "features_test.cpp"),
           str(src / "features" / "voxel_index.cpp"), "-o", str(exe)]
    build = subprocess.run(cmd, capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
