"""Builds and runs the native checks of tarnel's building blocks (voxel components,
chunk grids, refit schedule, seed draw, clamps, reconciliation, leftovers, grower, the
normals of the single-region grower)."""

import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
TARNEL_SOURCES = ["voxel_components.cpp", "region_growth.cpp", "chunk_grower.cpp", "chunking.cpp",
                  "leftovers.cpp", "reconcile.cpp", "spatial_order.cpp", "seeded_grower.cpp"]


def test_native_tarnel_checks(tmp_path):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path / "tarnel_test"
    src = REPO / "src"
    cmd = [cxx, "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", "-I", str(src),
           "-isystem", "/usr/include/eigen3",
           str(REPO / "tests" / "cpp" / "tarnel_test.cpp"),
           str(src / "frame" / "geometry.cpp"), str(src / "frame" / "normals.cpp"),
           *[str(src / "tarnel" / name) for name in TARNEL_SOURCES],
           "-pthread", "-o", str(exe)]
    build = subprocess.run(cmd, capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
